// Ratios of the recognisers in one run on the same kept frames: the trained detector and
// recogniser, the current recogniser (its own lines, each read by the engine) and the Tesseract
// command line with its own layout, each on one thread and on all. Needs no display:
//   build/release/bench/native/recognizer_bench [--benchmark_filter=...]
// The frames are a 520 x 700 demo frame of 31 lines and three of targets no rule was written for
// (tests/native/fixtures/untuned: a Chinese document, a chat with cards, a terminal's log).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "native/system/tesseract_recognizer.hpp"
#include "native/system/trained_recognizer.hpp"
#include "recognition/recognizer.hpp"

namespace {

using namespace bm;
using native::system::TextRecognizer;

const std::vector<std::string> kFrames = {"demo-1", "untuned/doc-1", "untuned/cards-1",
                                          "untuned/terminal-0"};

std::string frame_path(const std::string& name) {
  return std::string(BM_NATIVE_FIXTURES) + "/" + name + ".png";
}

const std::vector<std::vector<std::uint8_t>>& frames() {
  static const std::vector<std::vector<std::uint8_t>> pngs = [] {
    std::vector<std::vector<std::uint8_t>> out;
    for (const std::string& name : kFrames) {
      std::ifstream in(frame_path(name), std::ios::binary);
      out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
  }();
  return pngs;
}

// The threads "all" comes to: one per core, at most six, for both recognisers.
int all_threads() {
  return native::system::worker_count(0);
}

std::unique_ptr<TextRecognizer> current_recognizer(int threads) {
  native::system::RecognizerOptions options;
  options.workers = threads;
  return std::make_unique<native::system::TesseractRecognizer>(options);
}

// The trained detector and recogniser on `threads` threads (its default settings otherwise).
std::unique_ptr<TextRecognizer> trained_recognizer(int threads) {
  recognition::Settings settings;
  settings.threads = threads;
  auto loaded = recognition::Recognizer::load(recognition::installed_models(), settings);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return nullptr;
  }
  return std::make_unique<native::system::TrainedRecognizer>(*loaded);
}

// Reads every frame once per iteration, after one warm-up pass (engines and sessions loaded).
void read_frames(benchmark::State& state, TextRecognizer& recognizer) {
  for (const auto& png : frames())
    (void)recognizer.recognize(png);
  std::size_t lines = 0;
  for (auto _ : state) {
    lines = 0;
    for (const auto& png : frames()) {
      auto r = recognizer.recognize(png);
      if (r.error || !r.observations) {
        state.SkipWithError("recognition failed");
        return;
      }
      lines += r.observations->size();
    }
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["frames"] = static_cast<double>(frames().size());
}

void BM_Current(benchmark::State& state) {
  const int threads = state.range(0) == 1 ? 1 : all_threads();
  auto recognizer = current_recognizer(threads);
  read_frames(state, *recognizer);
  state.counters["threads"] = threads;
}

void BM_Trained(benchmark::State& state) {
  const int threads = state.range(0) == 1 ? 1 : all_threads();
  auto recognizer = trained_recognizer(threads);
  if (!recognizer) {
    state.SkipWithError("the trained recogniser did not load");
    return;
  }
  read_frames(state, *recognizer);
  state.counters["threads"] = threads;
}

// The command line on each whole frame, its own page layout, the same models; it loads them on
// every run, as a user calling it per frame would.
void BM_CommandLine(benchmark::State& state) {
  const int threads = state.range(0) == 1 ? 1 : all_threads();
  const auto children_ms = [] {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
  };
  const double before = children_ms();
  for (auto _ : state) {
    for (const std::string& name : kFrames) {
      const std::string one = "env OMP_THREAD_LIMIT=" + std::to_string(threads) + " tesseract " +
                              frame_path(name) + " - -l HanS+chi_sim >/dev/null 2>&1";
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

// Arg 1: one thread; 0: all.
BENCHMARK(BM_Trained)
    ->Arg(1)
    ->Arg(0)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_Current)
    ->Arg(1)
    ->Arg(0)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(BM_CommandLine)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2);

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
      ratio("trained vs current, " + on, "BM_Trained/" + std::string(n),
            "BM_Current/" + std::string(n));
      ratio("trained vs tesseract command line, " + on, "BM_Trained/" + std::string(n),
            "BM_CommandLine/" + std::string(n));
      ratio("current vs tesseract command line, " + on, "BM_Current/" + std::string(n),
            "BM_CommandLine/" + std::string(n));
    }
    ratio("trained, all threads vs one", "BM_Trained/0", "BM_Trained/1");
    ratio("current, all threads vs one", "BM_Current/0", "BM_Current/1");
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
  return 0;
}
