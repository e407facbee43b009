#include "framework/core.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>
#include <utility>

#include "framework/capability.hpp"

namespace bm::framework {

namespace detail {

namespace {

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

// What the page receives is valid UTF-8 without NUL: a reply holding other bytes would reach it
// as undefined, and a NUL would cut it short. Each bad byte becomes U+FFFD.
std::string page_text(std::string text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return text;
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

}  // namespace

void post_to_main(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, new std::function<void()>(std::move(fn)),
                        delete_posted);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

ReplyState::~ReplyState() {
  if (!answered.exchange(true)) {
    // Dropped unanswered: the page must not wait for ever.
    WebKitScriptMessageReply* r = reply;
    JSCContext* c = js;
    post_to_main([r, c] {
      webkit_script_message_reply_return_error_message(r, "command returned no answer");
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
    return;
  }
}

void ReplyState::deliver(bool ok, std::string text) {
  if (answered.exchange(true))
    return;
  WebKitScriptMessageReply* r = reply;
  JSCContext* c = js;
  post_to_main([r, c, ok, text = page_text(std::move(text))] {
    if (ok) {
      JSCValue* value = jsc_value_new_string(c, text.c_str());
      webkit_script_message_reply_return_value(r, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(r, text.c_str());
    }
    webkit_script_message_reply_unref(r);
    g_object_unref(c);
  });
}

Status check_event_name(const std::string& event) {
  if (event.empty())
    return make_error("invalid event name: it is empty");
  for (unsigned char c : event) {
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) {
      return make_error("invalid event name \"" + event +
                        "\": only letters, digits, '-', '/', ':' and '_' are allowed");
    }
  }
  return {};
}

#ifdef BM_AUTOMATION
namespace {

// The driver's first browsing context is the first window; later ones are new windows.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto core = static_cast<std::weak_ptr<Core>*>(data)->lock();
  if (!core)
    return nullptr;
  static int served = 0;
  if (served++ == 0 && !core->window_order.empty()) {
    return WEBKIT_WEB_VIEW(core->find(core->window_order.front())->webview);
  }
  WindowConfig config;
  config.label = "automation-" + std::to_string(served);
  auto rec = core->create_window(config);
  return rec ? WEBKIT_WEB_VIEW(rec.value()->webview) : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto core = static_cast<std::weak_ptr<Core>*>(data)->lock();
  if (!core)
    return;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, core->context.product_name.c_str());
  unsigned major = 0;
  unsigned minor = 0;
  unsigned micro = 0;
  std::sscanf(core->context.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major),
                                      static_cast<guint64>(minor), static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect_data(
      session, "create-web-view", G_CALLBACK(on_create_web_view), new std::weak_ptr<Core>(core),
      [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<Core>*>(p); }, GConnectFlags(0));
}

}  // namespace
#endif

Core::~Core() {
  // GTK objects belong to the UI thread: the last handle may be dropped on any other, so the
  // windows, the tray, the plug-ins and the web context go away on the UI thread. Their signal
  // handlers hold only weak references, so they do nothing from now on.
  struct Teardown {
    std::map<std::string, std::unique_ptr<WindowRecord>> windows;
    std::vector<std::unique_ptr<Plugin>> plugins;
    std::unique_ptr<Tray> tray;
    WebKitWebContext* web_context;
    GMainLoop* loop;
  };
  auto t = std::make_shared<Teardown>(
      Teardown{std::move(windows), std::move(plugins), std::move(tray), web_context, loop});
  auto run = [t] {
    for (auto& [label, rec] : t->windows)
      gtk_widget_destroy(rec->window);
    t->windows.clear();
    t->plugins.clear();
    destroy_tray(std::move(t->tray));
    if (t->web_context)
      g_object_unref(t->web_context);
    if (t->loop)
      g_main_loop_unref(t->loop);
  };
  if (std::this_thread::get_id() == ui_thread) {
    run();
  } else {
    post_to_main(run);
  }
}

void destroy_tray(std::unique_ptr<Tray> tray) {
  if (!tray)
    return;
  if (tray->indicator)
    g_object_unref(tray->indicator);
  if (tray->menu)
    g_object_unref(tray->menu);
  if (!tray->icon_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(tray->icon_dir, ec);
  }
}

void Core::remove_tray() {
  destroy_tray(std::move(tray));
}

Status Core::init() {
  if (!gtk_init_check(nullptr, nullptr)) {
    return make_error("cannot open the display: GTK could not be initialised");
  }
  ui_thread = std::this_thread::get_id();
  origin = context.scheme + "://localhost";
  loop = g_main_loop_new(nullptr, FALSE);
  web_context = webkit_web_context_new();
#ifdef BM_AUTOMATION
  automation = g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
#endif
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, context.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, context.scheme.c_str());
  webkit_web_context_register_uri_scheme(
      web_context, context.scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        auto self = static_cast<std::weak_ptr<Core>*>(data)->lock();
        if (!self) {
          GError* gone = g_error_new(G_IO_ERROR, G_IO_ERROR_CLOSED, "the application has ended");
          webkit_uri_scheme_request_finish_error(request, gone);
          g_error_free(gone);
          return;
        }
        std::string uri = webkit_uri_scheme_request_get_uri(request);
        const char* path = webkit_uri_scheme_request_get_path(request);
        const EmbeddedAsset* asset = nullptr;
        if (self->is_own_uri(uri) && self->context.assets && path) {
          std::string p = path;
          if (p.empty() || p == "/")
            p = "/index.html";
          asset = find_asset(*self->context.assets, p);
        }
        Result<std::string> body =
            asset ? decompress_asset(*asset) : Result<std::string>(make_error("not found"));
        if (!body) {
          GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: %s",
                                      body.error().c_str(), uri.c_str());
          webkit_uri_scheme_request_finish_error(request, error);
          g_error_free(error);
          return;
        }
        std::string* owned = new std::string(std::move(body.value()));
        GBytes* bytes = g_bytes_new_with_free_func(
            owned->data(), owned->size(), [](gpointer s) { delete static_cast<std::string*>(s); },
            owned);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        std::string mime = mime_type_for(asset->path);
        webkit_uri_scheme_response_set_content_type(response, mime.c_str());
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", self->origin.c_str());
        soup_message_headers_append(headers, "Cache-Control", "no-cache");
        soup_message_headers_append(headers, "Content-Type", mime.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
      },
      new std::weak_ptr<Core>(weak_from_this()),
      [](gpointer p) { delete static_cast<std::weak_ptr<Core>*>(p); });
#ifdef BM_AUTOMATION
  if (automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect_data(
        web_context, "automation-started", G_CALLBACK(on_automation_started),
        new std::weak_ptr<Core>(weak_from_this()),
        [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<Core>*>(p); },
        GConnectFlags(0));
  }
#endif
  return {};
}

Status Core::start() {
  if (started)
    return {};
  started = true;
  AppHandle app = handle();
  for (auto& p : plugins) {
    Status s = p->setup(app);
    if (!s)
      return make_error("plug-in " + p->name() + " failed to start: " + s.error());
  }
  for (const WindowConfig& config : context.windows) {
    auto rec = create_window(config);
    if (!rec)
      return make_error(rec.error());
  }
  if (setup_step) {
    Status s = setup_step(app);
    if (!s)
      return s;
  }
  return {};
}

void Core::request_exit(int code) {
  exit_code = code;
  exit_requested = true;
  if (loop)
    g_main_loop_quit(loop);
}

WindowRecord* Core::find(const std::string& label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

Result<std::string> Core::page_url(const std::string& url) const {
  if (is_own_uri(url))
    return url;
  // Anything with a scheme of its own, or a network path, is another origin.
  std::size_t colon = url.find(':');
  std::size_t stop = url.find_first_of("/?#");
  if ((colon != std::string::npos && (stop == std::string::npos || colon < stop)) ||
      url.rfind("//", 0) == 0) {
    return make_error("window URL must be a page of the application's own scheme: " + url);
  }
  std::string path = url;
  while (!path.empty() && path.front() == '/')
    path.erase(0, 1);
  return origin + "/" + path;
}

bool Core::is_own_uri(const std::string& uri) const {
  if (uri.compare(0, origin.size(), origin) != 0)
    return false;
  if (uri.size() == origin.size())
    return true;
  char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

void Core::window_event(const std::string& label, WindowEventKind kind) {
  if (window_event_handler)
    window_event_handler(handle(), label, WindowEvent{kind});
}

namespace {

// Copying and dumping a value recurse, so a message nested deeper than this is refused where it
// enters; the parse itself does not recurse.
constexpr int kMaxMessageDepth = 128;

Result<Json> parse_message(const char* text) {
  bool too_deep = false;
  Json::parser_callback_t bound = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    bool opens =
        event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && depth >= kMaxMessageDepth)
      too_deep = true;
    return !too_deep;
  };
  Json message = Json::parse(text, bound, false);
  if (too_deep) {
    return make_error("invalid IPC message: nested deeper than " +
                      std::to_string(kMaxMessageDepth) + " levels");
  }
  return message;
}

}  // namespace

void Core::on_message(WindowRecord* rec, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto state = std::make_shared<ReplyState>();
  state->reply = webkit_script_message_reply_ref(reply);
  state->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  Responder responder(state);

  const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(rec->webview));
  if (!uri || !is_own_uri(uri)) {
    responder.reject(std::string("IPC refused: the page is not of the application's own origin (") +
                     (uri ? uri : "none") + ")");
    return;
  }
  if (!jsc_value_is_string(value)) {
    responder.reject("invalid IPC message: expected a JSON text");
    return;
  }
  char* text = jsc_value_to_string(value);
  auto parsed = parse_message(text);
  g_free(text);
  if (!parsed) {
    responder.reject(parsed.error());
    return;
  }
  Json message = std::move(parsed.value());
  if (message.is_discarded() || !message.is_object() || !message.contains("cmd") ||
      !message["cmd"].is_string()) {
    responder.reject("invalid IPC message: expected {cmd, args}");
    return;
  }
  auto found = message.find("args");
  Json args = found == message.end() || found->is_null() ? Json::object() : std::move(*found);
  if (!args.is_object()) {
    responder.reject("invalid IPC message: the arguments must be one JSON object");
    return;
  }
  dispatch(rec->label, message["cmd"].get<std::string>(), std::move(args), responder);
}

