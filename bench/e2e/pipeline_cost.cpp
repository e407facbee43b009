// The capture pipeline's own cost per frame against the recogniser's, in one real run: the
// orchestrator with the real platform backend (X11 capture, XTest wheel, Tesseract) over the
// long-text window of the end-to-end tests, until the page stops moving.
//   pipeline_cost <e2e_tool>
// Own cost = the run's wall time − recognition − the fixed waits (render delay, chunk pauses).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "capture/capture_orchestrator.hpp"
#include "native/macos/platform_native_backend.hpp"
#include "storage/storage.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// Forwards every call to the real backend and adds the wall time of capture, recognition and the
// wheel. This lets main split the recogniser's time from the run's own. frames counts recognition
// calls and is the per-frame divisor.
class TimedBackend : public bm::native::NativeBackend {
 public:
  explicit TimedBackend(bm::native::NativeBackend& inner) : inner_(inner) {}
  nlohmann::json ping() override { return inner_.ping(); }
  bm::Result<bm::PermissionStatus> check_permissions() override {
    return inner_.check_permissions();
  }
  bm::Result<nlohmann::json> request_permission(const std::string& kind) override {
    return inner_.request_permission(kind);
  }
  bm::NativeDiagnostics diagnostics(const std::filesystem::path& dir) override {
    return inner_.diagnostics(dir);
  }
  bm::Result<std::vector<bm::DisplayInfo>> list_displays() override {
    return inner_.list_displays();
  }
  bm::Result<std::vector<std::uint8_t>> capture_region(const bm::Region& region) override {
    auto t0 = Clock::now();
    auto r = inner_.capture_region(region);
    // Capture time is not subtracted from the own cost; it is reported as a part of it.
    capture_ms += Ms(Clock::now() - t0).count();
    return r;
  }
  bm::Result<std::vector<bm::OcrLine>> recognize_text(
      const std::vector<std::uint8_t>& image) override {
    auto t0 = Clock::now();
    auto r = inner_.recognize_text(image);
    recognize_ms += Ms(Clock::now() - t0).count();
    // Counted whether or not recognition succeeded.
    ++frames;
    return r;
  }
  bm::Status move_mouse(double x, double y) override { return inner_.move_mouse(x, y); }
  bm::Status scroll_mouse(std::int64_t delta) override {
    auto t0 = Clock::now();
    auto r = inner_.scroll_mouse(delta);
    scroll_ms += Ms(Clock::now() - t0).count();
    return r;
  }
  bm::Status stop() override { return inner_.stop(); }

  double capture_ms = 0;
  double recognize_ms = 0;
  double scroll_ms = 0;
  int frames = 0;

 private:
  bm::native::NativeBackend& inner_;
};

// The real clock; its sleeps are the run's fixed waits.
class TimedClock : public bm::capture::Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return real_->now(); }
  std::int64_t utc_now_ms() override { return real_->utc_now_ms(); }
  // Adds the requested duration rather than the slept one, so any oversleep stays in the own cost.
  void sleep_for(std::chrono::milliseconds d) override {
    waits_ms += static_cast<double>(d.count());
    real_->sleep_for(d);
  }
  double waits_ms = 0;

 private:
  std::shared_ptr<bm::capture::Clock> real_ = bm::capture::system_clock();
};

// Counts and discards the orchestrator's events, so emitting adds almost nothing to the measured
// run.
class CountingSink : public bm::capture::EventSink {
 public:
  bm::Status emit(const std::string&, const std::string&) override {
    ++events;
    return {};
  }
  int events = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pipeline_cost <e2e_tool>\n");
    return 2;
  }
  int fds[2];
  if (pipe(fds) != 0)
    return 1;
  pid_t child = fork();
  // In the child, stdout becomes the pipe's write end, so the window's "ready" line reaches the
  // parent. _exit keeps a failed exec from running the rest of main in the child.
  if (child == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    execl(argv[1], argv[1], "text-window", "140", "60", "620", "460", nullptr);
    _exit(127);
  }
  // The parent closes its write end so that fgets sees end of file if the window exits without a
  // ready line.
  close(fds[1]);
  FILE* window = fdopen(fds[0], "r");
  char line[8192];
  nlohmann::json info;
  // Reads lines until one starts with "ready " and parses the rest as JSON; info stays null if the
  // pipe closes first.
  while (window && std::fgets(line, sizeof line, window)) {
    std::string s = line;
    if (s.rfind("ready ", 0) == 0) {
      info = nlohmann::json::parse(s.substr(6));
      break;
    }
  }
  if (info.is_null()) {
    std::fprintf(stderr, "the text window did not show\n");
    return 1;
  }

  // Each process gets its own storage directory, removed once the run ends.
  auto dir = std::filesystem::temp_directory_path() / ("bm-pipeline-" + std::to_string(getpid()));
  auto storage = bm::storage::Storage::open(dir);
  if (!storage) {
    std::fprintf(stderr, "%s\n", storage.error().c_str());
    return 1;
  }
  bm::native::macos::PlatformNativeBackend platform;
  TimedBackend backend(platform);
  auto clock = std::make_shared<TimedClock>();
  bm::capture::CaptureOrchestrator orchestrator(clock);
  CountingSink sink;

  // Stays empty, and the run uses no preset, when listing fails or no preset has that name.
  std::optional<std::int64_t> preset;
  if (auto presets = (*storage)->list_presets(); presets) {
    for (const auto& p : *presets)
      if (p.name == "网页长文")
        preset = p.id;
  }
  bm::CaptureOptions options;
  options.region =
      bm::Region{info["x"].get<double>(), info["y"].get<double>(), info["width"].get<double>(),
                 info["height"].get<double>(), std::nullopt};
  options.direction = "down";
  options.preset_id = preset;
  options.scroll_units = 5;

  // Warm the recogniser's engine, as the running application has it warm after its first frame.
  if (auto png = platform.capture_region(options.region); png)
    (void)platform.recognize_text(*png);

  // Only the orchestrator's run is timed; the window's start-up and the warm-up frame fall outside
  // it.
  auto t0 = Clock::now();
  auto result = orchestrator.run(sink, **storage, backend, options);
  double total_ms = Ms(Clock::now() - t0).count();
  // The window is stopped and reaped, and the storage removed, before the result is checked, so a
  // failed run leaves neither behind.
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  std::filesystem::remove_all(dir);
  if (!result) {
    std::fprintf(stderr, "the run failed: %s\n", result.error().c_str());
    return 1;
  }
  // For example, 12000 ms of wall time, 9000 ms of recognition and 2500 ms of waits leave 500 ms
  // of own cost; over 50 frames that is 10 ms per frame.
  double own_ms = total_ms - backend.recognize_ms - clock->waits_ms;
  // A run with no recognised frame divides by 1 instead of 0.
  int n = backend.frames > 0 ? backend.frames : 1;
  std::printf("frames                 %d\n", backend.frames);
  std::printf("run, wall              %.1f ms\n", total_ms);
  std::printf("fixed waits            %.1f ms\n", clock->waits_ms);
  std::printf("recognition per frame  %.1f ms\n", backend.recognize_ms / n);
  std::printf("pipeline per frame     %.2f ms (capture %.2f ms, wheel %.2f ms)\n", own_ms / n,
              backend.capture_ms / n, backend.scroll_ms / n);
  // With the numbers above, 500 / 9000 gives 5.56 %.
  std::printf("pipeline / recognition %.2f %% (target under 5 %%)\n",
              100.0 * own_ms / backend.recognize_ms);
  return 0;
}
