// "退出" during a running capture: the process ends at once with exit code 0, by the shutdown
// path and not by waiting for the run; at the next start the task is in the recovery notice.
// The first start runs in a child process through run(), as the shipped executable does; the
// second, in this process, must set OMP_THREAD_LIMIT=1 before it makes any thread.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "framework/core.hpp"
#include "framework/gui_support.hpp"
#include "lib/shell.hpp"
#include "lib/single_instance.hpp"
#include "support/app_process.hpp"
#include "support/shell_fixtures.hpp"

// Every thread of this process is made through here first. setenv while another thread reads
// the environment is a race (fontconfig's and GLib's threads read it as they start), so the start
// must set OMP_THREAD_LIMIT before it makes its first thread: once armed, the next thread made
// notes what the variable was at that moment, before the thread exists.
namespace {
// Set once the libraries are loaded: the executable's own initialisers run after theirs.
// JavaScriptCore starts its memory scavenger from a library initialiser, before main; no code of
// the application can come before that one thread, which does not read the environment.
std::atomic<bool> loaded{false};
std::atomic<int> made_since_load{0};
std::atomic<bool> armed{false};
std::atomic<bool> first_thread_seen{false};
char omp_at_first_thread[16] = {};  // empty when unset

[[gnu::constructor]] void note_loaded() {
  loaded = true;
}
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (loaded)
    ++made_since_load;
  if (armed.exchange(false)) {
    if (const char* v = std::getenv("OMP_THREAD_LIMIT"))
      std::snprintf(omp_at_first_thread, sizeof omp_at_first_thread, "%s", v);
    first_thread_seen = true;
  }
  return real(thread, attr, start, arg);
}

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

// The child: holds a capture in its first frame, ends the loop by "退出" or by SIGTERM, and
// reports whether the data folder is still held once run_application has returned: 'h' held,
// 'f' free, 'x' the capture did not start.
[[noreturn]] void end_during_a_capture(int report, bool by_signal) {
  auto backend = std::make_shared<testing::Backend>();
  auto png = testing::solid_png(8, 8, 120);
  backend->set_lines(png, {OcrLine{"row", {0, 0, 20, 10}, 0.99}});
  auto gate = std::make_shared<testing::Gate>();  // never opened while the process lives
  backend->on_capture([gate, png](const Region&) -> Result<std::vector<std::uint8_t>> {
    gate->wait();
    return png;
  });
  bool started = false;
  RunOptions options;
  options.backend = [backend] { return backend; };
  options.clock = std::make_shared<testing::FastClock>();
  options.after_setup = [gate, by_signal, &started](const framework::AppHandle& app) {
    when_running([app, gate, by_signal, &started] {
      auto core = app.core();
      started = testing::start_capture_from_page(*core, "down", "ending") &&
                pump_until([&] { return gate->held(); }, 20000);
      if (!started)
        app.exit(5);
      else if (by_signal)
        ::kill(::getpid(), SIGTERM);
      else if (core->tray)
        core->tray->config.on_menu_event(app, "quit");
      else
        app.exit(0);
    });
  };
  int code = run_application(options);
  auto lock = InstanceLock::acquire(app_data_dir());
  char word = !started ? 'x' : (lock.ok() && !lock->has_value() ? 'h' : 'f');
  (void)::write(report, &word, 1);
  std::_Exit(code);
}

// The loop ends while the capture thread may still write: the data folder stays held until the
// process has ended, so no later start can write beside that run; a termination signal ends the
// loop the same way, with the exit code 0.
TEST(Quit, TheDataFolderIsHeldUntilTheProcessEndsWhileACaptureRuns) {
  ASSERT_NE(std::getenv("XDG_DATA_HOME"), nullptr) << "run under scripts/with-xvfb.sh";
  for (bool by_signal : {false, true}) {
    fs::remove_all(app_data_dir());
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      end_during_a_capture(fds[1], by_signal);
    }
    ::close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    char word = 0;
    ASSERT_EQ(::poll(&p, 1, 90000), 1) << "the child did not get to the end of its loop";
    ASSERT_EQ(::read(fds[0], &word, 1), 1);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(word, 'h') << (by_signal ? "SIGTERM" : "退出");
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Gone with the process.
    auto lock = InstanceLock::acquire(app_data_dir());
    ASSERT_TRUE(lock.ok()) << lock.error();
    EXPECT_TRUE(lock->has_value());
  }
  fs::remove_all(app_data_dir());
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
  std::vector<std::string> statuses;
  RunOptions options;
  options.backend = [] { return std::make_shared<testing::Backend>(); };
  options.on_event = [&](const std::string& event, const Json& payload) {
    events.emplace_back(event, payload);
  };
  options.after_setup = [&](const framework::AppHandle& app) {
    auto tasks = app.state<commands::AppState>()->storage->list_tasks(10);
    if (tasks.ok()) {
      for (const auto& t : *tasks)
        statuses.push_back(t.status);
    }
    app.run_on_main_thread([app] { app.exit(0); });
  };
  // This process has made no thread of its own so far (the first start ran in the child): the
  // start's first thread is the first since the libraries loaded.
  ASSERT_EQ(made_since_load, 0);
  ASSERT_EQ(std::getenv("OMP_THREAD_LIMIT"), nullptr);
  armed = true;
  EXPECT_EQ(run_application(options), 0);
  EXPECT_EQ(statuses, std::vector<std::string>{"failed"});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].first, "app:log");
  EXPECT_EQ(events[0].second, Json("已恢复 1 个中断任务；部分 TXT 输出已保留"));
  // Set before the start's first thread, although nothing was recognised (the recogniser sets
  // it only where nobody has, and only when it first reads, with other threads running).
  ASSERT_TRUE(first_thread_seen) << "the start made no thread through pthread_create";
  EXPECT_STREQ(omp_at_first_thread, "1");
  EXPECT_GT(made_since_load, 1);
  fs::remove_all(app_data_dir());
}

}  // namespace
}  // namespace bm::lib
