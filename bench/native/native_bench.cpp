// Ratios of the platform backend's fast paths against their straightforward forms, and how the
// recogniser's cost grows with a frame's pixels, in one run.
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
#include <thread>

#include "line_finder/line_image.hpp"
#include "line_finder/tesseract_recognizer.hpp"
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

// A 520 x 700 frame of the demo conversation, as a capture run takes it.
const std::vector<std::uint8_t>& chat_frame() {
  static std::vector<std::uint8_t> png = [] {
    std::ifstream in(std::string(BM_NATIVE_FIXTURES) + "/demo-1.png", std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), {});
  }();
  return png;
}

native::macos::PlatformNativeBackend backend_with(int workers) {
  native::system::RecognizerOptions options;
  options.workers = workers;
  return native::macos::PlatformNativeBackend(std::make_shared<native::system::X11System>(
      std::make_shared<native::system::TesseractRecognizer>(options)));
}

void recognize_frames(benchmark::State& state, int workers) {
  auto backend = backend_with(workers);
  for (int i = 0; i < 3; ++i)  // every worker's engine loaded
    (void)backend.recognize_text(chat_frame());
  for (auto _ : state) {
    auto lines = backend.recognize_text(chat_frame());
    if (!lines.ok() || lines->size() < 10)
      state.SkipWithError("recognition failed");
  }
  state.counters["workers"] = native::system::worker_count(workers);
}

// What each frame costs before the engines start: decoding, grey, the lines and their images.
void BM_PrepareLines(benchmark::State& state) {
  for (auto _ : state) {
    auto frame = *image::decode_png(chat_frame());
    auto grey = native::system::prepare_grey(frame.pixels, static_cast<int>(frame.width),
                                             static_cast<int>(frame.height));
    const auto frame_analysis = native::system::analyse_frame(grey);
    benchmark::DoNotOptimize(native::system::prepare_lines(grey, frame_analysis, true));
  }
}

void BM_RecognizeOneWorker(benchmark::State& state) {
  recognize_frames(state, 1);
}
void BM_RecognizeParallel(benchmark::State& state) {
  recognize_frames(state, 0);
}

// The command line gets what the engines get: the frame's lines as the recogniser prepares them
// (cut out, dark on white, small ones enlarged), read in one run (a list of images) in the same
// single-line mode with the same models. It loads the models on every run, and is measured with
// one OpenMP thread, as the engines run: with its own threads it took minutes per run on a
// loaded machine.
std::string prepared_line_list() {
  static std::string list = [] {
    const auto dir = std::filesystem::temp_directory_path() / "bm_native_bench_lines";
    std::filesystem::create_directories(dir);
    auto frame = *image::decode_png(chat_frame());
    auto grey = native::system::prepare_grey(frame.pixels, static_cast<int>(frame.width),
                                             static_cast<int>(frame.height));
    std::ofstream out(dir / "list.txt");
    int n = 0;
    for (const auto& line :
         native::system::prepare_lines(grey, native::system::analyse_frame(grey), true)) {
      image::RgbaImage rgba{static_cast<std::uint32_t>(line.image.width),
                            static_cast<std::uint32_t>(line.image.height),
                            {}};
      for (std::uint8_t v : line.image.pixels)
        rgba.pixels.insert(rgba.pixels.end(), {v, v, v, 255});
      const auto file = dir / ("line-" + std::to_string(n++) + ".png");
      auto png = *image::encode_png(rgba);
      std::ofstream(file, std::ios::binary)
          .write(reinterpret_cast<const char*>(png.data()),
                 static_cast<std::streamsize>(png.size()));
      out << file.string() << "\n";
    }
    return (dir / "list.txt").string();
  }();
  return list;
}

void BM_RecognizeCommandLine(benchmark::State& state) {
  const std::string cmd = "env OMP_THREAD_LIMIT=1 tesseract " + prepared_line_list() +
                          " - --psm 7 --dpi 192 -l HanS+chi_sim -c preserve_interword_spaces=1"
                          " >/dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0)
      state.SkipWithError("tesseract failed");
  }
}

