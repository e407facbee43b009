#pragma once

// The application's inside, shared by the framework's own sources. Not part of the public API.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/app.hpp"
#include "framework/backdrop.hpp"
#include "framework/events.hpp"

struct _AppIndicator;

namespace bm::framework::detail {

struct WindowRecord {
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* webview = nullptr;
  GtkWidget* content = nullptr;  // the child that carries a fixed size when not resizable
  WindowConfig config;
  std::uint64_t generation = 0;  // the page load; calls and channels of an older load go quiet
  bool ignore_cursor = false;
  std::unique_ptr<Backdrop> backdrop;  // transparent windows only
  // Last requested outer position and inner size (logical), for windows not shown yet.
  int x = 0, y = 0, width = 800, height = 600;
  // Events of a name the page does not listen to go to the page to keep; until its document
  // has started (the bridge is up) they wait here, the latest kUnheardLimit of each name.
  bool bridge_ready = false;
  std::deque<std::pair<std::string, std::string>> unheard;  // event name, message text
};

struct Tray {
  _AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  TrayConfig config;
  std::string icon_dir;
};

// Posts `fn` to the UI thread's main context, queued behind what is already there.
void post_to_main(std::function<void()> fn);

// The running application: its context, plug-ins and handlers, its windows, the event loop and
// the status-bar icon. The builder, the handles and the windows act through it; IPC and events
// are parts of their own (ipc.hpp, events.hpp).
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core() = default;
  ~Core();

  // Assembly, before build.
  void add_plugin(std::unique_ptr<Plugin> plugin);
  void set_setup_step(SetupStep step);
  void set_command_handler(CommandHandler handler);
  void set_window_event_handler(WindowEventHandler handler);
  // Takes the context and initialises GTK (the calling thread becomes the UI thread); once.
  Status build(Context context);
  // Sets up the plug-ins, creates the manifest's windows and runs the setup step; once.
  Status start();
  // start(), then the event loop until exit or the last window has closed; the exit code.
  Result<int> run();
  // Ends the event loop; any thread.
  void request_exit(int code);

  AppHandle handle() { return AppHandle(shared_from_this()); }
  const Context& context() const { return context_; }

  // Managed state, one object per type; any thread.
  void put_state(std::type_index type, std::any value);
  std::any get_state(std::type_index type);

  // What a page's call reaches.
  const CommandHandler& command_handler() const { return command_handler_; }
  Plugin* plugin(const std::string& name) const;
  Events& events() { return events_; }

  // Windows, in the order they were created.
  WindowRecord* find(const std::string& label);
  const std::vector<std::string>& window_labels() const { return window_order_; }
  Result<WindowRecord*> create_window(const WindowConfig& config);
  void close_window(WindowRecord* rec);
  // Whether a URI is one of the application's own pages.
  bool is_own_uri(const std::string& uri) const;

  // What a window's signals tell the core.
  void window_event(const std::string& label, WindowEventKind kind);
  // A new document has been committed: channels and listeners of the old one go.
  void page_loaded(WindowRecord* rec);
  void on_destroyed(WindowRecord* rec);

  // Monitors and geometry.
  std::vector<Monitor> monitors() const;
  Json monitor_json(const Monitor& m) const;
  std::optional<Monitor> primary_monitor() const;
  std::optional<Monitor> monitor_of(WindowRecord* rec) const;

  Status build_tray(TrayConfig config);
  // The icon, its menu and its image directory go; UI thread.
  void remove_tray();

  // When one of the windows last went off the screen (hidden while shown), UI thread.
  std::chrono::steady_clock::time_point last_hidden;

  // Read by the tests: the status-bar icon, and whether and how the loop was asked to end.
  std::unique_ptr<Tray> tray;
  std::atomic<bool> exit_requested{false};
  std::atomic<int> exit_code{0};

 private:
  Status init();
  // The page URL of a window to be created, or why it cannot be.
  Result<std::string> check_new_window(const WindowConfig& config);

  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupStep setup_step_;
  CommandHandler command_handler_;
  WindowEventHandler window_event_handler_;

  Context context_;
  bool built_ = false;
  bool started_ = false;
  std::string origin_;  // "{scheme}://localhost"
  bool automation_ = false;
  std::thread::id ui_thread_;

  WebKitWebContext* web_context_ = nullptr;
  GMainLoop* loop_ = nullptr;

  std::map<std::string, std::unique_ptr<WindowRecord>> windows_;
  std::vector<std::string> window_order_;
  Events events_{*this};

  std::mutex state_mu_;
  std::unordered_map<std::type_index, std::any> state_;
};

void destroy_tray(std::unique_ptr<Tray> tray);

// Activates a status-bar menu item by its id, as a click would; false when there is none.
bool activate_tray_item(Core& core, const std::string& id);
Result<WindowConfig> window_config_from_json(const Json& options);

}  // namespace bm::framework::detail
