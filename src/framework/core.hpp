#pragma once

// The application's inside, shared by the framework's own sources. Not part of the public API.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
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
#include <vector>

#include "framework/app.hpp"

struct _AppIndicator;

namespace bm::framework::detail {

struct WindowRecord {
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* webview = nullptr;
  GtkWidget* content = nullptr;  // the child that carries a fixed size when not resizable
  WindowConfig config;
  std::uint64_t generation = 0;  // the page load; channels of an older load go quiet
  bool ignore_cursor = false;
  // Last requested outer position and inner size (logical), for windows not shown yet.
  int x = 0, y = 0, width = 800, height = 600;
  // Events of a name the page does not listen to go to the page to keep; until its document
  // has started (the bridge is up) they wait here, the latest kUnheardLimit of each name.
  bool bridge_ready = false;
  std::deque<std::pair<std::string, std::string>> unheard;  // event name, message text
};

inline constexpr std::size_t kUnheardLimit = 32;

struct Listener {
  std::uint32_t id = 0;
  std::string event;
  std::string owner;                  // the window whose page listens
  std::optional<std::string> target;  // only events sent to this label (or to everyone)
  std::uint32_t handler = 0;          // the page's callback id
};

struct ReplyState {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;
  std::atomic<bool> answered{false};
  ~ReplyState();
  void deliver(bool ok, std::string text);
};

struct ChannelState {
  std::weak_ptr<Core> core;
  std::string label;
  std::uint64_t generation = 0;
  std::uint32_t id = 0;
  std::mutex mu;
  std::uint32_t next_index = 0;
};

struct Tray {
  _AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  TrayConfig config;
  std::string icon_dir;
};

// Posts `fn` to the UI thread's main context, queued behind what is already there.
void post_to_main(std::function<void()> fn);

class Core : public std::enable_shared_from_this<Core> {
 public:
  ~Core();

  // Builder pieces.
  std::vector<std::unique_ptr<Plugin>> plugins;
  SetupStep setup_step;
  CommandHandler command_handler;
  WindowEventHandler window_event_handler;

  Context context;
  bool built = false;
  bool started = false;
  std::string origin;  // "{scheme}://localhost"
  bool automation = false;
  std::thread::id ui_thread;

  WebKitWebContext* web_context = nullptr;
  GMainLoop* loop = nullptr;
  std::atomic<bool> exit_requested{false};
  std::atomic<int> exit_code{0};

  std::map<std::string, std::unique_ptr<WindowRecord>> windows;
  std::vector<std::string> window_order;
  std::map<std::uint32_t, Listener> listeners;
  std::uint32_t next_listener_id = 1;
  std::unique_ptr<Tray> tray;

  std::mutex state_mu;
  std::unordered_map<std::type_index, std::any> state;

  AppHandle handle() { return AppHandle(shared_from_this()); }
  Status init();
  Status start();
  void request_exit(int code);

  WindowRecord* find(const std::string& label);
  Result<WindowRecord*> create_window(const WindowConfig& config);
  void close_window(WindowRecord* rec);
  void on_destroyed(WindowRecord* rec);
  void window_event(const std::string& label, WindowEventKind kind);

  // URLs of the application's own pages.
  Result<std::string> page_url(const std::string& url) const;
  bool is_own_uri(const std::string& uri) const;

  // IPC.
  void on_message(WindowRecord* rec, JSCValue* value, WebKitScriptMessageReply* reply);
  // Any exception of the command becomes its rejection.
  void dispatch(const std::string& caller, const std::string& command, Json args,
                Responder responder);
  void route(const std::string& caller, const std::string& command, Json args,
             const Responder& responder);
  void core_command(const std::string& caller, const std::string& plugin, const std::string& cmd,
                    const Json& args, const Responder& responder);
  std::optional<Channel> channel_for(const std::string& label, const Json& value);
  void page_loaded(WindowRecord* rec);
  // A load has begun: what is sent from now on waits for the next document's bridge.
  void load_started(WindowRecord* rec);
  // The page's document has started and can keep events; sends what waited.
  void bridge_up(WindowRecord* rec);

  // Events, on the UI thread.
  void emit_now(const std::optional<std::string>& target, const std::string& event,
                const Json& payload);
  // The same with the payload as JSON text, sent as it is written.
  void emit_text_now(const std::optional<std::string>& target, const std::string& event,
                     const std::string& payload_text);
  void call_page(WindowRecord* rec, std::uint32_t handler, const Json& data);
  void call_page_text(WindowRecord* rec, std::uint32_t handler, const std::string& data_text);
  void deliver_unheard(WindowRecord* rec, const std::string& event, std::string message_text);
  std::uint32_t add_listener(Listener listener);
  void remove_listener(const std::string& owner, std::uint32_t id);

  // Monitors and geometry.
  std::vector<Monitor> monitors() const;
  Json monitor_json(const Monitor& m) const;
  std::optional<Monitor> primary_monitor() const;
  std::optional<Monitor> monitor_of(WindowRecord* rec) const;

  Status build_tray(TrayConfig config);
  // The icon, its menu and its image directory go; UI thread.
  void remove_tray();
};

void destroy_tray(std::unique_ptr<Tray> tray);

Status check_event_name(const std::string& event);
// Activates a status-bar menu item by its id, as a click would; false when there is none.
bool activate_tray_item(Core& core, const std::string& id);
Result<WindowConfig> window_config_from_json(const Json& options);

}  // namespace bm::framework::detail
