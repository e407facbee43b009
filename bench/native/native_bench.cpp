// Ratios of the platform backend's fast paths against their straightforward forms, in one run.
// Needs a display of at least 1600 x 1400 (the bench_native target starts one):
//   scripts/with-xvfb.sh --size 1920x1440 -- build/release/bench/native/native_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "native/macos/platform_native_backend.hpp"
#include "native/system/x11_system.hpp"
#include "native/test_windows.hpp"
#include "native/text_render.hpp"

namespace {

using namespace bm;

const std::vector<std::string> kChat = {
    "张三 10:00", "今天下午三点在会议室开会，请准时参加。",
    "李四 10:02", "好的，我会提前十分钟到。",
    "王五 10:03", "Please bring the quarterly report (Q3 2024).",
    "张三 10:05", "会议室在五楼，电梯旁边。",
    "李四 10:06", "The meeting room is on the 5th floor, next to the elevator.",
    "王五 10:07", "收到，谢谢提醒！",
};

std::vector<std::uint8_t>& chat_png() {
  static std::vector<std::uint8_t> png =
      *image::encode_png(testing::render_lines(kChat, 14, 520).image);
  return png;
}

std::string chat_file() {
  static std::string path = [] {
    auto p = std::filesystem::temp_directory_path() / "bm_native_bench_chat.png";
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(chat_png().data()),
               static_cast<std::streamsize>(chat_png().size()));
    return p.string();
  }();
  return path;
}

void BM_RecognizeWarmEngine(benchmark::State& state) {
  native::macos::PlatformNativeBackend backend;
  (void)backend.recognize_text(chat_png());  // loads this thread's engine
  for (auto _ : state) {
    auto lines = backend.recognize_text(chat_png());
    if (!lines.ok() || lines->empty())
      state.SkipWithError("recognition failed");
  }
}

// The tool loads the models on every run. It is measured with one OpenMP thread, as the engines
// run: with its own threads it took minutes per run on a loaded machine.
void BM_RecognizeCommandLine(benchmark::State& state) {
  const std::string cmd =
      "env OMP_THREAD_LIMIT=1 tesseract " + chat_file() + " - -l HanS+chi_sim >/dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0)
      state.SkipWithError("tesseract failed");
  }
}

constexpr int kW = 1600;
constexpr int kH = 1400;

std::unique_ptr<testing::PictureWindow>& screen_content() {
  static std::unique_ptr<testing::PictureWindow> window;
  if (!window) {
    std::vector<std::string> lines;
    for (int i = 0; i < 5; ++i)
      lines.insert(lines.end(), kChat.begin(), kChat.end());
    auto text = testing::render_lines(lines, 20, kW, 8, 12, false, 0, kH);
    window = std::make_unique<testing::PictureWindow>(0, 0, text.image);
  }
  return window;
}

void BM_CaptureShmFastPng(benchmark::State& state) {
  screen_content();
  native::macos::PlatformNativeBackend backend;
  for (auto _ : state) {
    auto png = backend.capture_region(Region{0, 0, kW, kH, std::nullopt});
    if (!png.ok())
      state.SkipWithError(png.error().c_str());
  }
}

void BM_CaptureGetImageDefaultPng(benchmark::State& state) {
  screen_content();
  native::system::X11System sys(std::make_shared<native::system::TesseractRecognizer>());
  sys.set_use_shm(false);
  for (auto _ : state) {
    auto img = sys.window_list_image({0, 0, kW, kH});
    image::RgbaImage rgba{kW, kH, std::vector<std::uint8_t>(std::size_t{kW} * kH * 4, 0)};
    if (!img || !img->draw_rgba(rgba.pixels.data(), kW * 4)) {
      state.SkipWithError("capture failed");
      continue;
    }
    // zlib's default level with every filter tried: the encoder's defaults.
    auto png = image::encode_png(rgba, 6, true);
    benchmark::DoNotOptimize(png);
  }
}

BENCHMARK(BM_RecognizeWarmEngine)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RecognizeCommandLine)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CaptureShmFastPng)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_CaptureGetImageDefaultPng)->Unit(benchmark::kMillisecond)->Iterations(20);

// Prints the usual table, then the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      times_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    ratio("recognize_text warm vs tesseract command line", "BM_RecognizeCommandLine/iterations:3",
          "BM_RecognizeWarmEngine/iterations:5", 2.0);
    ratio("capture_region XShm + fast PNG vs XGetImage + default PNG",
          "BM_CaptureGetImageDefaultPng/iterations:20", "BM_CaptureShmFastPng/iterations:20", 3.0);
  }

 private:
  void ratio(const char* what, const std::string& slow, const std::string& fast, double target) {
    if (!times_.count(slow) || !times_.count(fast) || times_[fast] <= 0)
      return;
    double r = times_[slow] / times_[fast];
    std::printf("%s: %.2fx faster (target %.0fx) %s\n", what, r, target,
                r >= target ? "met" : "NOT MET");
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
