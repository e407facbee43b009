#pragma once

// Accelerator texts such as "CommandOrControl+Shift+A" or "Escape": modifiers joined by "+" with
// one key at the end.

#include <string>

#include "models/result.hpp"

namespace bm::framework {

enum Modifier : unsigned {
  kShift = 1u << 0,
  kControl = 1u << 2,  // also CommandOrControl / CmdOrCtrl
  kAlt = 1u << 3,
  kSuper = 1u << 6,  // Super / Meta / Command
};

struct Accelerator {
  unsigned modifiers = 0;  // Modifier bits, equal to the X11 masks
  unsigned long keysym = 0;
  std::string key;  // the key's own name, as written
};

Result<Accelerator> parse_accelerator(const std::string& text);

}  // namespace bm::framework
