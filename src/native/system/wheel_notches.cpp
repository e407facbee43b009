#include "native/system/wheel_notches.hpp"

#include <algorithm>
#include <cstdlib>

namespace bm::native::system {

std::int64_t WheelNotches::notches_for(std::int64_t lines) {
  if (lines == 0)
    return 0;
  const int direction = lines > 0 ? 1 : -1;
  // A carry in the other direction is dropped.
  if (direction != direction_) {
    direction_ = direction;
    carry_ = 0;
  }
  const bool first = step_begins_;
  step_begins_ = false;
  // A new step owes nothing to the one before: a notch borrowed there is not paid back here.
  const std::int64_t total = std::abs(lines) + (first ? std::max<std::int64_t>(carry_, 0) : carry_);
  std::int64_t notches = total > 0 ? total / kLinesPerNotch : 0;
  if (first && notches == 0)
    notches = 1;
  carry_ = total - notches * kLinesPerNotch;
  return direction * notches;
}

}  // namespace bm::native::system
