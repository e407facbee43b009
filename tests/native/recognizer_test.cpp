// Text recognition with the real recogniser on rendered text; no display needed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "native/line_score.hpp"
#include "native/macos/platform_native_backend.hpp"
#include "native/system/x11_system.hpp"
#include "native/text_render.hpp"

namespace bm {
namespace {

using testing::RenderedText;

const std::vector<std::string> kChat = {
    "张三 10:00",
    "今天下午三点在会议室开会，请准时参加。",
    "Please bring the quarterly report (Q3 2024).",
    "李四 10:02",
    "好的，我会提前十分钟到。",
    "The meeting room is on the 5th floor, next to the elevator.",
    "王五回复：收到，谢谢提醒！",
    "Total: 1,234.56 USD; ID #A-7788",
};

std::string without_blanks(std::string s) {
  std::erase(s, ' ');
  return s;
}

native::macos::PlatformNativeBackend& backend() {
  static native::macos::PlatformNativeBackend b;
  return b;
}

// Each rendered line must be found once, with each side of its box within `tolerance` pixels or
// a sixth of the line's height, whichever is more (the box holds the line, not its exact ink);
// returns the character accuracy over all lines.
double check_lines(const RenderedText& r, const std::vector<OcrLine>& lines, double min_tolerance) {
  std::string expected, actual;
  for (const auto& truth : r.lines) {
    const OcrLine* found = nullptr;
    for (const auto& l : lines) {
      if (std::fabs(l.bbox.y + l.bbox.h / 2 - (truth.ink.y + truth.ink.h / 2)) < truth.ink.h / 2)
        found = &l;
    }
    expected += truth.text;
    if (found == nullptr) {
      ADD_FAILURE() << "not found: " << truth.text;
      continue;
    }
    actual += found->text;
    const double tolerance = std::max(min_tolerance, truth.ink.h / 6);
    EXPECT_NEAR(found->bbox.x, truth.ink.x, tolerance) << truth.text;
    EXPECT_NEAR(found->bbox.y, truth.ink.y, tolerance) << truth.text;
    EXPECT_NEAR(found->bbox.w, truth.ink.w, tolerance) << truth.text;
    EXPECT_NEAR(found->bbox.h, truth.ink.h, tolerance) << truth.text;
    EXPECT_GE(found->confidence, 0.5) << truth.text;
    EXPECT_LE(found->confidence, 1.0) << truth.text;
  }
  EXPECT_EQ(lines.size(), r.lines.size());
  return testing::character_accuracy(expected, actual);
}

TEST(NativeRecognizer, ReadsChineseAndEnglishScreenText) {
  struct Case {
    double px;
    bool dark;
  };
  for (Case c : {Case{14, false}, Case{28, false}, Case{14, true}}) {
    SCOPED_TRACE(std::to_string(c.px) + (c.dark ? " dark" : " light"));
    RenderedText r = testing::render_lines(kChat, c.px, static_cast<int>(c.px * 70), 8, 12, c.dark);
    auto png = image::encode_png(r.image);
    ASSERT_TRUE(png.ok());
    auto lines = backend().recognize_text(*png);
    ASSERT_TRUE(lines.ok()) << lines.error();
    EXPECT_GE(check_lines(r, *lines, 3), 0.97);
  }
}

TEST(NativeRecognizer, ReadsLightTextOnADarkPanelOfALightPage) {
  // A dark panel with light text, on a page that is light on the whole, as a coloured bubble or
  // a dark bar: the lines are turned dark on light one by one.
  RenderedText r = testing::render_lines(kChat, 14, 980, 8, 12, true);
  const std::size_t panel = r.image.pixels.size();
  r.image.pixels.resize(panel * 3, 255);
  r.image.height *= 3;
  auto lines = backend().recognize_text(*image::encode_png(r.image));
  ASSERT_TRUE(lines.ok()) << lines.error();
  EXPECT_GE(check_lines(r, *lines, 3), 0.97);
}

TEST(NativeRecognizer, ALineWithAWordItCannotReadIsStillTrusted) {
  // Rare characters of names and products ("镓", "彧", "喆"): the engine is unsure of that word
  // alone; the line stays a line, its other words read.
  const std::vector<std::string> texts = {"Anker 65W 氮化镓充电器", "王彧 10:24 已发货",
                                          "陈喆的订单 112-4471-0093"};
  RenderedText r = testing::render_lines(texts, 14, 460);
  auto lines = backend().recognize_text(*image::encode_png(r.image));
  ASSERT_TRUE(lines.ok()) << lines.error();
  EXPECT_GE(check_lines(r, *lines, 3), 0.85);
}

TEST(NativeRecognizer, ReadsSmallLatinTextLetterForLetter) {
  // A 14 px face: its lines are 16 px high with their ascenders and descenders, and as they are
  // the engine joins "rn" into "m" ("Moming", "tuming", "intemet").
  const std::vector<std::string> texts = {
      "Morning! Are we still on for Friday?",
      "Confirmed: turning off chunked upload fixed it for me.",
      "Good morning, the return is in progress.",
      "The corner store turns into a market on Sundays.",
      "We learned that the journey was worth the burn.",
      "The Northern line runs every four minutes.",
      "My internet connection is unstable tonight.",
      "Modern browsers render fonts differently.",
  };
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    RenderedText r = testing::render_lines(texts, 14, 560, 14, 12, dark);
    auto lines = backend().recognize_text(*image::encode_png(r.image));
    ASSERT_TRUE(lines.ok()) << lines.error();
    EXPECT_GE(check_lines(r, *lines, 3), 0.99);
  }
}

TEST(NativeRecognizer, ReadsTheSmallLatinLinesOfPartsOfFrames) {
  // Parts of frames of the messenger (14 px English in bubbles, read "Moming" and "Tm" as they
  // are) and of the forum thread (an underlined link, which enlarged reads far less sure).
  const struct {
    const char* file;
    std::vector<std::string> texts;
  } cases[] = {
      {"messenger-latin.png",
       {"Morning! Are we still on for Friday? 09:41", "I'm already here, table 12. 18:40"}},
      {"forum-link.png", {"https://docs.example.org/release/2.4"}},
  };
  for (const auto& c : cases) {
    std::ifstream in(std::string(BM_NATIVE_FIXTURES) + "/parts/" + c.file, std::ios::binary);
    const std::vector<std::uint8_t> png((std::istreambuf_iterator<char>(in)), {});
    auto lines = backend().recognize_text(png);
    ASSERT_TRUE(lines.ok()) << lines.error();
    for (const std::string& text : c.texts) {
      EXPECT_TRUE(
          std::any_of(lines->begin(), lines->end(),
                      [&](const OcrLine& l) { return l.text == text && l.confidence >= 0.5; }))
          << c.file << ": " << text;
    }
  }
}

// Frames of the demo window, the long page and the chat target (tests/native/fixtures): every
// line shown whole is read, nothing else is read at 0.5 or more. One character in ten may be
// misread: no model on the machine reads "叠" of the long page's 16 px face ("重合", "重生").
TEST(NativeRecognizer, ReadsEveryWholeLineOfTheKeptFrames) {
  std::vector<std::filesystem::path> frames;
  for (const auto& e : std::filesystem::directory_iterator(BM_NATIVE_FIXTURES)) {
    if (e.path().extension() == ".png")
      frames.push_back(e.path());
  }
  std::sort(frames.begin(), frames.end());
  ASSERT_GE(frames.size(), 9u);
  int characters = 0, errors = 0;
  for (const auto& frame : frames) {
    SCOPED_TRACE(frame.filename().string());
    std::ifstream in(frame, std::ios::binary);
    const std::vector<std::uint8_t> png((std::istreambuf_iterator<char>(in)), {});
    const auto truth = nlohmann::json::parse(
        std::ifstream(std::filesystem::path(frame).replace_extension(".json")));
    auto lines = backend().recognize_text(png);
    ASSERT_TRUE(lines.ok()) << lines.error();
    const testing::FrameScore score = testing::score_frame(truth, *lines);
    EXPECT_GE(score.whole, 10);
    EXPECT_EQ(score.missed, std::vector<std::string>{});
    EXPECT_EQ(score.spurious, std::vector<std::string>{});
    for (const std::string& m : score.misread) {
      const auto arrow = m.find(" -> ");
      EXPECT_GE(testing::line_similarity(m.substr(0, arrow), m.substr(arrow + 4)), 0.9) << m;
    }
    characters += score.characters;
    errors += score.errors;
  }
  EXPECT_GE(1.0 - static_cast<double>(errors) / characters, 0.995);
}

TEST(NativeRecognizer, ReadsAShortNameInColourOnADarkBubble) {
  // A part of a dark chat's frame (tests/e2e/targets/dark_chat.html): a sender name of two
  // characters in blue on a dark bubble, for which the engine's single-line mode finds nothing.
  std::ifstream in(std::string(BM_NATIVE_FIXTURES) + "/parts/dark-name.png", std::ios::binary);
  const std::vector<std::uint8_t> png((std::istreambuf_iterator<char>(in)), {});
  auto lines = backend().recognize_text(png);
  ASSERT_TRUE(lines.ok()) << lines.error();
  // Blanks beside Chinese characters are not counted, as in the end-to-end checks.
  std::vector<std::string> texts;
  for (const OcrLine& l : *lines) {
    if (l.confidence >= 0.5)
      texts.push_back(without_blanks(l.text));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"周明", "截图在设计稿第12页。", "20:41"}));
}

