#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "models/records.hpp"
#include "models/result.hpp"

namespace bm::text {

// One recognised fragment while rows are merged.
struct RowFragment {
  std::string text;  // trimmed of white space
  double center_y = 0;
  double x = 0;
  bool operator==(const RowFragment&) const = default;
};

// The non-empty text keys already produced in one run.
using SeenKeys = std::unordered_set<std::string>;

// Rows of one frame, top to bottom: fragments at or above min_confidence whose centres lie
// within row_threshold of their group's mean centre, joined left to right.
std::vector<std::string> merge_lines_by_bbox(const std::vector<OcrLine>& lines,
                                             double row_threshold, double min_confidence);

// The group's texts ordered by x (stable), joined with one space.
std::string join_group(const std::vector<RowFragment>& group);

// Letters, digits and CJK ideographs of the trimmed text, lower-cased.
std::string normalize_text(std::string_view text);

// MD5 (lowercase hex) of the normalised text, or empty when nothing is left.
std::string text_hash(std::string_view text);

// The rows whose keys are not in seen_keys yet (adding them), and the count of repeats.
std::pair<std::vector<std::string>, std::uint64_t> unique_lines(
    const std::vector<std::string>& rows, SeenKeys& seen_keys);

// Copies of the lines whose own key matches a kept row's key, each key used as often as kept.
std::vector<OcrLine> filter_ocr_lines_by_text(const std::vector<OcrLine>& lines,
                                              const std::vector<std::string>& kept_rows);

// True when a row shows a loading marker.
bool detect_loading(const std::vector<std::string>& rows);

// MD5 (lowercase hex) of the 32 x 32 grey thumbnail of an encoded image.
Result<std::string> frame_hash(std::span<const std::uint8_t> image);

// Vertical shift in pixel rows between two encoded captures of the same region; 0 when none.
Result<std::uint64_t> calculate_pixel_offset(std::span<const std::uint8_t> a,
                                             std::span<const std::uint8_t> b);

// The offset of calculate_pixel_offset with the rows the two captures share at it (see
// shared_rows): few shared rows mean the captures show different content and the offset is
// meaningless. content_up: b shows a's content moved up by the offset (the view scrolled
// down), else moved down.
// unmoved_*: the same counts with no shift, for captures that differ without the view having
// moved (a scroll bar shown while scrolling, a blinking caret); the search tries no shift of 0.
struct PixelOffset {
  std::uint64_t offset = 0;
  std::uint64_t matching_rows = 0;
  std::uint64_t inked_rows = 0;
  bool content_up = true;
  std::uint64_t unmoved_matching_rows = 0;
  std::uint64_t unmoved_inked_rows = 0;
};
Result<PixelOffset> measure_pixel_offset(std::span<const std::uint8_t> a,
                                         std::span<const std::uint8_t> b);

}  // namespace bm::text
