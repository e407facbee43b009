// One instance per data folder, with two real processes: the first runs a capture with its main
// window hidden; a second start says so, brings the first's window back and ends, leaving the
// first's task and TXT as they were. Also the start itself: a malformed interrupted row does not
// stop it, and the recovery's file work is off the UI thread. Every start runs in a child.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "capture/recovery.hpp"
#include "capture/txt_order.hpp"
#include "framework/core.hpp"
#include "framework/gui_support.hpp"
#include "lib/shell.hpp"
#include "storage/sqlite.hpp"
#include "support/app_process.hpp"
#include "support/shell_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace bm::lib {
namespace {

namespace fs = std::filesystem;
using framework::test::pump_until;
using framework::test::run_js;
using testing::app_data_dir;
using testing::when_running;

std::optional<bool> visible(const framework::Window& w) {
  auto v = w.is_visible();
  return v.ok() ? std::optional<bool>(*v) : std::nullopt;
}

// Reads one byte from fd within ms; 0 when none came.
char read_byte(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  char c = 0;
  if (::poll(&p, 1, ms) != 1 || ::read(fd, &c, 1) != 1)
    return 0;
  return c;
}

std::string scalar(const std::string& sql) {
  auto c = storage::sqlite::Connection::open((app_data_dir() / "brindlemoss.db").string(),
                                             SQLITE_OPEN_READONLY);
  if (!c.ok())
    return "error: " + c.error();
  auto st = c->prepare(sql);
  if (!st.ok() || !st->step().ok())
    return "error";
  auto v = st->get_text(0);
  return v.ok() ? *v : "error: " + v.error();
}

// The first instance: starts an "up" capture held in its first frame, hides its main window,
// says 'r'; says 'v' once the window is shown again. Never ends by itself.
[[noreturn]] void first_instance(int report) {
  auto backend = std::make_shared<testing::Backend>();
  auto png = testing::solid_png(8, 8, 120);
  backend->set_lines(png, {OcrLine{"row", {0, 0, 20, 10}, 0.99}});
  auto gate = std::make_shared<testing::Gate>();
  int captures = 0;
  backend->on_capture([gate, png, &captures](const Region&) -> Result<std::vector<std::uint8_t>> {
    if (++captures > 1)
      gate->wait();
    return png;
  });
  RunOptions options;
  options.backend = [backend] { return backend; };
  options.clock = std::make_shared<testing::FastClock>();
  options.after_setup = [gate, report](const framework::AppHandle& app) {
    when_running([app, gate, report] {
      auto core = app.core();
      bool started = testing::start_capture_from_page(*core, "up", "first");
      bool held = started && pump_until([&] { return gate->held(); }, 20000);
      auto main = app.get_window("main");
      bool hidden = held && main && main->hide().ok() &&
                    pump_until([&] { return visible(*main) == false; }, 5000);
      char word = hidden ? 'r' : 'x';
      (void)::write(report, &word, 1);
      g_timeout_add_full(
          G_PRIORITY_DEFAULT, 50,
          [](gpointer data) -> gboolean {
            auto* ctx = static_cast<std::pair<framework::AppHandle, int>*>(data);
            auto w = ctx->first.get_window("main");
            if (w && visible(*w) == true) {
              char v = 'v';
              (void)::write(ctx->second, &v, 1);
              return G_SOURCE_REMOVE;
            }
            return G_SOURCE_CONTINUE;
          },
          new std::pair<framework::AppHandle, int>(app, report),
          [](gpointer data) { delete static_cast<std::pair<framework::AppHandle, int>*>(data); });
    });
  };
  run(options);
}

TEST(SingleInstance, ASecondStartShowsTheFirstAndLeavesItsRunAlone) {
  ASSERT_NE(std::getenv("XDG_DATA_HOME"), nullptr) << "run under scripts/with-xvfb.sh";
  fs::remove_all(app_data_dir());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t first = ::fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    ::close(fds[0]);
    first_instance(fds[1]);
  }
  ::close(fds[1]);
  ASSERT_EQ(read_byte(fds[0], 90000), 'r') << "the first instance did not get its run going";
  const std::string status = scalar("SELECT status FROM tasks WHERE id = 1");
  EXPECT_EQ(status, "running");
  const std::string txt = testing::read_file(app_data_dir() / "exports" / "first.txt");
  EXPECT_EQ(txt, "row\n");

  // The second start, in a process of its own as the executable would be.
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  pid_t second = ::fork();
  ASSERT_GE(second, 0);
  if (second == 0) {
    ::close(err[0]);
    ::dup2(err[1], 2);
    RunOptions options;
    options.backend = [] { return std::make_shared<testing::Backend>(); };
    options.after_setup = [](const framework::AppHandle& app) { app.exit(7); };
    _exit(run_application(options));
  }
  ::close(err[1]);
  int code = -1;
  for (int i = 0; i < 600 && ::waitpid(second, &code, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;)
    said.append(buf, static_cast<std::size_t>(n));
  ::close(err[0]);
  ASSERT_TRUE(WIFEXITED(code)) << code;
  EXPECT_EQ(WEXITSTATUS(code), 0) << said;
  EXPECT_NE(said.find("BrindleMoss 已在运行（数据目录 " + app_data_dir().string() + "）"),
            std::string::npos)
      << said;

  EXPECT_EQ(read_byte(fds[0], 10000), 'v') << "the first instance's window was not shown";
  EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0) << "the first instance ended";
  EXPECT_EQ(scalar("SELECT status FROM tasks WHERE id = 1"), "running");
  EXPECT_EQ(scalar("SELECT CAST(COUNT(*) AS TEXT) FROM tasks"), "1");
  EXPECT_EQ(testing::read_file(app_data_dir() / "exports" / "first.txt"), txt);
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  ::close(fds[0]);
  fs::remove_all(app_data_dir());
}

