// The trained recogniser on the kept frames of the project's targets (tests/native/fixtures,
// grey as a capture makes them): every line shown whole is read, nothing else is read at 0.5 or
// more.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "image/png.hpp"
#include "native/line_score.hpp"
#include "recognition/grey.hpp"
#include "recognition/recognizer.hpp"

namespace bm::recognition {
namespace {

// Reads the whole file, decodes it, and converts RGBA to a grey frame. A decode failure is
// reported with the file name.
GreyFrame load_grey(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<std::uint8_t> png((std::istreambuf_iterator<char>(in)), {});
  auto rgba = image::decode_png(png);
  EXPECT_TRUE(rgba.ok()) << file;
  return grey_of_rgba(rgba->pixels, static_cast<int>(rgba->width), static_cast<int>(rgba->height));
}

// Returns null after recording the error, and every caller asserts on the result.
std::shared_ptr<Recognizer> recognizer() {
  auto r = shared_recognizer();
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : nullptr;
}

// Each .png in BM_NATIVE_FIXTURES has a .json of the same stem holding its truth, and there must
// be at least 20 frames. Each frame must have no missed or spurious lines and misreads at least
// 0.8 similar, and accuracy over all frames together must reach 99%.
TEST(RecognitionFrames, ReadsEveryWholeLineOfTheKeptFrames) {
  auto reader = recognizer();
  ASSERT_TRUE(reader);
  std::vector<std::filesystem::path> frames;
  for (const auto& e : std::filesystem::directory_iterator(BM_NATIVE_FIXTURES)) {
    if (e.path().extension() == ".png")
      frames.push_back(e.path());
  }
  // Sorted so frames run and trace in a fixed order.
  std::sort(frames.begin(), frames.end());
  ASSERT_GE(frames.size(), 20u);
  int characters = 0, errors = 0;
  for (const auto& frame : frames) {
    SCOPED_TRACE(frame.filename().string());
    const auto truth = nlohmann::json::parse(
        std::ifstream(std::filesystem::path(frame).replace_extension(".json")));
    auto lines = reader->read(load_grey(frame));
    ASSERT_TRUE(lines.ok()) << lines.error();
    std::vector<OcrLine> read;
    for (const RecognizedLine& l : *lines)
      read.push_back(OcrLine{l.text,
                             {static_cast<double>(l.box.x), static_cast<double>(l.box.y),
                              static_cast<double>(l.box.width), static_cast<double>(l.box.height)},
                             l.confidence});
    const testing::FrameScore score = testing::score_frame(truth, read);
    EXPECT_EQ(score.missed, std::vector<std::string>{});
    EXPECT_EQ(score.spurious, std::vector<std::string>{});
    for (const std::string& m : score.misread) {
      // A misread is "truth -> read", split at the arrow.
      const auto arrow = m.find(" -> ");
      EXPECT_GE(testing::line_similarity(m.substr(0, arrow), m.substr(arrow + 4)), 0.8) << m;
    }
    characters += score.characters;
    errors += score.errors;
  }
  // Errors and characters are summed over every frame before the ratio is taken.
  EXPECT_GE(1.0 - static_cast<double>(errors) / characters, 0.99);
}

TEST(RecognitionFrames, BlankFramesGiveNoLines) {
  auto reader = recognizer();
  ASSERT_TRUE(reader);
  // White frames of 1 x 1, 300 x 80 and 0 x 0 must each read without error and give no lines.
  for (auto [w, h] : {std::pair{1, 1}, std::pair{300, 80}, std::pair{0, 0}}) {
    auto lines = reader->read(GreyFrame{w, h, std::vector<std::uint8_t>(w * h, 255)});
    ASSERT_TRUE(lines.ok()) << lines.error();
    EXPECT_TRUE(lines->empty());
  }
}

// Only the detector's path is changed, so the error must name that file.
TEST(RecognitionFrames, MissingModelsAreAClearError) {
  ModelFiles files = installed_models();
  files.detector = "/nonexistent/det.onnx";
  auto r = Recognizer::load(files);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "the recogniser's file /nonexistent/det.onnx is missing: install it with bash "
            "scripts/install-deps.sh");
}

}  // namespace
}  // namespace bm::recognition
