#include "line_finder/tesseract_recognizer.hpp"

#include <algorithm>
#include <optional>
#include <thread>

#include "image/png.hpp"
#include "workers/worker_pool.hpp"

namespace bm::native::system {

namespace {

constexpr const char* kDomain = "tesseract";
constexpr double kSmallTextGamma = 0.8;
// A line cut by an edge or a rule comes out below the presets' 0.5, however sure the engine is:
// with "日" cut at its top it reads "H" at 0.9.
constexpr float kEdgeLinePenalty = 0.45f;
// A Latin line read again enlarged keeps its first reading when the second is this much less
// sure: an underlined link, enlarged, can come apart into two words, one of them unsure.
constexpr float kLatinRereadSlack = 0.05f;

Recognition failure(std::int64_t code, std::string description, std::string user_info = "") {
  Recognition r;
  r.error = RecognitionError{code, std::move(description), kDomain, std::move(user_info)};
  return r;
}

// The least sure of the lines read, as the parts of a line are joined; -1 for none.
float least_sure(const std::vector<EngineLine>& lines) {
  if (lines.empty())
    return -1.0f;
  float sure = 1.0f;
  for (const EngineLine& l : lines)
    sure = std::min(sure, l.confidence);
  return sure;
}

bool reads_as_latin(const std::vector<EngineLine>& lines) {
  return !lines.empty() && std::none_of(lines.begin(), lines.end(),
                                        [](const EngineLine& l) { return has_cjk(l.text); });
}

EngineMode page_mode(LineLayout layout) {
  switch (layout) {
    case LineLayout::kOneColumn:
      return EngineMode::kSingleColumn;
    case LineLayout::kOneBlock:
      return EngineMode::kSingleBlock;
    case LineLayout::kSparseText:
      return EngineMode::kSparseText;
    default:
      return EngineMode::kAutomatic;
  }
}

TextObservation observation(std::string text, float confidence, const LineBox& box, double W,
                            double H, const std::vector<bool>& rules) {
  // A line touching the top or bottom edge, or a rule (the border of a sticky header that
  // content scrolls under), or under a shape floating over it, is most likely cut by it, and a
  // cut line reads wrong while the engine stays confident; the frame before or after shows it
  // whole.
  if (box.covered || touches_edge_or_rule(rules, box.y, box.y + box.height - 1))
    confidence *= kEdgeLinePenalty;
  TextObservation obs;
  obs.candidates.push_back(TextCandidate{std::move(text), confidence});
  obs.bounding_box =
      NormalizedRect{box.x / W, 1.0 - (box.y + box.height) / H, box.width / W, box.height / H};
  return obs;
}

// What the engine read of one line image: its lines, or why no engine could read it.
struct LineRead {
  std::optional<std::vector<EngineLine>> lines;
  std::string error;
};

// Reads one line image on an engine lent to this job alone, so that it reads the same on any
// worker's engine.
void read_line(const PreparedLine& line, const std::string& languages, LineRead& r) {
  EngineLease mine_lease = lend_engine(languages, r.error);
  Engine* mine = mine_lease.get();
  if (mine == nullptr)
    return;
  r.lines = run_engine(*mine, line.image, EngineMode::kSingleLine, line.scale);
  // The single-line mode finds nothing in some short lines (a two-character name in colour
  // on a dark bubble) that the raw-line mode reads right. Everywhere else the raw-line mode
  // read worse.
  if (r.lines && r.lines->empty())
    r.lines = run_engine(*mine, line.image, EngineMode::kRawLine, line.scale);
  // Small Latin text is read again enlarged ("Morning" read "Moming", "turning" "tuming" at
  // 16 px); CJK text of that height reads as well as it is.
  if (r.lines && !line.latin.pixels.empty() && reads_as_latin(*r.lines)) {
    auto again = run_engine(*mine, line.latin, EngineMode::kSingleLine, 1);
    if (again && !again->empty() && least_sure(*again) >= least_sure(*r.lines) - kLatinRereadSlack)
      r.lines = std::move(again);
  }
}

// Reads the line images side by side on `workers` threads (the calling one among them), each
// into its place in `reads`; what a job threw, if one did. A job that throws fails the frame;
// this returns only once every job taken has ended.
std::optional<std::string> read_lines(const std::vector<PreparedLine>& prepared,
                                      std::vector<LineRead>& reads, const std::string& languages,
                                      int workers) {
  const int n = static_cast<int>(prepared.size());
  std::vector<int> order(prepared.size());
  for (int i = 0; i < n; ++i)
    order[i] = i;
  if (workers > 1) {
    // The largest images first, so that no worker is left with a long line at the end.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
      return prepared[a].image.pixels.size() > prepared[b].image.pixels.size();
    });
  }
  return workers::process_pool().run_all(
      n, workers - 1, [&](int k) { read_line(prepared[order[k]], languages, reads[order[k]]); });
}

// The text of a line image's lines, joined by spaces, and the least sure of them.
struct Part {
  std::string text;
  float sure = 1.0f;
};