// The events the shell sent during a start, in order.
using Sent = std::vector<std::pair<std::string, framework::Json>>;

// Runs a start in a child with `prepare` before it and `check` right after setup (UI thread),
// given the events setup sent; check's word comes back, or 0 (a child that sends no word in
// time, a start that hangs, is killed).
char start_in_child(std::function<void()> prepare,
                    std::function<char(const framework::AppHandle&, const Sent&)> check) {
  int fds[2];
  if (::pipe(fds) != 0)
    return 0;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    prepare();
    Sent sent;
    RunOptions options;
    options.backend = [] { return std::make_shared<testing::Backend>(); };
    options.on_event = [&](const std::string& event, const framework::Json& payload) {
      sent.emplace_back(event, payload);
    };
    options.after_setup = [&](const framework::AppHandle& app) {
      char word = check(app, sent);
      (void)::write(fds[1], &word, 1);
      app.run_on_main_thread([app] { app.exit(0); });
    };
    _exit(run_application(options));
  }
  ::close(fds[1]);
  char word = read_byte(fds[0], 90000);
  ::close(fds[0]);
  if (word == 0)
    ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return 0;
  return word;
}

// Rows as an earlier process left them: interrupted "up" runs, one with a text in region_x.
void plant_interrupted_rows() {
  auto storage = storage::Storage::open(app_data_dir());
  ASSERT_TRUE(storage.ok()) << storage.error();
  CaptureOptions o;
  o.direction = "up";
  for (const char* name : {"good", "bad"}) {
    auto id =
        (*storage)->create_task(o, app_data_dir() / "exports" / (std::string(name) + ".txt"), 1);
    ASSERT_TRUE(id.ok());
    testing::write_file(app_data_dir() / "exports" / (std::string(name) + ".txt"), "2\n1\n");
  }
  auto raw = storage::sqlite::Connection::open((app_data_dir() / "brindlemoss.db").string(),
                                               SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE(raw->execute_batch("UPDATE tasks SET region_x = 'abc' WHERE id = 2").ok());
}

TEST(SingleInstance, AMalformedInterruptedRowDoesNotStopTheStart) {
  ASSERT_NE(std::getenv("XDG_DATA_HOME"), nullptr) << "run under scripts/with-xvfb.sh";
  fs::remove_all(app_data_dir());
  char word =
      start_in_child(plant_interrupted_rows, [](const framework::AppHandle& app, const Sent& sent) {
        auto state = app.state<commands::AppState>();
        auto ids = state ? state->storage->interrupted_task_ids()
                         : Result<std::vector<std::int64_t>>(make_error("no state"));
        if (!ids.ok() || !ids->empty())
          return 'x';
        // The activity log counts both rows and names the one that could not be read.
        const Sent want = {
            {"app:log", framework::Json("已恢复 2 个中断任务；部分 TXT 输出已保留")},
            {"app:log", framework::Json(capture::skipped_row_notice(
                            2, "Invalid column type Text at index: 5, name: region_x"))},
        };
        return sent == want ? 's' : 'l';
      });
  EXPECT_EQ(word, 's') << "x: rows left interrupted; l: not in the activity log as expected";
  EXPECT_EQ(scalar("SELECT group_concat(status) FROM tasks"), "failed,failed");
  EXPECT_EQ(testing::read_file(app_data_dir() / "exports" / "bad.txt"), "2\n1\n");
  EXPECT_EQ(testing::read_file(app_data_dir() / "exports" / "good.txt"), "1\n2\n");
  fs::remove_all(app_data_dir());
}

// The TXT is put in order off the UI thread: setup is done while the file is still held.
TEST(SingleInstance, TheRecoveryRewritesTxtFilesOffTheUiThread) {
  ASSERT_NE(std::getenv("XDG_DATA_HOME"), nullptr) << "run under scripts/with-xvfb.sh";
  fs::remove_all(app_data_dir());
  std::optional<capture::TxtGuard> held;
  const fs::path good = app_data_dir() / "exports" / "good.txt";
  char word = start_in_child(
      [&] {
        plant_interrupted_rows();
        held.emplace(good);
      },
      [&](const framework::AppHandle&, const Sent&) {
        bool waiting = testing::read_file(good) == "2\n1\n";
        held.reset();
        bool done = pump_until([&] { return testing::read_file(good) == "1\n2\n"; }, 10000);
        return waiting && done ? 'o' : (waiting ? 'w' : 'x');
      });
  EXPECT_EQ(word, 'o');
  fs::remove_all(app_data_dir());
}

}  // namespace
}  // namespace bm::lib
