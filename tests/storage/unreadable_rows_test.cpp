/*
 * Plants one value of the wrong SQL type in a stored task or preset row through a raw database
 * handle. Each case then checks that the checked list call skips that row and reports its id with
 * the read error, and that fetching the row by its id still fails with the same error. For tasks
 * it also checks that list_tasks leaves the row out. For presets it checks which row becomes the
 * default when the first one cannot be read, and that no default exists when no preset reads.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store_fixture.hpp"

namespace bm::storage {
namespace {

using testing::open_store;
using testing::RawDb;

// One damaged value: the column, the SQL value planted there and the read's error text.
struct BadValue {
  std::string column;
  // Spliced unquoted into the UPDATE statement, so text carries its own quotes, blobs use the
  // X'..' form and NULL stands bare.
  std::string value;
  // Matched in full, so the column index and name inside it must agree exactly with what the store
  // reports.
  std::string error;
};

// Each test gets a fresh store in its own temporary directory; tmp_ is declared before store_, so
// the fixture drops its store reference before the directory is removed.
class UnreadableRows : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_store(tmp_.path());
    // Stops the test here when open_store gives back no store.
    ASSERT_TRUE(store_);
  }

  // Creates a task with a fixed region and direction and returns its id, or 0 after a non-fatal
  // failure so the calling loop can go on.
  std::int64_t create_task() {
    CaptureOptions o;
    o.region = Region{1, 2, 30, 40, std::nullopt};
    o.direction = "up";
    auto id = store_->create_task(o, tmp_.path() / "exports" / "t.txt", 1);
    EXPECT_TRUE(id.ok()) << id.error();
    return id.ok() ? *id : 0;
  }

  bm::testing::TempDir tmp_;
  std::shared_ptr<Storage> store_;
};

TEST_F(UnreadableRows, ATaskRowThatCannotBeReadIsLeftOutOfTheListAndNamed) {
  const std::vector<BadValue> cases = {
      {"region_x", "'abc'", "Invalid column type Text at index: 5, name: region_x"},
      {"frame_count", "'x'", "Invalid column type Text at index: 11, name: frame_count"},
      {"created_at", "X'01'", "Invalid column type Blob at index: 1, name: created_at"},
      {"frame_count", "NULL", "Invalid column type Null at index: 11, name: frame_count"},
      {"completed_at", "1.5", "Invalid column type Real at index: 2, name: completed_at"},
      {"app_label", "X'00'", "Invalid column type Blob at index: 4, name: app_label"},
      {"output_path", "X'2F'", "Invalid column type Blob at index: 14, name: output_path"},
  };
  RawDb db(tmp_.path());
  for (const auto& c : cases) {
    // Clearing the table keeps each case's list to its own three rows.
    db.exec("DELETE FROM tasks");
    // before, bad and after are created in this order so the damaged row sits between two readable
    // ones.
    const auto before = create_task();
    const auto bad = create_task();
    const auto after = create_task();
    // created_at orders the list; the damaged row keeps its place where it still can.
    db.exec("UPDATE tasks SET created_at = id WHERE created_at IS NOT NULL");
    // Runs after the ordering update so the damaged value is not overwritten; in the created_at
    // case it replaces only the bad row's ordering value.
    db.exec("UPDATE tasks SET " + c.column + " = " + c.value +
            " WHERE id = " + std::to_string(bad));

    // A limit of 100 is far above the three rows, so the limit cuts none of them.
    auto listed = store_->list_tasks_checked(100);
    ASSERT_TRUE(listed.ok()) << c.column << ": " << listed.error();
    ASSERT_EQ(listed->rows.size(), 2u) << c.column;
    // Newest first: after precedes before.
    EXPECT_EQ(listed->rows[0].id, after) << c.column;
    EXPECT_EQ(listed->rows[1].id, before) << c.column;
    ASSERT_EQ(listed->unreadable.size(), 1u) << c.column;
    EXPECT_EQ(listed->unreadable[0].id, bad) << c.column;
    EXPECT_EQ(listed->unreadable[0].error, c.error) << c.column;

    auto plain = store_->list_tasks(100);
    ASSERT_TRUE(plain.ok()) << plain.error();
    // The plain list gives only the readable rows, the same count as the checked list.
    EXPECT_EQ(plain->size(), 2u) << c.column;
    // The row alone still fails when asked for by its id.
    auto one = store_->get_task(bad);
    ASSERT_FALSE(one.ok()) << c.column;
    EXPECT_EQ(one.error(), c.error);
  }
}

TEST_F(UnreadableRows, APresetThatCannotBeReadIsLeftOutAndTheDefaultIsTheFirstThatReads) {
  const std::vector<BadValue> cases = {
      {"is_builtin", "'yes'", "Invalid column type Text at index: 8, name: is_builtin"},
      {"name", "X'00'", "Invalid column type Blob at index: 1, name: name"},
      {"overlap_px", "'wide'", "Invalid column type Text at index: 2, name: overlap_px"},
      {"confidence_threshold", "'high'",
       "Invalid column type Text at index: 5, name: confidence_threshold"},
      {"scroll_chunk", "NULL", "Invalid column type Null at index: 6, name: scroll_chunk"},
  };
  for (const auto& c : cases) {
    // A local directory and store rather than the fixture's, so each case starts from the freshly
    // seeded presets with only id 1 damaged.
    bm::testing::TempDir dir;
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    RawDb(dir.path()).exec("UPDATE presets SET " + c.column + " = " + c.value + " WHERE id = 1");

    auto listed = store->list_presets_checked();
    ASSERT_TRUE(listed.ok()) << c.column << ": " << listed.error();
    // The store starts with four presets, as the last test shows, so damaging id 1 leaves three
    // readable ones.
    ASSERT_EQ(listed->rows.size(), 3u) << c.column;
    EXPECT_EQ(listed->rows[0].name, "飞书对话") << c.column;
    ASSERT_EQ(listed->unreadable.size(), 1u) << c.column;
    EXPECT_EQ(listed->unreadable[0].id, 1) << c.column;
    EXPECT_EQ(listed->unreadable[0].error, c.error) << c.column;

    // With no id given, get_preset returns the first preset that reads; id 1 fails, so id 2 is
    // chosen.
    auto preset = store->get_preset(std::nullopt);
    ASSERT_TRUE(preset.ok()) << c.column << ": " << preset.error();
    EXPECT_EQ(preset->id, 2) << c.column;
    auto by_id = store->get_preset(1);
    ASSERT_FALSE(by_id.ok()) << c.column;
    EXPECT_EQ(by_id.error(), c.error);
  }
}

TEST_F(UnreadableRows, WithNoPresetThatReadsThereIsNoDefault) {
  // Damages every preset row at once.
  RawDb(tmp_.path()).exec("UPDATE presets SET overlap_px = 'x'");
  auto preset = store_->get_preset(std::nullopt);
  ASSERT_FALSE(preset.ok());
  // With no row readable, the default lookup fails with the store's fixed not-found text, not with
  // one row's read error.
  EXPECT_EQ(preset.error(), "未找到采集模板");
  auto listed = store_->list_presets_checked();
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_TRUE(listed->rows.empty());
  // All four seeded presets land in unreadable.
  EXPECT_EQ(listed->unreadable.size(), 4u);
}

}  // namespace
}  // namespace bm::storage