Part part_of(const std::vector<EngineLine>& lines) {
  Part part;
  for (const EngineLine& l : lines) {
    part.text += part.text.empty() ? l.text : " " + l.text;
    part.sure = std::min(part.sure, l.confidence);
  }
  return part;
}

// The characters of UTF-8 text.
std::size_t characters_in(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// `box` grown to hold `b`, covered where either is.
void extend(LineBox& box, const LineBox& b) {
  const int x1 = std::max(box.x + box.width, b.x + b.width);
  const int y1 = std::max(box.y + box.height, b.y + b.height);
  box.x = std::min(box.x, b.x);
  box.y = std::min(box.y, b.y);
  box.width = x1 - box.x;
  box.height = y1 - box.y;
  box.covered = box.covered || b.covered;
}

// The observations of the lines read, in the lines' order. A row read in parts (text of two
// sizes, or cut at middle dots) is one line again, the parts joined as the line finder says, as
// sure as its parts are on average, character for character.
Recognition assemble(const std::vector<PreparedLine>& prepared, const std::vector<LineRead>& reads,
                     const GreyImage& grey, const std::vector<bool>& rules) {
  const double W = grey.width;
  const double H = grey.height;
  std::vector<TextObservation> observations;
  std::string text;
  std::string joiner;  // between the text so far and the next part
  double weighted = 0;
  std::size_t characters = 0;
  std::optional<LineBox> box;
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    if (!reads[i].error.empty())
      return failure(2, "the recogniser is not available", reads[i].error);
    if (!reads[i].lines)
      return failure(3, "recognition failed");
    const Part part = part_of(*reads[i].lines);
    if (!part.text.empty()) {
      const std::size_t n = characters_in(part.text);
      weighted += part.sure * static_cast<double>(n);
      characters += n;
      text += text.empty() ? part.text : joiner + part.text;
    }
    if (!text.empty())
      joiner = prepared[i].box.joiner;
    const LineBox& b = prepared[i].box;
    if (!box)
      box = b;
    else
      extend(*box, b);
    if (b.joins_next && i + 1 < prepared.size())
      continue;
    if (!text.empty()) {
      const auto confidence = static_cast<float>(weighted / static_cast<double>(characters));
      observations.push_back(observation(std::move(text), confidence, *box, W, H, rules));
    }
    text.clear();
    weighted = 0;
    characters = 0;
    box.reset();
  }
  return Recognition{std::nullopt, std::move(observations)};
}

// The lines as the engine's own page segmentation finds them in the whole frame.
Recognition read_page(Engine& engine, const GreyImage& grey, const RecognizerOptions& options) {
  // The whole frame's rules are needed in every layout.
  const std::vector<bool> rules = find_rules(grey);
  const double W = grey.width;
  const double H = grey.height;
  const int factor = options.enlarge_small_text ? upscale_factor(estimate_text_height(grey)) : 1;
  GreyImage image = enlarged(grey, factor, kSmallTextGamma);
  const int scale = image.width / grey.width;
  auto lines = run_engine(engine, image, page_mode(options.layout), scale);
  if (!lines)
    return failure(3, "recognition failed");
  std::vector<TextObservation> observations;
  for (EngineLine& l : *lines) {
    const int top = l.top / scale, bottom = (l.bottom - 1) / scale;
    const LineBox box{l.left / scale, top, (l.right - l.left) / scale, bottom - top + 1};
    observations.push_back(observation(std::move(l.text), l.confidence, box, W, H, rules));
  }
  return Recognition{std::nullopt, std::move(observations)};
}

}  // namespace

int worker_count(int workers) {
  if (workers > 0)
    return std::min(workers, kMaxWorkers);
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores, 1, kMaxWorkers);
}

Recognition TesseractRecognizer::recognize(std::span<const std::uint8_t> encoded_image) {
  auto decoded = image::decode_png(encoded_image);
  if (!decoded)
    return failure(1, "the image cannot be decoded", decoded.error());
  if (decoded->width == 0 || decoded->height == 0)
    return Recognition{std::nullopt, std::vector<TextObservation>{}};
  std::string error;
  std::optional<EngineLease> lease = lend_engine(options_.languages, error);
  if (lease->get() == nullptr)
    return failure(2, "the recogniser is not available", error);
  const GreyImage grey = prepare_grey(decoded->pixels, static_cast<int>(decoded->width),
                                      static_cast<int>(decoded->height));
  if (options_.layout != LineLayout::kOwnLines)
    return read_page(*lease->get(), grey, options_);

  const FrameAnalysis frame = analyse_frame(grey);
  // Each line's job lends an engine of its own.
  lease.reset();
  const std::vector<PreparedLine> prepared =
      prepare_lines(grey, frame, options_.enlarge_small_text);
  std::vector<LineRead> reads(prepared.size());
  if (auto thrown = read_lines(prepared, reads, options_.languages, worker_count(options_.workers)))
    return failure(3, "recognition failed", *thrown);
  return assemble(prepared, reads, grey, frame.rules);
}

}  // namespace bm::native::system
