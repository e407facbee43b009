#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace bm::capture {

// Time as a capture run sees it: a monotonic instant for elapsed times, the UTC wall clock for
// timestamps and names, and the fixed waits. Tests replace it to run without real waits.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Milliseconds since the Unix epoch, UTC.
  virtual std::int64_t utc_now_ms() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The real clocks and std::this_thread::sleep_for.
std::shared_ptr<Clock> system_clock();

}  // namespace bm::capture
