// Ratios of the recognisers in one run on the same kept frames: the trained detector and
// recogniser, the current recogniser (its own lines, each read by the engine) and the Tesseract
// command line with its own layout, each on one thread and on all; the trained pair also on two
// threads, and with one line per recogniser run (its straightforward form). Needs no display:
//   build/release/bench/native/recognizer_bench [--benchmark_filter=...]
// The frames are a 520 x 700 demo frame, a 520 x 700 piece of the Chromium document (a table and
// a warning: many short lines) and three of targets no rule was written for
// (tests/native/fixtures/untuned: a Chinese document, a chat with cards, a terminal's log).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "image/png.hpp"
#include "line_finder/tesseract_recognizer.hpp"
#include "native/system/trained_recognizer.hpp"
#include "recognition/recognizer.hpp"

namespace {

using namespace bm;
using native::system::TextRecognizer;

struct Frame {
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;  // the piece read; width 0: the whole frame
};

const std::vector<Frame> kFrames = {{"demo-1"},
                                    {"untuned/chromium-2", 60, 0, 520, 700},
                                    {"untuned/doc-1"},
                                    {"untuned/cards-1"},
                                    {"untuned/terminal-0"}};

std::string frame_path(const std::string& name) {
  return std::string(BM_NATIVE_FIXTURES) + "/" + name + ".png";
}

std::vector<std::uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The frame's PNG, cut to its piece.
std::vector<std::uint8_t> frame_png(const Frame& f) {
  std::vector<std::uint8_t> png = file_bytes(frame_path(f.name));
  if (f.width == 0)
    return png;
  auto whole = image::decode_png(png);
  if (!whole || f.x + f.width > static_cast<int>(whole->width) ||
      f.y + f.height > static_cast<int>(whole->height)) {
    std::fprintf(stderr, "%s cannot be cut\n", f.name.c_str());
    std::exit(1);
  }
  image::RgbaImage piece{
      static_cast<std::uint32_t>(f.width), static_cast<std::uint32_t>(f.height), {}};
  for (int y = f.y; y < f.y + f.height; ++y) {
    const auto row =
        whole->pixels.begin() + (static_cast<std::ptrdiff_t>(y) * whole->width + f.x) * 4;
    piece.pixels.insert(piece.pixels.end(), row, row + f.width * 4);
  }
  auto encoded = image::encode_png(piece);
  if (!encoded) {
    std::fprintf(stderr, "%s\n", encoded.error().c_str());
    std::exit(1);
  }
  return *encoded;
}

// The pieces written for the command line, removed at the end.
std::vector<std::filesystem::path>& written_pieces() {
  static std::vector<std::filesystem::path> paths;
  return paths;
}

// The frames as files, for the command line.
const std::vector<std::string>& frame_files() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> out;
    for (const Frame& f : kFrames) {
      if (f.width == 0) {
        out.push_back(frame_path(f.name));
        continue;
      }
      const auto path =
          std::filesystem::temp_directory_path() / ("recognizer_bench_" + std::to_string(getpid()) +
                                                    "_" + std::to_string(out.size()) + ".png");
      written_pieces().push_back(path);
      const auto png = frame_png(f);
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(png.data()),
                 static_cast<std::streamsize>(png.size()));
      out.push_back(path.string());
    }
    return out;
  }();
  return paths;
}

const std::vector<std::vector<std::uint8_t>>& frames() {
  static const std::vector<std::vector<std::uint8_t>> pngs = [] {
    std::vector<std::vector<std::uint8_t>> out;
    for (const Frame& f : kFrames)
      out.push_back(frame_png(f));
    return out;
  }();
  return pngs;
}

// The threads "all" comes to: one per core, at most six.
int all_threads() {
  return native::system::worker_count(0);
}

int threads_of(const benchmark::State& state) {
  return state.range(0) == 0 ? all_threads() : static_cast<int>(state.range(0));
}

std::unique_ptr<TextRecognizer> current_recognizer(int threads) {
  native::system::RecognizerOptions options;
  options.workers = threads;
  return std::make_unique<native::system::TesseractRecognizer>(options);
}

// The trained detector and recogniser on `threads` threads, `batch` lines at most per run (its
// default settings otherwise).
std::unique_ptr<TextRecognizer> trained_recognizer(int threads, double batch) {
  recognition::Settings settings;
  settings.threads = threads;
  if (batch > 0)
    settings.batch_lines = batch;
  auto loaded = recognition::Recognizer::load(recognition::installed_models(), settings);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return nullptr;
  }
  return std::make_unique<native::system::TrainedRecognizer>(*loaded);
}

