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

// One call's answer, sent once on the UI thread to the page that made the call, as a script that
// settles the page's promise of call `id`. No script value of the core's is made or kept: every
// answer is text. An answer that comes when that page has gone (reloaded, navigated, its window
// closed) is dropped.
struct ReplyState : std::enable_shared_from_this<ReplyState> {
  std::weak_ptr<Core> core;
  std::string label;
  std::uint64_t generation = 0;  // the page load that made the call
  std::string id;                // the page's name for the call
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

// A message "{id}:{message}" from the page of `rec`, where {message} is {cmd, args} as JSON text:
// checked, then routed to its command. Every message with a readable id is answered.
void receive_message(Core& core, WindowRecord* rec, const std::string& text);

// The text of a script message, read while its handler runs; empty when it is not a text.
std::string message_text(WebKitJavascriptResult* message);

// The script that settles the page's call `id`: resolved with JSON text or rejected with an
// error text.
std::string answer_script(const std::string& id, bool ok, std::string text);

// Calls the page's callback `handler` with JSON text.
void call_page(WindowRecord* rec, std::uint32_t handler, const std::string& data_text);

// The JSON text of a value as a page receives it: non-ASCII escaped, invalid UTF-8 replaced.
std::string page_json(const Json& value);

}  // namespace bm::framework::detail
