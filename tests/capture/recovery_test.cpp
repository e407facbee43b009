// The order of an "up" run's TXT survives a stop anywhere: killed with SIGKILL before the
// reversal, between it and the finished row, and after; a TXT noted as half reversed; rows that
// cannot be read; leftover temporary files; a run that starts while the recovery still works.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "capture/capture_fixture.hpp"
#include "capture/recovery.hpp"
#include "capture/txt_order.hpp"
#include "storage/sqlite.hpp"
#include "text/digest.hpp"

namespace bm::testing {
namespace {

namespace fs = std::filesystem;

// The chat of capture_test read upwards, top to bottom, and its Markdown.
constexpr const char* kUpText =
    "昨天 18:42\n早上好\nBob 10:01\n今天有空吗\n10:05\nAlice\n有空\n下午 3:00 见\nBob\n好\n再见\n";
constexpr const char* kUpMarkdown =
    "## 昨天 18:42\n\n早上好\n\nBob 10:01\n\n今天有空吗\n\n10:05\n\nAlice\n\n有空\n\n"
    "## 下午 3:00 见\n\nBob\n\n好\n\n再见\n";

std::string reversed_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  std::string out;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    out += *it + "\n";
  return out;
}

std::string md5(const std::string& s) {
  return text::md5_hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

std::shared_ptr<storage::Storage> open(const fs::path& dir) {
  auto s = storage::Storage::open(dir);
  if (!s.ok())
    throw std::runtime_error(s.error());
  return *s;
}

CaptureOptions up_options(std::int64_t preset_id) {
  CaptureOptions o;
  o.region = Region{100, 200, Chat::kWidth, Chat::kView, std::nullopt};
  o.direction = "up";
  o.preset_id = preset_id;
  o.output_basename = "chat";
  o.scroll_units = 3;
  return o;
}

// Where the child kills itself during its "up" run.
enum class Stop {
  BeforeReversal,  // the frame that ends the loop, before the finalisation
  BeforeFinish,    // TXT reversed and Markdown written, the row not finished yet
  AfterFinish,     // the row finished, the final event not sent
};

// A clock that runs `hook` whenever the run asks for the time.
class WatchedClock : public FakeClock {
 public:
  std::function<void()> hook;
  std::chrono::steady_clock::time_point now() override {
    if (hook)
      hook();
    return FakeClock::now();
  }
};

[[noreturn]] void run_and_die(const fs::path& dir, Stop stop) {
  auto storage = open(dir);
  auto preset = storage->save_preset(PresetInput{"测试", 0, 100, 10, 0.5, 2, 2});
  if (!preset.ok())
    _exit(2);
  ScriptedBackend backend;
  backend.set_long_picture(Chat::standard().picture(140, 20));
  auto clock = std::make_shared<WatchedClock>();
  RecordingSink sink(clock);
  capture::CaptureOrchestrator orch(clock);
  auto die = [] { ::raise(SIGKILL); };
  const fs::path md = dir / "exports" / "chat.md";
  switch (stop) {
    case Stop::BeforeReversal:
      // Frame 6 is the second unchanged one: the loop ends there. Its first capture is the
      // tenth: each frame after a scroll takes two.
      backend.before_capture([&](int call) {
        if (call == 10)
          die();
      });
      break;
    case Stop::BeforeFinish:
      clock->hook = [&] {
        if (fs::exists(md))
          die();
      };
      break;
    case Stop::AfterFinish:
      sink.on_emit([&](const CaptureProgress& p) {
        if (p.status == "completed")
          die();
      });
      break;
  }
  (void)orch.run(sink, *storage, backend, up_options(preset->id));
  _exit(3);  // not killed
}

TEST(UpTxtOrder, KilledAtEveryStopTheNextStartLeavesItTopToBottom) {
  struct Case {
    Stop stop;
    const char* name;
    const char* status_after_kill;
    bool markdown;
  };
  const Case cases[] = {
      {Stop::BeforeReversal, "before the reversal", "running", false},
      {Stop::BeforeFinish, "between the reversal and the finished row", "running", true},
      {Stop::AfterFinish, "after the finished row", "completed", true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
      run_and_die(dir.path(), c.stop);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.name << ": " << status;

    auto storage = open(dir.path());
    auto killed = storage->get_task(1);
    ASSERT_TRUE(killed.ok() && killed->has_value()) << c.name;
    EXPECT_EQ((*killed)->status, c.status_after_kill) << c.name;

    // The next start, twice over: a second recovery changes nothing.
    for (int start = 0; start < 2; ++start) {
      auto r = capture::recover_interrupted_tasks(*storage);
      ASSERT_TRUE(r.ok()) << r.error();
      capture::finish_recovery(*storage, r->txts);
      EXPECT_EQ(read_file(dir.path() / "exports" / "chat.txt"), kUpText)
          << c.name << ", start " << start;
    }
    EXPECT_EQ(fs::exists(dir.path() / "exports" / "chat.md"), c.markdown) << c.name;
    if (c.markdown) {
      EXPECT_EQ(read_file(dir.path() / "exports" / "chat.md"), kUpMarkdown) << c.name;
    }
    auto t = storage->get_task(1);
    EXPECT_NE((*t)->status, "running") << c.name;
  }
}

// order_txt on each state a stop can leave: what is noted in the store against what the file
// holds.
TEST(UpTxtOrder, EachNotedStateIsFinishedOnceAndOnlyOnce) {
  const std::string ordered = "a\nb\nc\n";
  const std::string bottom_up = reversed_lines(ordered);
  struct Case {
    const char* name;
    std::optional<storage::TxtOrder> order;
    std::string file;
    bool newer_task_on_the_file;
    std::string want;
  };
  const Case cases[] = {
      {"bottom-up", storage::TxtOrder{"bottom-up", std::nullopt}, bottom_up, false, ordered},
      {"stopped before the rename", storage::TxtOrder{"reversing", md5(ordered)}, bottom_up, false,
       ordered},
      {"stopped after the rename", storage::TxtOrder{"reversing", md5(ordered)}, ordered, false,
       ordered},
      {"in order", storage::TxtOrder{"in-order", std::nullopt}, bottom_up, false, bottom_up},
      {"nothing noted (a down run)", std::nullopt, bottom_up, false, bottom_up},
      {"taken over by a newer task", storage::TxtOrder{"bottom-up", std::nullopt}, bottom_up, true,
       bottom_up},
      {"blank lines and CR LF", storage::TxtOrder{"bottom-up", std::nullopt}, "c\r\n\n b\na", false,
       "a\n b\nc\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto storage = open(dir.path());
    const fs::path txt = dir.path() / "exports" / "t.txt";
    CaptureOptions o;
    o.direction = "up";
    auto id = storage->create_task(o, txt, 1);
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(storage->finish_task(*id, "failed", 1, "x").ok());
    if (c.order) {
      ASSERT_TRUE(storage->set_txt_order(*id, *c.order).ok());
    }
    if (c.newer_task_on_the_file) {
      ASSERT_TRUE(storage->create_task(o, txt, 1).ok());
    }
    write_file(txt, c.file);
    for (int call = 0; call < 2; ++call) {
      ASSERT_TRUE(capture::order_txt(*storage, *id, txt).ok()) << c.name;
      EXPECT_EQ(read_file(txt), c.want) << c.name << ", call " << call;
    }
  }
}

TEST(UpTxtOrder, AMissingFileIsNothingToDo) {
  TempDir dir;
  auto storage = open(dir.path());
  CaptureOptions o;
  o.direction = "up";
  auto id = storage->create_task(o, dir.path() / "exports" / "gone.txt", 1);
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(storage->set_txt_order(*id, {"bottom-up", std::nullopt}).ok());
  EXPECT_TRUE(capture::order_txt(*storage, *id, dir.path() / "exports" / "gone.txt").ok());
  EXPECT_FALSE(fs::exists(dir.path() / "exports" / "gone.txt"));
}

// A row that cannot be read does not stop the start: it is marked failed, its file is left as
// it is, and the activity log names it; the other rows are recovered as usual.
TEST(Recovery, AMalformedInterruptedRowIsSkippedAndMarkedFailed) {
  TempDir dir;
  auto storage = open(dir.path());
  CaptureOptions o;
  o.direction = "up";
  auto good = storage->create_task(o, dir.path() / "exports" / "good.txt", 1);
  auto bad = storage->create_task(o, dir.path() / "exports" / "bad.txt", 1);
  ASSERT_TRUE(good.ok() && bad.ok());
  write_file(dir.path() / "exports" / "good.txt", "c\nb\na\n");
  write_file(dir.path() / "exports" / "bad.txt", "c\nb\na\n");
  {
    auto raw = storage::sqlite::Connection::open((dir.path() / storage::kDatabaseFile).string(),
                                                 SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(raw.ok());
    ASSERT_TRUE(
        raw->execute_batch(
               ("UPDATE tasks SET region_x = 'abc' WHERE id = " + std::to_string(*bad)).c_str())
            .ok());
  }

  auto r = capture::recover_interrupted_tasks(*storage);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->interrupted, 2u);
  ASSERT_EQ(r->skipped.size(), 1u);
  EXPECT_EQ(r->skipped[0],
            capture::skipped_row_notice(*bad,
                                        "Invalid column type Text at index: 5, name: "
                                        "region_x"));
  EXPECT_NE(r->skipped[0].find(std::to_string(*bad)), std::string::npos);
  capture::finish_recovery(*storage, r->txts);

  EXPECT_EQ(read_file(dir.path() / "exports" / "good.txt"), "a\nb\nc\n");
  EXPECT_EQ(read_file(dir.path() / "exports" / "bad.txt"), "c\nb\na\n");
  auto ids = storage->interrupted_task_ids();
  ASSERT_TRUE(ids.ok());
  EXPECT_TRUE(ids->empty());
}

TEST(Recovery, LeftoverTemporaryFilesOfEarlierProcessesGo) {
  TempDir dir;
  auto storage = open(dir.path());
  const fs::path exports = dir.path() / "exports";
  const std::string own = ".tmp-" + std::to_string(::getpid()) + "-0";
  for (const std::string& name :
       {std::string(".tmp-4000000-0"), std::string(".tmp-12-345"), own, std::string(".tmp-x-1"),
        std::string("notes.tmp-1-2"), std::string(".tmp-1-"), std::string("chat.txt")})
    write_file(exports / name, "kept?");
  fs::create_directory(exports / ".tmp-7-7");
  fs::create_symlink(exports / "chat.txt", exports / ".tmp-8-8");

  auto r = capture::recover_interrupted_tasks(*storage);
  ASSERT_TRUE(r.ok());
  capture::finish_recovery(*storage, r->txts);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(exports))
    left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{own, ".tmp-x-1", "notes.tmp-1-2", ".tmp-1-", "chat.txt",
                                         ".tmp-7-7", ".tmp-8-8"}));
}

// The file work of the recovery runs beside new runs: a run on another file neither waits for
// it nor is touched; a run on the same file waits for that one file, and the recovery leaves a
// file that a newer task has taken over to that task.
TEST(Recovery, RunsStartedWhileItWorksAreNotTouchedNorHeldByOtherFiles) {
  TempDir dir;
  auto storage = open(dir.path());
  auto preset = storage->save_preset(PresetInput{"测试", 0, 100, 10, 0.5, 2, 2});
  ASSERT_TRUE(preset.ok());
  const fs::path chat_txt = dir.path() / "exports" / "chat.txt";
  // An earlier process's "up" run on chat.txt, stopped bottom-up.
  CaptureOptions old = up_options(preset->id);
  auto earlier = storage->create_task(old, chat_txt, preset->id);
  ASSERT_TRUE(earlier.ok());
  ASSERT_TRUE(storage->set_txt_order(*earlier, {"bottom-up", std::nullopt}).ok());
  write_file(chat_txt, "old 2\nold 1\n");
  auto found = capture::recover_interrupted_tasks(*storage);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->txts.size(), 1u);