// Reads the frames (all, or only the one given) once per iteration, after one warm-up pass
// (engines and sessions loaded).
void read_frames(benchmark::State& state, TextRecognizer& recognizer, int only = -1) {
  std::vector<const std::vector<std::uint8_t>*> chosen;
  for (std::size_t i = 0; i < frames().size(); ++i)
    if (only < 0 || static_cast<int>(i) == only)
      chosen.push_back(&frames()[i]);
  for (const auto* png : chosen)
    (void)recognizer.recognize(*png);
  std::size_t lines = 0;
  for (auto _ : state) {
    lines = 0;
    for (const auto* png : chosen) {
      auto r = recognizer.recognize(*png);
      if (r.error || !r.observations) {
        state.SkipWithError("recognition failed");
        return;
      }
      lines += r.observations->size();
    }
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["frames"] = static_cast<double>(chosen.size());
}

void BM_Current(benchmark::State& state) {
  auto recognizer = current_recognizer(threads_of(state));
  read_frames(state, *recognizer);
  state.counters["threads"] = threads_of(state);
}

void trained(benchmark::State& state, double batch, int only) {
  auto recognizer = trained_recognizer(threads_of(state), batch);
  if (!recognizer) {
    state.SkipWithError("the trained recogniser did not load");
    return;
  }
  read_frames(state, *recognizer, only);
  state.counters["threads"] = threads_of(state);
}

void BM_Trained(benchmark::State& state) {
  trained(state, 0, -1);
}

// One line per recogniser run.
void BM_TrainedLineByLine(benchmark::State& state) {
  trained(state, 1, -1);
}

// The 520 x 700 piece of the Chromium document alone (the frame the targets name).
void BM_TrainedDocumentPiece(benchmark::State& state) {
  trained(state, 0, 1);
}

// The command line on each whole frame, its own page layout, the same models; it loads them on
// every run, as a user calling it per frame would.
void BM_CommandLine(benchmark::State& state) {
  const int threads = threads_of(state);
  const auto children_ms = [] {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
  };
  const double before = children_ms();
  for (auto _ : state) {
    for (const std::string& path : frame_files()) {
      const std::string one = "env OMP_THREAD_LIMIT=" + std::to_string(threads) + " tesseract " +
                              path + " - -l HanS+chi_sim >/dev/null 2>&1";
      if (std::system(one.c_str()) != 0) {
        state.SkipWithError("tesseract failed");
        return;
      }
    }
  }
  // Its processor time, which is the command line's, not this process's.
  state.counters["cpu_ms"] = (children_ms() - before) / static_cast<double>(state.iterations());
  state.counters["threads"] = threads;
}

// Arg: the threads, 0 for all.
BENCHMARK(BM_Trained)
    ->Arg(1)
    ->Arg(2)
    ->Arg(0)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_TrainedLineByLine)
    ->Arg(1)
    ->Arg(0)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_TrainedDocumentPiece)
    ->Arg(2)
    ->Arg(6)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_Current)
    ->Arg(1)
    ->Arg(0)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(BM_CommandLine)
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// Prints the usual table, then the ratios (how many times faster the first is).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred)
        continue;
      const std::string name = r.run_name.function_name + "/" + r.run_name.args;
      times_[name] = r.GetAdjustedRealTime();
      const auto child = r.counters.find("cpu_ms");
      cpu_[name] = child != r.counters.end() ? child->second.value : r.GetAdjustedCPUTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("per %zu frames; all threads: %d\n", frames().size(), all_threads());
    for (const char* n : {"1", "0"}) {
      const std::string on = std::string(n) == "1" ? "one thread" : "all threads";
      const std::string arg = "/" + std::string(n);
      ratio("trained vs current, " + on, "BM_Trained" + arg, "BM_Current" + arg);
      ratio("trained vs tesseract command line, " + on, "BM_Trained" + arg, "BM_CommandLine" + arg);
      ratio("current vs tesseract command line, " + on, "BM_Current" + arg, "BM_CommandLine" + arg);
      ratio("trained batched vs line by line, " + on, "BM_Trained" + arg,
            "BM_TrainedLineByLine" + arg);
    }
    ratio("trained, all threads vs one", "BM_Trained/0", "BM_Trained/1");
    ratio("trained, two threads vs one", "BM_Trained/2", "BM_Trained/1");
    ratio("current, all threads vs one", "BM_Current/0", "BM_Current/1");
    for (const char* n : {"2", "6"}) {
      const std::string name = "BM_TrainedDocumentPiece/" + std::string(n);
      if (times_.count(name))
        std::printf("the 520 x 700 document piece on %s threads: %.0f ms a frame (target: %s)\n", n,
                    times_[name], std::string(n) == "2" ? "1000 ms" : "300 ms");
    }
  }

 private:
  // Wall time, and processor time (what a loaded machine does not inflate).
  void ratio(const std::string& what, const std::string& fast, const std::string& slow) {
    if (!times_.count(fast) || !times_.count(slow) || times_[fast] <= 0 || cpu_[fast] <= 0) {
      std::printf("%s: not measured\n", what.c_str());
      return;
    }
    std::printf("%s: %.2fx faster (%.0f ms vs %.0f ms); processor time %.2fx (%.0f vs %.0f ms)\n",
                what.c_str(), times_[slow] / times_[fast], times_[fast], times_[slow],
                cpu_[slow] / cpu_[fast], cpu_[fast], cpu_[slow]);
  }
  std::map<std::string, double> times_;
  std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const auto& path : written_pieces()) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  return 0;
}
