// Scores ways of finding lines against frames whose lines are known:
//   recognizer_eval [-v] [-w WORKERS] [-r PX] [-s NAME=VALUE]... DIR [METHOD...]
// DIR holds {target}-{n}.png with {target}-{n}.json: {"whole": [...], "cut": [...],
// "optional": [...]}, the texts that the frame shows whole, cut, or that may be read or not.
// Methods: trained (the default recogniser: the trained detector and recogniser; -s sets one of
// its thresholds, as recognition/settings.hpp names them), lines, lines-plain, auto, auto-plain,
// column, block, block-plain, sparse ("-plain": without the enlargement of small text;
// "METHOD@MODELS" with other models than the default). Per target and method: whole lines, read
// exactly, misread, missed, spurious (confidence 0.5 or more and none of the frame's lines, or a
// cut line misread), and milliseconds per frame. Then per target, what each of the line finder's
// rules left out of the text: pieces of ink (pixels). With -r, the rows a capture makes of the
// lines are scored (lines whose centres lie within PX, joined left to right, as a template's
// "合行阈值"), so a row read in parts counts as read whole. With BM_DUMP the lines read are
// printed; with BM_DUMP_LINES=DIR each line's image is kept there.
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image/png.hpp"
#include "line_finder/line_image.hpp"
#include "line_finder/tesseract_recognizer.hpp"
#include "native/line_score.hpp"
#include "native/macos/platform_native_backend.hpp"
#include "native/system/trained_recognizer.hpp"
#include "native/system/x11_system.hpp"
#include "recognition/recognizer.hpp"
#include "text/text.hpp"

namespace {

using namespace bm;
using native::system::LineLayout;
using native::system::RecognizerOptions;

struct Score {
  int frames = 0, whole = 0, read = 0, misread = 0, missed = 0, spurious = 0;
  int latin = 0, spaced = 0;  // whole lines with Latin words; of them, read with their spaces
  int characters = 0, errors = 0;
  double ms = 0;
};

// Text with the spaces kept only between two ASCII characters, and runs of them as one.
std::string latin_spacing(const std::string& t) {
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != ' ') {
      out += t[i];
      continue;
    }
    const bool before =
        !out.empty() && static_cast<unsigned char>(out.back()) < 0x80 && out.back() != ' ';
    std::size_t j = i;
    while (j < t.size() && t[j] == ' ')
      ++j;
    const bool after = j < t.size() && static_cast<unsigned char>(t[j]) < 0x80;
    if (before && after)
      out += ' ';
    i = j - 1;
  }
  return out;
}

struct Method {
  std::string name;
  RecognizerOptions options;
  bool trained = false;
};

std::vector<Method> all_methods() {
  return {
      {"trained", {}, true},
      {"lines", {LineLayout::kOwnLines, true}},
      {"lines-plain", {LineLayout::kOwnLines, false}},
      {"auto", {LineLayout::kAutomatic, true}},
      {"auto-plain", {LineLayout::kAutomatic, false}},
      {"column", {LineLayout::kOneColumn, true}},
      {"block", {LineLayout::kOneBlock, true}},
      {"block-plain", {LineLayout::kOneBlock, false}},
      {"sparse", {LineLayout::kSparseText, true}},
  };
}

}  // namespace

