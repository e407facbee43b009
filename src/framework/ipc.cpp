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
bool caller_present(const std::weak_ptr<Core>& weak, const std::string& label,
                    std::uint64_t generation) {
  auto core = weak.lock();
  if (!core)
    return false;
  WindowRecord* rec = core->find(label);
  return rec && rec->generation == generation;
}

// Sends the answer and lets go of the reply and the context, on the UI thread.
void send_reply(const ReplyState& state, bool ok, const std::string& text) {
  WebKitScriptMessageReply* r = state.reply;
  if (!caller_present(state.core, state.label, state.generation)) {
    webkit_script_message_reply_return_error_message(r, "the calling page is gone");
  } else if (ok) {
    JSCValue* value = jsc_value_new_string(state.js, text.c_str());
    webkit_script_message_reply_return_value(r, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(r, text.c_str());
  }
}

}  // namespace

ReplyState::~ReplyState() {
  // Runs on whichever thread let go of the call last; the reply and the context belong to the
  // UI thread.
  struct Held {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
  };
  Held held{reply, js};
  bool unanswered = !answered.exchange(true);
  post_to_main([held, unanswered] {
    // Dropped unanswered: the page must not wait for ever.
    if (unanswered)
      webkit_script_message_reply_return_error_message(held.reply, "command returned no answer");
    webkit_script_message_reply_unref(held.reply);
    g_object_unref(held.js);
  });
}

void ReplyState::deliver(bool ok, std::string text) {
  if (answered.exchange(true))
    return;
  // The state itself goes with the answer, so the reply and the context outlive its sending.
  post_to_main([self = shared_from_this(), ok, text = page_text(std::move(text))] {
    send_reply(*self, ok, text);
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

void receive_message(Core& core, WindowRecord* rec, JSCValue* value,
                     WebKitScriptMessageReply* reply) {
  auto state = std::make_shared<ReplyState>();
  state->reply = webkit_script_message_reply_ref(reply);
  state->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  state->core = core.weak_from_this();
  state->label = rec->label;
  state->generation = rec->generation;
  Responder responder(state);

  const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(rec->webview));
  if (!uri || !core.is_own_uri(uri)) {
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
