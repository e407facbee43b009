#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "native/system/system.hpp"

namespace bm::native::system {

// Finds the text lines of an encoded image.
class TextRecognizer {
 public:
  virtual ~TextRecognizer() = default;
  virtual Recognition recognize(std::span<const std::uint8_t> encoded_image) = 0;
};

// How the recogniser finds the lines of an image (the engine's modes are kept for measuring).
enum class LineLayout {
  kOwnLines,    // find_text_lines, then each line alone (the engine's single-line mode)
  kAutomatic,   // the engine's page segmentation, automatic
  kOneColumn,   // the engine's single-column segmentation
  kOneBlock,    // the engine's single-block segmentation
  kSparseText,  // the engine's sparse-text segmentation
};

struct RecognizerOptions {
  LineLayout layout = LineLayout::kOwnLines;
  // Small text enlarged (and lightened first); off reads every image as it stands.
  bool enlarge_small_text = true;
  // The Han script model and the Chinese language model, which both read Latin text too.
  // Measured on screen text: together they misread a fifth of the lines "chi_sim+eng" misreads,
  // and the English model turned the Chinese full stop at a line's end into a comma.
  std::string languages = "HanS+chi_sim";
  // Engines reading the lines of one image side by side, each on a thread of its own (the
  // calling thread is one of them); 0: one per core, at most kMaxWorkers.
  int workers = 0;
};

// Measured on a 520 x 700 frame of about twenty lines: 4 workers took a third of one worker's
// time, 6 a little less, 8 no less; each engine holds about 80 MB.
inline constexpr int kMaxWorkers = 6;

// The number of workers that `workers` (as in RecognizerOptions) comes to on this machine.
int worker_count(int workers);

// Tesseract 5, one observation per text line. By default the lines are found here and each is
// read alone: on user-interface frames (bubbles, bands, centred stamps, small grey names) the
// engine's own page segmentation left whole lines out, and read short names differently from
// frame to frame. The lines of an image are read side by side by the calling thread and threads
// of a pool that serves the process, and come out in reading order whatever thread read them.
// The library is loaded on first use (with OpenMP limited to one thread); each thread keeps an
// engine of its own, created on first use, so the models load once per thread and calls on two
// threads never share one.
class TesseractRecognizer : public TextRecognizer {
 public:
  explicit TesseractRecognizer(RecognizerOptions options = {}) : options_(std::move(options)) {}
  Recognition recognize(std::span<const std::uint8_t> encoded_image) override;

 private:
  RecognizerOptions options_;
};

// Grey pixels, one byte each, rows top to bottom.
struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// Dark text on a light ground, as the recogniser reads best: RGBA (premultiplied) composed over
// white, BT.709 luma, inverted when the ground is dark.
GreyImage prepare_grey(std::span<const std::uint8_t> rgba, int width, int height);

// The typical height in pixels of the text rows (bands of rows holding ink), 0 when none.
int estimate_text_height(const GreyImage& image);

// The rows that are rules: nine tenths or more of the row within 6 grey levels of its median,
// and that median 10 or more levels off the row above or below (a border, a divider, the edge
// of a header).
std::vector<bool> find_rules(const GreyImage& image);

// Whether at most one row lies between the ink rows top..bottom (inclusive) and the image's top
// or bottom edge or a rule, given one flag per row as find_rules gives; a rule that close on
// both sides is a band around the line and does not count.
bool touches_edge_or_rule(const std::vector<bool>& rules, int top, int bottom);

// A text line as find_text_lines finds it: the box of its ink in pixels of the image.
struct LineBox {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The text lines of an image, top to bottom and left to right within a row. Ink is what stands
// out of its immediate surroundings (so text on a bubble, a band or a dark bar counts, the
// bubble's own fill does not); rules, frames around other ink and lone vertical bars are not
// text. A row of ink is split where its gap is wider than three times its height.
std::vector<LineBox> find_text_lines(const GreyImage& image);

// A line as the engine is given it: its box in the frame, and its own image (dark on white,
// enlarged `scale` times).
struct PreparedLine {
  LineBox box;
  GreyImage image;
  int scale = 1;
};

// The lines of a frame prepared for the engine's single-line mode, in reading order.
std::vector<PreparedLine> prepare_lines(const GreyImage& grey, bool enlarge_small_text);

// How much to enlarge an image whose text rows are this high before recognition.
int upscale_factor(int text_height);

// Lightens the grey levels between ink and ground by `gamma` (below 1), black and white staying
// as they are. Small text gets this before it is enlarged: its anti-aliased strokes then stay
// apart, which measured on 12 to 14 px screen text read "丙" and "演" right where the plain image
// gave "两" and "省".
void lighten_edges(GreyImage& image, double gamma);

// Removes the spaces the recogniser puts between two CJK characters.
std::string remove_cjk_spaces(const std::string& text);

}  // namespace bm::native::system
