#pragma once

// Events between the pages and the core: who listens to what, and the events a page keeps until
// it can hear them. UI thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "framework/app.hpp"

namespace bm::framework::detail {

class Core;
struct WindowRecord;

struct Listener {
  std::uint32_t id = 0;
  std::string event;
  std::string owner;                  // the window whose page listens
  std::optional<std::string> target;  // only events sent to this label (or to everyone)
  std::uint32_t handler = 0;          // the page's callback id
};

// Of each event name, a page that cannot hear yet keeps the latest this many.
inline constexpr std::size_t kUnheardLimit = 32;

class Events {
 public:
  explicit Events(Core& core) : core_(core) {}

  // Adds a page's listener and returns its id.
  std::uint32_t listen(Listener listener);
  // Removes a listener, if `owner` added it.
  void unlisten(const std::string& owner, std::uint32_t id);
  // The page of `owner` has gone (a new load or the window's end): its listeners go with it.
  void forget(const std::string& owner);

  // To every listener of the event, or to those of one target. An event the context keeps goes
  // to each window (or the target) with no listener of its name, for the page to keep.
  void emit(const std::optional<std::string>& target, const std::string& event,
            const Json& payload);
  // The same with the payload as JSON text, sent as it is written.
  void emit_text(const std::optional<std::string>& target, const std::string& event,
                 const std::string& payload_text);

  // A load has begun: what is sent from now on waits for the next document's bridge.
  void load_started(WindowRecord* rec);
  // The page's document has started and can keep events; sends what waited.
  void bridge_up(WindowRecord* rec);

 private:
  void deliver_unheard(WindowRecord* rec, const std::string& event, std::string message_text);

  Core& core_;
  std::map<std::uint32_t, Listener> listeners_;
  std::uint32_t next_id_ = 1;
};

}  // namespace bm::framework::detail