  auto clock = std::make_shared<FakeClock>();
  capture::CaptureOrchestrator orch(clock);
  auto up_run = [&](const std::string& basename) {
    ScriptedBackend backend;
    backend.set_long_picture(Chat::standard().picture(140, 20));
    RecordingSink sink(clock);
    auto o = up_options(preset->id);
    o.output_basename = basename;
    return orch.run(sink, *storage, backend, o);
  };

  std::optional<capture::TxtGuard> held(chat_txt);  // the recovery is slow on chat.txt
  std::atomic<bool> recovered{false};
  std::thread recovery([&] {
    capture::finish_recovery(*storage, found->txts);
    recovered = true;
  });

  auto other = up_run("other");
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_EQ(read_file(dir.path() / "exports" / "other.txt"), kUpText);
  EXPECT_FALSE(recovered);

  std::atomic<bool> same_done{false};
  Result<capture::RunResult> same = make_error("not run");
  std::thread same_file([&] {
    same = up_run("chat");
    same_done = true;
  });
  // The recovery and the run both wait for the file; without the guard the run would not.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (capture::TxtGuard::waiting(chat_txt) < 2 && !same_done &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(capture::TxtGuard::waiting(chat_txt), 2u)
      << "the run did not wait for the file being put in order";
  EXPECT_FALSE(same_done);
  // It waits before it empties the file or takes it over with a row of its own.
  EXPECT_EQ(read_file(chat_txt), "old 2\nold 1\n");
  auto owner = storage->newest_task_writing(chat_txt.string());
  EXPECT_TRUE(owner.ok() && *owner == *earlier) << "the run took the file over";
  held.reset();
  same_file.join();
  recovery.join();
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_EQ(read_file(chat_txt), kUpText);
}

}  // namespace
}  // namespace bm::testing
