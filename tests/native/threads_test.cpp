// Two threads recognising at once, each with its own engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "native/macos/platform_native_backend.hpp"
#include "native/system/x11_system.hpp"
#include "native/test_windows.hpp"
#include "native/text_render.hpp"
#include "recognition/recognizer.hpp"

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

TEST(NativeThreads, FourThreadsScrollThroughOneWheelCarry) {
  // The one test of the wheel carry from several threads; it runs under the thread sanitizer too.
  // On a server of the test's own: 4 threads x 50 calls of one line are 40 notches.
  testing::PrivateXServer server;
  ASSERT_TRUE(server.started());
  testing::ScrollWindow window(0, 0, 200, 100, 1);
  native::macos::PlatformNativeBackend backend(std::make_shared<native::system::X11System>(
      std::make_shared<native::system::TrainedRecognizer>()));
  // Every call from threads that end before the server does, so that no connection outlives it.
  bool moved = false;
  std::thread([&] { moved = backend.move_mouse(100, 50).ok(); }).join();
  ASSERT_TRUE(moved);
  const int start = window.offset();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (!backend.scroll_mouse(-1).ok())
          ++failures;
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(failures, 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (window.presses() < 40 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // None lost or doubled, and every one down: a notch moves this window one row.
  EXPECT_EQ(window.presses(), 40);
  EXPECT_EQ(window.offset(), start + 40);
}

TEST(NativeThreads, ConnectionsOpenAndCloseOnManyThreadsAtOnce) {
  // Each thread's connection opens at its first call and closes when the thread ends; the
  // display library keeps a record shared by all connections, made at the first open and freed
  // at the last close. Under the address sanitizer a race on it shows as a leak or a bad free.
  testing::PrivateXServer server;
  ASSERT_TRUE(server.started());
  native::macos::PlatformNativeBackend backend(std::make_shared<native::system::X11System>(
      std::make_shared<native::system::TrainedRecognizer>()));
  std::atomic<int> failures{0};
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        if (!backend.move_mouse(10, 10).ok())
          ++failures;
      });
    }
    for (std::thread& t : threads)
      t.join();
  }
  EXPECT_EQ(failures, 0);
}

native::macos::PlatformNativeBackend backend_with(int threads) {
  recognition::Settings settings;
  settings.threads = threads;
  auto loaded = recognition::Recognizer::load(recognition::installed_models(), settings);
  EXPECT_TRUE(loaded.ok()) << loaded.error();
  return native::macos::PlatformNativeBackend(std::make_shared<native::system::X11System>(
      std::make_shared<native::system::TrainedRecognizer>(loaded.ok() ? *loaded : nullptr)));
}

// The lines of a frame read on several threads come out as one thread reads them, bit for bit:
// the same texts, boxes and confidences in the same order.
TEST(NativeThreads, SeveralWorkersReadAFrameAsOneDoes) {
  std::vector<std::filesystem::path> frames;
  for (const auto& e : std::filesystem::directory_iterator(BM_NATIVE_FIXTURES)) {
    if (e.path().extension() == ".png")
      frames.push_back(e.path());
  }
  std::sort(frames.begin(), frames.end());
  ASSERT_FALSE(frames.empty());
#ifdef BM_FEW_FRAMES
  // The sanitizer builds: one frame of each target.
  std::erase_if(frames, [](const auto& f) { return f.stem().string().back() != '1'; });
#endif
  auto one = backend_with(1);
  auto several = backend_with(4);
  for (const auto& frame : frames) {
    SCOPED_TRACE(frame.filename().string());
    std::ifstream in(frame, std::ios::binary);
    const std::vector<std::uint8_t> png((std::istreambuf_iterator<char>(in)), {});
    auto expected = one.recognize_text(png);
    ASSERT_TRUE(expected.ok()) << expected.error();
    ASSERT_GE(expected->size(), 10u);
    auto got = several.recognize_text(png);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, *expected);
  }
}

}  // namespace
}  // namespace bm
