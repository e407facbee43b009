#pragma once

#include <string>

#include "models/result.hpp"

namespace bm::capture {

// Where the core's events leave for the page: the application shell implements it. emit sends
// one event with its payload (a JSON text) to every page window; a refusal is an error text.
// Called from the capture's worker thread and from the threads of the pause and resume commands.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual Status emit(const std::string& event, const std::string& json_payload) = 0;
};

}  // namespace bm::capture
