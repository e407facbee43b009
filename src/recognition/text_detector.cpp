/*
 * Turns a grey frame into the detector's input: three equal normalised planes, padded to multiples
 * of 32. It then reads line boxes from the model's probability map. detect_text chains the steps:
 * build the input, run the model with a copied output, check the output is 1x1xHxW, then
 * find_text_boxes. find_text_boxes flood-fills each region above text_probability and scores it by
 * the mean over its bounding rectangle. It then grows the box by area * unclip / perimeter, clips
 * it to the frame and sorts the boxes by vertical centre.
 */
#include "recognition/text_detector.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace bm::recognition {

namespace {

// Both sides of the input are rounded up to a multiple of this.
constexpr int kStride = 32;
constexpr std::array<float, 3> kMean = {0.485f, 0.456f, 0.406f};
constexpr std::array<float, 3> kDeviation = {0.229f, 0.224f, 0.225f};
// A box narrower or lower than this (px) after growing is noise.
constexpr int kMinGrownSide = 5;

// Rounds up to the next multiple of 32, never below 32. For example 520 gives 544, 700 gives 704,
// and 0 or 1 give 32.
int padded(int n) {
  return std::max(kStride, (n + kStride - 1) / kStride * kStride);
}

}  // namespace

Tensor detector_input(const GreyFrame& frame) {
  const int w = padded(frame.width);
  const int h = padded(frame.height);
  Tensor t;
  t.shape = {1, 3, h, w};
  t.values.resize(static_cast<std::size_t>(3) * w * h);
  for (int c = 0; c < 3; ++c) {
    float* plane = t.values.data() + static_cast<std::size_t>(c) * w * h;
    // The padding takes the normalised value of a full-white pixel (grey 1.0). So the area beyond
    // the frame reads as light ground, not black.
    const float ground = (1.0f - kMean[c]) / kDeviation[c];
    std::fill(plane, plane + static_cast<std::size_t>(w) * h, ground);
    for (int y = 0; y < frame.height; ++y) {
      const std::uint8_t* row = frame.pixels.data() + static_cast<std::size_t>(y) * frame.width;
      float* out = plane + static_cast<std::size_t>(y) * w;
      // Each grey byte becomes (v/255 - mean) / deviation for the plane's channel. The frame's
      // pixels are read row-major, width by height, into the top-left of the padded plane.
      for (int x = 0; x < frame.width; ++x)
        out[x] = (static_cast<float>(row[x]) / 255.0f - kMean[c]) / kDeviation[c];
    }
  }
  return t;
}

std::vector<TextBox> find_text_boxes(const ProbabilityMap& map, int width, int height,
                                     const Settings& settings) {
  const int W = map.width, H = map.height;
  const auto threshold = static_cast<float>(settings.text_probability);
  // Each pixel's label is the index of the pixel that started its region, or -1 before it is
  // reached.
  std::vector<int> label(static_cast<std::size_t>(W) * H, -1);
  std::vector<int> stack;
  std::vector<TextBox> boxes;
  // Pixels are scanned row-major. Any pixel above the threshold and not yet labelled starts a new
  // region. An explicit stack replaces recursion, so large regions cannot overflow the call stack.
  for (int start = 0; start < W * H; ++start) {
    if (label[start] >= 0 || map.values[start] <= threshold)
      continue;
    // One region, 4-connected.
    int x0 = W, y0 = H, x1 = -1, y1 = -1;
    stack.assign(1, start);
    // Pixels are labelled when pushed, not when popped, so each enters the stack once.
    label[start] = start;
    while (!stack.empty()) {
      const int p = stack.back();
      stack.pop_back();
      const int x = p % W, y = p / W;
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y);
      // A neighbour outside the map is -1, which stops rows from wrapping into each other at the
      // left and right edges.
      const int next[4] = {x > 0 ? p - 1 : -1, x + 1 < W ? p + 1 : -1, y > 0 ? p - W : -1,
                           y + 1 < H ? p + W : -1};
      for (int q : next) {
        if (q >= 0 && label[q] < 0 && map.values[q] > threshold) {
          label[q] = start;
          stack.push_back(q);
        }
      }
    }
    // The score averages the whole bounding rectangle, including pixels at or below the threshold.
    // A thin diagonal region therefore scores well below its own pixels.
    double sum = 0;
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x)
        sum += map.values[static_cast<std::size_t>(y) * W + x];
    const int cw = x1 - x0 + 1, ch = y1 - y0 + 1;
    const auto score = static_cast<float>(sum / (static_cast<double>(cw) * ch));
    // Regions under 3 px wide or high are dropped before growing, as are regions below box_score.
    if (std::min(cw, ch) < 3 || score < settings.box_score)
      continue;
    // For example, a 100 x 10 core with unclip 1.5 grows by 1000 * 1.5 / 220, about 6.82. Flooring
    // and ceiling then widen it by 7 px on each side.
    const double grow = static_cast<double>(cw) * ch * settings.unclip / (2.0 * (cw + ch));
    // The grown box is clipped to the frame's size, not the map's. A region lying wholly in the
    // padding ends with its far edge before its near one, and the size check below drops it.
    const int gx0 = std::max(0, static_cast<int>(std::floor(x0 - grow)));
    const int gy0 = std::max(0, static_cast<int>(std::floor(y0 - grow)));
    const int gx1 = std::min(width - 1, static_cast<int>(std::ceil(x1 + grow)));
    const int gy1 = std::min(height - 1, static_cast<int>(std::ceil(y1 + grow)));
    if (gx1 - gx0 + 1 < kMinGrownSide || gy1 - gy0 + 1 < kMinGrownSide)
      continue;
    // min_box_height is compared with the grown and clipped height, not with the core's.
    if (gy1 - gy0 + 1 < settings.min_box_height)
      continue;
    boxes.push_back(TextBox{{gx0, gy0, gx1 - gx0 + 1, gy1 - gy0 + 1}, {x0, y0, cw, ch}, score});
  }
  // The key is the integer vertical centre. Boxes with equal centres keep the scan order of their
  // first pixels, which is top row first, then left to right.
  std::stable_sort(boxes.begin(), boxes.end(), [](const TextBox& a, const TextBox& b) {
    return a.box.y + a.box.height / 2 < b.box.y + b.box.height / 2;
  });
  return boxes;
}

Result<std::vector<TextBox>> detect_text(OnnxModel& model, const GreyFrame& frame,
                                         const Settings& settings) {
  // This run overload copies the output, so the map can own its values after the call.
  auto out = model.run(detector_input(frame));
  if (!out)
    return out.status();
  const auto& shape = out->shape;
  // The output must be [1, 1, H, W]. W (shape[3]) becomes the map's width and H (shape[2]) its
  // height.
  if (shape.size() != 4 || shape[0] != 1 || shape[1] != 1)
    return make_error("the detector gave an output of an unexpected shape");
  ProbabilityMap map{static_cast<int>(shape[3]), static_cast<int>(shape[2]),
                     std::move(out->values)};
  return find_text_boxes(map, frame.width, frame.height, settings);
}

}  // namespace bm::recognition