// The chat at `scale` (1: 520 x 700) on a dotted background: a grey dot of 2 x 2 pixels every
// 10 pixels wherever the ground is, so that twice the size holds four times the specks.
const std::vector<std::uint8_t>& dotted_frame(int scale) {
  static std::map<int, std::vector<std::uint8_t>> frames;
  auto& png = frames[scale];
  if (png.empty()) {
    auto text = testing::render_lines(kChat, 14.0 * scale, 520 * scale, 10 * scale, 12 * scale,
                                      false, 0, 700 * scale);
    image::RgbaImage& img = text.image;
    const int step = 10, dot = 2;
    for (std::uint32_t y = 0; y < img.height; ++y) {
      for (std::uint32_t x = 0; x < img.width; ++x) {
        std::uint8_t* p = &img.pixels[(std::size_t{y} * img.width + x) * 4];
        if (static_cast<int>(x) % step < dot && static_cast<int>(y) % step < dot && p[0] > 230)
          p[0] = p[1] = p[2] = 190;
      }
    }
    png = *image::encode_png(img);
  }
  return png;
}

// Finding the lines of the dotted frame: decoding, grey, the frame's analysis.
void BM_FindLinesDotted(benchmark::State& state) {
  const auto& png = dotted_frame(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto frame = *image::decode_png(png);
    auto grey = native::system::prepare_grey(frame.pixels, static_cast<int>(frame.width),
                                             static_cast<int>(frame.height));
    benchmark::DoNotOptimize(native::system::analyse_frame(grey));
  }
}

// Reading the dotted frame with one worker.
void BM_RecognizeDotted(benchmark::State& state) {
  const auto& png = dotted_frame(static_cast<int>(state.range(0)));
  native::system::RecognizerOptions options;
  options.workers = 1;
  native::system::TesseractRecognizer recognizer(options);
  (void)recognizer.recognize(png);  // the engine loaded
  for (auto _ : state) {
    auto r = recognizer.recognize(png);
    if (r.error || r.observations->size() < 10)
      state.SkipWithError("recognition failed");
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

BENCHMARK(BM_PrepareLines)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_RecognizeOneWorker)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RecognizeParallel)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_RecognizeCommandLine)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FindLinesDotted)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_RecognizeDotted)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CaptureShmFastPng)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_CaptureGetImageDefaultPng)->Unit(benchmark::kMillisecond)->Iterations(20);

// Prints the usual table, then the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      cpu_[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const std::string one = "BM_RecognizeOneWorker/iterations:5";
    const std::string parallel = "BM_RecognizeParallel/iterations:10";
    const std::string cli = "BM_RecognizeCommandLine/iterations:3";
    if (times_.count(one) && times_.count(parallel))
      std::printf(
          "recognize_text per 520 x 700 chat frame: one worker %.0f ms, %d workers %.0f ms "
          "(aim 300 ms)\n",
          times_[one], native::system::worker_count(0), times_[parallel]);
    ratio("recognize_text warm, one worker vs tesseract command line", cli, one, 2.0);
    // The target holds on four cores or more.
    if (std::thread::hardware_concurrency() >= 4)
      ratio("recognize_text parallel vs one worker", one, parallel, 2.5);
    ratio("recognize_text parallel vs tesseract command line", cli, parallel, 3.0);
    // Four times the pixels: at most six times the cost.
    growth("line finding, dotted frame, 1040 x 1400 vs 520 x 700",
           "BM_FindLinesDotted/1/iterations:10", "BM_FindLinesDotted/2/iterations:10", 6.0);
    growth("recognize one worker, dotted frame, 1040 x 1400 vs 520 x 700",
           "BM_RecognizeDotted/1/iterations:2", "BM_RecognizeDotted/2/iterations:2", 6.0);
    ratio("capture_region XShm + fast PNG vs XGetImage + default PNG",
          "BM_CaptureGetImageDefaultPng/iterations:20", "BM_CaptureShmFastPng/iterations:20", 3.0);
  }

 private:
  void ratio(const char* what, const std::string& slow, const std::string& fast, double target) {
    if (!times_.count(slow) || !times_.count(fast) || times_[fast] <= 0)
      return;
    double r = times_[slow] / times_[fast];
    std::printf("%s: %.2fx faster (target %.1fx) %s\n", what, r, target,
                r >= target ? "met" : "NOT MET");
  }
  void growth(const char* what, const std::string& small, const std::string& large, double limit) {
    if (!cpu_.count(small) || !cpu_.count(large) || cpu_[small] <= 0)
      return;
    // One thread's work: its processor time, which a loaded machine does not inflate.
    const double r = cpu_[large] / cpu_[small];
    std::printf("%s: %.0f ms vs %.0f ms of processor time, %.2fx (at most %.1fx) %s\n", what,
                cpu_[large], cpu_[small], r, limit, r <= limit ? "met" : "NOT MET");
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
