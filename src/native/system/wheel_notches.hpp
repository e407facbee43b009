#pragma once

#include <cstdint>

namespace bm::native::system {

// Scroll lines as whole wheel notches of kLinesPerNotch lines. Lines short of a notch are
// carried to the next scroll in the same direction. The first scroll after the screen was
// captured moves at least one notch, borrowing from the lines that follow it, so that a view
// captured after every scroll has always moved, however few lines each scroll asks for.
class WheelNotches {
 public:
  static constexpr std::int64_t kLinesPerNotch = 5;

  // The notches to post for a scroll of `lines`, with its sign.
  std::int64_t notches_for(std::int64_t lines);
  // The screen was captured: the next scroll begins a step of its own.
  void captured() { step_begins_ = true; }

 private:
  int direction_ = 0;
  // Lines in direction_ asked for but not posted; below 0 when the posted notches are ahead.
  std::int64_t carry_ = 0;
  bool step_begins_ = false;
};

}  // namespace bm::native::system
