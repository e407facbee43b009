/*
 * Reads text lines out of a grey frame. Each box is cropped and scaled to the recogniser's fixed
 * height, and the crops are ordered by width and grouped into runs of similar width. Each run is
 * packed into one padded tensor for the model, and every line's output is decoded greedily into
 * characters whose x is moved back into frame pixels. load_characters builds the class list that
 * decode_ctc indexes: blank at 0, then the file's lines, then the space. Worker threads take runs
 * through a shared atomic counter and each writes only its own result slots; the first failure is
 * kept under a mutex and returned after all threads join.
 */
#include "recognition/line_reader.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <numeric>
#include <optional>
#include <system_error>
#include <thread>

namespace bm::recognition {

namespace {

// Lines are padded to at least this width (px at the input height), as the model was trained.
constexpr int kMinLineWidth = 320;

// Weights each pixel by how much of it the footprint covers. For example, [0.5, 2.5) gives x=0
// weight 0.5, x=1 weight 1 and x=2 weight 0.5. Pixels past the frame's edge repeat the edge, and
// an empty footprint yields 255.
double sample_area(const GreyFrame& f, const Box& box, double sx0, double sx1, double sy0,
                   double sy1) {
  // Mean over [sx0, sx1) x [sy0, sy1) in box coordinates, with partial pixels weighted.
  double sum = 0, weight = 0;
  for (int y = static_cast<int>(std::floor(sy0)); y < static_cast<int>(std::ceil(sy1)); ++y) {
    const double wy = std::min<double>(y + 1, sy1) - std::max<double>(y, sy0);
    if (wy <= 0)
      continue;
    const std::uint8_t* row =
        f.pixels.data() +
        static_cast<std::size_t>(std::clamp(box.y + y, 0, f.height - 1)) * f.width;
    for (int x = static_cast<int>(std::floor(sx0)); x < static_cast<int>(std::ceil(sx1)); ++x) {
      const double wx = std::min<double>(x + 1, sx1) - std::max<double>(x, sx0);
      if (wx <= 0)
        continue;
      sum += wx * wy * row[std::clamp(box.x + x, 0, f.width - 1)];
      weight += wx * wy;
    }
  }
  return weight > 0 ? sum / weight : 255.0;
}

// Clamps the sample into the box, so x1 and y1 never leave it; the frame is indexed without
// clamping, so the box must lie inside the frame.
double sample_bilinear(const GreyFrame& f, const Box& box, double sx, double sy) {
  sx = std::clamp(sx, 0.0, static_cast<double>(box.width - 1));
  sy = std::clamp(sy, 0.0, static_cast<double>(box.height - 1));
  // The coordinates are clamped to be non-negative, so truncation equals floor here.
  const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
  const int x1 = std::min(x0 + 1, box.width - 1), y1 = std::min(y0 + 1, box.height - 1);
  const double ax = sx - x0, ay = sy - y0;
  auto at = [&](int x, int y) {
    return static_cast<double>(f.pixels[static_cast<std::size_t>(box.y + y) * f.width +
                                        static_cast<std::size_t>(box.x + x)]);
  };
  return (1 - ay) * ((1 - ax) * at(x0, y0) + ax * at(x1, y0)) +
         ay * ((1 - ax) * at(x0, y1) + ax * at(x1, y1));
}

}  // namespace

Result<CharacterSet> load_characters(const std::string& path) {
  std::ifstream in(path);
  if (!in)
    return make_error("the recogniser's character list cannot be read: " + path);
  CharacterSet set;
  // Class 0 is the CTC blank and holds empty text; decode_ctc never emits it.
  set.characters.emplace_back();
  for (std::string line; std::getline(in, line);) {
    // Strips the carriage return left by CRLF line endings, which would otherwise become part of
    // the character.
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    set.characters.push_back(line);
  }
  set.characters.emplace_back(" ");
  return set;
}

std::vector<ReadCharacter> decode_ctc(const float* probabilities, int steps, int classes,
                                      const CharacterSet& characters, double step_width) {
  std::vector<ReadCharacter> out;
  // Classes the model has beyond the list's size are never emitted, nor chosen as the other
  // character.
  const int known = std::min(classes, static_cast<int>(characters.characters.size()));
  int previous = -1;
  for (int t = 0; t < steps; ++t) {
    const float* p = probabilities + static_cast<std::size_t>(t) * classes;
    const int best = static_cast<int>(std::max_element(p, p + classes) - p);
    if (best != 0 && best < known) {
      // A blank between two equal classes resets previous, so steps a, a, blank, a give two
      // characters. A repeat only extends the last one.
      if (best != previous)
        out.push_back(
            ReadCharacter{characters.characters[best], p[best], (t + 0.5) * step_width, {}, 0});
      // The likeliest other character at this step, neither the blank nor the one read.
      int other = 0;
      for (int k = 1; k < known; ++k) {
        if (k != best && (other == 0 || p[k] > p[other]))
          other = k;
      }
      ReadCharacter& c = out.back();
      // Because out.back() is the same character across its repeated steps, the other character
      // kept is the most probable one over all of those steps.
      if (other != 0 && p[other] > c.other_confidence) {
        c.other = characters.characters[other];
        c.other_confidence = p[other];
      }
    }
    previous = best;
  }
  return out;
}

GreyFrame scaled_crop(const GreyFrame& frame, const Box& box, int height) {
  // Example: a 100x24 box at height 48 gives scale 2 and a 200 px wide crop that is enlarged
  // bilinearly from pixel centres. A scale below 1 averages each output pixel's footprint instead.
  const double scale = static_cast<double>(height) / box.height;
  GreyFrame out;
  out.height = height;
  out.width = std::max(1, static_cast<int>(std::ceil(box.width * scale)));
  out.pixels.resize(static_cast<std::size_t>(out.width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      double v = 0;
      if (scale >= 1)
        v = sample_bilinear(frame, box, (x + 0.5) / scale - 0.5, (y + 0.5) / scale - 0.5);
      else
        v = sample_area(frame, box, x / scale, (x + 1) / scale, y / scale, (y + 1) / scale);
      out.pixels[static_cast<std::size_t>(y) * out.width + x] =
          static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
    }
  }
  return out;
}

Result<std::vector<std::vector<ReadCharacter>>> read_lines(OnnxModel& model,
                                                           const CharacterSet& characters,
                                                           const GreyFrame& frame,
                                                           const std::vector<Box>& boxes,
                                                           const Settings& settings, int workers) {
  std::vector<std::vector<ReadCharacter>> reads(boxes.size());
  std::vector<GreyFrame> crops;
  crops.reserve(boxes.size());
  for (const Box& b : boxes)
    crops.push_back(scaled_crop(frame, b, kLineHeight));
  // Narrowest first, so that each run pads its lines little.
  std::vector<std::size_t> order(boxes.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return crops[a].width < crops[b].width; });
  // The padded width of the k-th line in width order is never below kMinLineWidth.
  const auto padded = [&](std::size_t k) { return std::max(kMinLineWidth, crops[order[k]].width); };

