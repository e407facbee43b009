#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/records.hpp"

namespace bm::testing {

// How the lines recognised in one frame compare with the lines it shows. `truth` is
// {"whole": [...], "cut": [...], "optional": [...]}: the texts the frame shows whole (each to be
// read), cut by its edges or a header (may be read right, or read below 0.5), and texts that may
// be read or not (a window title). Texts compare without blanks, full-width forms as ASCII.
struct FrameScore {
  int whole = 0;
  int read = 0;                       // read exactly
  std::vector<std::string> misread;   // "expected -> read", read at 0.5 or more
  std::vector<std::string> missed;    // whole lines not read at 0.5 or more
  std::vector<std::string> spurious;  // read at 0.5 or more, none of the frame's lines
  int characters = 0;                 // in the whole lines
  int errors = 0;                     // edits from the whole lines to their readings
};

FrameScore score_frame(const nlohmann::json& truth, const std::vector<OcrLine>& lines);

// 1 - edit distance / the longer length, by code points after removing blanks.
double line_similarity(const std::string& a, const std::string& b);

}  // namespace bm::testing
