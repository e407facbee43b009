// Ratios of the text module's fast paths against their straightforward forms, in one run:
// the scroll-offset search (reference / fast), the fingerprint's cost beyond decoding, and the
// per-frame row work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "image/png.hpp"
#include "text/digest.hpp"
#include "text/grey.hpp"
#include "text/pixel_offset.hpp"
#include "text/synthetic_page.hpp"
#include "text/text.hpp"

namespace {

using namespace bm;
using namespace bm::text;
using testing_support::crop_rows;
using testing_support::text_page;
using testing_support::to_png;

// Every capture in the offset cases, and the PNG the hash cases decode, is this size; main prints
// it in its summary lines.
constexpr std::uint32_t kWidth = 1600;
constexpr std::uint32_t kHeight = 1400;

// Two grey captures of the same kWidth x kHeight size, one before a scroll and one after.
struct Captures {
  GreyImage before;
  GreyImage after;
};

// A scrolled page: the second capture shows the first's content moved up by `shift` rows. Key
// 10000 + shift adds a sticky header, the same 100 rows on top of both captures, so that no
// shift scores below 3.0 and the search has to find the lowest score.
const Captures& captures(std::uint32_t key) {
  // Each key's captures are built once, on the first benchmark that asks, so building the page is
  // never timed; references into a std::map stay valid as later keys are added.
  static std::map<std::uint32_t, Captures> cache;
  auto it = cache.find(key);
  if (it == cache.end()) {
    // The shift is the key without its header flag: 37 gives 37, 600 gives 600, and 10600 gives
    // 600 with the header.
    const std::uint32_t shift = key % 10000;
    // The page is kHeight + shift rows tall so both crops fit: for shift 600 it is 2000 rows,
    // before is rows 0 to 1399 and after is rows 600 to 1999.
    const auto page = text_page(kWidth, kHeight + shift, 1234);
    Captures c{crop_rows(page, 0, kHeight), crop_rows(page, shift, kHeight)};
    // The header's 100 x kWidth pixels overwrite the first 100 rows of each capture, so both
    // captures start with identical rows whatever the shift.
    if (key >= 10000) {
      auto header = text_page(kWidth, 100, 99);
      for (auto& p : header.pixels)
        p = static_cast<std::uint8_t>(255 - p);  // light text on a dark bar
      std::copy(header.pixels.begin(), header.pixels.end(), c.before.pixels.begin());
      std::copy(header.pixels.begin(), header.pixels.end(), c.after.pixels.begin());
    }
    it = cache.emplace(key, std::move(c)).first;
  }
  return it->second;
}

void OffsetReference(benchmark::State& state) {
  // The argument is the captures key from the BENCHMARK lists below.
  const auto& c = captures(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(pixel_offset_reference(c.before, c.after));
}

void OffsetFast(benchmark::State& state) {
  const auto& c = captures(static_cast<std::uint32_t>(state.range(0)));
  // Holds the last offset found, shown as the "offset" counter so the output shows what the fast
  // search returned for each shift.
  std::uint64_t found = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(found = pixel_offset_fast(c.before, c.after));
  state.counters["offset"] = static_cast<double>(found);
}

// Forces the SSE2 path; main prints the reference against it as "SSE2 only".
void OffsetFastSse2(benchmark::State& state) {
  const auto& c = captures(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(pixel_offset_fast(c.before, c.after, Simd::kSse2));
}

const std::vector<std::uint8_t>& capture_png() {
  // Encoded once, from the shift-37 before capture, and shared by every decode and hash case.
  static const auto png = to_png(captures(37).before, 1, false);
  return png;
}

// Whole decode to RGBA; main sets FrameHashAfterDecode against this time.
void DecodePng(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(image::decode_png(capture_png()));
}

// What frame_hash does beyond decoding: grey, the 32 x 32 thumbnail and the digest.
void FrameHashAfterDecode(benchmark::State& state) {
  // Decoding happens once, outside the timed loop, so only grey, thumbnail and digest are
  // measured.
  const auto rgba = image::decode_png(capture_png()).value();
  TriangleResizer thumb(rgba.width, rgba.height, 32, 32);
  for (auto _ : state) {
    thumb.reset();
    for (std::uint32_t y = 0; y < rgba.height; ++y) {
      // Each RGBA row is 4 bytes a pixel, so row y starts at y * width * 4; for y = 1399 that is
      // 8,953,600. The size_t keeps the product out of 32-bit arithmetic.
      grey_row(rgba.pixels.data() + std::size_t{y} * rgba.width * 4, thumb.row_buffer(y),
               rgba.width);
      thumb.add_row(y, thumb.row_buffer(y));
    }
    benchmark::DoNotOptimize(md5_hex(thumb.result().pixels));
  }
}

// Row-wise decode with a sink that only reads each row's first byte into sum, which is kept so the
// rows cannot be optimised away.
void DecodePngRows(benchmark::State& state) {
  for (auto _ : state) {
    std::uint64_t sum = 0;
    benchmark::DoNotOptimize(image::decode_png_rows(
        capture_png(), [](std::uint32_t, std::uint32_t) {},
        [&](std::uint32_t, std::span<const std::uint8_t> row) { sum += row[0]; }));
    benchmark::DoNotOptimize(sum);
  }
}

// The whole path from PNG bytes to the hash, decoding included.
void FrameHash(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(frame_hash(capture_png()));
}

// frame_hash and the bare row-wise decode it builds on, timed alternately so that a busy machine
// weighs on both alike; the fastest of each is kept.
void FrameHashPaired(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  // Start high so the first iteration's times replace them.
  double best_decode = 1e9;
  double best_hash = 1e9;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(image::decode_png_rows(
        capture_png(), [](std::uint32_t, std::uint32_t) {},
        [](std::uint32_t, std::span<const std::uint8_t> row) { benchmark::DoNotOptimize(row); }));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(frame_hash(capture_png()));
    auto t2 = Clock::now();
    best_decode = std::min(best_decode, std::chrono::duration<double>(t1 - t0).count());
    best_hash = std::min(best_hash, std::chrono::duration<double>(t2 - t1).count());
  }
  state.counters["decode_ms"] = 1e3 * best_decode;
  state.counters["frame_hash_ms"] = 1e3 * best_hash;
  // For example a 10 ms decode and a 10.8 ms frame_hash give 8%. MinTime adds "/min_time:2.000" to
  // the name, which main uses to find these counters.
  state.counters["beyond_decode_pct"] = 100.0 * (best_hash - best_decode) / best_decode;
}

// A chat-like frame: rows of two or three fragments, a fifth of them repeats of earlier rows.
std::vector<OcrLine> frame_lines(int count, std::uint32_t seed) {
  // A fixed seed gives the same lines on every run.
  std::mt19937 rng(seed);
  static const char* const kWords[] = {"Alice",    "明天", "10:30",  "会议",   "Loading?", "ok",
                                       "项目进度", "the",  "report", "已完成", "🙂",     "Bob"};
  std::vector<OcrLine> lines;
  double y = 0;
  // i counts lines and advances per fragment, so the inner loop can stop partway through a row;
  // each row is 28 units below the last and its fragments 150 apart.
  for (int i = 0; i < count;) {
    const int fragments = 1 + static_cast<int>(rng() % 3);
    double x = 10;
    for (int f = 0; f < fragments && i < count; ++f, ++i) {
      std::string text;
      const int words = 1 + static_cast<int>(rng() % 6);
      for (int w = 0; w < words; ++w)
        text += std::string(w ? " " : "") + kWords[rng() % 12];
      // About one line in five gets no number, which makes its text likelier to match an earlier
      // line's.
      if (rng() % 5 != 0)
        text += " " + std::to_string(rng() % 100000);
      // Each box is 120 x 20 with y jittered by 0 to 4, and confidence runs from 0.50 to 0.99.
      lines.push_back(OcrLine{text, BBox{x, y + (rng() % 5), 120, 20}, 0.5 + (rng() % 50) / 100.0});
      x += 150;
    }
    y += 28;
  }
  return lines;
}

void FrameRows(benchmark::State& state) {
  const auto lines = frame_lines(static_cast<int>(state.range(0)), 99);
  for (auto _ : state) {
    // A fresh set each iteration, so every iteration sees the frame as new rather than as all
    // duplicates after the first.
    SeenKeys seen;
    const auto rows = merge_lines_by_bbox(lines, 15, 0.3);
    benchmark::DoNotOptimize(detect_loading(rows));
    auto [fresh, dups] = unique_lines(rows, seen);
    benchmark::DoNotOptimize(filter_ocr_lines_by_text(lines, fresh));
    benchmark::DoNotOptimize(dups);
  }
  // Items are lines, so the rate reads as lines per second.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// One iteration for each shift; this adds "/iterations:1" to its names, which main looks up.
BENCHMARK(OffsetReference)
    ->Arg(37)
    ->Arg(600)
    ->Arg(10600)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(OffsetFast)->Arg(37)->Arg(600)->Arg(10600)->Unit(benchmark::kMillisecond);
BENCHMARK(OffsetFastSse2)->Arg(37)->Arg(600)->Arg(10600)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodePng)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodePngRows)->Unit(benchmark::kMillisecond);
BENCHMARK(FrameHashAfterDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(FrameHash)->Unit(benchmark::kMillisecond);
BENCHMARK(FrameHashPaired)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(FrameRows)->Arg(200)->Arg(2000)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's time per iteration, in seconds, for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Only iteration runs with at least one iteration are kept, not aggregates; time per iteration
  // is the accumulated real time over the count. The console report still follows.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        seconds[run.benchmark_name()] =
            run.real_accumulated_time / static_cast<double>(run.iterations);
        for (const auto& [name, counter] : run.counters)
          counters[run.benchmark_name() + "." + name] = counter.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Seconds per iteration, keyed by the full benchmark name.
  std::map<std::string, double> seconds;
  // Counter values, keyed as "benchmark name.counter name".
  std::map<std::string, double> counters;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& s = reporter.seconds;
  // count is checked first so that s[name] never inserts; a benchmark filtered out or timed at
  // zero skips its line instead of dividing by zero.
  auto have = [&](const char* name) { return s.count(name) > 0 && s[name] > 0; };
  std::printf("\n");
  for (const char* arg : {"37", "600", "10600"}) {
    const std::string ref = std::string("OffsetReference/") + arg + "/iterations:1";
    const std::string fast = std::string("OffsetFast/") + arg;
    const std::string sse2 = std::string("OffsetFastSse2/") + arg;
    const std::string label =
        std::string(arg) == "10600" ? "600 under a sticky header (no score below 3.0)" : arg;
    if (have(ref.c_str()) && have(fast.c_str())) {
      // When the SSE2 case is missing its ratio prints as 0.0.
      std::printf("pixel offset %ux%u, shift %s: reference / fast = %.1fx (SSE2 only %.1fx)%s\n",
                  kWidth, kHeight, label.c_str(), s[ref] / s[fast],
                  have(sse2.c_str()) ? s[ref] / s[sse2] : 0.0,
                  std::string(arg) == "600" ? "   target >= 20x" : "");
    }
  }
  auto& c = reporter.counters;
  // The key carries the MinTime suffix that BENCHMARK registration gave the name.
  if (c.count("FrameHashPaired/min_time:2.000.beyond_decode_pct")) {
    const std::string p = "FrameHashPaired/min_time:2.000.";
    std::printf(
        "frame_hash beyond decoding (%ux%u capture, fastest of alternating runs): %.1f%% of the "
        "decode (%.2f ms against %.2f ms)   target < 10%%\n",
        kWidth, kHeight, c[p + "beyond_decode_pct"], c[p + "frame_hash_ms"], c[p + "decode_ms"]);
  }
  if (have("DecodePng") && have("FrameHashAfterDecode")) {
    std::printf(
        "grey, thumbnail and MD5 of an already decoded capture: %.1f%% of decode_png (%.2f ms of "
        "%.2f ms)\n",
        100.0 * s["FrameHashAfterDecode"] / s["DecodePng"], 1e3 * s["FrameHashAfterDecode"],
        1e3 * s["DecodePng"]);
  }
  // Both sizes are needed because the second line compares their per-line costs.
  if (have("FrameRows/200") && have("FrameRows/2000")) {
    std::printf("rows of a 200-line frame: %.1f us   target well under 1000 us\n",
                1e6 * s["FrameRows/200"]);
    // For example 90 us for 200 lines and 1000 us for 2000 give 0.5 / 0.45 = 1.11, a little worse
    // than linear.
    std::printf("cost per line, 2000 lines / 200 lines: %.2f (1.0 = linear)\n",
                (s["FrameRows/2000"] / 2000) / (s["FrameRows/200"] / 200));
  }
  benchmark::Shutdown();
  return 0;
}
