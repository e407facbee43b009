#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "models/result.hpp"

namespace bm::recognition {

// Every threshold of the trained recogniser, in one table. Lengths are in units of the line's
// height (the detector's box before unclipping), so they hold at any text size and screen scale;
// probabilities and confidences are 0..1.
struct Settings {
  // Detector: a pixel is text above this probability; a box is kept when its mean probability
  // is at least box_score; boxes grow by area * unclip / perimeter on each side.
  double text_probability = 0.3;
  double box_score = 0.5;
  double unclip = 1.5;
  double min_box_height = 0.0;  // px of the frame; boxes lower than this are left out
  // Recogniser: lines share one run, padded to the widest of them, which is at most
  // batch_width_spread (a share) wider than the narrowest; a run is at most as wide as
  // batch_lines lines of the model's least width. Padding costs as much as text, and changes
  // what is read a little: by default only lines of one padded width share a run.
  double batch_lines = 8;
  double batch_width_spread = 0;
  // Spaces: a gap in the ink at least this wide between two characters, one of them Latin (a
  // letter, a digit, a sign), is a space.
  double latin_space_gap = 0.3;
  // Pictures: a line of at most picture_characters characters that is less sure than
  // picture_confidence is taken for a picture (an avatar, an emoji, an icon) and left out.
  double picture_characters = 2;
  double picture_confidence = 0.8;
  // A character pictures are read as ("口", ">", "√") with a gap at least this wide on both
  // sides is a picture (an icon between counts, a chevron at a row's end).
  double picture_gap = 0.2;
  // A character at a line's start or end as far from the rest as this, and less sure than
  // edge_piece_confidence, is a picture beside the text (an icon, a tick, a chevron).
  double edge_piece_gap = 0.6;
  double edge_piece_confidence = 0.9;
  // Boxes on one row (each centre within this share of the other's height) are one line.
  double row_overlap = 0.25;
  // Characters on a filled shape (a badge, an avatar): at least this share of the pixels within
  // the bounds of the dark pixels of their columns are as dark as ink.
  double shape_fill = 0.6;
  // In a dark theme's frame (its grey turned over) a shape's pixels are darker than the ground by
  // at least this share of the box's contrast: its badges are a little lighter than their ground.
  double dark_shape_share = 0.15;
  // A count of at most this many characters beside two rows of text to its right, at neither
  // row, is a control's (a vote column's count) and left out.
  double stacked_count_characters = 4;
  // Ink: a pixel darker than a box's ground by ink_share of the box's contrast; a line's box
  // holds the pixels that differ from its ground by box_ink_share of it. A box whose contrast is
  // below min_contrast (a share of the grey range, as every grey difference here) has no ink.
  double ink_share = 0.35;
  double box_ink_share = 0.2;
  double min_contrast = 32.0 / 255;
  // A rule (a border across a frame, a column's edge) differs from the pixels two either side
  // by more than this.
  double rule_step = 12.0 / 255;
  // A letter avatar's patch: pixels within patch_evenness of its colour are of it, and those
  // patch_contrast from it are not; at least patch_edge_share of the ring round the glyph is of
  // it, and it is at most patch_aspect times as wide as high, or as high as wide.
  double patch_contrast = 32.0 / 255;
  double patch_evenness = 16.0 / 255;
  double patch_edge_share = 0.9;
  double patch_aspect = 1.25;
  // A line touching the frame's top or bottom edge is cut: its confidence times this.
  double cut_line_factor = 0.45;
  // Threads of the models; 0: one per core, at most 6.
  double threads = 0;
};

// The settings' names, as set_setting takes them.
std::vector<std::string> setting_names();

// Sets one setting from "name=value".
Status set_setting(Settings& settings, std::string_view assignment);

// The settings as "name=value" lines.
std::string describe(const Settings& settings);

}  // namespace bm::recognition
