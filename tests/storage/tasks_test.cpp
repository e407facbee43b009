/*
 * Tests the task rows Storage keeps for capture runs. create_task inserts a running row from
 * CaptureOptions, an output path and a preset id; the update and finish calls write status,
 * counters and completion fields; get_task and list_tasks read them back. Rows are also planted or
 * changed through a raw connection to check region rounding, newest-first listing, type errors on
 * read, and the recovery that marks running or paused rows as failed. The last tests cover the
 * per-task TXT order state, which decides which finished output files are still waiting to be
 * reordered.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "store_fixture.hpp"

namespace bm::storage {
namespace {

using testing::open_store;
using testing::RawDb;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// The text recovery writes into error_message when the run left no cause of its own.
constexpr const char* kInterrupted =
    "任务在完成前被中断。如果已经识别到文本，部分 TXT 输出已保留。";

// Only the region varies between callers. The direction is fixed at "up".
CaptureOptions options_with(Region region) {
  CaptureOptions o;
  o.region = std::move(region);
  o.direction = "up";
  return o;
}

class TaskRows : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_store(tmp_.path());
    ASSERT_TRUE(store_);
  }

  // Uses one fixed output path and preset id 1. Returns 0 after recording a failure.
  std::int64_t create(const CaptureOptions& o = options_with({})) {
    auto id = store_->create_task(o, tmp_.path() / "exports" / "t.txt", 1);
    EXPECT_TRUE(id.ok()) << id.error();
    return id.ok() ? *id : 0;
  }

  // Fails the test when the row is absent, and returns a default TaskRecord so the caller's checks
  // can still run.
  TaskRecord get(std::int64_t id) {
    auto t = store_->get_task(id);
    EXPECT_TRUE(t.ok()) << t.error();
    EXPECT_TRUE(t.ok() && t->has_value());
    return t.ok() && t->has_value() ? **t : TaskRecord{};
  }

  bm::testing::TempDir tmp_;
  std::shared_ptr<Storage> store_;
};

struct RoundCase {
  double x, y, w, h;
  std::int64_t rx, ry, rw, rh;
};

// Rounding is half away from zero: 2.5 becomes 3, -2.5 becomes -3, 0.5 becomes 1 and -1.5 becomes
// -2. NaN becomes 0. Values past the int64 range, including ±inf and ±1e300, saturate to kMax or
// kMin. 9e18 is below kMax, so it is kept exactly.
TEST_F(TaskRows, RegionIsRoundedHalfAwayFromZeroAndSaturated) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<RoundCase> cases = {
      {10.5, -10.5, 0.49, 1e300, 11, -11, 0, kMax},
      {2.5, -2.5, 0.5, -0.5, 3, -3, 1, -1},
      {-1e300, nan, inf, -inf, kMin, 0, kMax, kMin},
      {9e18, -9e18, 1.4999999, -1.5, 9'000'000'000'000'000'000, -9'000'000'000'000'000'000, 1, -2},
      {0, -0.0, 123456789.4, 3, 0, 0, 123456789, 3},
  };
  for (const auto& c : cases) {
    const auto id = create(options_with(Region{c.x, c.y, c.w, c.h, std::nullopt}));
    const TaskRecord t = get(id);
    EXPECT_EQ(t.region_x, c.rx) << c.x;
    EXPECT_EQ(t.region_y, c.ry) << c.y;
    EXPECT_EQ(t.region_w, c.rw) << c.w;
    EXPECT_EQ(t.region_h, c.rh) << c.h;
  }
}

TEST_F(TaskRows, NewRowIsRunningWithZeroCountersAndReadsBack) {
  CaptureOptions o = options_with(Region{1, 2, 300, 400, "display-7"});
  o.direction = "down";
  o.app_label = "聊天";
  // The row takes the preset id passed to create_task (3), not the 4 set here.
  o.preset_id = 4;  // the options' own preset id is not what the row records
  const std::int64_t before = now_ms();
  auto id = store_->create_task(o, "/data/exports/run 1.txt", 3);
  ASSERT_TRUE(id.ok()) << id.error();
  const TaskRecord t = get(*id);
  EXPECT_EQ(t.id, *id);
  EXPECT_GE(t.created_at, before);
  EXPECT_LE(t.created_at, now_ms());
  EXPECT_EQ(t.status, "running");
  EXPECT_EQ(t.completed_at, std::nullopt);
  EXPECT_EQ(t.elapsed_ms, std::nullopt);
  EXPECT_EQ(t.error_message, std::nullopt);
  EXPECT_EQ(t.app_label, "聊天");
  EXPECT_EQ(t.display_id, "display-7");
  EXPECT_EQ(t.direction, "down");
  EXPECT_EQ(t.frame_count, 0);
  EXPECT_EQ(t.line_count, 0);
  EXPECT_EQ(t.output_path, "/data/exports/run 1.txt");
  EXPECT_EQ(t.preset_id, 3);

  // The empty optionals and zero counters are stored as real SQL NULLs and zeros, not as empty
  // text.
  RawDb db(tmp_.path());
  EXPECT_EQ(db.dump("SELECT completed_at, frame_count, line_count, elapsed_ms, error_message "
                    "FROM tasks"),
            "NULL|0|0|NULL|NULL\n");
}

TEST_F(TaskRows, AbsentLabelAndDisplayAreNull) {
  const auto id = create();
  const TaskRecord t = get(id);
  EXPECT_EQ(t.app_label, std::nullopt);
  EXPECT_EQ(t.display_id, std::nullopt);
  RawDb db(tmp_.path());
  EXPECT_EQ(db.dump("SELECT app_label, display_id FROM tasks"), "NULL|NULL\n");
}

TEST_F(TaskRows, OutputPathBytesThatAreNotUtf8BecomeReplacementCharacters) {
  // The literal is split after \xff because a following 'b' would otherwise be read as part of the
  // hex escape.
  auto id = store_->create_task(options_with({}),
                                std::string("/tmp/a\xff"
                                            "b\xe4\xb8.txt"),
                                1);
  ASSERT_TRUE(id.ok()) << id.error();
  // The lone \xff byte and the cut-off two-byte sequence each become one U+FFFD.
  EXPECT_EQ(get(*id).output_path, "/tmp/a\uFFFDb\uFFFD.txt");
}

// Text that looks like SQL is bound as data. It is read back unchanged, and the table is still
// there to read from.
TEST_F(TaskRows, ValuesThatLookLikeSqlAreStoredVerbatim) {
  CaptureOptions o = options_with({});
  o.app_label = "x'); DROP TABLE tasks; --";
  o.direction = "up' OR '1'='1";
  const auto id = create(o);
  ASSERT_TRUE(store_->update_task_status(id, "paused'; DELETE FROM tasks; --").ok());
  const TaskRecord t = get(id);
  EXPECT_EQ(t.app_label, o.app_label);
  EXPECT_EQ(t.direction, o.direction);
  EXPECT_EQ(t.status, "paused'; DELETE FROM tasks; --");
}

// Progress and status are written separately. finish_task sets completed_at, elapsed_ms and
// error_message but keeps the counters, and a later finish with nullopt sets the message back to
// NULL.
TEST_F(TaskRows, UpdatesAndFinishWriteTheirColumns) {
  const auto id = create();
  const auto other = create();
  ASSERT_TRUE(store_->update_task_progress(id, 12, 345).ok());
  ASSERT_TRUE(store_->update_task_status(id, "paused").ok());
  TaskRecord t = get(id);
  EXPECT_EQ(t.status, "paused");
  EXPECT_EQ(t.frame_count, 12);
  EXPECT_EQ(t.line_count, 345);

  const std::int64_t before = now_ms();
  ASSERT_TRUE(store_->finish_task(id, "failed", 9876, "识别失败").ok());
  t = get(id);
  EXPECT_EQ(t.status, "failed");
  EXPECT_EQ(t.elapsed_ms, 9876);
  EXPECT_EQ(t.error_message, "识别失败");
  ASSERT_TRUE(t.completed_at.has_value());
  EXPECT_GE(*t.completed_at, before);
  EXPECT_EQ(t.frame_count, 12);

  ASSERT_TRUE(store_->finish_task(id, "completed", 10, std::nullopt).ok());
  EXPECT_EQ(get(id).error_message, std::nullopt);

  // The other row is untouched.
  const TaskRecord o = get(other);
  EXPECT_EQ(o.status, "running");
  EXPECT_EQ(o.frame_count, 0);
  EXPECT_EQ(o.completed_at, std::nullopt);
}

// The store guards no transition: its callers do (the orchestrator never writes a status to a
// row it has finished).
TEST_F(TaskRows, AStatusWriteReachesAFinishedTaskToo) {
  // A finished row can be set to paused and then finished again; each write simply replaces the
  // status.
  for (const char* finished : {"completed", "cancelled", "failed"}) {
    const auto id = create();
    ASSERT_TRUE(store_->finish_task(id, finished, 10, std::nullopt).ok());
    ASSERT_TRUE(store_->update_task_status(id, "paused").ok());
    EXPECT_EQ(get(id).status, "paused") << finished;
    ASSERT_TRUE(store_->finish_task(id, "failed", 11, "窗口已关闭").ok());
    EXPECT_EQ(get(id).status, "failed");
  }
}

// An unknown id reads as ok with an empty optional. Updates to it also return ok and leave every
// row byte-for-byte unchanged.
TEST_F(TaskRows, UnknownIdReadsAbsentAndUpdatesChangeNothing) {
  const auto id = create();
  auto missing = store_->get_task(id + 100);
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_FALSE(missing->has_value());
  RawDb db(tmp_.path());
  const std::string before = db.dump("SELECT * FROM tasks");
  EXPECT_TRUE(store_->finish_task(id + 100, "completed", 1, std::nullopt).ok());
  EXPECT_TRUE(store_->update_task_status(id + 100, "paused").ok());
  EXPECT_TRUE(store_->update_task_progress(id + 100, 1, 1).ok());
  EXPECT_EQ(db.dump("SELECT * FROM tasks"), before);
}

// 150 distinct timestamps are shuffled with a fixed seed, so insertion order and time order
// differ. The 100 rows returned run from 1'700'000'000'149 down to 1'700'000'000'050. A limit of 0
// gives nothing and -1 gives all 150.
TEST_F(TaskRows, ListYieldsTheNewestRowsFirstUpToTheLimit) {
  std::vector<std::int64_t> stamps(150);
  std::iota(stamps.begin(), stamps.end(), 1'700'000'000'000);
  std::shuffle(stamps.begin(), stamps.end(), std::mt19937(42));
  RawDb db(tmp_.path());
  for (std::int64_t stamp : stamps) {
    const auto id = create();
    db.exec("UPDATE tasks SET created_at = " + std::to_string(stamp) +
            " WHERE id = " + std::to_string(id));
  }
  auto list = store_->list_tasks(100);
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 100u);
  for (std::size_t i = 0; i < list->size(); ++i) {
    EXPECT_EQ((*list)[i].created_at, 1'700'000'000'149 - static_cast<std::int64_t>(i));
  }

  auto none = store_->list_tasks(0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto all = store_->list_tasks(-1);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 150u);
}

// A bad value fails only the read of its own row, and the error names the type, column index and
// column name. frame_count is index 11, status 3 and completed_at 2.
TEST_F(TaskRows, ValueOfTheWrongKindFailsTheReadThatMeetsIt) {
  const auto id = create();
  const auto bad = create();
  RawDb db(tmp_.path());
  db.exec("UPDATE tasks SET frame_count = NULL WHERE id = " + std::to_string(bad));
  const std::string error = "Invalid column type Null at index: 11, name: frame_count";

  auto t = store_->get_task(bad);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), error);
  EXPECT_TRUE(store_->get_task(id).ok());

  // A blob in the text status column and a real in the integer completed_at column fail the same
  // way as the NULL.
  db.exec("UPDATE tasks SET frame_count = 0, status = X'00' WHERE id = " + std::to_string(bad));
  t = store_->get_task(bad);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), "Invalid column type Blob at index: 3, name: status");
  db.exec("UPDATE tasks SET status = 'running', completed_at = 1.5 WHERE id = " +
          std::to_string(bad));
  t = store_->get_task(bad);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), "Invalid column type Real at index: 2, name: completed_at");
}

// With no running or paused rows, recovery returns 0 and writes nothing.
TEST_F(TaskRows, RecoveryWithNothingInterruptedWritesNothing) {
  const auto id = create();
  ASSERT_TRUE(store_->finish_task(id, "completed", 5, std::nullopt).ok());
  RawDb db(tmp_.path());
  const std::string before = db.dump("SELECT * FROM tasks");
  auto n = store_->mark_interrupted_tasks();
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(db.dump("SELECT * FROM tasks"), before);
}

// Recovery picks only the running and paused rows, listed here in creation order. It marks them
// failed with completed_at set, elapsed_ms 0 and kInterrupted, and keeps their counters. Finished
// rows stay identical, and a second pass finds nothing.
TEST_F(TaskRows, RecoveryFailsRunningAndPausedTasksAndKeepsTheirCounters) {
  const auto running = create();
  const auto paused = create();
  const auto done = create();
  const auto cancelled = create();
  ASSERT_TRUE(store_->update_task_progress(running, 2, 20).ok());
  ASSERT_TRUE(store_->update_task_progress(paused, 7, 70).ok());
  ASSERT_TRUE(store_->update_task_status(paused, "paused").ok());
  ASSERT_TRUE(store_->finish_task(done, "completed", 1234, std::nullopt).ok());
  ASSERT_TRUE(store_->finish_task(cancelled, "cancelled", 55, std::nullopt).ok());
  const TaskRecord done_before = get(done);
  const TaskRecord cancelled_before = get(cancelled);

  auto left = store_->interrupted_task_ids();
  ASSERT_TRUE(left.ok()) << left.error();
  EXPECT_EQ(*left, (std::vector<std::int64_t>{running, paused}));

  const std::int64_t before = now_ms();
  auto n = store_->mark_interrupted_tasks();
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 2u);
  for (auto [id, frames, lines] : {std::tuple{running, 2, 20}, std::tuple{paused, 7, 70}}) {
    const TaskRecord t = get(id);
    EXPECT_EQ(t.status, "failed");
    ASSERT_TRUE(t.completed_at.has_value());
    EXPECT_GE(*t.completed_at, before);
    EXPECT_EQ(t.elapsed_ms, 0);
    EXPECT_EQ(t.error_message, kInterrupted);
    EXPECT_EQ(t.frame_count, frames);
    EXPECT_EQ(t.line_count, lines);
  }
  EXPECT_EQ(get(done), done_before);
  EXPECT_EQ(get(cancelled), cancelled_before);

  auto again = store_->mark_interrupted_tasks();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0u);
  EXPECT_TRUE(store_->interrupted_task_ids()->empty());
}

// A run's failure text that the store could not take in time replaces the interruption text.
TEST_F(TaskRows, RecoveryTakesTheCauseARunLeft) {
  const auto with_cause = create();
  const auto without = create();
  // The callback gives a cause for each id. Returning nullopt keeps the default interruption text.
  auto n = store_->mark_interrupted_tasks([&](std::int64_t id) -> std::optional<std::string> {
    if (id == with_cause)
      return "database or disk is full";
    return std::nullopt;
  });
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(get(with_cause).error_message, "database or disk is full");
  EXPECT_EQ(get(without).error_message, kInterrupted);
}

// There is no order until one is set, and a later set replaces the earlier state and digest.
// Setting an order for an unknown task fails with the database's foreign key error.
TEST_F(TaskRows, TxtOrderIsKeptPerTask) {
  const auto id = create();
  auto none = store_->get_txt_order(id);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(store_->set_txt_order(id, {txt_order::kBottomUp, std::nullopt}).ok());
  ASSERT_TRUE(store_->set_txt_order(id, {txt_order::kReversing, "abc"}).ok());
  auto kept = store_->get_txt_order(id);
  ASSERT_TRUE(kept.ok() && kept->has_value());
  EXPECT_EQ((*kept)->state, txt_order::kReversing);
  EXPECT_EQ((*kept)->digest, "abc");
  EXPECT_EQ(store_->set_txt_order(id + 100, {txt_order::kBottomUp, std::nullopt}).error(),
            "FOREIGN KEY constraint failed");
}

// Only finished tasks wait for their order, and only the newest task writing a file: an older
// task's order says nothing about what a later run of the same name wrote there.
TEST_F(TaskRows, UnorderedTxtsAreFinishedAndOwnTheirFile) {
  // Creates a task writing file, finishes it unless status is "running", and records order when
  // one is given.
  auto task_at = [&](const std::string& file, const char* status, const char* order) {
    auto id = store_->create_task(options_with({}), tmp_.path() / "exports" / file, 1);
    EXPECT_TRUE(id.ok());
    if (std::string(status) != "running") {
      EXPECT_TRUE(store_->finish_task(*id, status, 1, std::nullopt).ok());
    }
    if (order) {
      EXPECT_TRUE(store_->set_txt_order(*id, {order, std::nullopt}).ok());
    }
    return *id;
  };
  // Expected to stay waiting: a and b, which are failed with a bottom-up or reversing state.
  // Excluded: c is still running, d is already in order, e has no state, the older f is superseded
  // by the newer task writing the same file, and g's path is made a blob.
  const auto failed = task_at("a.txt", "failed", txt_order::kBottomUp);
  const auto reversing = task_at("b.txt", "failed", txt_order::kReversing);
  task_at("c.txt", "running", txt_order::kBottomUp);
  task_at("d.txt", "completed", txt_order::kInOrder);
  task_at("e.txt", "failed", nullptr);
  task_at("f.txt", "failed", txt_order::kBottomUp);
  const auto newer = task_at("f.txt", "completed", nullptr);
  const auto bad_path = task_at("g.txt", "failed", txt_order::kBottomUp);
  RawDb db(tmp_.path());
  // The blob path row is left out of the result instead of failing the whole query.
  db.exec("UPDATE tasks SET output_path = X'2F78' WHERE id = " + std::to_string(bad_path));

  auto left = store_->unordered_txts();
  ASSERT_TRUE(left.ok()) << left.error();
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].task_id, failed);
  EXPECT_EQ((*left)[0].output_path, (tmp_.path() / "exports" / "a.txt").string());
  EXPECT_EQ((*left)[1].task_id, reversing);

  // Returns the newest task id writing the given path. A path no task writes gives an empty
  // optional.
  auto owner = store_->newest_task_writing((tmp_.path() / "exports" / "f.txt").string());
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(*owner, newer);
  auto nobody = store_->newest_task_writing("/nowhere.txt");
  ASSERT_TRUE(nobody.ok());
  EXPECT_FALSE(nobody->has_value());
}

}  // namespace
}  // namespace bm::storage
