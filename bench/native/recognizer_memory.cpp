// The recogniser's memory over a run and after it: reads the kept frames of DIR over and over as
// a capture run does (every core's engine busy), then idles, printing the process's resident
// memory as it goes:
//   recognizer_memory [-n FRAMES] [-i IDLE_SECONDS] DIR
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "native/system/tesseract_recognizer.hpp"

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
  int frames = 40, idle = 60;
  int arg = 1;
  for (; arg + 1 < argc && argv[arg][0] == '-'; arg += 2) {
    if (std::string(argv[arg]) == "-n")
      frames = std::atoi(argv[arg + 1]);
    else if (std::string(argv[arg]) == "-i")
      idle = std::atoi(argv[arg + 1]);
  }
  if (arg >= argc) {
    std::fprintf(stderr, "usage: recognizer_memory [-n FRAMES] [-i IDLE_SECONDS] DIR\n");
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
  bm::native::system::TesseractRecognizer recognizer;
  const auto start = std::chrono::steady_clock::now();
  const auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::printf("before: %.0f MB\n", resident_mb().first);
  for (int i = 0; i < frames; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = recognizer.recognize(pngs[static_cast<std::size_t>(i) % pngs.size()]);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (r.error) {
      std::fprintf(stderr, "frame %d: %s\n", i, r.error->localized_description.c_str());
      return 1;
    }
    const auto [now, peak] = resident_mb();
    std::printf("frame %2d: %5.0f ms, %d engines, %.0f MB (peak %.0f MB)\n", i + 1, ms,
                bm::native::system::engines_held(), now, peak);
  }
  const double run_end = seconds();
  for (int s = 5; s <= idle; s += 5) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::printf("idle %3.0f s: %d engines, %.0f MB\n", seconds() - run_end,
                bm::native::system::engines_held(), resident_mb().first);
  }
  std::printf("peak %.0f MB\n", resident_mb().second);
  return 0;
}