void Core::dispatch(const std::string& caller, const std::string& command, Json args,
                    Responder responder) {
  // The one barrier between a page and everything a command reaches: whatever a command of the
  // framework, a plug-in or the application throws becomes its rejection, and the process lives.
  // A command that answered before it threw keeps its answer.
  try {
    route(caller, command, std::move(args), responder);
  } catch (const std::exception& e) {
    responder.reject("command " + command + " failed: " + e.what());
  } catch (...) {
    responder.reject("command " + command + " failed");
  }
}

void Core::route(const std::string& caller, const std::string& command, Json args,
                 const Responder& responder) {
  if (!is_plugin_command(command)) {
    if (!command_handler) {
      responder.reject("command " + command + " not found");
      return;
    }
    command_handler(caller, command, std::move(args), responder);
    return;
  }
  std::size_t bar = command.find('|');
  if (bar == std::string::npos) {
    responder.reject("invalid command name: " + command);
    return;
  }
  std::string plugin = command.substr(7, bar - 7);
  std::string cmd = command.substr(bar + 1);
  auto scope = check_capability(context.capabilities, caller, command);
  if (!scope) {
    responder.reject(scope.error());
    return;
  }
  for (auto& p : plugins) {
    if (p->name() != plugin)
      continue;
    PluginCall call{
        caller,          cmd,
        std::move(args), std::move(scope.value()),
        responder,       [this, caller](const Json& v) { return channel_for(caller, v); }};
    p->handle(handle(), std::move(call));
    return;
  }
  core_command(caller, plugin, cmd, args, responder);
}

