#pragma once

// The application: a builder with plug-ins, a setup step, a command handler and a window-event
// handler; the GTK event loop; windows with web views; events; managed state; the status-bar icon.
//
// Threads: the builder, App::run, setup, the handlers and every Window operation belong to the UI
// thread (the one that built the application). AppHandle::emit, emit_to, exit, run_on_main_thread,
// manage/state and every Responder and Channel may be used from any thread.

#include <any>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/context.hpp"
#include "models/result.hpp"

namespace bm::framework {

namespace detail {
class Core;
struct ReplyState;
struct ChannelState;
}  // namespace detail

using Json = nlohmann::json;

// The answer to one command call: resolve with JSON or reject with an error text, once, from any
// thread. Copies share the one answer; later calls are ignored. When the last copy is dropped
// unanswered, the call rejects with "command returned no answer".
class Responder {
 public:
  explicit Responder(std::shared_ptr<detail::ReplyState> state);
  void resolve(Json value) const;
  // Resolves with JSON text as it is written (its keys in their order); text that is not one
  // JSON value rejects the call instead.
  void resolve_json_text(std::string text) const;
  void reject(std::string error) const;
  // Resolve or reject from a Result.
  void answer(Result<Json> result) const;

 private:
  std::shared_ptr<detail::ReplyState> state_;
};

// A page's message channel, passed in a command's arguments; sends arrive at the page in order.
// Usable from any thread; sending after the page has gone is a no-op.
class Channel {
 public:
  explicit Channel(std::shared_ptr<detail::ChannelState> state);
  void send(Json message) const;
  std::uint32_t id() const;

 private:
  std::shared_ptr<detail::ChannelState> state_;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Blurred, Moved, Resized };

struct WindowEvent {
  WindowEventKind kind;
};

struct PhysicalPosition {
  int x = 0, y = 0;
};
struct PhysicalSize {
  int width = 0, height = 0;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1;
};

class AppHandle;

// A window of the application by its label. Operations on a window that has gone fail with
// "window not found: {label}". UI thread only.
class Window {
 public:
  Window(std::shared_ptr<detail::Core> core, std::string label);
  const std::string& label() const { return label_; }

  Status show() const;
  // show(), then `done` on the UI thread. A transparent window that shows a still image of the
  // screen (see backdrop.hpp) first gives the windows under one of ours that has just gone a
  // moment to repaint.
  void show_settled(std::function<void(Status)> done) const;
  Status hide() const;
  Status close() const;
  Status set_focus() const;
  Status unminimize() const;
  Result<bool> is_focused() const;
  Result<bool> is_visible() const;
  Result<PhysicalPosition> inner_position() const;
  Result<PhysicalPosition> outer_position() const;
  Result<PhysicalSize> inner_size() const;
  Result<PhysicalSize> outer_size() const;
  Result<double> scale_factor() const;
  Status set_position(PhysicalPosition position) const;
  Status set_size(PhysicalSize size) const;
  Status set_ignore_cursor_events(bool ignore) const;
  // Keeps the window below the other windows (and lowers it now), or ends that without raising
  // it.
  Status keep_below(bool below) const;
  // The X11 window id (for tests and native helpers); 0 before it is realised.
  Result<unsigned long> native_id() const;
  // Runs a script in the window's page (UI thread); no result.
  Status eval(const std::string& script) const;

 private:
  std::shared_ptr<detail::Core> core_;
  std::string label_;
};

// Status-bar icon with a menu.
struct TrayMenuItem {
  std::string id;  // empty for a separator
  std::string text;
  std::string accelerator;  // display text only, e.g. "CmdOrCtrl+Shift+A"
  bool enabled = true;
  bool separator = false;

  static TrayMenuItem make_separator() {
    TrayMenuItem item;
    item.separator = true;
    return item;
  }
};

struct TrayConfig {
  std::string id;
  std::vector<TrayMenuItem> menu;
  std::string tooltip;
  std::optional<Icon> icon;
  bool show_menu_on_left_click = true;
  // Called on the UI thread with the clicked item's id.
  std::function<void(const AppHandle&, const std::string& id)> on_menu_event;
};

// A cheap, copyable reference to the running application.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<detail::Core> core);

