/*
 * Gives each function declared in text.hpp a fixed result without reading its arguments: empty
 * rows, strings, line lists and key pairs, false from detect_loading, and an error result built by
 * make_error from frame_hash and calculate_pixel_offset.
 */
#include "text/text.hpp"

namespace bm::text {

std::vector<std::string> merge_lines_by_bbox(const std::vector<OcrLine>&, double, double) {
  return {};
}

std::string join_group(const std::vector<RowFragment>&) {
  return {};
}

std::string normalize_text(std::string_view) {
  return {};
}

std::string text_hash(std::string_view) {
  return {};
}

std::pair<std::vector<std::string>, std::uint64_t> unique_lines(const std::vector<std::string>&,
                                                                SeenKeys&) {
  // Nothing fresh, zero repeats, and seen_keys is left untouched.
  return {{}, 0};
}

std::vector<OcrLine> filter_ocr_lines_by_text(const std::vector<OcrLine>&,
                                              const std::vector<std::string>&) {
  return {};
}

bool detect_loading(const std::vector<std::string>&) {
  return false;
}

Result<std::string> frame_hash(std::span<const std::uint8_t>) {
  return make_error("not implemented");
}

Result<std::uint64_t> calculate_pixel_offset(std::span<const std::uint8_t>,
                                             std::span<const std::uint8_t>) {
  return make_error("not implemented");
}

}  // namespace bm::text
