// Progress updates and list requests from two threads take turns on the one connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "store_fixture.hpp"

namespace bm::storage {
namespace {

TEST(StorageThreads, ProgressUpdatesAgainstListRequests) {
  bm::testing::TempDir tmp;
  auto store = testing::open_store(tmp.path());
  ASSERT_TRUE(store);
  constexpr int kTasks = 4;
  constexpr int kFrames = 100;
  std::atomic<bool> done{false};
  std::atomic<int> errors{0};
  std::string first_error;

  std::thread worker([&] {
    CaptureOptions options;
    options.direction = "up";
    for (int t = 0; t < kTasks; ++t) {
      auto id = store->create_task(options, tmp.path() / "exports" / "t.txt", 1);
      if (!id.ok()) {
        errors++;
        break;
      }
      for (int f = 1; f <= kFrames; ++f) {
        if (!store->update_task_progress(*id, f, f * 2).ok()) {
          errors++;
        }
      }
      if (!store->finish_task(*id, "completed", 1, std::nullopt).ok()) {
        errors++;
      }
    }
    done = true;
  });

  std::size_t lists = 0;
  while (!done) {
    auto list = store->list_tasks(100);
    if (!list.ok()) {
      first_error = list.error();
      errors++;
      break;
    }
    for (const auto& t : *list) {
      // Each row is read whole: its two counters always come from one update.
      if (t.line_count != t.frame_count * 2) {
        errors++;
      }
    }
    if (!store->get_preset(std::nullopt).ok() || !store->get_settings().ok()) {
      errors++;
    }
    ++lists;
  }
  worker.join();
  EXPECT_EQ(errors.load(), 0) << first_error;
  EXPECT_GT(lists, 0u);

  auto list = store->list_tasks(100);
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), static_cast<std::size_t>(kTasks));
  for (const auto& t : *list) {
    EXPECT_EQ(t.status, "completed");
    EXPECT_EQ(t.frame_count, kFrames);
  }
}

TEST(StorageThreads, WriteWaitsForAnotherConnectionsLock) {
  bm::testing::TempDir tmp;
  auto store = testing::open_store(tmp.path());
  ASSERT_TRUE(store);
  testing::RawDb other(tmp.path());
  other.exec("BEGIN IMMEDIATE; INSERT INTO settings (key, value) VALUES ('other', 'x');");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.exec("COMMIT");
  });
  // Without the busy timeout this fails at once with "database is locked".
  auto saved = store->save_settings(AppSettings{});
  release.join();
  EXPECT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM settings"), "2");
}

}  // namespace
}  // namespace bm::storage
