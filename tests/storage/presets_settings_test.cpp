/*
 * Runs the Storage preset and settings calls against a fresh database in a temporary directory,
 * and checks the results against rows planted or read through a second raw connection. The preset
 * tests cover the four seeded builtins, how the default is picked and when builtins are seeded
 * again after the table empties, trimming and clamping on save and on read, and updating by exact
 * name. The settings tests cover defaults when there is no row, falling back to defaults for rows
 * that fail to parse or type-check while leaving the row untouched, normalising on save, and the
 * compact JSON written back. normalize_settings is also checked directly, without a store.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "models/json_writer.hpp"
#include "store_fixture.hpp"

namespace bm::storage {
namespace {

using testing::open_store;
using testing::RawDb;

// Expected seeded rows in list order, with ids 1 to 4. Later tests use the same field order: id,
// name, overlap_px, render_delay_ms, row_merge_threshold, confidence_threshold, scroll_chunk,
// max_empty_frames, is_builtin. Because of these four rows, the first user save in a fresh store
// gets id 5.
const std::vector<Preset> kBuiltins = {
    {1, "微信聊天记录面板", 80, 800, 15, 0.5, 5, 5, true},
    {2, "飞书对话", 90, 900, 15, 0.5, 5, 5, true},
    {3, "Telegram 桌面版", 80, 700, 14, 0.5, 5, 5, true},
    {4, "网页长文", 120, 600, 18, 0.5, 5, 5, true},
};

// Each test gets its own TempDir and store. If the store fails to open, SetUp aborts the test
// before its body runs.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_store(tmp_.path());
    ASSERT_TRUE(store_);
  }

  // A failed save records a nonfatal failure and returns a default Preset. The test keeps going,
  // and its later comparisons show what went wrong.
  Preset save(const PresetInput& input) {
    auto p = store_->save_preset(input);
    EXPECT_TRUE(p.ok()) << p.error();
    return p.ok() ? *p : Preset{};
  }

  // Clears the table through RawDb, then binds the text as a parameter on conn(). Invalid JSON,
  // quotes or an empty string are stored exactly as given under the key 'app'.
  void plant_settings(const std::string& text) {
    RawDb db(tmp_.path());
    db.exec("DELETE FROM settings");
    auto st = conn().prepare("INSERT INTO settings (key, value) VALUES ('app', ?1)");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind(1, text).ok());
    ASSERT_TRUE(st->execute().ok());
  }

  // Opens the raw connection on first use and keeps it for the life of the fixture, so repeated
  // plant_settings calls reuse it.
  sqlite::Connection& conn() {
    if (!raw_) {
      auto c =
          sqlite::Connection::open((tmp_.path() / kDatabaseFile).string(), SQLITE_OPEN_READWRITE);
      EXPECT_TRUE(c.ok());
      raw_ = std::make_unique<sqlite::Connection>(std::move(*c));
    }
    return *raw_;
  }

  // The single settings value. Through RawDb::scalar this is "no row" when the table is empty.
  std::string settings_row() { return RawDb(tmp_.path()).scalar("SELECT value FROM settings"); }

  bm::testing::TempDir tmp_;
  std::shared_ptr<Storage> store_;
  std::unique_ptr<sqlite::Connection> raw_;
};

// get_preset(std::nullopt) gives the first listed preset, and an explicit id gives that row.
TEST_F(Store, BuiltinPresetsAreListedAndTheFirstIsTheDefault) {
  auto list = store_->list_presets();
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(*list, kBuiltins);
  auto first = store_->get_preset(std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, kBuiltins[0]);
  auto third = store_->get_preset(3);
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_EQ(*third, kBuiltins[2]);
}

// An explicit id never seeds the builtins again: after the table is emptied, id 1 fails and the
// count stays 0. The next test shows the default lookup doing the opposite.
TEST_F(Store, MissingPresetFailsWithoutFallback) {
  auto p = store_->get_preset(999);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error(), "未找到采集模板");
  RawDb(tmp_.path()).exec("DELETE FROM presets");
  auto gone = store_->get_preset(1);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "未找到采集模板");
  EXPECT_EQ(RawDb(tmp_.path()).scalar("SELECT COUNT(*) FROM presets"), "0");
}

// Once the table is empty, both the default lookup and list_presets seed the four builtins again.
// Each reseed takes the next four ids.
TEST_F(Store, WithEveryPresetDeletedTheDefaultBringsBackTheBuiltinOnes) {
  RawDb(tmp_.path()).exec("DELETE FROM presets");
  auto first = store_->get_preset(std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error();
  // New ids: ids are never reused.
  std::vector<Preset> restored = kBuiltins;
  // The first reseed gets ids 5 to 8, so each builtin's expected id is its seeded id plus 4.
  for (auto& preset : restored)
    preset.id += 4;
  EXPECT_EQ(*first, restored[0]);
  auto list = store_->list_presets();
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(*list, restored);

  // The list brings them back too.
  RawDb(tmp_.path()).exec("DELETE FROM presets");
  list = store_->list_presets();
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ(list->front().name, "微信聊天记录面板");
  // After the second reseed the ids start at 9.
  EXPECT_EQ(list->front().id, 9);

  // With a user preset left, nothing is brought back and the default is that preset.
  RawDb(tmp_.path()).exec("DELETE FROM presets");
  // PresetInput holds the name followed by the six values in Preset's order. If only a user row is
  // left, the default lookup returns it and adds no builtins; the count stays 1.
  Preset mine = save(PresetInput{"我的模板", 1, 2, 3, 0.4, 5, 6});
  auto chosen = store_->get_preset(std::nullopt);
  ASSERT_TRUE(chosen.ok()) << chosen.error();
  EXPECT_EQ(*chosen, mine);
  EXPECT_EQ(RawDb(tmp_.path()).scalar("SELECT COUNT(*) FROM presets"), "1");
}

// Trimming also removes U+3000 and U+00A0, not just ASCII whitespace. The final count of 5 is the
// 4 builtins plus the one trimmed save, so the blank names inserted nothing.
TEST_F(Store, PresetNameIsTrimmedAndMustNotBeEmpty) {
  EXPECT_EQ(save(PresetInput{" \t我的模板\u3000\n", 1, 2, 3, 0.4, 5, 6}).name, "我的模板");
  for (const char* blank : {"", "   ", "\t\n\u3000\u00a0"}) {
    auto r = store_->save_preset(PresetInput{blank, 1, 2, 3, 0.4, 5, 6});
    ASSERT_FALSE(r.ok()) << blank;
    EXPECT_EQ(r.error(), "模板名称不能为空");
  }
  EXPECT_EQ(RawDb(tmp_.path()).scalar("SELECT COUNT(*) FROM presets"), "5");
}

// Pairs a raw input with the preset expected after clamping. The names are left empty here and set
// in the loop.
struct BoundsCase {
  PresetInput input;
  Preset stored;  // id and name filled in by the test
};

// The cases imply these ranges: overlap 0–1000, render delay 0–10000, row merge 1–200, confidence
// 0–1 with NaN read as 0.0, scroll chunk 1–100, and max empty frames 1–100. The int64 extremes
// clamp to the range ends without wrapping, and the last case shows that exact range ends are
// kept.
TEST_F(Store, PresetValuesAreBroughtWithinBounds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  const std::int64_t small = std::numeric_limits<std::int64_t>::min();
  const std::vector<BoundsCase> cases = {
      {{"", -5, 20000, 0, 1.7, 1000, 0}, {0, "", 0, 10000, 1, 1.0, 100, 1, false}},
      {{"", 1001, -1, 201, -0.1, 0, 101}, {0, "", 1000, 0, 200, 0.0, 1, 100, false}},
      {{"", 500, 5000, 100, nan, 50, 50}, {0, "", 500, 5000, 100, 0.0, 50, 50, false}},
      {{"", big, small, big, 0.75, small, big}, {0, "", 1000, 0, 200, 0.75, 1, 100, false}},
      {{"", 0, 10000, 1, 1.0, 100, 1}, {0, "", 0, 10000, 1, 1.0, 100, 1, false}},
  };
  int n = 0;
  // Takes each case by value so the loop can fill in the id and name.
  for (BoundsCase c : cases) {
    c.input.name = "bounds " + std::to_string(n++);
    const Preset p = save(c.input);
    c.stored.id = p.id;
    c.stored.name = c.input.name;
    EXPECT_EQ(p, c.stored) << c.input.name;
    // Reading the row back gives the same values, which shows the clamped values are what was
    // stored, not just what save returned.
    auto again = store_->get_preset(p.id);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, p);
  }
}

// Saving under the fourth builtin's name updates row 4 in place and clears is_builtin. It does not
// add a new row.
TEST_F(Store, SavingUnderABuiltinNameKeepsItsIdAndMakesItAUserPreset) {
  const Preset user = save(PresetInput{"mine", 1, 2, 3, 0.5, 4, 5});
  EXPECT_EQ(user.id, 5);
  const Preset web = save(PresetInput{"网页长文", 100, 200, 30, 0.9, 7, 8});
  EXPECT_EQ(web, (Preset{4, "网页长文", 100, 200, 30, 0.9, 7, 8, false}));

  // Here the list comes back in id order, so the converted row stays fourth, ahead of the newer
  // user preset with id 5.
  auto list = store_->list_presets();
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 5u);
  EXPECT_EQ((*list)[0], kBuiltins[0]);
  EXPECT_EQ((*list)[1], kBuiltins[1]);
  EXPECT_EQ((*list)[2], kBuiltins[2]);
  EXPECT_EQ((*list)[3], web);
  EXPECT_EQ((*list)[4], user);
}

// Names match case-sensitively: "chat" creates a new row. The count of 6 is 4 builtins plus "Chat"
// and "chat".
TEST_F(Store, SavingAgainUpdatesByExactName) {
  const Preset first = save(PresetInput{"Chat", 1, 2, 3, 0.5, 4, 5});
  const Preset updated = save(PresetInput{"Chat", 10, 20, 30, 0.6, 40, 50});
  EXPECT_EQ(updated, (Preset{first.id, "Chat", 10, 20, 30, 0.6, 40, 50, false}));
  const Preset other = save(PresetInput{"chat", 1, 2, 3, 0.5, 4, 5});
  EXPECT_NE(other.id, first.id);
  EXPECT_EQ(RawDb(tmp_.path()).scalar("SELECT COUNT(*) FROM presets"), "6");
}

// An integer 1 in confidence_threshold reads back as the double 1.0. An is_builtin value of 2
// reads as false, so only 1 counts as builtin.
TEST_F(Store, IntegerConfidenceReadsAsDoubleAndOnlyOneIsBuiltin) {
  RawDb db(tmp_.path());
  db.exec("UPDATE presets SET confidence_threshold = 1 WHERE id = 1");
  db.exec("UPDATE presets SET is_builtin = 2 WHERE id = 2");
  auto p = store_->get_preset(1);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->confidence_threshold, 1.0);
  auto q = store_->get_preset(2);
  ASSERT_TRUE(q.ok()) << q.error();
  EXPECT_FALSE(q->is_builtin);
}

// AppSettings fields are direction, max_frames, scroll_units, capture_shortcut,
// onboarding_completed and last_region. Reading defaults on a fresh store inserts no row.
TEST_F(Store, NewDatabaseReadsDefaultSettingsAndWritesNothing) {
  auto s = store_->get_settings();
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(*s, (AppSettings{"up", 0, 0, "CommandOrControl+Shift+A", false, std::nullopt}));
  EXPECT_EQ(RawDb(tmp_.path()).scalar("SELECT COUNT(*) FROM settings"), "0");
}

// A missing required key, a value of the wrong type (a string for a bool, 1.5 for an int, null for
// the direction), a non-object, or trailing non-space text makes the read fall back to defaults.
// Trailing whitespace, extra keys and a missing lastRegion are accepted. "Down", a negative
// scrollUnits and a blank shortcut are read and then normalised, not rejected.
TEST_F(Store, SettingsRowThatCannotBeReadFallsBackToDefaults) {
  const AppSettings defaults;
  AppSettings kept;
  kept.default_direction = "down";
  kept.max_frames = 9;
  kept.onboarding_completed = true;
  AppSettings up_case = kept;
  up_case.default_direction = "up";
  // A complete row; each case replaces a part of it.
  const std::string full =
      R"({"defaultDirection":"down","maxFrames":9,"scrollUnits":0,)"
      R"("captureShortcut":"CommandOrControl+Shift+A","onboardingCompleted":true})";
  // Replaces the first match of from. Each from used below occurs exactly once in full, so find
  // never returns npos.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = full;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::vector<std::pair<std::string, AppSettings>> cases = {
      {"not json", defaults},
      {"", defaults},
      {"[]", defaults},
      {with(R"(,"onboardingCompleted":true)", ""), defaults},
      {with("true", R"("yes")"), defaults},
      {with("9", "1.5"), defaults},
      {with(R"("down")", "null"), defaults},
      {full + " x", defaults},
      {full + " \n", kept},
      {full, kept},
      {with(R"("down")", R"("Down")"), up_case},
      {with("{", R"({"extra":[1,2],)"), kept},
      {with(R"("scrollUnits":0)", R"("scrollUnits":-4)"), kept},
      {with(R"("CommandOrControl+Shift+A")", R"("  ")"), kept},
  };
  // Every case also checks that a read leaves the stored row exactly as planted.
  for (const auto& [row, expected] : cases) {
    plant_settings(row);
    auto s = store_->get_settings();
    ASSERT_TRUE(s.ok()) << row << ": " << s.error();
    EXPECT_EQ(*s, expected) << row;
    EXPECT_EQ(settings_row(), row) << "the row is left as it was";
  }
}

// A blob value still gives ok with defaults from get_settings. read_settings reports the column
// type error in unreadable, for an empty blob as well.
TEST_F(Store, SettingsValueThatIsNotTextReadsAsDefaultsAndSaysWhy) {
  // The column's text affinity turns numbers into text: a blob is what can be there.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"X'7B7D'", "Invalid column type Blob at index: 0, name: value"},
      {"X''", "Invalid column type Blob at index: 0, name: value"},
  };
  RawDb db(tmp_.path());
  for (const auto& [value, why] : cases) {
    // The value is spliced in as an SQL literal, so the hex form is stored as a blob rather than
    // as text.
    db.exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('app', " + value + ")");
    auto s = store_->get_settings();
    ASSERT_TRUE(s.ok()) << value << ": " << s.error();
    EXPECT_EQ(*s, AppSettings{}) << value;
    auto reading = store_->read_settings();
    ASSERT_TRUE(reading.ok()) << reading.error();
    EXPECT_EQ(reading->unreadable, why) << value;
  }
  // The next save replaces the row.
  AppSettings down;
  down.default_direction = "down";
  // Saving writes a text row over the blob, so the next read has no unreadable reason.
  ASSERT_TRUE(store_->save_settings(down).ok());
  auto reading = store_->read_settings();
  ASSERT_TRUE(reading.ok()) << reading.error();
  EXPECT_FALSE(reading->unreadable);
  EXPECT_EQ(reading->settings.default_direction, "down");
}

// Saving clamps a negative max_frames to 0 and trims the shortcut. The region is kept as given,
// including negative and tiny values. The stored row is byte-for-byte to_json of the normalised
// settings.
TEST_F(Store, SavedSettingsAreNormalisedStoredCompactAndReadBack) {
  AppSettings in;
  in.default_direction = "down";
  in.max_frames = -3;
  in.scroll_units = 12;
  in.capture_shortcut = "  Control+Alt+S\t";
  in.onboarding_completed = true;
  in.last_region = Region{0.1, -20.25, 1e-7, 123456.789, "display 2"};
  auto saved = store_->save_settings(in);
  ASSERT_TRUE(saved.ok()) << saved.error();
  AppSettings expected = in;
  expected.max_frames = 0;
  expected.capture_shortcut = "Control+Alt+S";
  EXPECT_EQ(*saved, expected);
  EXPECT_EQ(settings_row(), to_json(expected));
  auto read = store_->get_settings();
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, expected);

  // An empty shortcut is saved as the default shortcut, and a cleared region reads back as
  // nullopt. The save replaces the one row instead of adding another.
  in.capture_shortcut = "";
  in.last_region.reset();
  saved = store_->save_settings(in);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->capture_shortcut, "CommandOrControl+Shift+A");
  read = store_->get_settings();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->capture_shortcut, "CommandOrControl+Shift+A");
  EXPECT_EQ(read->last_region, std::nullopt);
  EXPECT_EQ(RawDb(tmp_.path()).scalar("SELECT COUNT(*) FROM settings"), "1");
}

// A stored scrollUnits of 10^15 reads as 1000. Saving that value clamps the same way, so the row
// written matches to_json of the clamped settings.
TEST_F(Store, StoredScrollUnitsBeyondTheFieldReadAsItsLargest) {
  plant_settings(R"({"defaultDirection":"down","maxFrames":1,"scrollUnits":1000000000000000,)"
                 R"("captureShortcut":"X","onboardingCompleted":true,"lastRegion":null})");
  auto s = store_->get_settings();
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(*s, (AppSettings{"down", 1, 1000, "X", true, std::nullopt}));
  AppSettings in = *s;
  in.scroll_units = 1000000000000000;
  auto saved = store_->save_settings(in);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->scroll_units, 1000);
  EXPECT_EQ(settings_row(), to_json(*s));
}

// A preset row edited outside the store reads within the bounds a save keeps: its waits, scrolls
// and loops stay what a screen can use.
TEST_F(Store, PresetRowOutOfBoundsReadsWithinThem) {
  // set is an SQL SET clause applied to row 1. want is the clamped preset expected back, and its
  // name is filled in from kBuiltins in the loop.
  struct Case {
    const char* set;
    Preset want;
  };
  const Case cases[] = {
      {"render_delay_ms = 100000000000", {1, "", 80, 10000, 15, 0.5, 5, 5, true}},
      {"overlap_px = -9000000000000000000", {1, "", 0, 800, 15, 0.5, 5, 5, true}},
      {"overlap_px = 5000, render_delay_ms = -1", {1, "", 1000, 0, 15, 0.5, 5, 5, true}},
      {"row_merge_threshold = 0, confidence_threshold = 7.5", {1, "", 80, 800, 1, 1.0, 5, 5, true}},
      {"scroll_chunk = -3, max_empty_frames = 100000", {1, "", 80, 800, 15, 0.5, 1, 100, true}},
      {"scroll_chunk = 1000000, max_empty_frames = 0", {1, "", 80, 800, 15, 0.5, 100, 1, true}},
  };
  RawDb db(tmp_.path());
  for (const auto& c : cases) {
    // Resets row 1 to its builtin values first, so each case changes only the columns in its own
    // clause.
    db.exec(
        "UPDATE presets SET overlap_px = 80, render_delay_ms = 800, row_merge_threshold = 15, "
        "confidence_threshold = 0.5, scroll_chunk = 5, max_empty_frames = 5 WHERE id = 1");
    db.exec(std::string("UPDATE presets SET ") + c.set + " WHERE id = 1");
    Preset want = c.want;
    want.name = kBuiltins[0].name;
    auto p = store_->get_preset(1);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(*p, want) << c.set;
    // The same clamping applies on all three read paths: by id, by default, and in the list.
    auto d = store_->get_preset(std::nullopt);
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(*d, want) << c.set;
    auto list = store_->list_presets();
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(list->at(0), want) << c.set;
  }
}

// The unknown "theme" key does not stop the read. Because the save writes the row from the struct,
// the key is gone afterwards.
TEST_F(Store, ExtraKeyIsDroppedByTheNextSave) {
  plant_settings(
      R"({"defaultDirection":"down","maxFrames":1,"scrollUnits":2,"captureShortcut":"X",)"
      R"("onboardingCompleted":true,"theme":"dark","lastRegion":null})");
  auto s = store_->get_settings();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(store_->save_settings(*s).ok());
  EXPECT_EQ(settings_row().find("theme"), std::string::npos);
  EXPECT_EQ(settings_row(), to_json(*s));
}

// The normalize_settings input and its expected result.
struct NormalizeCase {
  AppSettings in;
  AppSettings out;
};

// The direction stays "down" only when it is exactly that. Any other case, padding or value
// becomes "up". Negative counts become 0, the shortcut is trimmed (including U+3000) and falls
// back to the default when blank, and the region passes through unchanged.
TEST(NormalizeSettings, FieldRules) {
  const Region r{1, 2, 3, 4, std::nullopt};
  const std::vector<NormalizeCase> cases = {
      {{"down", 5, 7, "A", true, r}, {"down", 5, 7, "A", true, r}},
      {{"DOWN", -1, -9, " \u3000B\n", false, std::nullopt}, {"up", 0, 0, "B", false, std::nullopt}},
      {{" down", 0, 0, "\t", false, std::nullopt},
       {"up", 0, 0, "CommandOrControl+Shift+A", false, std::nullopt}},
      {{"sideways", 1, 1, "", true, r}, {"up", 1, 1, "CommandOrControl+Shift+A", true, r}},
      // Scroll units beyond what the settings' field allows would make a frame's scroll endless.
      {{"up", 0, 1000, "A", false, std::nullopt}, {"up", 0, 1000, "A", false, std::nullopt}},
      {{"up", 0, 1001, "A", false, std::nullopt}, {"up", 0, 1000, "A", false, std::nullopt}},
      {{"up", 0, std::numeric_limits<std::int64_t>::max(), "A", false, std::nullopt},
       {"up", 0, 1000, "A", false, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_settings(c.in), c.out) << c.in.default_direction;
  }
}

}  // namespace
}  // namespace bm::storage
