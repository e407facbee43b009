#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "line_finder/grey_image.hpp"
#include "line_finder/line_finder.hpp"
#include "line_finder/line_image.hpp"
#include "line_finder/tesseract_engine.hpp"
#include "native/system/system.hpp"
#include "native/system/text_recognizer.hpp"

namespace bm::native::system {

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
// of the process's worker pool, and come out in reading order whatever thread read them. Each
// line's job is lent an engine that no other job uses meanwhile; engines are kept for the next
// frame, those beyond the first only while they are needed (see kSpareEngineLife).
class TesseractRecognizer : public TextRecognizer {
 public:
  explicit TesseractRecognizer(RecognizerOptions options = {}) : options_(std::move(options)) {}
  Recognition recognize(std::span<const std::uint8_t> encoded_image) override;

 private:
  RecognizerOptions options_;
};

}  // namespace bm::native::system