int main(int argc, char** argv) {
  bool verbose = false;
  int workers = 1;
  int row_threshold = 0;
  recognition::Settings settings;
  int arg = 1;
  for (; arg < argc && argv[arg][0] == '-'; ++arg) {
    if (std::string(argv[arg]) == "-v")
      verbose = true;
    else if (std::string(argv[arg]) == "-w" && arg + 1 < argc)
      workers = std::atoi(argv[++arg]);
    else if (std::string(argv[arg]) == "-r" && arg + 1 < argc)
      row_threshold = std::atoi(argv[++arg]);
    else if (std::string(argv[arg]) == "-s" && arg + 1 < argc) {
      if (auto set = recognition::set_setting(settings, argv[++arg]); !set) {
        std::fprintf(stderr, "%s\n", set.error().c_str());
        return 2;
      }
    }
  }
  if (arg >= argc) {
    std::fprintf(
        stderr,
        "usage: recognizer_eval [-v] [-w WORKERS] [-r PX] [-s NAME=VALUE]... DIR [METHOD...]\n");
    return 2;
  }
  const std::filesystem::path dir = argv[arg++];
  // "METHOD@MODELS" reads with other models, as "lines@HanS".
  std::vector<Method> methods;
  for (Method m : all_methods()) {
    m.options.workers = workers;
    if (arg >= argc && (m.name == "trained" || m.name == "lines"))
      methods.push_back(m);
    for (int k = arg; k < argc; ++k) {
      const std::string want = argv[k];
      const std::string base = want.substr(0, want.find('@'));
      if (base != m.name)
        continue;
      Method chosen = m;
      chosen.name = want;
      chosen.options.workers = workers;
      if (want.find('@') != std::string::npos)
        chosen.options.languages = want.substr(want.find('@') + 1);
      methods.push_back(chosen);
    }
  }
  std::vector<std::filesystem::path> frames;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".png" &&
        std::filesystem::exists(std::filesystem::path(e.path()).replace_extension(".json")))
      frames.push_back(e.path());
  }
  std::sort(frames.begin(), frames.end());
  // Per target and rule: the pieces of ink left out and their pixels.
  std::map<std::string, std::array<std::pair<int, long>, native::system::kDropRuleCount>> dropped;
  const bool line_finder =
      std::any_of(methods.begin(), methods.end(), [](const Method& m) { return !m.trained; });
  for (const auto& frame : frames) {
    if (!line_finder)
      break;
    std::ifstream in(frame, std::ios::binary);
    std::vector<std::uint8_t> png((std::istreambuf_iterator<char>(in)), {});
    auto decoded = image::decode_png(png);
    if (!decoded)
      continue;
    const auto grey = native::system::prepare_grey(
        decoded->pixels, static_cast<int>(decoded->width), static_cast<int>(decoded->height));
    const std::string name = frame.stem().string();
    auto& counts = dropped[name.substr(0, name.rfind('-'))];
    const auto analysis = native::system::analyse_frame(grey);
    if (const char* dir = std::getenv("BM_DUMP_LINES")) {
      // Each line's image as the engine gets it, as PGM: {dir}/{frame}-{line}.pgm.
      int k = 0;
      for (const auto& line : native::system::prepare_lines(grey, analysis, true)) {
        std::ofstream out(std::filesystem::path(dir) / (name + "-" + std::to_string(k++) + ".pgm"),
                          std::ios::binary);
        out << "P5\n" << line.image.width << " " << line.image.height << "\n255\n";
        out.write(reinterpret_cast<const char*>(line.image.pixels.data()),
                  static_cast<std::streamsize>(line.image.pixels.size()));
      }
    }
    for (const native::system::Piece& p : analysis.ink.pieces) {
      auto& [pieces, pixels] = counts[static_cast<std::size_t>(p.dropped)];
      ++pieces;
      pixels += p.pixels;
      if (verbose && !p.text())
        std::printf("  %s: %s left out %d,%d %dx%d\n", name.c_str(),
                    native::system::drop_rule_name(p.dropped), p.x0, p.y0, p.width(), p.height());
    }
  }
  std::map<std::pair<std::string, std::string>, Score> scores;
  settings.threads = workers;
  for (const Method& m : methods) {
    std::shared_ptr<native::system::TextRecognizer> recognizer;
    if (m.trained) {
      auto loaded = recognition::Recognizer::load(recognition::installed_models(), settings);
      if (!loaded) {
        std::fprintf(stderr, "%s\n", loaded.error().c_str());
        return 1;
      }
      recognizer = std::make_shared<native::system::TrainedRecognizer>(*loaded);
    } else {
      recognizer = std::make_shared<native::system::TesseractRecognizer>(m.options);
    }
    auto system = std::make_shared<native::system::X11System>(recognizer);
    native::macos::PlatformNativeBackend backend(system);
    bool warm = false;
    for (const auto& frame : frames) {
      std::ifstream in(frame, std::ios::binary);
      std::vector<std::uint8_t> png((std::istreambuf_iterator<char>(in)), {});
      const auto truth = nlohmann::json::parse(
          std::ifstream(std::filesystem::path(frame).replace_extension(".json")));
      if (!warm) {
        // Every worker's engine loaded first.
        for (int k = 0; k < 3; ++k)
          (void)backend.recognize_text(png);
        warm = true;
      }
      const auto t0 = std::chrono::steady_clock::now();
      auto lines = backend.recognize_text(png);
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (!lines.ok()) {
        std::fprintf(stderr, "%s: %s\n", frame.c_str(), lines.error().c_str());
        return 1;
      }
      const std::string name = frame.stem().string();
      const std::string target = name.substr(0, name.rfind('-'));
      Score& s = scores[{target, m.name}];
      ++s.frames;
      s.ms += ms;
      if (std::getenv("BM_DUMP") != nullptr) {
        for (const OcrLine& l : *lines)
          std::printf("    %s y=%.0f h=%.0f %.2f %s\n", name.c_str(), l.bbox.y, l.bbox.h,
                      l.confidence, l.text.c_str());
      }
      if (row_threshold > 0) {
        std::vector<OcrLine> rows;
        for (std::string& row : text::merge_lines_by_bbox(*lines, row_threshold, 0.5))
          rows.push_back(OcrLine{std::move(row), {}, 1.0});
        *lines = std::move(rows);
      }
      for (const auto& w : truth["whole"]) {
        const std::string t = latin_spacing(w.get<std::string>());
        if (t.find(' ') == std::string::npos || std::none_of(t.begin(), t.end(), [](char c) {
              return std::isalpha(static_cast<unsigned char>(c));
            }))
          continue;
        ++s.latin;
        if (std::any_of(lines->begin(), lines->end(), [&](const OcrLine& l) {
              return l.confidence >= 0.5 && latin_spacing(l.text) == t;
            }))
          ++s.spaced;
      }
      const testing::FrameScore f = testing::score_frame(truth, *lines);
      s.whole += f.whole;
      s.read += f.read;
      s.misread += static_cast<int>(f.misread.size());
      s.missed += static_cast<int>(f.missed.size());
      s.spurious += static_cast<int>(f.spurious.size());
      s.characters += f.characters;
      s.errors += f.errors;
      if (verbose) {
        for (const auto& t : f.misread)
          std::printf("  %s %s: misread %s\n", m.name.c_str(), name.c_str(), t.c_str());
        for (const auto& t : f.missed)
          std::printf("  %s %s: missed %s\n", m.name.c_str(), name.c_str(), t.c_str());
        for (const auto& t : f.spurious)
          std::printf("  %s %s: spurious %s\n", m.name.c_str(), name.c_str(), t.c_str());
      }
    }
  }
  std::printf("%-10s %-12s %6s %6s %5s %7s %6s %8s %8s %8s %8s\n", "target", "method", "frames",
              "whole", "read", "misread", "missed", "spurious", "accuracy", "spaced", "ms/frame");
  std::map<std::string, Score> totals;
  for (const auto& [key, s] : scores) {
    const std::string spaced = std::to_string(s.spaced) + "/" + std::to_string(s.latin);
    std::printf("%-10s %-12s %6d %6d %5d %7d %6d %8d %7.2f%% %8s %8.0f\n", key.first.c_str(),
                key.second.c_str(), s.frames, s.whole, s.read, s.misread, s.missed, s.spurious,
                100.0 * (1.0 - static_cast<double>(s.errors) / std::max(1, s.characters)),
                spaced.c_str(), s.ms / std::max(1, s.frames));
    Score& t = totals[key.second];
    t.frames += s.frames, t.whole += s.whole, t.read += s.read, t.misread += s.misread;
    t.missed += s.missed, t.spurious += s.spurious, t.characters += s.characters;
    t.errors += s.errors, t.latin += s.latin, t.spaced += s.spaced, t.ms += s.ms;
  }
  for (const auto& [method, s] : totals) {
    const std::string spaced = std::to_string(s.spaced) + "/" + std::to_string(s.latin);
    std::printf("%-10s %-12s %6d %6d %5d %7d %6d %8d %7.2f%% %8s %8.0f\n", "(all)", method.c_str(),
                s.frames, s.whole, s.read, s.misread, s.missed, s.spurious,
                100.0 * (1.0 - static_cast<double>(s.errors) / std::max(1, s.characters)),
                spaced.c_str(), s.ms / std::max(1, s.frames));
  }
  if (!line_finder)
    return 0;
  std::printf("\n%-10s", "target");
  for (std::size_t r = 0; r < native::system::kDropRuleCount; ++r)
    std::printf(" %16s", native::system::drop_rule_name(static_cast<native::system::DropRule>(r)));
  std::printf("\n");
  for (const auto& [target, counts] : dropped) {
    std::printf("%-10s", target.c_str());
    for (const auto& [pieces, pixels] : counts) {
      const std::string cell = std::to_string(pieces) + " (" + std::to_string(pixels) + ")";
      std::printf(" %16s", cell.c_str());
    }
    std::printf("\n");
  }
  return 0;
}