TEST(NativeRecognizer, ANameWithACharacterItCannotReadIsStillTrusted) {
  // A part of a chat list's frame (tests/e2e/targets/chat_list.html): a bold name whose "爬"
  // comes from another face, under it the last message. A run of Chinese is one word to the
  // engine, and that character alone pulled its confidence to nothing.
  std::ifstream in(std::string(BM_NATIVE_FIXTURES) + "/parts/bold-name.png", std::ios::binary);
  const std::vector<std::uint8_t> png((std::istreambuf_iterator<char>(in)), {});
  auto lines = backend().recognize_text(png);
  ASSERT_TRUE(lines.ok()) << lines.error();
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_GE(testing::line_similarity((*lines)[0].text, "周末爬山"), 0.75) << (*lines)[0].text;
  EXPECT_GE((*lines)[0].confidence, 0.5);
  EXPECT_EQ((*lines)[1].text, "[图片]");
}

TEST(NativeRecognizer, ALineInATightBandIsTrusted) {
  // A full-width band with borders one row from the line's ink above and below, as a pinned
  // notice that stays in place in every frame.
  RenderedText r = testing::render_lines({"以下为新消息，置顶公告"}, 13, 400, 8, 16);
  const BBox ink = r.lines[0].ink;
  const int top = static_cast<int>(ink.y) - 2, bottom = static_cast<int>(ink.y + ink.h) + 1;
  for (int y = top; y <= bottom; ++y) {
    for (std::size_t x = 0; x < r.image.width; ++x) {
      std::uint8_t* p = &r.image.pixels[(static_cast<std::size_t>(y) * r.image.width + x) * 4];
      const bool border = y == top || y == bottom;
      const bool ground = p[0] > 240;
      if (border || ground) {
        p[0] = border ? 200 : 236;
        p[1] = border ? 200 : 236;
        p[2] = border ? 200 : 236;
      }
    }
  }
  auto lines = backend().recognize_text(*image::encode_png(r.image));
  ASSERT_TRUE(lines.ok()) << lines.error();
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0].text, "以下为新消息，置顶公告");
  EXPECT_GE((*lines)[0].confidence, 0.5);
}

