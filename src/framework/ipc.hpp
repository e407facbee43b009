#pragma once

// IPC between a page and the core: a page's message in, its route to the application, the
// framework or a plug-in, the answer, and the page's channels.

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "framework/app.hpp"

namespace bm::framework::detail {

class Core;
struct WindowRecord;

// One call's answer, sent once on the UI thread. The answer's value is made in the script
// context that the message came in, held until it is sent: a value of another context is torn
// down by WebKit's allocator as memory it never gave out. An answer that comes when the page
// that made the call has gone (reloaded, navigated, its window closed) is dropped.
struct ReplyState : std::enable_shared_from_this<ReplyState> {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;
  std::weak_ptr<Core> core;
  std::string label;
  std::uint64_t generation = 0;  // the page load that made the call
  std::atomic<bool> answered{false};
  ~ReplyState();
  void deliver(bool ok, std::string text);
};

struct ChannelState {
  std::weak_ptr<Core> core;
  std::string label;
  std::uint64_t generation = 0;  // the page load that made the channel
  std::uint32_t id = 0;
  std::mutex mu;
  std::uint32_t next_index = 0;
};

// A message ({cmd, args} as JSON text) from the page of `rec`: checked, then routed to its
// command. Every path answers `reply`.
void receive_message(Core& core, WindowRecord* rec, JSCValue* value,
                     WebKitScriptMessageReply* reply);

// Calls the page's callback `handler` with JSON text.
void call_page(WindowRecord* rec, std::uint32_t handler, const std::string& data_text);

// The JSON text of a value as a page receives it: non-ASCII escaped, invalid UTF-8 replaced.
std::string page_json(const Json& value);

}  // namespace bm::framework::detail
