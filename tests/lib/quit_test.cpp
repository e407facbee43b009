// "退出" during a running capture: the process ends at once with exit code 0, by the shutdown
// path and not by waiting for the run; at the next start the task is in the recovery notice.
// The first start runs in a child process through run(), as the shipped executable does.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "framework/core.hpp"
#include "framework/gui_support.hpp"
#include "lib/shell.hpp"
#include "support/app_process.hpp"
#include "support/shell_fixtures.hpp"

namespace bm::lib {
namespace {

namespace fs = std::filesystem;
using framework::Json;
using framework::test::pump_until;
using framework::test::run_js;
using testing::app_data_dir;
using testing::when_running;

// The child: starts a capture from the page, holds it in its first frame, then clicks "退出".
[[noreturn]] void quit_during_a_capture(int report) {
  auto backend = std::make_shared<testing::Backend>();
  auto png = testing::solid_png(8, 8, 120);
  backend->set_lines(png, {OcrLine{"row", {0, 0, 20, 10}, 0.99}});
  auto gate = std::make_shared<testing::Gate>();  // never opened: the run does not end
  backend->on_capture([gate, png](const Region&) -> Result<std::vector<std::uint8_t>> {
    gate->wait();
    return png;
  });
  RunOptions options;
  options.backend = [backend] { return backend; };
  options.clock = std::make_shared<testing::FastClock>();
  options.after_setup = [gate, report](const framework::AppHandle& app) {
    when_running([app, gate, report] {
      auto core = app.core();
      bool started = testing::start_capture_from_page(*core, "down", "quitting");
      bool held = started && pump_until([&] { return gate->held(); }, 20000);
      char word = held && core->tray ? 'q' : 'x';
      (void)::write(report, &word, 1);
      if (word == 'q')
        core->tray->config.on_menu_event(app, "quit");
      else
        app.exit(5);
    });
  };
  run(options);
}

TEST(Quit, DuringACaptureEndsTheProcessWithZeroAndTheTaskIsRecovered) {
  ASSERT_NE(std::getenv("XDG_DATA_HOME"), nullptr) << "run under scripts/with-xvfb.sh";
  fs::remove_all(app_data_dir());
  ::unsetenv("OMP_THREAD_LIMIT");

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    quit_during_a_capture(fds[1]);
  }
  ::close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  char word = 0;
  ASSERT_EQ(::poll(&p, 1, 90000), 1) << "the child did not get to the quit";
  ASSERT_EQ(::read(fds[0], &word, 1), 1);
  ::close(fds[0]);
  const auto clicked = std::chrono::steady_clock::now();
  EXPECT_EQ(word, 'q') << "the capture did not start";

  // Not a speed figure: a process that waits for its run (5 s and more) has not ended at once.
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() - clicked < std::chrono::seconds(2))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the process was still running 2 s after 退出";
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The next start, in this process: the run's row is recovered and announced.
  std::vector<std::pair<std::string, Json>> events;
  std::optional<std::string> omp;
  std::vector<std::string> statuses;
  RunOptions options;
  options.backend = [] { return std::make_shared<testing::Backend>(); };
  options.on_event = [&](const std::string& event, const Json& payload) {
    events.emplace_back(event, payload);
  };
  options.after_setup = [&](const framework::AppHandle& app) {
    // Set before any thread started, although nothing was recognised.
    if (const char* v = std::getenv("OMP_THREAD_LIMIT"))
      omp = v;
    auto tasks = app.state<commands::AppState>()->storage->list_tasks(10);
    if (tasks.ok()) {
      for (const auto& t : *tasks)
        statuses.push_back(t.status);
    }
    app.run_on_main_thread([app] { app.exit(0); });
  };
  EXPECT_EQ(run_application(options), 0);
  EXPECT_EQ(statuses, std::vector<std::string>{"failed"});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].first, "app:log");
  EXPECT_EQ(events[0].second, Json("已恢复 1 个中断任务；部分 TXT 输出已保留"));
  EXPECT_EQ(omp, "1");
  fs::remove_all(app_data_dir());
}

}  // namespace
}  // namespace bm::lib
