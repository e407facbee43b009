/*
 * Each setting's name is paired with a pointer to its member of Settings in one table.
 * setting_names, set_setting and describe all walk that table, so one row added there makes a
 * field listable, settable from "name=value" and printed, in the table's order.
 */
#include "recognition/settings.hpp"

#include <charconv>
#include <cstdio>
#include <utility>

namespace bm::recognition {

namespace {

// The table is built anew on each call. Every member is a double, so one pointer-to-member type
// covers all rows. The row order is the order of setting_names and of describe's lines.
std::vector<std::pair<const char*, double Settings::*>> table() {
  return {
      {"text_probability", &Settings::text_probability},
      {"box_score", &Settings::box_score},
      {"unclip", &Settings::unclip},
      {"min_box_height", &Settings::min_box_height},
      {"batch_lines", &Settings::batch_lines},
      {"batch_width_spread", &Settings::batch_width_spread},
      {"latin_space_gap", &Settings::latin_space_gap},
      {"picture_characters", &Settings::picture_characters},
      {"picture_confidence", &Settings::picture_confidence},
      {"picture_gap", &Settings::picture_gap},
      {"edge_piece_gap", &Settings::edge_piece_gap},
      {"edge_piece_confidence", &Settings::edge_piece_confidence},
      {"row_overlap", &Settings::row_overlap},
      {"shape_fill", &Settings::shape_fill},
      {"dark_shape_share", &Settings::dark_shape_share},
      {"stacked_count_characters", &Settings::stacked_count_characters},
      {"ink_share", &Settings::ink_share},
      {"box_ink_share", &Settings::box_ink_share},
      {"min_contrast", &Settings::min_contrast},
      {"rule_step", &Settings::rule_step},
      {"patch_contrast", &Settings::patch_contrast},
      {"patch_evenness", &Settings::patch_evenness},
      {"patch_edge_share", &Settings::patch_edge_share},
      {"patch_aspect", &Settings::patch_aspect},
      {"cut_line_factor", &Settings::cut_line_factor},
      {"threads", &Settings::threads},
  };
}

}  // namespace

std::vector<std::string> setting_names() {
  std::vector<std::string> names;
  for (const auto& [name, member] : table())
    names.emplace_back(name);
  return names;
}

Status set_setting(Settings& settings, std::string_view assignment) {
  // The text is split at the first '='. So "unclip=1=2" has the name "unclip" and the value "1=2",
  // which then fails as not a number.
  const auto eq = assignment.find('=');
  if (eq == std::string_view::npos)
    return make_error("a setting is name=value: " + std::string(assignment));
  const std::string_view name = assignment.substr(0, eq);
  const std::string value(assignment.substr(eq + 1));
  for (const auto& [known, member] : table()) {
    if (name != known)
      continue;
    double v = 0;
    // from_chars must use the whole value. "0.5x" stops at 'x' and is refused. An empty value
    // gives invalid_argument, and so do leading spaces or a leading '+'.
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec != std::errc() || end != value.data() + value.size())
      return make_error("not a number: " + std::string(assignment));
    // The number is written through the member pointer. It is not checked against any range here.
    settings.*member = v;
    return {};
  }
  // Names match exactly and with case. A known name with a bad value returns above, so this is
  // reached only for unknown names.
  return make_error("no such setting: " + std::string(name));
}

std::string describe(const Settings& settings) {
  std::string out;
  for (const auto& [name, member] : table()) {
    char line[96];
    // %g keeps six significant digits, so 32.0/255 prints as 0.12549. A line longer than 95
    // characters would be cut by snprintf.
    std::snprintf(line, sizeof line, "%s=%g\n", name, settings.*member);
    out += line;
  }
  return out;
}

}  // namespace bm::recognition
