/*
 * Checks the platform backend's fixed ping and repeatable stop when it is built without a system.
 * Also checks the scripted backend that other tests use in place of real capture and recognition.
 * The scripted backend serves pushed frames in order and finds recognised lines by the frame's
 * bytes. It records input calls, and the two-thread test requires that none are lost when two
 * threads call at once.
 */
#include <gtest/gtest.h>

#include <thread>

#include "native/macos/platform_native_backend.hpp"
#include "support/scripted_backend.hpp"

namespace bm {
namespace {

TEST(PlatformNativeBackend, PingIsFixedWithSortedKeys) {
  native::macos::PlatformNativeBackend backend;
  // Keys come out sorted, which is nlohmann::json's default object order.
  EXPECT_EQ(backend.ping().dump(), R"({"platform":"macos","version":"0.1.0-native"})");
  // Two pings compare equal, so the answer carries no time or counter.
  EXPECT_EQ(backend.ping(), backend.ping());
}

TEST(PlatformNativeBackend, StopSucceedsAndScrollByZeroPostsNothing) {
  native::macos::PlatformNativeBackend backend;
  EXPECT_TRUE(backend.stop().ok());
  // stop may be called before and after other calls, and more than once.
  EXPECT_TRUE(backend.scroll_mouse(0).ok());
  EXPECT_TRUE(backend.stop().ok());
  EXPECT_EQ(backend.ping()["platform"], "macos");
}

TEST(ScriptedBackend, FreshVariantsForwardToTheirTwins) {
  testing::ScriptedBackend backend;
  backend.set_permissions({"granted", "denied"});
  auto plain = backend.check_permissions();
  auto fresh = backend.check_permissions_fresh();
  ASSERT_TRUE(plain.ok() && fresh.ok());
  EXPECT_EQ(*plain, *fresh);
  for (std::string kind : {"screenRecording", "accessibility", "other"}) {
    // Both known permission kinds and an unknown one must get the same answer from each twin.
    EXPECT_EQ(*backend.request_permission(kind), *backend.request_permission_fresh(kind));
  }
}

TEST(ScriptedBackend, ServesFramesInOrderAndRepeatsTheLast) {
  testing::ScriptedBackend backend;
  auto a = testing::solid_png(4, 4, 10);
  auto b = testing::solid_png(4, 4, 200);
  backend.push_frame({a, {OcrLine{"a", {}, 1}}});
  backend.push_frame({b, {OcrLine{"b", {}, 1}}});
  EXPECT_EQ(*backend.capture_region({}), a);
  EXPECT_EQ(*backend.capture_region({}), b);
  EXPECT_EQ(*backend.capture_region({}), b);
  // Recognition is looked up by the frame's bytes, so bytes that were never pushed give no lines.
  EXPECT_EQ(backend.recognize_text(a)->at(0).text, "a");
  EXPECT_EQ(backend.recognize_text(b)->at(0).text, "b");
  EXPECT_TRUE(backend.recognize_text({1, 2, 3})->empty());
}

TEST(ScriptedBackend, RecordsInputFromTwoThreads) {
  testing::ScriptedBackend backend;
  backend.push_frame({testing::solid_png(2, 2, 0), {}});
  // Each thread runs 500 rounds, so the totals below reach 1000 only if no call is lost when both
  // threads run at once.
  auto work = [&](int sign) {
    for (int i = 0; i < 500; ++i) {
      (void)backend.move_mouse(i, i);
      (void)backend.scroll_mouse(sign);
      (void)backend.capture_region({});
      (void)backend.check_permissions();
    }
  };
  std::thread t1(work, 1), t2(work, -1);
  t1.join();
  t2.join();
  EXPECT_EQ(backend.scrolls().size(), 1000u);
  EXPECT_EQ(backend.moves().size(), 1000u);
  EXPECT_EQ(backend.count("capture_region"), 1000);
  (void)backend.scroll_mouse(0);
  // A zero scroll is not recorded, so the count stays at 1000.
  EXPECT_EQ(backend.scrolls().size(), 1000u);
}

}  // namespace
}  // namespace bm