  // A run takes the next lines while the widest is at most batch_width_spread wider than the
  // narrowest (padding costs as much as text) and all of them, padded, are no wider than
  // batch_lines of the least width (so a run of wide lines needs no more memory).
  struct Batch {
    std::size_t first = 0, n = 0;
  };
  std::vector<Batch> batches;
  const double most = std::max(1.0, settings.batch_lines);
  for (std::size_t first = 0; first < order.size();) {
    const double widest = padded(first) * (1 + settings.batch_width_spread);
    std::size_t n = 1;
    // Example: with batch_lines 8 and spread 0.5, a first line of 320 px admits lines up to 480 px
    // wide. At 480 px, (n+1)*480 must stay within 2560, so at most 5 lines join the run.
    while (first + n < order.size() && padded(first + n) <= widest &&
           static_cast<double>(n + 1) * padded(first + n) <= most * kMinLineWidth)
      ++n;
    batches.push_back({first, n});
    first += n;
  }

  const auto read_batch = [&](const Batch& b) -> Status {
    // The last line of a run is its widest, because order is sorted by width.
    const int width = padded(b.first + b.n - 1);
    Tensor input;
    input.shape = {static_cast<std::int64_t>(b.n), 3, kLineHeight, width};
    // Zero fill leaves each line's padding on its right at 0.0, the value that mid-grey maps to
    // after normalisation.
    input.values.assign(b.n * 3 * kLineHeight * static_cast<std::size_t>(width), 0.0f);
    for (std::size_t k = 0; k < b.n; ++k) {
      const GreyFrame& c = crops[order[b.first + k]];
      for (int ch = 0; ch < 3; ++ch) {
        // All three channels receive the same grey, mapped from 0..255 to -1..1.
        float* plane = input.values.data() + ((k * 3 + ch) * kLineHeight) * width;
        for (int y = 0; y < kLineHeight; ++y)
          for (int x = 0; x < c.width; ++x)
            plane[static_cast<std::size_t>(y) * width + x] =
                static_cast<float>(c.pixels[static_cast<std::size_t>(y) * c.width + x]) / 127.5f -
                1.0f;
      }
    }
    return model.run(input, [&](const TensorView& out) -> Status {
      if (out.shape.size() != 3 || out.shape[0] != static_cast<std::int64_t>(b.n))
        return make_error("the recogniser gave an output of an unexpected shape");
      const int steps = static_cast<int>(out.shape[1]);
      const int classes = static_cast<int>(out.shape[2]);
      for (std::size_t k = 0; k < b.n; ++k) {
        const std::size_t i = order[b.first + k];
        // A step's width in px of the frame.
        const double step = static_cast<double>(width) / steps * boxes[i].height / kLineHeight;
        auto chars =
            decode_ctc(out.values.data() + k * steps * classes, steps, classes, characters, step);
        for (ReadCharacter& c : chars)
          c.x += boxes[i].x;
        reads[i] = std::move(chars);
      }
      return {};
    });
  };

