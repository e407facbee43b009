#pragma once

#include <filesystem>
#include <memory>

#include "capture/capture_orchestrator.hpp"
#include "capture/event_sink.hpp"
#include "models/result.hpp"
#include "native/native_backend.hpp"
#include "storage/storage.hpp"

namespace bm::commands {

// What the commands need of the running application: its data directory, and the events it
// sends to every page (the capture's event sink).
class Host : public capture::EventSink {
 public:
  virtual Result<std::filesystem::path> app_data_dir() const = 0;
  // A capture of the region begins (UI thread) or has ended (any thread): while it lasts the
  // application's own windows must not cover the region.
  virtual void capture_begins(const Region& /*region*/) {}
  virtual void capture_ended() {}
};

// The one state every command receives; built once at start-up and never changed.
struct AppState {
  std::filesystem::path data_dir;
  std::shared_ptr<storage::Storage> storage;
  std::shared_ptr<native::NativeBackend> native;
  std::shared_ptr<capture::CaptureOrchestrator> orchestrator;

  // The data directory from the host, the store opened there, the platform backend and an idle
  // orchestrator. ("new" is a C++ keyword.)
  static Result<std::shared_ptr<AppState>> create(const Host& host);
  // The same with a backend and a clock of the caller's (tests); null takes the real ones.
  static Result<std::shared_ptr<AppState>> create(const Host& host,
                                                  std::shared_ptr<native::NativeBackend> native,
                                                  std::shared_ptr<capture::Clock> clock = nullptr);
};

}  // namespace bm::commands
