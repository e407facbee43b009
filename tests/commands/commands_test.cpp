/*
 * Exercises the command layer end to end: each fixture test builds an AppState in its own
 * temporary data directory, with a RecordingHost that keeps the emitted events, a scripted Backend
 * that records platform calls and a FastClock. Commands then go through CommandLayer::call, which
 * answers synchronously, or through invoke, which hands the answer to a callback. The checks cover
 * argument errors, task lookups, whole and ranged output reads, re-exports, region snapshots
 * clipped to the displays, preset and settings validation, and permissions. They also cover
 * capture control, where a Gate parks the run's worker inside capture so commands can be sent
 * while the run is still going.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "commands/commands.hpp"
#include "models/json_writer.hpp"
#include "storage/sqlite.hpp"
#include "support/scripted_backend.hpp"
#include "support/shell_fixtures.hpp"

namespace bm::commands {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::Backend;
using testing::FastClock;
using testing::Gate;
using testing::RecordingHost;

// Reads the whole file in binary mode. If the file cannot be opened, the stream yields no
// characters and the result is an empty string.
std::string read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Binary mode with trunc replaces the whole file with exactly these bytes, with no newline
// translation.
void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// EVP_DecodeBlock writes three bytes for every four input characters, and it counts '=' padding as
// zero bytes. The buffer therefore never needs more than text.size() bytes, and the padding has to
// be trimmed off afterwards.
std::vector<std::uint8_t> unbase64(const std::string& text) {
  std::vector<std::uint8_t> out(text.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // Counts the trailing '=' characters. For "QQ==", find_last_not_of gives 1, so pad = 4 - 1 - 1 =
  // 2; the decoder reports 3 bytes and the result keeps 3 - 2 = 1 byte.
  std::size_t pad = text.size() - text.find_last_not_of('=') - 1;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Options for a "down" run on a 100 by 80 region at the origin. The basename decides the file
// under exports, so "held" ends up as exports/held.txt.
CaptureOptions options_for(const std::string& basename) {
  CaptureOptions o;
  o.region = Region{0, 0, 100, 80, std::nullopt};
  o.direction = "down";
  o.output_basename = basename;
  o.scroll_units = 3;
  return o;
}

// Goes through the model's own to_json and parses the result, so the command receives options in
// the same shape the app itself writes them.
json options_json(const CaptureOptions& o) {
  return json::parse(to_json(o));
}

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep concurrent processes and separate tests from sharing a store.
    // The remove_all clears anything a previous aborted run left behind.
    dir_ = fs::temp_directory_path() /
           ("bm-commands-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    host_ = std::make_shared<RecordingHost>(dir_);
    backend_ = std::make_shared<Backend>();
    // Creating the state opens the store and the exports directory under dir_, as
    // StateCreatesTheStoreInTheDataDirectory checks. FastClock is used in place of real time.
    auto state = AppState::create(*host_, backend_, std::make_shared<FastClock>());
    ASSERT_TRUE(state.ok()) << state.error();
    state_ = *state;
    layer_ = std::make_unique<CommandLayer>(host_);
  }
  void TearDown() override {
    layer_.reset();
    fs::remove_all(dir_);
  }

  // Synchronous path: the Result carries the command's JSON answer as text, or its error message.
  Result<std::string> call(const std::string& name, const json& args = json::object()) {
    return layer_->call(state_, name, args);
  }
  // On failure this records a test failure and returns a null json, so later checks in the test
  // fail instead of parse throwing.
  json ok(const std::string& name, const json& args = json::object()) {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok()) << name << ": " << r.error();
    return r.ok() ? json::parse(*r) : json();
  }
  // Returns the error text. If the command unexpectedly succeeds, it returns an empty string after
  // recording the failure.
  std::string fails(const std::string& name, const json& args = json::object()) {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok()) << name << " answered " << (r.ok() ? *r : "");
    return r.ok() ? "" : r.error();
  }
  // A finished task row whose TXT file holds the given text.
  std::int64_t make_task(const std::string& basename, const std::string& txt) {
    // The third argument to create_task is the preset id; this uses preset 1. The text is written
    // to the path the row names, and then the row is finished as completed.
    fs::path txt_path = dir_ / "exports" / (basename + ".txt");
    auto id = state_->storage->create_task(options_for(basename), txt_path, 1);
    EXPECT_TRUE(id.ok());
    write_bytes(txt_path, txt);
    EXPECT_TRUE(state_->storage->finish_task(*id, "completed", 10, std::nullopt).ok());
    return *id;
  }

  // Starts a run whose worker stops in capture_region until the gate opens; returns the answer.
  std::future<Result<std::string>> start_held_run(Gate& gate, const std::string& basename) {
    // Captures on the test's own thread pass straight through. Only the run's worker thread blocks
    // in gate.wait, so the test can still take snapshots while the run is parked. The gate is
    // captured by reference, so the caller has to open it and wait for the answer before the Gate
    // goes out of scope.
    auto worker_png = testing::solid_png(8, 8, 90);
    backend_->set_lines(worker_png, {OcrLine{"first row", {0, 0, 50, 10}, 0.99}});
    auto caller = std::this_thread::get_id();
    backend_->on_capture(
        [&gate, worker_png, caller](const Region&) -> Result<std::vector<std::uint8_t>> {
          if (std::this_thread::get_id() != caller)
            gate.wait();
          return worker_png;
        });
    // The promise is held in a shared_ptr so that the copied callback can still fulfil it from the
    // worker after this function has returned.
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto answer = promise->get_future();
    EXPECT_TRUE(
        layer_->invoke(state_, "start_capture", {{"options", options_json(options_for(basename))}},
                       [promise](Result<std::string> r) { promise->set_value(std::move(r)); }));
    // Waiting until the worker is actually parked means the orchestrator already reports a running
    // task, with a task id, before the test sends its next command.
    EXPECT_TRUE(gate.wait_until_held());
    return answer;
  }

  fs::path dir_;
  std::shared_ptr<RecordingHost> host_;
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<CommandLayer> layer_;
};

// A fresh state has created brindlemoss.db and exports in the data directory, and it has no run in
// progress.
TEST_F(CommandsTest, StateCreatesTheStoreInTheDataDirectory) {
  EXPECT_EQ(state_->data_dir, dir_);
  EXPECT_TRUE(fs::exists(dir_ / "brindlemoss.db"));
  EXPECT_TRUE(fs::is_directory(dir_ / "exports"));
  EXPECT_FALSE(state_->orchestrator->is_running());
}

// With dir_error_ set, the host's data-directory lookup fails, and create passes that exact text
// on. Once it is cleared, the path is an ordinary file, and the store's own error comes back
// instead.
TEST(AppStateCreate, PassesTheDirectoryAndStoreFailuresOn) {
  auto file = fs::temp_directory_path() / ("bm-commands-file-" + std::to_string(::getpid()));
  write_bytes(file, "x");
  RecordingHost host(file);
  host.dir_error_ = "no data directory here";
  auto failed = AppState::create(host, std::make_shared<Backend>());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no data directory here");

  // A plain file where the directory should be: the store's own error, nothing created.
  host.dir_error_.reset();
  auto blocked = AppState::create(host, std::make_shared<Backend>());
  ASSERT_FALSE(blocked.ok());
  EXPECT_FALSE(blocked.error().empty());
  fs::remove(file);
}

// For an unknown name, invoke returns false and never calls the callback. The loop lists every
// name that is_command accepts, and there are 21 of them.
TEST_F(CommandsTest, UnknownNamesAreNotHandled) {
  bool replied = false;
  EXPECT_FALSE(layer_->invoke(state_, "drop_tables", json::object(),
                              [&](Result<std::string>) { replied = true; }));
  EXPECT_FALSE(replied);
  EXPECT_FALSE(is_command("drop_tables"));
  for (const char* name : {"get_task",
                           "list_tasks",
                           "read_task_output",
                           "re_export_task",
                           "capture_region_snapshot",
                           "check_permissions",
                           "request_permission",
                           "start_capture",
                           "pause_capture",
                           "resume_capture",
                           "cancel_capture",
                           "list_displays",
                           "save_preset",
                           "list_presets",
                           "get_settings",
                           "save_settings",
                           "get_native_diagnostics",
                           "native_backend_ping",
                           "list_tasks_checked",
                           "list_presets_checked",
                           "read_task_output_range"})
    EXPECT_TRUE(is_command(name)) << name;
}

// Every message has the form "invalid args `key` for command `name`: reason". A null args value
// and a wrongly cased key both count as a missing key. 9223372036854775808 is 2^63, one more than
// the largest i64. A JSON array given for options is read as the struct's positional form, which
// needs seven elements.
TEST_F(CommandsTest, ArgumentErrorsNameTheKeyAndTheCommand) {
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"get_task", json::object(),
       "invalid args `taskId` for command `get_task`: missing required key taskId"},
      {"get_task", json(nullptr),
       "invalid args `taskId` for command `get_task`: missing required key taskId"},
      {"get_task",
       {{"taskid", 1}},
       "invalid args `taskId` for command `get_task`: missing required key taskId"},
      {"get_task",
       {{"taskId", "7"}},
       "invalid args `taskId` for command `get_task`: invalid type: string \"7\", expected i64"},
      {"read_task_output",
       {{"taskId", 1.5}},
       "invalid args `taskId` for command `read_task_output`: invalid type: floating point "
       "`1.5`, expected i64"},
      {"re_export_task",
       {{"taskId", json::parse("9223372036854775808")}, {"format", "md"}},
       "invalid args `taskId` for command `re_export_task`: invalid value: integer "
       "`9223372036854775808`, expected i64"},
      {"re_export_task",
       {{"taskId", 1}},
       "invalid args `format` for command `re_export_task`: missing required key format"},
      {"re_export_task",
       {{"taskId", 1}, {"format", 3}},
       "invalid args `format` for command `re_export_task`: invalid type: integer `3`, "
       "expected a string"},
      {"request_permission",
       {{"kind", nullptr}},
       "invalid args `kind` for command `request_permission`: invalid type: null, expected a "
       "string"},
      {"capture_region_snapshot",
       {{"region", {{"x", 1}}}},
       "invalid args `region` for command `capture_region_snapshot`: missing field `y`"},
      {"save_preset",
       {{"preset", "x"}},
       "invalid args `preset` for command `save_preset`: invalid type: string \"x\", expected "
       "struct PresetInput"},
      {"save_settings", json::object(),
       "invalid args `settings` for command `save_settings`: missing required key settings"},
      {"start_capture",
       {{"options", json::array()}},
       "invalid args `options` for command `start_capture`: invalid length 0, expected struct "
       "CaptureOptions with 7 elements"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fails(c.command, c.args), c.error) << c.command << " " << c.args.dump();
  // The bodies did not run.
  EXPECT_TRUE(backend_->calls().empty());
  EXPECT_TRUE(host_->events().empty());
}

// The answer is compared byte for byte with the model's serialisation of the stored row. Unknown
// ids, negative ones included, get the same "not found" text from all three task commands.
TEST_F(CommandsTest, TaskLookupAnswersTheRowOrItsOwnText) {
  auto id = make_task("notes", "a\nb\n");
  auto task = state_->storage->get_task(id);
  ASSERT_TRUE(task.ok() && task->has_value());
  auto answer = call("get_task", {{"taskId", id}});
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, to_json(**task));  // the record in its field order

  EXPECT_EQ(fails("get_task", {{"taskId", 42}}), "未找到任务 42");
  EXPECT_EQ(fails("read_task_output", {{"taskId", -3}}), "未找到任务 -3");
  EXPECT_EQ(fails("re_export_task", {{"taskId", 42}, {"format", "txt"}}), "未找到任务 42");
}

// With 103 rows present only 100 come back. Because the answer matches list_tasks(100) exactly,
// the command adds no reordering and no fields of its own.
TEST_F(CommandsTest, ListTasksGivesTheNewestHundred) {
  for (int i = 0; i < 103; ++i)
    make_task("t" + std::to_string(i), "");
  auto answer = ok("list_tasks");
  ASSERT_TRUE(answer.is_array());
  EXPECT_EQ(answer.size(), 100u);
  auto listed = state_->storage->list_tasks(100);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*call("list_tasks"), to_json(*listed));
}

TEST_F(CommandsTest, ReadTaskOutputAnswersTheWholeFile) {
  auto id = make_task("chat", "第一行\nsecond\n");
  auto task = **state_->storage->get_task(id);
  auto answer = call("read_task_output", {{"taskId", id}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The expected answer is built with the same writer, so the member order is path, then text.
  std::string expected;
  JsonWriter w(expected);
  w.begin_object();
  w.member("path", task.output_path);
  w.member("text", "第一行\nsecond\n");
  w.end_object();
  EXPECT_EQ(*answer, expected);

  // Bytes that are not UTF-8, then no file at all: the command's own text with the stored path.
  write_bytes(task.output_path, "ok\xff\xfe\n");
  EXPECT_EQ(fails("read_task_output", {{"taskId", id}}), "任务输出文件不存在：" + task.output_path);
  fs::remove(task.output_path);
  EXPECT_EQ(fails("read_task_output", {{"taskId", id}}), "任务输出文件不存在：" + task.output_path);
  // A FIFO at the path answers at once instead of waiting for a writer.
  ASSERT_EQ(::mkfifo(task.output_path.c_str(), 0600), 0);
  EXPECT_EQ(fails("read_task_output", {{"taskId", id}}), "任务输出文件不存在：" + task.output_path);
}

// A piece of the output: from the offset, ended after the last line feed within the length, or at
// a character's start when a line is longer; the next offset and the file's size come with it.
TEST_F(CommandsTest, ReadTaskOutputRangeAnswersPiecesEndedAtLineEnds) {
  // Byte offsets: "第一行\n" takes bytes 0..10 (three 3-byte characters plus LF), "second line\n"
  // takes 10..22, the forty x take 22..62, and "末尾无换行" takes 62..77, so size is 77.
  const std::string text = "第一行\nsecond line\n" + std::string(40, 'x') + "末尾无换行";
  auto id = make_task("pieces", text);
  auto task = **state_->storage->get_task(id);
  struct Case {
    std::int64_t offset, max;
    std::string text;
    std::int64_t next;
  };
  const std::int64_t size = static_cast<std::int64_t>(text.size());
  // Tracing {0, 12}: the window covers bytes 0..12, and its last LF is at byte 9, so the text ends
  // at 10. For {22, 44} the window ends at 66, which is inside 尾 (65..68), so it is cut back to
  // 65, the same as {22, 43}. An offset past the end returns empty text and keeps that offset as
  // next.
  const Case cases[] = {
      {0, 1000, text, size},
      {0, 12, "第一行\n", 10},
      {0, 25, "第一行\nsecond line\n", 22},
      {10, 12, "second line\n", 22},
      // no line feed within: cut before the character that does not fit
      {22, 43, std::string(40, 'x') + "末", 65},
      {22, 44, std::string(40, 'x') + "末", 65},
      {62, 1000, "末尾无换行", size},
      {size, 10, "", size},
      {size + 5, 10, "", size + 5},
  };
  for (const auto& c : cases) {
    auto answer =
        ok("read_task_output_range", {{"taskId", id}, {"offset", c.offset}, {"maxBytes", c.max}});
    EXPECT_EQ(answer.value("text", "?"), c.text) << c.offset << "+" << c.max;
    EXPECT_EQ(answer.value("nextOffset", -1), c.next) << c.offset << "+" << c.max;
    EXPECT_EQ(answer.value("size", -1), size);
    EXPECT_EQ(answer.value("path", ""), task.output_path);
  }
  // Keys in ascending order, as the command layer writes its own objects.
  auto raw = call("read_task_output_range", {{"taskId", id}, {"offset", 0}, {"maxBytes", 4}});
  ASSERT_TRUE(raw.ok());
  // Index 1 means nextOffset is the first key right after '{'. In ascending order it sorts before
  // path, size and text.
  EXPECT_EQ(raw->find("\"nextOffset\""), 1u);

  // A negative offset is refused, and so is any maxBytes outside 4..16777216, with the bounds
  // named in the message.
  EXPECT_EQ(fails("read_task_output_range", {{"taskId", id}, {"offset", -1}, {"maxBytes", 4}}),
            "读取位置无效：-1");
  EXPECT_EQ(fails("read_task_output_range", {{"taskId", id}, {"offset", 0}, {"maxBytes", 3}}),
            "读取长度无效（4 到 16777216 字节）：3");
  // An offset inside a character reads no text.
  EXPECT_EQ(fails("read_task_output_range", {{"taskId", id}, {"offset", 1}, {"maxBytes", 8}}),
            "任务输出文件不存在：" + task.output_path);
  EXPECT_EQ(fails("read_task_output_range", {{"taskId", 999}, {"offset", 0}, {"maxBytes", 8}}),
            "未找到任务 999");
  fs::remove(task.output_path);
  EXPECT_EQ(fails("read_task_output_range", {{"taskId", id}, {"offset", 0}, {"maxBytes", 8}}),
            "任务输出文件不存在：" + task.output_path);
}

// The checked lists name the rows left out; the plain ones leave them out all the same.
TEST_F(CommandsTest, CheckedListsNameTheRowsThatCannotBeRead) {
  // Writing text into the numeric region_x column makes the bad task's row unreadable. Setting
  // is_builtin to 'x' does the same to preset 2. The connection is closed at the end of the block,
  // before the commands read the store.
  auto good = make_task("good", "");
  auto bad = make_task("bad", "");
  {
    auto conn = storage::sqlite::Connection::open((dir_ / "brindlemoss.db").string(),
                                                  SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(
        conn->execute_batch(("UPDATE tasks SET region_x = 'abc' WHERE id = " + std::to_string(bad) +
                             "; UPDATE presets SET is_builtin = 'x' WHERE id = 2;")
                                .c_str())
            .ok());
  }
  // The checked list returns the readable rows under "tasks" and, under "unreadable", the id and
  // the column error of each row it skipped.
  auto tasks = ok("list_tasks_checked");
  ASSERT_EQ(tasks["tasks"].size(), 1u);
  EXPECT_EQ(tasks["tasks"][0]["id"], good);
  EXPECT_EQ(
      tasks["unreadable"],
      json::parse(R"([{"error":"Invalid column type Text at index: 5, name: region_x","id":)" +
                  std::to_string(bad) + "}]"));
  // The plain lists leave the same rows out without reporting them.
  EXPECT_EQ(ok("list_tasks").size(), 1u);
  auto presets = ok("list_presets_checked");
  EXPECT_EQ(presets["presets"].size(), 3u);
  EXPECT_EQ(presets["unreadable"][0]["id"], 2);
  EXPECT_EQ(ok("list_presets").size(), 3u);
}

// A settings value that is not text reads as the defaults, with a line for the activity log.
TEST_F(CommandsTest, UnreadableSettingsReadAsDefaultsAndAreLogged) {
  {
    auto conn = storage::sqlite::Connection::open((dir_ / "brindlemoss.db").string(),
                                                  SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(
        conn->execute_batch("INSERT INTO settings (key, value) VALUES ('app', X'00')").ok());
  }
  // The answer equals default settings, and the last event is an app:log whose payload is the
  // message encoded as a JSON string, quotes included.
  EXPECT_EQ(*call("get_settings"), to_json(AppSettings{}));
  ASSERT_FALSE(host_->events().empty());
  EXPECT_EQ(host_->events().back().first, "app:log");
  EXPECT_EQ(host_->events().back().second,
            "\"设置无法读取，已使用默认设置：Invalid column type Blob at index: 0, name: value\"");
}

// The commands that read or rewrite a result file answer from a worker: invoke returns first.
TEST_F(CommandsTest, ResultFileCommandsAnswerFromAWorker) {
  auto id = make_task("worker", "a\n");
  const auto caller = std::this_thread::get_id();
  // One args object serves all three commands, since each one reads only the keys it needs. Each
  // callback records the thread it ran on, and that thread has to differ from the caller's.
  for (const char* name : {"read_task_output", "read_task_output_range", "re_export_task"}) {
    auto answered = std::make_shared<std::promise<std::thread::id>>();
    auto on = answered->get_future();
    json args = {{"taskId", id}, {"offset", 0}, {"maxBytes", 100}, {"format", "json"}};
    ASSERT_TRUE(layer_->invoke(state_, name, args, [answered](Result<std::string> r) {
      EXPECT_TRUE(r.ok()) << r.error();
      answered->set_value(std::this_thread::get_id());
    }));
    ASSERT_EQ(on.wait_for(10s), std::future_status::ready) << name;
    EXPECT_NE(on.get(), caller) << name;
  }
}

// An "up" run that failed before it could put its TXT in order (a full exports folder) leaves
// it bottom-up: the re-export puts it in order first and copies the right order. A run that
// still goes keeps its file as it is.
TEST_F(CommandsTest, ReExportOfAnUpTxtLeftBottomUpPutsItInOrderFirst) {
  // An "up" task is noted as bottom-up, finished as failed, and given a reversed TXT.
  auto o = options_for("up");
  o.direction = "up";
  const fs::path txt = dir_ / "exports" / "up.txt";
  auto failed = state_->storage->create_task(o, txt, 1);
  ASSERT_TRUE(failed.ok());
  ASSERT_TRUE(state_->storage->set_txt_order(*failed, {"bottom-up", std::nullopt}).ok());
  ASSERT_TRUE(state_->storage->finish_task(*failed, "failed", 1, "No space left on device").ok());
  write_bytes(txt, "3\n2\n1\n");

  // The markdown re-export first turns "3\n2\n1\n" into "1\n2\n3\n" on disk, then writes one
  // paragraph per line: three lines.
  EXPECT_EQ(ok("re_export_task", {{"taskId", *failed}, {"format", "markdown"}})["lineCount"], 3);
  EXPECT_EQ(read_bytes(dir_ / "exports" / "up.md"), "1\n\n2\n\n3\n");
  EXPECT_EQ(read_bytes(txt), "1\n2\n3\n");
  // Once in order, a second re-export does not reverse it again.
  ok("re_export_task", {{"taskId", *failed}, {"format", "txt"}});
  EXPECT_EQ(read_bytes(txt), "1\n2\n3\n");

  // This row is never finished, so it still counts as a running task. Its bottom-up file is left
  // reversed even by a TXT re-export.
  auto live = state_->storage->create_task(o, dir_ / "exports" / "live.txt", 1);
  ASSERT_TRUE(live.ok());
  ASSERT_TRUE(state_->storage->set_txt_order(*live, {"bottom-up", std::nullopt}).ok());
  write_bytes(dir_ / "exports" / "live.txt", "2\n1\n");
  ok("re_export_task", {{"taskId", *live}, {"format", "txt"}});
  EXPECT_EQ(read_bytes(dir_ / "exports" / "live.txt"), "2\n1\n");
}

TEST_F(CommandsTest, ReExportWritesBesideTheTxtAndLeavesTheRowAlone) {
  // The blank line is dropped and "  hello  " is trimmed. The timestamp line becomes a "## "
  // heading, so three lines are counted.
  auto id = make_task("talk", "昨天 18:42\n  hello  \n\nworld\n");
  auto before = **state_->storage->get_task(id);

  auto md = ok("re_export_task", {{"taskId", id}, {"format", "markdown"}});
  // nlohmann's dump sorts keys, so this first check ignores order. The exact string on the next
  // check also fixes the raw order: lineCount, then outputPath.
  EXPECT_EQ(
      md.dump(),
      json({{"lineCount", 3}, {"outputPath", (dir_ / "exports" / "talk.md").string()}}).dump());
  EXPECT_EQ(*call("re_export_task", {{"taskId", id}, {"format", "markdown"}}),
            R"({"lineCount":3,"outputPath":")" + (dir_ / "exports" / "talk.md").string() + "\"}");
  EXPECT_EQ(read_bytes(dir_ / "exports" / "talk.md"), "## 昨天 18:42\n\nhello\n\nworld\n");

  auto js = ok("re_export_task", {{"taskId", id}, {"format", "json"}});
  EXPECT_EQ(js["outputPath"], (dir_ / "exports" / "talk.json").string());
  EXPECT_TRUE(fs::exists(dir_ / "exports" / "talk.json"));
  // For the txt format nothing new is written; the answer points at the task's existing output
  // path.
  auto txt = ok("re_export_task", {{"taskId", id}, {"format", "txt"}});
  EXPECT_EQ(txt["outputPath"], before.output_path);

  // Three re-exports later the stored row is unchanged in every field.
  EXPECT_EQ(**state_->storage->get_task(id), before);

  // The export module's own text passes through.
  fs::remove(before.output_path);
  EXPECT_EQ(fails("re_export_task", {{"taskId", id}, {"format", "markdown"}}),
            "未找到 TXT 导出文件：" + before.output_path);
}

// Each snapshot overwrites the same screenshots/region-preview.png. The answer gives that path
// together with a base64 data URL of the newest PNG.
TEST_F(CommandsTest, RegionSnapshotReplacesThePreviewAndAnswersADataUrl) {
  auto first = testing::solid_png(5, 3, 10);
  auto second = testing::solid_png(7, 2, 200);
  std::vector<Region> asked;
  int n = 0;
  backend_->on_capture([&](const Region& r) -> Result<std::vector<std::uint8_t>> {
    asked.push_back(r);
    return n++ == 0 ? first : second;
  });
  json region = {{"x", 10.5}, {"y", 20}, {"width", 300}, {"height", 40}, {"displayId", "1"}};
  auto a = ok("capture_region_snapshot", {{"region", region}});
  auto b = ok("capture_region_snapshot", {{"region", region}});
  fs::path preview = dir_ / "screenshots" / "region-preview.png";
  EXPECT_EQ(a["path"], preview.string());
  EXPECT_EQ(b["path"], a["path"]);
  auto file = read_bytes(preview);
  EXPECT_EQ(std::vector<std::uint8_t>(file.begin(), file.end()), second);

  std::string url = b["preview"];
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(url.rfind(prefix, 0), 0u);
  std::string encoded = url.substr(prefix.size());
  // Padded base64 always comes in whole groups of four characters.
  EXPECT_EQ(encoded.size() % 4, 0u);
  EXPECT_EQ(unbase64(encoded), second);
  ASSERT_EQ(asked.size(), 2u);
  // The fractional x and the display id reach the backend unchanged.
  EXPECT_EQ(asked[0], (Region{10.5, 20, 300, 40, std::string("1")}));
}

TEST_F(CommandsTest, RegionSnapshotTakesOnlyWhatTheDisplaysShow) {
  std::vector<Region> asked;
  backend_->on_capture([&](const Region& r) -> Result<std::vector<std::uint8_t>> {
    asked.push_back(r);
    return testing::solid_png(2, 2, 9);
  });
  struct Case {
    json region;
    std::optional<Region> captured;  // none: refused
  };
  // The scripted displays reach 1920 by 1080, as the first case shows by shrinking 32767 to that
  // size. In the second case, x 1900 with width 100 keeps 20 pixels, and y -10 with height 50
  // keeps rows 0..40. Regions entirely off every display, or with zero width, are refused before
  // the backend is asked.
  const Case cases[] = {
      {{{"x", 0}, {"y", 0}, {"width", 32767}, {"height", 32767}},
       Region{0, 0, 1920, 1080, std::nullopt}},
      {{{"x", 1900}, {"y", -10}, {"width", 100}, {"height", 50}},
       Region{1900, 0, 20, 40, std::nullopt}},
      {{{"x", 5000}, {"y", 5000}, {"width", 100}, {"height", 100}}, std::nullopt},
      {{{"x", -32767}, {"y", 0}, {"width", 100}, {"height", 100}}, std::nullopt},
      {{{"x", 10}, {"y", 10}, {"width", 0}, {"height", 100}}, std::nullopt},
  };
  for (const Case& c : cases) {
    asked.clear();
    if (c.captured) {
      ok("capture_region_snapshot", {{"region", c.region}});
      EXPECT_EQ(asked, std::vector<Region>{*c.captured}) << c.region.dump();
    } else {
      EXPECT_EQ(fails("capture_region_snapshot", {{"region", c.region}}),
                "采集区域不在任何显示器上，请重新选择区域。")
          << c.region.dump();
      EXPECT_TRUE(asked.empty()) << c.region.dump();
    }
  }
}

// The backend's error text is passed on as it is. The screenshots directory is created only after
// a capture succeeds.
TEST_F(CommandsTest, RegionSnapshotPassesFailuresOn) {
  backend_->on_capture([](const Region&) -> Result<std::vector<std::uint8_t>> {
    return make_error("屏幕截图失败");
  });
  json region = {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}};
  EXPECT_EQ(fails("capture_region_snapshot", {{"region", region}}), "屏幕截图失败");
  EXPECT_FALSE(fs::exists(dir_ / "screenshots"));

  backend_->on_capture([](const Region&) -> Result<std::vector<std::uint8_t>> {
    return testing::solid_png(2, 2, 0);
  });
  // A plain file where the screenshots directory should be makes the write fail with some
  // non-empty error.
  write_bytes(dir_ / "screenshots", "not a directory");
  EXPECT_FALSE(fails("capture_region_snapshot", {{"region", region}}).empty());
}

TEST_F(CommandsTest, PresetNamesWithControlCharactersOrTooLongAreRefusedAndNothingIsWritten) {
  json input = {{"overlapPx", 80},         {"renderDelayMs", 800},
                {"rowMergeThreshold", 15}, {"confidenceThreshold", 0.5},
                {"scrollChunk", 5},        {"maxEmptyFrames", 5}};
  struct Case {
    std::string name;
    std::string error;  // empty: saved
  };
  const std::string hundred = [] {
    std::string s;
    for (int i = 0; i < 100; ++i)
      s += "模";
    return s;
  }();
  // Control characters include NUL, tab, DEL and the C1 character U+0085 (bytes C2 85). Length is
  // counted in characters, not bytes: one hundred 模 (300 bytes) are allowed and a hundred and one
  // are not. Whitespace is trimmed before counting. The 10 MiB name gets the length error.
  const Case cases[] = {
      {std::string("a\0b", 3), "模板名称不能包含控制字符"},
      {"tab\tinside", "模板名称不能包含控制字符"},
      {"del\x7f", "模板名称不能包含控制字符"},
      {"c1\xc2\x85x", "模板名称不能包含控制字符"},
      {std::string(10 * 1024 * 1024, 'n'), "模板名称不能超过 100 个字符"},
      {hundred + "x", "模板名称不能超过 100 个字符"},
      {"  " + hundred + "\n", ""},  // trimmed first: 100 characters
      {"新模板 é", ""},
  };
  auto count = [&] { return state_->storage->list_presets()->size(); };
  std::size_t before = count();
  for (const Case& c : cases) {
    input["name"] = c.name;
    auto r = call("save_preset", {{"preset", input}});
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
      ++before;
    } else {
      ASSERT_FALSE(r.ok()) << c.name.substr(0, 40);
      EXPECT_EQ(r.error(), c.error) << c.name.substr(0, 40);
    }
    // After every refusal the preset count is still the same, so validation happens before
    // anything is stored.
    EXPECT_EQ(count(), before) << c.name.substr(0, 40);
  }
}

TEST_F(CommandsTest, PresetsSettingsDisplaysDiagnosticsAndPing) {
  auto presets = state_->storage->list_presets();
  ASSERT_TRUE(presets.ok());
  EXPECT_EQ(*call("list_presets"), to_json(*presets));

  // Every number here is out of range; the answer on 942 shows each one clamped: -5 to 0, 20000 to
  // 10000, 0 to 1, 1.7 to 1, 1000 to 100 and 0 to 1. The name is trimmed, and the new row gets id
  // 5.
  json input = {{"name", "  mine  "},         {"overlapPx", -5},
                {"renderDelayMs", 20000},     {"rowMergeThreshold", 0},
                {"confidenceThreshold", 1.7}, {"scrollChunk", 1000},
                {"maxEmptyFrames", 0}};
  auto saved = call("save_preset", {{"preset", input}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved,
            R"({"id":5,"name":"mine","overlapPx":0,"renderDelayMs":10000,"rowMergeThreshold":1,)"
            R"("confidenceThreshold":1,"scrollChunk":100,"maxEmptyFrames":1,"isBuiltin":false})");
  input["name"] = "   ";
  EXPECT_EQ(fails("save_preset", {{"preset", input}}), "模板名称不能为空");

  EXPECT_EQ(*call("get_settings"), to_json(AppSettings::defaults()));
  // maxFrames -3 is stored as 0 and the shortcut is trimmed. The save answer is the stored
  // settings, so it matches a following get_settings.
  json settings = {{"defaultDirection", "down"},
                   {"maxFrames", -3},
                   {"scrollUnits", 5},
                   {"captureShortcut", "  Ctrl+K "},
                   {"onboardingCompleted", true}};
  auto stored = ok("save_settings", {{"settings", settings}});
  EXPECT_EQ(stored["maxFrames"], 0);
  EXPECT_EQ(stored["captureShortcut"], "Ctrl+K");
  EXPECT_EQ(*call("get_settings"), *call("save_settings", {{"settings", settings}}));

  backend_->set_displays({DisplayInfo{"1", 2, Region{0, 0, 3840, 2160, std::string("1")}, true}});
  EXPECT_EQ(*call("list_displays"),
            R"([{"id":"1","scale":2,"bounds":{"x":0,"y":0,"width":3840,"height":2160,)"
            R"("displayId":"1"},"primary":true}])");

  auto diag = ok("get_native_diagnostics");
  EXPECT_EQ(diag["appDataDir"], dir_.string());
  EXPECT_EQ(*call("native_backend_ping"), R"({"platform":"scripted","version":"test"})");
}

TEST_F(CommandsTest, PermissionCommandsWhileIdleUseTheFreshVariants) {
  // When idle, check_permissions uses the fresh variant, which fresh_checks counts. A request for
  // an unknown kind still reaches the backend and answers false.
  backend_->set_permissions({"granted", "denied"});
  EXPECT_EQ(*call("check_permissions"),
            R"({"screenRecording":"granted","accessibility":"denied"})");
  EXPECT_EQ(backend_->fresh_checks, 1);
  EXPECT_EQ(*call("request_permission", {{"kind", "screenRecording"}}), R"({"granted":true})");
  EXPECT_EQ(*call("request_permission", {{"kind", "somethingElse"}}), R"({"granted":false})");
  EXPECT_EQ(backend_->count("request_permission"), 2);

  // A poisoned orchestrator lock counts as no capture running.
  state_->orchestrator->poison_for_testing();
  EXPECT_TRUE(call("check_permissions").ok());
  EXPECT_EQ(backend_->fresh_checks, 2);
  EXPECT_TRUE(call("request_permission", {{"kind", "accessibility"}}).ok());
  EXPECT_EQ(backend_->count("request_permission"), 3);
  // And the cancel request still answers.
  EXPECT_EQ(*call("cancel_capture"), R"({"ok":true})");
}

TEST_F(CommandsTest, IdleCaptureControlsAnswerOkAndSendNothing) {
  for (const char* name : {"pause_capture", "resume_capture", "cancel_capture"})
    EXPECT_EQ(*call(name), R"({"ok":true})") << name;
  EXPECT_TRUE(host_->events().empty());
  // The raised cancel flag does not stop the next run: it ends on its frame limit.
  auto png = testing::solid_png(8, 8, 30);
  backend_->push_frame({png, {OcrLine{"only row", {0, 0, 40, 10}, 0.99}}});
  auto o = options_for("after-cancel");
  o.max_frames = 2;
  auto answer = call("start_capture", {{"options", options_json(o)}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  auto task = ok("get_task", {{"taskId", json::parse(*answer)["taskId"]}});
  EXPECT_EQ(task["status"], "completed");
}

TEST_F(CommandsTest, StartCaptureAnswersOnlyWhenTheRunEnds) {
  Gate gate;
  auto answer = start_held_run(gate, "held");
  EXPECT_TRUE(state_->orchestrator->is_running());
  // The answer is still pending while the worker is parked, because start_capture answers only
  // when the run ends.
  EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);

  // Permission commands during the run: the plain check, and no request at all.
  int fresh = backend_->fresh_checks;
  int plain = backend_->count("check_permissions");
  EXPECT_TRUE(call("check_permissions").ok());
  EXPECT_EQ(backend_->fresh_checks, fresh);
  EXPECT_EQ(backend_->count("check_permissions"), plain + 1);
  EXPECT_EQ(fails("request_permission", {{"kind", "accessibility"}}),
            "采集进行中，无法刷新权限进程。请停止采集后再重新检查权限。");
  EXPECT_EQ(backend_->count("request_permission"), 0);

  // A second start is refused by the orchestrator while the first goes on.
  EXPECT_EQ(fails("start_capture", {{"options", options_json(options_for("second"))}}),
            "已有采集任务正在进行");
  EXPECT_TRUE(state_->orchestrator->is_running());
  EXPECT_FALSE(fs::exists(dir_ / "exports" / "second.txt"));

  auto state = state_->orchestrator->state();
  ASSERT_TRUE(state.ok() && state->task_id.has_value());
  auto id = *state->task_id;
  EXPECT_EQ(ok("get_task", {{"taskId", id}})["status"], "running");

  // The cancel is sent first and then the gate is opened, so the worker sees the cancel as soon as
  // its capture returns.
  EXPECT_EQ(*call("cancel_capture"), R"({"ok":true})");
  gate.open();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  auto result = answer.get();
  ASSERT_TRUE(result.ok()) << result.error();
  // The final answer has two keys, outputPath then taskId, and gives the file of the first run.
  EXPECT_EQ(*result, R"({"outputPath":")" + (dir_ / "exports" / "held.txt").string() +
                         R"(","taskId":)" + std::to_string(id) + "}");
  EXPECT_EQ(ok("get_task", {{"taskId", id}})["status"], "cancelled");
  EXPECT_FALSE(state_->orchestrator->is_running());

  // The events came through the host, starting with the run's start notice.
  auto events = host_->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().first, "capture:progress");
  EXPECT_NE(events.front().second.find("采集已开始"), std::string::npos);
  EXPECT_NE(events.back().second.find("\"cancelled\""), std::string::npos);

  // After the run, the request reaches the platform again.
  EXPECT_TRUE(call("request_permission", {{"kind", "accessibility"}}).ok());
  EXPECT_EQ(backend_->count("request_permission"), 1);
}

// Pause and resume change the stored task status at once, while the worker is still parked.
TEST_F(CommandsTest, PauseAndResumeActOnTheRunningCapture) {
  Gate gate;
  auto answer = start_held_run(gate, "paused");
  auto id = *state_->orchestrator->state()->task_id;
  EXPECT_EQ(*call("pause_capture"), R"({"ok":true})");
  EXPECT_EQ(ok("get_task", {{"taskId", id}})["status"], "paused");
  EXPECT_EQ(*call("resume_capture"), R"({"ok":true})");
  EXPECT_EQ(ok("get_task", {{"taskId", id}})["status"], "running");
  EXPECT_TRUE(call("cancel_capture").ok());
  gate.open();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(answer.get().ok());
}

TEST_F(CommandsTest, AFailedRunRejectsWithItsText) {
  // With screen recording denied, the run is refused before any row or event exists.
  backend_->set_permissions({"denied", "denied"});
  EXPECT_EQ(fails("start_capture", {{"options", options_json(options_for("denied"))}}),
            "开始采集前需要屏幕录制权限。请在系统设置中授权 BrindleMoss，然后回到应用重新检查。");
  EXPECT_TRUE(host_->events().empty());
  EXPECT_TRUE(ok("list_tasks").empty());
}

// Paths go out as text with U+FFFD for bytes that are not UTF-8; so do platform values.
TEST(CommandTexts, InvalidUtf8BecomesReplacementCharacters) {
  // A platform value with a byte that is not UTF-8.
  class OddBackend : public Backend {
   public:
    json ping() override { return json{{"platform", std::string("mac\xff")}, {"version", "1"}}; }
  };
  // The data directory's name contains the byte 0xFF. On disk it is used unchanged, and only the
  // text of the answer is replaced.
  fs::path dir = fs::temp_directory_path() / ("bm-commands-\xff-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto host = std::make_shared<RecordingHost>(dir);
  auto backend = std::make_shared<OddBackend>();
  backend->push_frame({testing::solid_png(2, 2, 7), {}});
  auto state = AppState::create(*host, backend, std::make_shared<FastClock>());
  ASSERT_TRUE(state.ok()) << state.error();
  CommandLayer layer(host);

  auto ping = layer.call(*state, "native_backend_ping", json::object());
  ASSERT_TRUE(ping.ok()) << ping.error();
  // The 0xFF byte comes out as U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(*ping, "{\"platform\":\"mac\xEF\xBF\xBD\",\"version\":\"1\"}");

  json region = {{"x", 0}, {"y", 0}, {"width", 2}, {"height", 2}};
  auto snap = layer.call(*state, "capture_region_snapshot", {{"region", region}});
  ASSERT_TRUE(snap.ok()) << snap.error();
  std::string path = json::parse(*snap)["path"];
  // The path in the answer has the replacement character, but the file itself exists under the raw
  // byte name.
  EXPECT_NE(path.find("bm-commands-\xEF\xBF\xBD-"), std::string::npos) << path;
  EXPECT_TRUE(fs::exists(dir / "screenshots" / "region-preview.png"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace bm::commands