  // The runs are shared out among the workers: each takes the costliest run not yet taken, so
  // that no long run is left to the end while the other workers wait. Each run writes only its
  // own lines' reads.
  std::vector<std::size_t> by_cost(batches.size());
  std::iota(by_cost.begin(), by_cost.end(), 0);
  std::stable_sort(by_cost.begin(), by_cost.end(), [&](std::size_t a, std::size_t b) {
    // A run's cost is its line count times its padded width, roughly the tensor area the model
    // must process.
    const auto cost = [&](const Batch& r) { return r.n * padded(r.first + r.n - 1); };
    return cost(batches[a]) > cost(batches[b]);
  });
  std::atomic<std::size_t> next{0};
  std::mutex failed_mutex;
  std::optional<Status> failed;
  const auto work = [&] {
    // fetch_add gives each run index to exactly one thread; once it passes the count, the thread
    // stops.
    for (std::size_t j; (j = next.fetch_add(1)) < batches.size();) {
      Status s = read_batch(batches[by_cost[j]]);
      if (!s) {
        std::lock_guard lock(failed_mutex);
        if (!failed)
          failed = std::move(s);
      }
    }
  };
  std::vector<std::thread> helpers;
  // There is never more than one worker per run. With no boxes, batches is empty, wanted is 0,
  // work() returns at once and reads comes back empty.
  const std::size_t wanted = std::min<std::size_t>(std::max(1, workers), batches.size());
  for (std::size_t h = 1; h < wanted; ++h) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer workers; the calling thread reads what is left
    }
  }
  // The calling thread is itself a worker, so workers of 1 starts no extra thread.
  work();
  for (std::thread& t : helpers)
    t.join();
  // Only the first failure recorded is returned; runs that succeeded are discarded with it.
  if (failed)
    return *failed;
  return reads;
}

}  // namespace bm::recognition