  // Events to every listener of every window, or to the listeners of one target label.
  // Any thread; delivered on the UI thread. An invalid event name is refused.
  Status emit(const std::string& event, Json payload) const;
  Status emit_to(const std::string& target, const std::string& event, Json payload) const;
  // The same with the payload as JSON text, sent as it is written (its keys in their order).
  // Text that is not one JSON value is refused.
  Status emit_json_text(const std::string& event, std::string payload) const;
  Status emit_json_text_to(const std::string& target, const std::string& event,
                           std::string payload) const;

  // Ends the event loop; App::run then returns `code`. Any thread.
  void exit(int code) const;
  // Runs `fn` on the UI thread (queued, in order). Any thread.
  void run_on_main_thread(std::function<void()> fn) const;

  // UI thread.
  std::optional<Window> get_window(const std::string& label) const;
  std::vector<std::string> window_labels() const;
  Result<Window> create_window(const WindowConfig& config) const;
  std::vector<Monitor> monitors() const;
  Status build_tray(TrayConfig config) const;

  // XDG data directory + "/" + the bundle identifier (not created here).
  Result<std::filesystem::path> app_data_dir() const;
  const Context& context() const;

  // Managed state: one shared object per type. Any thread.
  template <class T>
  void manage(std::shared_ptr<T> value) const {
    put_state(std::type_index(typeid(T)), std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::any found = get_state(std::type_index(typeid(T)));
    if (!found.has_value())
      return nullptr;
    return std::any_cast<std::shared_ptr<T>>(found);
  }

  std::shared_ptr<detail::Core> core() const { return core_; }

 private:
  void put_state(std::type_index type, std::any value) const;
  std::any get_state(std::type_index type) const;
  std::shared_ptr<detail::Core> core_;
};

// What a plug-in command receives: the caller, its arguments, the scope the capability grants
// for this command and the answer.
struct PluginCall {
  std::string window_label;
  std::string command;  // without the "plugin:{name}|" prefix
  Json args;
  Scope scope;  // allow and deny entries of every capability that granted the command
  Responder responder;
  // The channel that an argument "__CHANNEL__:{id}" names, for the calling page.
  std::function<std::optional<Channel>(const Json& value)> channel;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Called on the UI thread when the event loop starts, before the windows are created.
  virtual Status setup(const AppHandle&) { return {}; }
  // Called on the UI thread after the capability allowed the call.
  virtual void handle(const AppHandle& app, PluginCall call) = 0;
  // Called on the UI thread when a window's page goes away (reload, navigation or destruction).
  virtual void page_unloaded(const AppHandle&, const std::string& /*window_label*/) {}
};

// The application's own commands; not governed by the capability. UI thread.
using CommandHandler = std::function<void(const std::string& window_label,
                                          const std::string& command, Json args, Responder)>;
using WindowEventHandler =
    std::function<void(const AppHandle&, const std::string& label, const WindowEvent&)>;
using SetupStep = std::function<Status(const AppHandle&)>;

class App {
 public:
  explicit App(std::shared_ptr<detail::Core> core);
  AppHandle handle() const;
  // Creates the manifest's windows, runs setup, then the event loop until exit() or the last
  // window has closed. Returns the exit code; a failed plug-in or setup step ends the loop at
  // once and comes back as its error text.
  Result<int> run();

 private:
  std::shared_ptr<detail::Core> core_;
};

class Builder {
 public:
  Builder();
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& setup(SetupStep step);
  Builder& invoke_handler(CommandHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  // The application's handle, usable once build() has succeeded (for handlers that need it).
  AppHandle handle() const;
  // Initialises GTK (the calling thread becomes the UI thread) and checks the context.
  Result<App> build(Context context);

 private:
  std::shared_ptr<detail::Core> core_;
};

}  // namespace bm::framework
