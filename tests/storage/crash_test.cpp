// A writer killed with SIGKILL in the middle of its writes leaves a sound database.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "store_fixture.hpp"

namespace bm::storage {
namespace {

using testing::RawDb;

// The child: writes task rows and progress until it is killed; reports each row on the pipe.
[[noreturn]] void write_forever(const std::filesystem::path& dir, int report) {
  auto store = Storage::open(dir);
  if (!store.ok()) {
    _exit(2);
  }
  CaptureOptions options;
  options.region = Region{0, 0, 100, 100, std::nullopt};
  options.direction = "up";
  for (std::int64_t n = 0;; ++n) {
    auto id = (*store)->create_task(options, dir / "exports" / "t.txt", 1);
    if (!id.ok()) {
      _exit(3);
    }
    for (std::int64_t f = 1; f <= 20; ++f) {
      if (!(*store)->update_task_progress(*id, f, f * 3).ok()) {
        _exit(4);
      }
    }
    if (n % 3 == 0 && !(*store)->update_task_status(*id, "paused").ok()) {
      _exit(5);
    }
    if (n % 4 == 0 && !(*store)->finish_task(*id, "completed", 10, std::nullopt).ok()) {
      _exit(6);
    }
    char byte = 1;
    if (write(report, &byte, 1) != 1) {
      _exit(7);
    }
  }
}

TEST(StorageCrash, KilledWriterLeavesADatabaseThatOpensAndRecovers) {
  bm::testing::TempDir tmp;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    write_forever(tmp.path(), fds[1]);
  }
  close(fds[1]);
  // Let it finish some rows, then kill it while it is still writing.
  int rows = 0;
  char byte = 0;
  while (rows < 25 && read(fds[0], &byte, 1) == 1) {
    ++rows;
  }
  ASSERT_EQ(rows, 25) << "the writer stopped early";
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  auto store = Storage::open(tmp.path());
  ASSERT_TRUE(store.ok()) << store.error();
  RawDb db(tmp.path());
  EXPECT_EQ(db.scalar("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(db.scalar("PRAGMA foreign_key_check"), "no row");
  const int total = std::stoi(db.scalar("SELECT COUNT(*) FROM tasks"));
  EXPECT_GE(total, 25);
  const int open_rows =
      std::stoi(db.scalar("SELECT COUNT(*) FROM tasks WHERE status IN ('running', 'paused')"));
  EXPECT_GT(open_rows, 0);

  auto n = (*store)->mark_interrupted_tasks();
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, static_cast<std::size_t>(open_rows));
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM tasks WHERE status IN ('running', 'paused')"), "0");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM tasks WHERE completed_at IS NULL"), "0");
  auto list = (*store)->list_tasks(-1);
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(list->size(), static_cast<std::size_t>(total));
  EXPECT_EQ(db.scalar("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace bm::storage
