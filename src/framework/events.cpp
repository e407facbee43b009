/*
 * Keeps the pages' listeners by id and delivers events to windows on the UI thread. An emit picks
 * the matching listeners and calls each through call_page with the event name, the listener id and
 * the payload. For an event named in the context's kept_events, it also sends a copy to every
 * window without a listener of that name. Those copies go straight to the page's __ipcUnheard hook
 * once the bridge is up; until then they queue in the record, capped per name. load_started and
 * bridge_up switch between the two modes. The AppHandle emitters check the name now and post the
 * emit to the UI thread.
 */
#include "framework/events.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "framework/core.hpp"
#include "framework/ipc.hpp"
#include "framework/names.hpp"

namespace bm::framework {

namespace detail {

std::uint32_t Events::listen(Listener listener) {
  // Ids start at 1 and any id set by the caller is overwritten.
  listener.id = next_id_++;
  listeners_[listener.id] = listener;
  return listener.id;
}

void Events::unlisten(const std::string& owner, std::uint32_t id) {
  auto it = listeners_.find(id);
  // The owner check stops a page from removing another window's listener; unknown ids are ignored.
  if (it != listeners_.end() && it->second.owner == owner)
    listeners_.erase(it);
}

void Events::forget(const std::string& owner) {
  std::erase_if(listeners_, [&](const auto& entry) { return entry.second.owner == owner; });
}

void Events::emit(const std::optional<std::string>& target, const std::string& event,
                  const Json& payload) {
  emit_text(target, event, page_json(payload));
}

// Untargeted events reach every listener of the name. A targeted event reaches a listener whose
// own target equals it, or else one owned by it. Example: a listener owned by "main" with target
// "side" hears an emit to "side" but not one to "main".
void Events::emit_text(const std::optional<std::string>& target, const std::string& event,
                       const std::string& payload_text) {
  // Copy first: a handler may add or remove listeners.
  std::vector<Listener> hit;
  // This counts every owner with a listener of the name, whatever that listener's target, so such
  // a window gets no kept copy.
  std::set<std::string> listening;  // windows with a listener of this name
  for (const auto& [id, l] : listeners_) {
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
  // The event name as a quoted JSON string; the payload text is spliced in unparsed.
  const std::string name = page_json(event);
  const auto& kept = core_.context().kept_events;
  const bool keep = std::find(kept.begin(), kept.end(), event) != kept.end();
  for (const std::string& label : core_.window_labels()) {
    // Skipped when the event is not kept, the window is not the target, or the window already
    // listens.
    if (!keep || (target && label != *target) || listening.count(label))
      continue;
    if (WindowRecord* rec = core_.find(label))
      deliver_unheard(rec, event, "{\"event\":" + name + ",\"payload\":" + payload_text + "}");
  }
  // Listeners run in id order, after the kept copies have gone out.
  for (const Listener& l : hit) {
    WindowRecord* rec = core_.find(l.owner);
    // A listener whose window has closed is skipped.
    if (!rec)
      continue;
    call_page(rec, l.handler,
              "{\"event\":" + name + ",\"id\":" + std::to_string(l.id) +
                  ",\"payload\":" + payload_text + "}");
  }
}

void Events::deliver_unheard(WindowRecord* rec, const std::string& event,
                             std::string message_text) {
  if (rec->bridge_ready) {
    // The && guard does nothing when the page has no such hook.
    std::string script = "window.__ipcUnheard&&window.__ipcUnheard(" + message_text + ")";
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(rec->webview), script.c_str(), -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return;
  }
  std::size_t same = 0;
  for (const auto& [name, text] : rec->unheard)
    same += name == event;
  // Only the oldest entry of the same name is dropped. With 32 queued "x" and 3 "y", a new "x"
  // drops the first "x" and the queue stays at 35.
  if (same >= kUnheardLimit) {
    auto oldest = std::find_if(rec->unheard.begin(), rec->unheard.end(),
                               [&](const auto& e) { return e.first == event; });
    rec->unheard.erase(oldest);
  }
  rec->unheard.emplace_back(event, std::move(message_text));
}

void Events::load_started(WindowRecord* rec) {
  rec->bridge_ready = false;
}

void Events::bridge_up(WindowRecord* rec) {
  const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(rec->webview));
  // A record showing a foreign page keeps bridge_ready false, and its queue stays put.
  if (!uri || !core_.is_own_uri(uri))
    return;  // another origin's page hears nothing
  rec->bridge_ready = true;
  // The queue is taken first because bridge_ready is now true, so deliver_unheard evaluates each
  // entry directly. It is cleared because a moved-from deque's contents are unspecified.
  auto waiting = std::move(rec->unheard);
  rec->unheard.clear();
  for (auto& [event, text] : waiting)
    deliver_unheard(rec, event, std::move(text));
}

}  // namespace detail

// ---- AppHandle's events: any thread, delivered on the UI thread ----

namespace {

Status post_emit(const std::shared_ptr<detail::Core>& core, std::optional<std::string> target,
                 const std::string& event, Json payload) {
  // The name is checked before posting, so a bad name is reported to the caller. Problems during
  // delivery itself are not reported back.
  Status s = detail::check_event_name(event);
  if (!s)
    return s;
  std::weak_ptr<detail::Core> weak = core;
  // Everything is captured by value, and the core only weakly, so an emit posted after the core
  // has gone does nothing.
  detail::post_to_main([weak, target = std::move(target), event, payload = std::move(payload)] {
    if (auto c = weak.lock())
      c->events().emit(target, event, payload);
  });
  return {};
}

Status post_emit_text(const std::shared_ptr<detail::Core>& core, std::optional<std::string> target,
                      const std::string& event, std::string payload) {
  Status s = detail::check_event_name(event);
  if (!s)
    return s;
  // Json::accept checks that the text is exactly one JSON value without building it; the text then
  // goes out as written.
  if (!Json::accept(payload))
    return make_error("invalid event payload for " + event + ": not one JSON value");
  std::weak_ptr<detail::Core> weak = core;
  detail::post_to_main([weak, target = std::move(target), event, payload = std::move(payload)] {
    if (auto c = weak.lock())
      c->events().emit_text(target, event, payload);
  });
  return {};
}

}  // namespace

Status AppHandle::emit(const std::string& event, Json payload) const {
  return post_emit(core_, std::nullopt, event, std::move(payload));
}

Status AppHandle::emit_to(const std::string& target, const std::string& event, Json payload) const {
  return post_emit(core_, target, event, std::move(payload));
}

Status AppHandle::emit_json_text(const std::string& event, std::string payload) const {
  return post_emit_text(core_, std::nullopt, event, std::move(payload));
}

Status AppHandle::emit_json_text_to(const std::string& target, const std::string& event,
                                    std::string payload) const {
  return post_emit_text(core_, target, event, std::move(payload));
}

}  // namespace bm::framework
