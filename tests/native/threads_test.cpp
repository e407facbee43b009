// Two threads recognising at once, each with its own engine.
#include <gtest/gtest.h>

#include <thread>

#include "native/macos/platform_native_backend.hpp"
#include "native/text_render.hpp"

namespace bm {
namespace {

TEST(NativeThreads, TwoThreadsRecogniseAtOnce) {
  native::macos::PlatformNativeBackend backend;
  const std::vector<std::vector<std::string>> texts = {
      {"第一段文字在这里", "The first block of text"},
      {"Second block, other words", "第二段：完全不同的内容"},
  };
  std::vector<std::vector<std::uint8_t>> pngs;
  for (const auto& t : texts)
    pngs.push_back(*image::encode_png(testing::render_lines(t, 16, 420).image));

  // One thread alone first, as the reference.
  std::vector<std::vector<OcrLine>> expected;
  for (const auto& png : pngs)
    expected.push_back(*backend.recognize_text(png));

  std::vector<std::vector<OcrLine>> got[2];
  auto work = [&](int which) {
    for (int round = 0; round < 2; ++round) {
      auto lines = backend.recognize_text(pngs[which]);
      got[which].push_back(lines.ok() ? *lines : std::vector<OcrLine>{});
      (void)backend.check_permissions();
      (void)backend.ping();
    }
  };
  std::thread a(work, 0), b(work, 1);
  a.join();
  b.join();
  for (int which = 0; which < 2; ++which) {
    ASSERT_EQ(expected[which].size(), 2u);
    for (const auto& lines : got[which])
      EXPECT_EQ(lines, expected[which]);
  }
}

}  // namespace
}  // namespace bm
