#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/clock.hpp"
#include "commands/app_state.hpp"
#include "framework/app.hpp"
#include "native/native_backend.hpp"

namespace bm::lib {

// Test seams of run_application; the shipped application sets none of them.
struct RunOptions {
  // The platform backend to use instead of the real one.
  std::function<std::shared_ptr<native::NativeBackend>()> backend;
  std::shared_ptr<capture::Clock> clock;
  // Called on the UI thread right after setup, before the loop delivers anything else.
  std::function<void(const framework::AppHandle&)> after_setup;
  // Told of every event the shell itself sends, as it sends it.
  std::function<void(const std::string& event, const nlohmann::json& payload)> on_event;
};

// Starts the application and runs it until "quit" or the last window has closed; the process
// then ends at once with that exit code, without waiting for a capture that still runs.
[[noreturn]] void run(const RunOptions& options = {});

// The same, returning the exit code instead of ending the process (101 when the context or
// the application cannot be built, 1 when setup fails).
int run_application(const RunOptions& options = {});

// The pieces of start-up, for tests.
inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kTrayId = "main";
inline constexpr const char* kAppLogEvent = "app:log";
inline constexpr const char* kSelectRegionEvent = "native:select-region";

// "已恢复 {n} 个中断任务；部分 TXT 输出已保留"
std::string recovery_notice(std::size_t n);

// The status-bar menu: "show-main", "select-region", a separator, "quit".
std::vector<framework::TrayMenuItem> tray_menu();

// What the status-bar menu and the window events act on; the framework's application handle
// in the product, a recording stand-in in tests.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual void exit(int code) = 0;
  virtual Status emit(const std::string& event, const nlohmann::json& payload) = 0;
  // Shows the window "main", undoes its minimising and focuses it; false when it is gone.
  virtual bool show_main() = 0;
  // Starts the shutdown work on a detached thread of its own.
  virtual void start_shutdown() = 0;
};

void on_menu_event(Shell& shell, const std::string& id);
void on_window_event(Shell& shell, const std::string& label, const framework::WindowEvent& event);

// The shutdown worker's work: when the state is registered, asks a running capture to stop
// and waits up to 5 seconds for it, then stops the backend; both results are ignored.
void shutdown_worker(const std::shared_ptr<commands::AppState>& state);

}  // namespace bm::lib
