/*
 * Builds the shared application state step by step: the host's data directory, then the store
 * opened in it, and either failure returns its error before anything else is made. Then come the
 * backend and the orchestrator's clock, each taken from the caller when non-null, else the macOS
 * platform backend and the system clock.
 */
#include "commands/app_state.hpp"

#include "native/macos/platform_native_backend.hpp"

namespace bm::commands {

Result<std::shared_ptr<AppState>> AppState::create(const Host& host) {
  return create(host, nullptr, nullptr);
}

Result<std::shared_ptr<AppState>> AppState::create(const Host& host,
                                                   std::shared_ptr<native::NativeBackend> native,
                                                   std::shared_ptr<capture::Clock> clock) {
  auto dir = host.app_data_dir();
  if (!dir)
    return make_error(dir.error());
  auto storage = storage::Storage::open(*dir);
  if (!storage)
    return make_error(storage.error());
  auto state = std::make_shared<AppState>();
  state->data_dir = *dir;
  state->storage = std::move(*storage);
  state->native =
      native ? std::move(native) : std::make_shared<native::macos::PlatformNativeBackend>();
  state->orchestrator = std::make_shared<capture::CaptureOrchestrator>(
      clock ? std::move(clock) : capture::system_clock());
  return state;
}

}  // namespace bm::commands
