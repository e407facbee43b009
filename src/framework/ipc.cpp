#include "framework/ipc.hpp"

#include <cstdlib>
#include <optional>
#include <utility>

#include "framework/capability.hpp"
#include "framework/commands.hpp"
#include "framework/core.hpp"

namespace bm::framework {

namespace detail {

namespace {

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

// Whether the page that made a call is still the one in its window.
WindowRecord* caller_present(const std::weak_ptr<Core>& weak, const std::string& label,
                             std::uint64_t generation) {
  auto core = weak.lock();
  if (!core)
    return nullptr;
  WindowRecord* rec = core->find(label);
  return rec && rec->generation == generation ? rec : nullptr;
}

// Runs an answer's script in the page that made the call, if it is still there; on the UI
// thread.
void send_answer(const std::weak_ptr<Core>& core, const std::string& label,
                 std::uint64_t generation, const std::string& script) {
  WindowRecord* rec = caller_present(core, label, generation);
  if (!rec)
    return;
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(rec->webview), script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

}  // namespace

std::string answer_script(const std::string& id, bool ok, std::string text) {
  // A JSON string is a script's string literal; the page parses an answer's text itself.
  std::string literal =
      Json(page_text(std::move(text))).dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string script;
  script.reserve(literal.size() + id.size() + 64);
  script += "window.__ipcAnswer&&window.__ipcAnswer(\"";
  script += id;  // checked where the call came in: letters, digits, '.', '-', '_' only
  script += ok ? "\",true," : "\",false,";
  script += literal;
  script += ");void 0";
  return script;
}

ReplyState::~ReplyState() {
  // Dropped unanswered, on whichever thread let go of the call last: the page must not wait for
  // ever.
  if (answered.exchange(true))
    return;
  post_to_main([core = core, label = label, generation = generation,
                script = answer_script(id, false, "command returned no answer")] {
    send_answer(core, label, generation, script);
  });
}

void ReplyState::deliver(bool ok, std::string text) {
  if (answered.exchange(true))
    return;
  // The script is made on the calling thread: a large answer's escaping costs the UI thread
  // nothing.
  post_to_main([self = shared_from_this(), script = answer_script(id, ok, std::move(text))] {
    send_answer(self->core, self->label, self->generation, script);
  });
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

// The channel that an argument "__CHANNEL__:{id}" names, for the page of `label`.
std::optional<Channel> channel_for(Core& core, const std::string& label, const Json& value) {
  static const std::string kPrefix = "__CHANNEL__:";
  if (!value.is_string())
    return std::nullopt;
  const std::string& s = value.get_ref<const std::string&>();
  if (s.compare(0, kPrefix.size(), kPrefix) != 0)
    return std::nullopt;
  WindowRecord* rec = core.find(label);
  if (!rec)
    return std::nullopt;
  char* end = nullptr;
  unsigned long id = std::strtoul(s.c_str() + kPrefix.size(), &end, 10);
  if (end == s.c_str() + kPrefix.size() || *end != '\0' || id > 0xffffffffUL)
    return std::nullopt;
  auto state = std::make_shared<ChannelState>();
  state->core = core.weak_from_this();
  state->label = label;
  state->generation = rec->generation;
  state->id = static_cast<std::uint32_t>(id);
  return Channel(state);
}

// The application's own commands go to its handler; the framework's and the plug-ins' pass the
// capability check of the calling window first.
void route(Core& core, const std::string& caller, const std::string& command, Json args,
           const Responder& responder) {
  if (!is_plugin_command(command)) {
    if (!core.command_handler()) {
      responder.reject("command " + command + " not found");
      return;
    }
    core.command_handler()(caller, command, std::move(args), responder);
    return;
  }
  auto name = parse_plugin_command(command);
  if (!name) {
    responder.reject(name.error());
    return;
  }
  auto scope = check_capability(core.context().capabilities, caller, command);
  if (!scope) {
    responder.reject(scope.error());
    return;
  }
  if (Plugin* plugin = core.plugin(name->plugin)) {
    PluginCall call{
        caller,          name->command,
        std::move(args), std::move(scope.value()),
        responder,       [&core, caller](const Json& v) { return channel_for(core, caller, v); }};
    plugin->handle(core.handle(), std::move(call));
    return;
  }
  framework_command(core, caller, *name, args, responder);
}

// The one barrier between a page and everything a command reaches: whatever a command of the
// framework, a plug-in or the application throws becomes its rejection, and the process lives.
// A command that answered before it threw keeps its answer.
void dispatch(Core& core, const std::string& caller, const std::string& command, Json args,
              const Responder& responder) {
  try {
    route(core, caller, command, std::move(args), responder);
  } catch (const std::exception& e) {
    responder.reject("command " + command + " failed: " + e.what());
  } catch (...) {
    responder.reject("command " + command + " failed");
  }
}

}  // namespace

std::string message_text(WebKitJavascriptResult* message) {
  // The value belongs to the message and lives while its handler runs; only its text is kept.
  JSCValue* value = message ? webkit_javascript_result_get_js_value(message) : nullptr;
  if (!value || !jsc_value_is_string(value))
    return {};
  char* text = jsc_value_to_string(value);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

namespace {

constexpr std::size_t kMaxCallIdLength = 64;

// The call's id before the first ':', if it is one the page's bridge makes.
std::optional<std::string> call_id(const std::string& text) {
  std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon > kMaxCallIdLength)
    return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '-' || c == '_';
    if (!fits)
      return std::nullopt;
  }
  return text.substr(0, colon);
}

}  // namespace

void receive_message(Core& core, WindowRecord* rec, const std::string& text) {
  auto id = call_id(text);
  if (!id)
    return;  // nothing to answer to
  auto state = std::make_shared<ReplyState>();
  state->core = core.weak_from_this();
  state->label = rec->label;
  state->generation = rec->generation;
  state->id = std::move(*id);
  Responder responder(state);

  const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(rec->webview));
  if (!uri || !core.is_own_uri(uri)) {
    responder.reject(std::string("IPC refused: the page is not of the application's own origin (") +
                     (uri ? uri : "none") + ")");
    return;
  }
  auto parsed = parse_message(text.c_str() + state->id.size() + 1);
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
  dispatch(core, rec->label, message["cmd"].get<std::string>(), std::move(args), responder);
}

void call_page(WindowRecord* rec, std::uint32_t handler, const std::string& data_text) {
  std::string script = "window.__ipcDispatch&&window.__ipcDispatch(" + std::to_string(handler) +
                       "," + data_text + ")";
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(rec->webview), script.c_str(), -1, nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

std::string page_json(const Json& value) {
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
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
    detail::call_page(rec, state->id,
                      detail::page_json(Json{{"index", index}, {"message", message}}));
  });
}

}  // namespace bm::framework
