// Scroll lines as wheel notches: the carry of lines short of a notch, and a notch at least for
// every scroll step between two captures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "native/system/wheel_notches.hpp"

namespace bm {
namespace {

using native::system::WheelNotches;

// Notches posted for each call; the calls are scrolls of lines, 0 a capture.
std::vector<std::int64_t> notches(const std::vector<std::int64_t>& calls) {
  WheelNotches wheel;
  std::vector<std::int64_t> out;
  for (std::int64_t lines : calls) {
    if (lines == 0)
      wheel.captured();
    else
      out.push_back(wheel.notches_for(lines));
  }
  return out;
}

TEST(WheelNotches, CarriesLinesAndMovesEveryStepBetweenCaptures) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> calls;
    std::vector<std::int64_t> notches;
  };
  const Case cases[] = {
      {"no capture: lines short of a notch wait", {-3, -3, -4, -2}, {0, -1, -1, 0}},
      {"the other way drops the carry", {-3, 4, 1, -7}, {0, 0, 1, -1}},
      {"a step of one line after each capture", {0, -1, 0, -1, 0, -1}, {-1, -1, -1}},
      {"a step of 4 lines in chunks of one",
       {0, 1, 1, 1, 1, 0, 1, 1, 1, 1},
       {1, 0, 0, 0, 1, 0, 0, 0}},
      {"the calibration's 10 lines in chunks of 5",
       {0, -5, -5, 0, -5, -5, 0, 5, 5, 5, 5},
       {-1, -1, -1, -1, 1, 1, 1, 1}},
      {"a step of 7 lines in chunks of 5 keeps its carry",
       {0, -5, -2, 0, -5, -2, 0, -5, -2},
       {-1, 0, -1, 0, -1, -1}},
      {"13 lines in chunks of 3: as many notches as without the first",
       {0, -3, -3, -3, -3, -1},
       {-1, 0, 0, -1, 0}},
      {"a borrowed notch is not paid back in the next step", {0, 2, 0, 2, 3}, {1, 1, 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(notches(c.calls), c.notches) << c.what;
}

TEST(WheelNotches, EveryStepMovesAndLongStepsKeepTheirPace) {
  for (std::int64_t units = 1; units <= 30; ++units) {
    for (std::int64_t chunk = 1; chunk <= 7; ++chunk) {
      WheelNotches wheel;
      std::int64_t posted = 0;
      const int steps = 40;
      for (int s = 0; s < steps; ++s) {
        wheel.captured();
        std::int64_t step = 0;
        for (std::int64_t left = units; left > 0; left -= chunk)
          step -= wheel.notches_for(-std::min(chunk, left));
        ASSERT_GE(step, 1) << units << " units in chunks of " << chunk << ", step " << s;
        // No step moves more than a notch or its lines with the carry of less than a notch.
        ASSERT_LE(step * WheelNotches::kLinesPerNotch,
                  std::max(WheelNotches::kLinesPerNotch, units + WheelNotches::kLinesPerNotch - 1))
            << units << " units in chunks of " << chunk << ", step " << s;
        posted += step;
      }
      const std::int64_t lines = posted * WheelNotches::kLinesPerNotch;
      if (units >= WheelNotches::kLinesPerNotch) {
        EXPECT_LE(std::llabs(lines - steps * units), WheelNotches::kLinesPerNotch)
            << units << " units in chunks of " << chunk;
      } else {
        EXPECT_EQ(posted, steps) << units << " units in chunks of " << chunk;
      }
    }
  }
}

}  // namespace
}  // namespace bm