std::optional<Channel> Core::channel_for(const std::string& label, const Json& value) {
  static const std::string kPrefix = "__CHANNEL__:";
  if (!value.is_string())
    return std::nullopt;
  const std::string& s = value.get_ref<const std::string&>();
  if (s.compare(0, kPrefix.size(), kPrefix) != 0)
    return std::nullopt;
  WindowRecord* rec = find(label);
  if (!rec)
    return std::nullopt;
  char* end = nullptr;
  unsigned long id = std::strtoul(s.c_str() + kPrefix.size(), &end, 10);
  if (end == s.c_str() + kPrefix.size() || *end != '\0' || id > 0xffffffffUL)
    return std::nullopt;
  auto state = std::make_shared<ChannelState>();
  state->core = weak_from_this();
  state->label = label;
  state->generation = rec->generation;
  state->id = static_cast<std::uint32_t>(id);
  return Channel(state);
}

void Core::page_loaded(WindowRecord* rec) {
  ++rec->generation;
  for (auto it = listeners.begin(); it != listeners.end();) {
    it = it->second.owner == rec->label ? listeners.erase(it) : std::next(it);
  }
}

namespace {

std::string dump(const Json& value) {
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace

void Core::call_page(WindowRecord* rec, std::uint32_t handler, const Json& data) {
  call_page_text(rec, handler, dump(data));
}

void Core::call_page_text(WindowRecord* rec, std::uint32_t handler, const std::string& data_text) {
  std::string script = "window.__ipcDispatch&&window.__ipcDispatch(" + std::to_string(handler) +
                       "," + data_text + ")";
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(rec->webview), script.c_str(), -1, nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void Core::deliver_unheard(WindowRecord* rec, const std::string& event, std::string message_text) {
  if (rec->bridge_ready) {
    std::string script = "window.__ipcUnheard&&window.__ipcUnheard(" + message_text + ")";
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(rec->webview), script.c_str(), -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return;
  }
  std::size_t same = 0;
  for (const auto& [name, text] : rec->unheard)
    same += name == event;
  if (same >= kUnheardLimit) {
    auto oldest = std::find_if(rec->unheard.begin(), rec->unheard.end(),
                               [&](const auto& e) { return e.first == event; });
    rec->unheard.erase(oldest);
  }
  rec->unheard.emplace_back(event, std::move(message_text));
}

void Core::load_started(WindowRecord* rec) {
  rec->bridge_ready = false;
}

void Core::bridge_up(WindowRecord* rec) {
  const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(rec->webview));
  if (!uri || !is_own_uri(uri))
    return;  // another origin's page hears nothing
  rec->bridge_ready = true;
  auto waiting = std::move(rec->unheard);
  rec->unheard.clear();
  for (auto& [event, text] : waiting)
    deliver_unheard(rec, event, std::move(text));
}

void Core::emit_now(const std::optional<std::string>& target, const std::string& event,
                    const Json& payload) {
  emit_text_now(target, event, dump(payload));
}

void Core::emit_text_now(const std::optional<std::string>& target, const std::string& event,
                         const std::string& payload_text) {
  // Copy first: a handler may add or remove listeners.
  std::vector<Listener> hit;
  std::set<std::string> listening;  // windows with a listener of this name
  for (const auto& [id, l] : listeners) {
    if (l.event != event)
      continue;
    listening.insert(l.owner);
    if (target) {
      bool to_target = l.target ? *l.target == *target : l.owner == *target;
      if (!to_target)
        continue;
    }
    hit.push_back(l);
  }
  const std::string name = dump(event);
  const auto& kept = context.kept_events;
  const bool keep = std::find(kept.begin(), kept.end(), event) != kept.end();
  for (const std::string& label : window_order) {
    if (!keep || (target && label != *target) || listening.count(label))
      continue;
    if (WindowRecord* rec = find(label))
      deliver_unheard(rec, event, "{\"event\":" + name + ",\"payload\":" + payload_text + "}");
  }
  for (const Listener& l : hit) {
    WindowRecord* rec = find(l.owner);
    if (!rec)
      continue;
    call_page_text(rec, l.handler,
                   "{\"event\":" + name + ",\"id\":" + std::to_string(l.id) +
                       ",\"payload\":" + payload_text + "}");
  }
}

std::uint32_t Core::add_listener(Listener listener) {
  listener.id = next_listener_id++;
  listeners[listener.id] = listener;
  return listener.id;
}

void Core::remove_listener(const std::string& owner, std::uint32_t id) {
  auto it = listeners.find(id);
  if (it != listeners.end() && it->second.owner == owner)
    listeners.erase(it);
}

}  // namespace detail

// ---- Responder, Channel ----

Responder::Responder(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}

void Responder::resolve(Json value) const {
  state_->deliver(true, value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Responder::resolve_json_text(std::string text) const {
  if (!Json::accept(text)) {
    reject("invalid JSON answer");
    return;
  }
  state_->deliver(true, std::move(text));
}

void Responder::reject(std::string error) const {
  state_->deliver(false, std::move(error));
}

void Responder::answer(Result<Json> result) const {
  if (result) {
    resolve(std::move(result.value()));
  } else {
    reject(result.error());
  }
}

Channel::Channel(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}

std::uint32_t Channel::id() const {
  return state_->id;
}

void Channel::send(Json message) const {
  std::uint32_t index;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    index = state_->next_index++;
  }
  auto state = state_;
  detail::post_to_main([state, index, message = std::move(message)] {
    auto core = state->core.lock();
    if (!core)
      return;
    detail::WindowRecord* rec = core->find(state->label);
    if (!rec || rec->generation != state->generation)
      return;
    core->call_page(rec, state->id, Json{{"index", index}, {"message", message}});
  });
}

// ---- AppHandle ----

AppHandle::AppHandle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

Status AppHandle::emit(const std::string& event, Json payload) const {
  Status s = detail::check_event_name(event);
  if (!s)
    return s;
  std::weak_ptr<detail::Core> weak = core_;
  detail::post_to_main([weak, event, payload = std::move(payload)] {
    if (auto core = weak.lock())
      core->emit_now(std::nullopt, event, payload);
  });
  return {};
}

Status AppHandle::emit_to(const std::string& target, const std::string& event, Json payload) const {
  Status s = detail::check_event_name(event);
  if (!s)
    return s;
  std::weak_ptr<detail::Core> weak = core_;
  detail::post_to_main([weak, target, event, payload = std::move(payload)] {
    if (auto core = weak.lock())
      core->emit_now(target, event, payload);
  });
  return {};
}

namespace {

Status emit_text(const std::shared_ptr<detail::Core>& core, std::optional<std::string> target,
                 const std::string& event, std::string payload) {
  Status s = detail::check_event_name(event);
  if (!s)
    return s;
  if (!Json::accept(payload))
    return make_error("invalid event payload for " + event + ": not one JSON value");
  std::weak_ptr<detail::Core> weak = core;
  detail::post_to_main([weak, target = std::move(target), event, payload = std::move(payload)] {
    if (auto c = weak.lock())
      c->emit_text_now(target, event, payload);
  });
  return {};
}

}  // namespace

Status AppHandle::emit_json_text(const std::string& event, std::string payload) const {
  return emit_text(core_, std::nullopt, event, std::move(payload));
}

Status AppHandle::emit_json_text_to(const std::string& target, const std::string& event,
                                    std::string payload) const {
  return emit_text(core_, target, event, std::move(payload));
}

void AppHandle::exit(int code) const {
  core_->request_exit(code);
}

void AppHandle::run_on_main_thread(std::function<void()> fn) const {
  detail::post_to_main(std::move(fn));
}

std::optional<Window> AppHandle::get_window(const std::string& label) const {
  if (!core_->find(label))
    return std::nullopt;
  return Window(core_, label);
}

std::vector<std::string> AppHandle::window_labels() const {
  return core_->window_order;
}

Result<Window> AppHandle::create_window(const WindowConfig& config) const {
  auto rec = core_->create_window(config);
  if (!rec)
    return make_error(rec.error());
  return Window(core_, config.label);
}

std::vector<Monitor> AppHandle::monitors() const {
  return core_->monitors();
}

Status AppHandle::build_tray(TrayConfig config) const {
  return core_->build_tray(std::move(config));
}

Result<std::filesystem::path> AppHandle::app_data_dir() const {
  if (core_->context.identifier.empty())
    return make_error("the bundle identifier is not set");
  const char* data = g_get_user_data_dir();
  if (!data || !*data)
    return make_error("the user data directory is unknown");
  return std::filesystem::path(data) / core_->context.identifier;
}

const Context& AppHandle::context() const {
  return core_->context;
}

void AppHandle::put_state(std::type_index type, std::any value) const {
  std::lock_guard<std::mutex> lock(core_->state_mu);
  core_->state[type] = std::move(value);
}

std::any AppHandle::get_state(std::type_index type) const {
  std::lock_guard<std::mutex> lock(core_->state_mu);
  auto it = core_->state.find(type);
  return it == core_->state.end() ? std::any() : it->second;
}

// ---- App, Builder ----

App::App(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

AppHandle App::handle() const {
  return AppHandle(core_);
}

Result<int> App::run() {
  Status s = core_->start();
  if (!s)
    return make_error(s.error());
  if (!core_->exit_requested && !(core_->windows.empty() && !core_->context.windows.empty())) {
    g_main_loop_run(core_->loop);
  }
  // The status-bar icon ends with the loop, and its image directory with it: the process may end
  // right after, without destroying anything.
  core_->remove_tray();
  return core_->exit_code.load();
}

Builder::Builder() : core_(std::make_shared<detail::Core>()) {}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  core_->plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupStep step) {
  core_->setup_step = std::move(step);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  core_->command_handler = std::move(handler);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  core_->window_event_handler = std::move(handler);
  return *this;
}

AppHandle Builder::handle() const {
  return AppHandle(core_);
}

Result<App> Builder::build(Context context) {
  if (core_->built)
    return make_error("the application was built already");
  if (context.scheme.empty())
    return make_error("the application's URI scheme is empty");
  for (const auto& c : context.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '+' && c != '.')
      return make_error("invalid URI scheme: " + context.scheme);
  }
  core_->context = std::move(context);
  Status s = core_->init();
  if (!s)
    return make_error(s.error());
  core_->built = true;
  return App(core_);
}

}  // namespace bm::framework