TEST(NativeRecognizer, LinesCutByTheEdgesAreNotTrusted) {
  // The first line loses its top, the last its bottom.
  RenderedText whole = testing::render_lines(kChat, 14, 900);
  const int cut_top = static_cast<int>(whole.lines[0].ink.y + whole.lines[0].ink.h * 0.35);
  const BBox last = whole.lines.back().ink;
  const int height = static_cast<int>(last.y + last.h * 0.6) - cut_top;
  RenderedText r = testing::render_lines(kChat, 14, 900, 8, 12, false, cut_top, height);
  auto png = image::encode_png(r.image);
  auto lines = backend().recognize_text(*png);
  ASSERT_TRUE(lines.ok()) << lines.error();
  ASSERT_GE(lines->size(), 3u);
  for (const OcrLine& l : *lines) {
    bool at_edge = l.bbox.y <= 1 || l.bbox.y + l.bbox.h >= r.image.height - 1;
    if (at_edge)
      EXPECT_LT(l.confidence, 0.5) << l.text;
    else
      EXPECT_GE(l.confidence, 0.5) << l.text;
  }
}

TEST(NativeRecognizer, LinesCutByAStickyHeaderAreNotTrusted) {
  // A white header with a grey bottom border covers the top of the third line, as when a
  // conversation scrolls under a window's sticky header.
  RenderedText r = testing::render_lines(kChat, 14, 900);
  const BBox cut = r.lines[2].ink;
  const int border = static_cast<int>(cut.y) + 2;
  for (int y = 0; y <= border; ++y) {
    const std::uint8_t v = y == border ? 229 : 255;
    for (std::size_t x = 0; x < r.image.width; ++x) {
      std::uint8_t* p = &r.image.pixels[(static_cast<std::size_t>(y) * r.image.width + x) * 4];
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
  auto png = image::encode_png(r.image);
  auto lines = backend().recognize_text(*png);
  ASSERT_TRUE(lines.ok()) << lines.error();
  int whole = 0;
  for (const OcrLine& l : *lines) {
    if (l.bbox.y < cut.y + cut.h) {
      EXPECT_LT(l.confidence, 0.5) << l.text;
    } else {
      EXPECT_GE(l.confidence, 0.5) << l.text;
      ++whole;
    }
  }
  EXPECT_EQ(whole, static_cast<int>(kChat.size()) - 3);
}

TEST(NativeRecognizer, BlankAndTinyImagesGiveNoLines) {
  for (auto [w, h] : {std::pair{1u, 1u}, std::pair{300u, 80u}}) {
    image::RgbaImage blank{w, h, std::vector<std::uint8_t>(w * h * 4, 255)};
    auto lines = backend().recognize_text(*image::encode_png(blank));
    ASSERT_TRUE(lines.ok()) << lines.error();
    EXPECT_TRUE(lines->empty());
  }
}

// Read whole, a middle dot between Chinese words comes out as "，" or "。".
TEST(NativeRecognizer, ReadsAMiddleDotBetweenWords) {
  RenderedText r = testing::render_lines({"楼主 · 3 小时前", "2 楼 · 2 小时前 · 已编辑"}, 13, 400);
  auto lines = backend().recognize_text(*image::encode_png(r.image));
  ASSERT_TRUE(lines.ok()) << lines.error();
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_GE(check_lines(r, *lines, 3), 1.0);
}

}  // namespace
}  // namespace bm
