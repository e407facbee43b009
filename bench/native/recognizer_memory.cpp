// A recogniser's memory over a run and after it: reads the kept frames of DIR over and over as
// a capture run does, then idles, printing the process's resident memory as it goes:
//   recognizer_memory [-m trained|current] [-t THREADS] [-s NAME=VALUE]... [-n FRAMES]
//                     [-i IDLE_SECONDS] DIR
// trained (the default): the trained detector and recogniser, THREADS threads (0: as the machine
// gives), -s one of its settings (recognition/settings.hpp); current: Tesseract with its line
// finder, every core's engine busy.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "line_finder/tesseract_recognizer.hpp"
#include "native/system/trained_recognizer.hpp"
#include "recognition/recognizer.hpp"

namespace {

// The process's resident memory now and at its peak, in MB.
std::pair<double, double> resident_mb() {
  std::ifstream status("/proc/self/status");
  double now = 0, peak = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0)
      now = std::atof(line.c_str() + 6) / 1024;
    else if (line.rfind("VmHWM:", 0) == 0)
      peak = std::atof(line.c_str() + 6) / 1024;
  }
  return {now, peak};
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 40, idle = 60, threads = 0;
  std::string method = "trained";
  bm::recognition::Settings settings;
  int arg = 1;
  for (; arg + 1 < argc && argv[arg][0] == '-'; arg += 2) {
    const std::string option = argv[arg];
    if (option == "-n")
      frames = std::atoi(argv[arg + 1]);
    else if (option == "-i")
      idle = std::atoi(argv[arg + 1]);
    else if (option == "-t")
      threads = std::atoi(argv[arg + 1]);
    else if (option == "-m")
      method = argv[arg + 1];
    else if (option == "-s") {
      if (auto set = bm::recognition::set_setting(settings, argv[arg + 1]); !set) {
        std::fprintf(stderr, "%s\n", set.error().c_str());
        return 2;
      }
    }
  }
  if (arg >= argc || (method != "trained" && method != "current")) {
    std::fprintf(stderr,
                 "usage: recognizer_memory [-m trained|current] [-t THREADS] "
                 "[-s NAME=VALUE]... [-n FRAMES] [-i IDLE_SECONDS] DIR\n");
    return 2;
  }
  std::vector<std::vector<std::uint8_t>> pngs;
  for (const auto& e : std::filesystem::directory_iterator(argv[arg])) {
    if (e.path().extension() != ".png")
      continue;
    std::ifstream in(e.path(), std::ios::binary);
    pngs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (pngs.empty()) {
    std::fprintf(stderr, "no frames in %s\n", argv[arg]);
    return 2;
  }
  std::printf("before: %.0f MB\n", resident_mb().first);
  std::unique_ptr<bm::native::system::TextRecognizer> recognizer;
  if (method == "trained") {
    settings.threads = threads;
    auto loaded = bm::recognition::Recognizer::load(bm::recognition::installed_models(), settings);
    if (!loaded) {
      std::fprintf(stderr, "%s\n", loaded.error().c_str());
      return 1;
    }
    recognizer = std::make_unique<bm::native::system::TrainedRecognizer>(*loaded);
    std::printf("loaded, %d threads: %.0f MB\n", bm::recognition::thread_count(threads),
                resident_mb().first);
  } else {
    bm::native::system::RecognizerOptions options;
    options.workers = threads;
    recognizer = std::make_unique<bm::native::system::TesseractRecognizer>(options);
  }
  const auto start = std::chrono::steady_clock::now();
  const auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // Tesseract's engines held, for the current recogniser.
  const auto engines = [&] {
    return method == "current"
               ? ", " + std::to_string(bm::native::system::engines_held()) + " engines"
               : std::string();
  };
  double total_ms = 0;
  for (int i = 0; i < frames; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = recognizer->recognize(pngs[static_cast<std::size_t>(i) % pngs.size()]);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (r.error) {
      std::fprintf(stderr, "frame %d: %s\n", i, r.error->localized_description.c_str());
      return 1;
    }
    total_ms += ms;
    const auto [now, peak] = resident_mb();
    std::printf("frame %2d: %5.0f ms, %.0f MB (peak %.0f MB)%s\n", i + 1, ms, now, peak,
                engines().c_str());
  }
  const double run_end = seconds();
  for (int s = 5; s <= idle; s += 5) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::printf("idle %3.0f s: %.0f MB%s\n", seconds() - run_end, resident_mb().first,
                engines().c_str());
  }
  std::printf("peak %.0f MB; %.0f ms a frame\n", resident_mb().second, total_ms / frames);
  return 0;
}
