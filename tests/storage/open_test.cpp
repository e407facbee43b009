/*
 * Checks what Storage::open builds and refuses to build. Open creates any missing parents, an
 * exports directory and a database file with a fixed schema and four builtin preset rows; a second
 * open changes nothing. When a path is blocked, open fails with the operating system's or SQLite's
 * own error text. Other tests cover foreign key enforcement, now_ms, and a poisoned store that
 * refuses every call. RawDb reads the same file through a second connection, and its dump joins
 * each row's columns with '|' and ends every row with a newline.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "store_fixture.hpp"

namespace bm::storage {
namespace {

using testing::open_store;
using testing::RawDb;
namespace fs = std::filesystem;

// Exact dump of the presets table right after creation: ids 1 to 4, in id order.
constexpr const char* kBuiltinRows =
    "1|微信聊天记录面板|80|800|15|0.5|5|5|1\n"
    "2|飞书对话|90|900|15|0.5|5|5|1\n"
    "3|Telegram 桌面版|80|700|14|0.5|5|5|1\n"
    "4|网页长文|120|600|18|0.5|5|5|1\n";

// ORDER BY id makes the dump text comparable with kBuiltinRows.
constexpr const char* kPresetsQuery = "SELECT * FROM presets ORDER BY id";

TEST(StorageOpen, NewNestedDirectoryGetsFilesSchemaAndBuiltinPresets) {
  bm::testing::TempDir tmp;
  // Neither a nor b exists yet, so open must create every missing parent directory.
  const fs::path dir = tmp.path() / "a" / "b";
  auto store = open_store(dir);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->data_dir(), dir);
  EXPECT_TRUE(fs::is_directory(dir / "exports"));
  EXPECT_TRUE(fs::is_regular_file(dir / "brindlemoss.db"));

  RawDb db(dir);
  // Excluding sqlite_ names drops SQLite's internal tables, so exactly four tables and two indexes
  // remain.
  EXPECT_EQ(db.dump("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                    "ORDER BY type, name"),
            "index|idx_tasks_created_at\nindex|idx_tasks_status\n"
            "table|presets\ntable|settings\ntable|tasks\ntable|txt_order\n");
  EXPECT_EQ(db.dump(kPresetsQuery), kBuiltinRows);
  // WAL mode is stored in the database file, so it shows up on RawDb's separate connection.
  EXPECT_EQ(db.scalar("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM tasks"), "0");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM settings"), "0");
}

TEST(StorageOpen, ForeignKeysAreEnforced) {
  bm::testing::TempDir tmp;
  auto store = open_store(tmp.path());
  ASSERT_TRUE(store);
  CaptureOptions options;
  options.direction = "up";
  // No preset has id 999, so the insert is rejected. SQLite enforces foreign keys only when they
  // are switched on for the connection, so this shows that open switches them on.
  auto bad = store->create_task(options, tmp.path() / "exports" / "a.txt", 999);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "FOREIGN KEY constraint failed");
  auto good = store->create_task(options, tmp.path() / "exports" / "a.txt", 2);
  ASSERT_TRUE(good.ok()) << good.error();
  // The rejected insert left no row behind, so the first stored task gets id 1.
  EXPECT_EQ(*good, 1);
}

TEST(StorageOpen, SecondOpeningChangesNothing) {
  bm::testing::TempDir tmp;
  {
    auto store = open_store(tmp.path());
    ASSERT_TRUE(store);
    CaptureOptions options;
    options.direction = "down";
    // Closing the scope closes the first store before the snapshot is taken.
    ASSERT_TRUE(store->create_task(options, "/x.txt", 1).ok());
  }
  RawDb before(tmp.path());
  // Including the sql column means a changed table definition on reopen would show, not just a
  // renamed one.
  const std::string schema = before.dump("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  const std::string tasks = before.dump("SELECT * FROM tasks");

  auto again = open_store(tmp.path());
  ASSERT_TRUE(again);
  RawDb after(tmp.path());
  EXPECT_EQ(after.dump("SELECT type, name, sql FROM sqlite_master ORDER BY name"), schema);
  // Reopening neither reseeds nor duplicates the builtin rows.
  EXPECT_EQ(after.dump(kPresetsQuery), kBuiltinRows);
  EXPECT_EQ(after.dump("SELECT * FROM tasks"), tasks);
}

TEST(StorageOpen, UserPresetUnderBuiltinNameSurvivesReopening) {
  bm::testing::TempDir tmp;
  {
    auto store = open_store(tmp.path());
    ASSERT_TRUE(store);
    // The name matches builtin row 2, so the save overwrites that row as a user preset instead of
    // adding one. The count stays at 4, and reopening does not restore the builtin values.
    auto saved = store->save_preset(PresetInput{"飞书对话", 10, 20, 30, 0.25, 40, 50});
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved->id, 2);
    EXPECT_FALSE(saved->is_builtin);
  }
  auto store = open_store(tmp.path());
  ASSERT_TRUE(store);
  auto preset = store->get_preset(2);
  ASSERT_TRUE(preset.ok()) << preset.error();
  EXPECT_EQ(*preset, (Preset{2, "飞书对话", 10, 20, 30, 0.25, 40, 50, false}));
  RawDb db(tmp.path());
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM presets"), "4");
}

TEST(StorageOpen, ExportsBlockedByFileFailsWithoutCreatingDatabase) {
  bm::testing::TempDir tmp;
  // Open fails on EEXIST (17), and no database file appears, so exports is created before the
  // database.
  bm::testing::write_file(tmp.path() / "exports", "not a directory");
  auto store = Storage::open(tmp.path());
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error(), "File exists (os error 17)");
  EXPECT_FALSE(fs::exists(tmp.path() / "brindlemoss.db"));
}

TEST(StorageOpen, ParentBlockedByFileFails) {
  bm::testing::TempDir tmp;
  bm::testing::write_file(tmp.path() / "data", "x");
  // The data directory itself is a regular file, so creating anything inside it fails with ENOTDIR
  // (20).
  auto store = Storage::open(tmp.path() / "data");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error(), "Not a directory (os error 20)");
}

TEST(StorageOpen, DatabasePathThatCannotBeOpenedFailsWithSqliteText) {
  bm::testing::TempDir tmp;
  // The database path is a directory, which SQLite cannot open as a file.
  fs::create_directories(tmp.path() / "brindlemoss.db");
  auto store = Storage::open(tmp.path());
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error(), "unable to open database file");
}

TEST(StorageOpen, FileThatIsNotADatabaseFailsAtTheSchema) {
  bm::testing::TempDir tmp;
  // SQLite reads the header lazily, so this file is rejected at the first schema statement rather
  // than at open.
  bm::testing::write_file(tmp.path() / "brindlemoss.db", std::string(4096, 'x'));
  auto store = Storage::open(tmp.path());
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error(), "file is not a database");
}

TEST(StorageClock, NowMsIsWholeMillisecondsOfTheSystemClock) {
  using namespace std::chrono;
  // now_ms must fall between two millisecond readings of the system clock.
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const auto now = now_ms();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(StorageLock, PoisonedStoreRefusesEveryOperationAndRunsNoStatement) {
  bm::testing::TempDir tmp;
  auto store = open_store(tmp.path());
  ASSERT_TRUE(store);
  CaptureOptions options;
  options.direction = "up";
  auto id = store->create_task(options, "/x.txt", 1);
  ASSERT_TRUE(id.ok());
  // From here on, the store's lock reports poisoned.
  store->poison_for_testing();

  const std::string poisoned = "poisoned lock: another task failed inside";
  // Turns each result into "ok" or its error text, so a mismatch prints what actually came back.
  auto error_of = [](const auto& r) { return r.ok() ? std::string("ok") : r.error(); };
  EXPECT_EQ(error_of(store->create_task(options, "/y.txt", 1)), poisoned);
  EXPECT_EQ(error_of(store->update_task_status(*id, "paused")), poisoned);
  EXPECT_EQ(error_of(store->update_task_progress(*id, 3, 4)), poisoned);
  EXPECT_EQ(error_of(store->finish_task(*id, "completed", 5, std::nullopt)), poisoned);
  EXPECT_EQ(error_of(store->get_task(*id)), poisoned);
  EXPECT_EQ(error_of(store->list_tasks(100)), poisoned);
  EXPECT_EQ(error_of(store->mark_interrupted_tasks()), poisoned);
  EXPECT_EQ(error_of(store->get_preset(std::nullopt)), poisoned);
  EXPECT_EQ(error_of(store->list_presets()), poisoned);
  EXPECT_EQ(error_of(store->save_preset(PresetInput{"p", 1, 1, 1, 0.5, 1, 1})), poisoned);
  EXPECT_EQ(error_of(store->get_settings()), poisoned);
  EXPECT_EQ(error_of(store->save_settings(AppSettings{})), poisoned);

  RawDb db(tmp.path());
  // The task still has its create_task values, so none of the refused update, progress or finish
  // calls reached the database. The counts below show the same for presets and settings.
  EXPECT_EQ(db.dump("SELECT status, frame_count, completed_at FROM tasks"), "running|0|NULL\n");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM presets"), "4");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM settings"), "0");
}

}  // namespace
}  // namespace bm::storage
