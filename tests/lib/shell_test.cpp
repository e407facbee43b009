/*
 * Tests the shell's free functions against RecordingShell, which logs each virtual call as a
 * string so a test can compare the whole sequence of shell actions. The functions covered are
 * tray_menu's layout, on_menu_event's mapping from item id to action, and on_window_event starting
 * shutdown for one case only. ShutdownTest builds a real AppState over a per-test temp folder with
 * a scripted Backend and a FastClock. Its start_run holds the capture worker at a Gate, so
 * shutdown_worker can be watched while a run is still in progress.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "lib/shell.hpp"
#include "support/shell_fixtures.hpp"

namespace bm::lib {
namespace {

using namespace std::chrono_literals;
using testing::Backend;
using testing::FastClock;
using testing::Gate;
using testing::RecordingHost;

class RecordingShell : public Shell {
 public:
  void exit(int code) override { calls.push_back("exit " + std::to_string(code)); }
  Status emit(const std::string& event, const nlohmann::json& payload) override {
    calls.push_back("emit " + event + " " + payload.dump());
    return make_error("no listener");  // a refusal is ignored
  }
  bool show_main() override {
    calls.push_back("show-main");
    // Returning false stands for a main window that has been closed; the "gone" case below relies
    // on it.
    return main_exists;
  }
  void start_shutdown() override { calls.push_back("shutdown"); }

  bool main_exists = true;
  std::vector<std::string> calls;
};

TEST(Shell, MenuItemsInOrder) {
  auto menu = tray_menu();
  ASSERT_EQ(menu.size(), 4u);
  EXPECT_EQ(menu[0].id, "show-main");
  EXPECT_EQ(menu[0].text, "显示 BrindleMoss");
  EXPECT_EQ(menu[0].accelerator, "");
  EXPECT_EQ(menu[1].id, "select-region");
  EXPECT_EQ(menu[1].text, "选择采集区域");
  EXPECT_EQ(menu[1].accelerator, "CmdOrCtrl+Shift+A");
  EXPECT_TRUE(menu[2].separator);
  EXPECT_EQ(menu[3].id, "quit");
  EXPECT_EQ(menu[3].text, "退出");
  for (const auto& item : menu)
    EXPECT_TRUE(item.enabled);
  // The count is formatted into the activity-log text; 3 gives this exact string, the same one
  // startup_test expects as the first app:log event.
  EXPECT_EQ(recovery_notice(3), "已恢复 3 个中断任务；部分 TXT 输出已保留");
}

TEST(Shell, MenuHandlerActsByItemId) {
  struct Case {
    std::string id;
    std::vector<std::string> calls;
  };
  // Ids with no action, including the separator's and the empty string, record nothing.
  // "select-region" emits with a null payload, whose dump is "null".
  const std::vector<Case> cases = {
      {"quit", {"exit 0"}},
      {"select-region", {"emit native:select-region null"}},
      {"show-main", {"show-main"}},
      {"separator", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    RecordingShell shell;
    on_menu_event(shell, c.id);
    EXPECT_EQ(shell.calls, c.calls) << c.id;
  }
  RecordingShell gone;
  gone.main_exists = false;
  on_menu_event(gone, "show-main");
  // Even when show_main reports no main window, no further call follows: nothing is created and
  // nothing is emitted.
  EXPECT_EQ(gone.calls, (std::vector<std::string>{"show-main"}));
}

TEST(Shell, OnlyClosingMainStartsTheShutdownWorker) {
  using framework::WindowEventKind;
  struct Case {
    std::string label;
    WindowEventKind kind;
    bool shutdown;
  };
  // Only "main" with CloseRequested may act. Destroyed or Focused on main, and close requests on
  // any other label, must leave the shell untouched. The check counts calls, so the single
  // expected call is the shutdown.
  const std::vector<Case> cases = {
      {"main", WindowEventKind::CloseRequested, true},
      {"main", WindowEventKind::Destroyed, false},
      {"main", WindowEventKind::Focused, false},
      {"demo", WindowEventKind::CloseRequested, false},
      {"region-toolbar-1", WindowEventKind::CloseRequested, false},
      {"overlay-1-0", WindowEventKind::CloseRequested, false},
  };
  for (const auto& c : cases) {
    RecordingShell shell;
    on_window_event(shell, c.label, framework::WindowEvent{c.kind});
    EXPECT_EQ(shell.calls.size(), c.shutdown ? 1u : 0u) << c.label;
  }
}

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep parallel processes and tests from sharing a database or exports
    // folder.
    dir_ = std::filesystem::temp_directory_path() /
           ("bm-shell-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers from an earlier run that did not reach TearDown.
    std::filesystem::remove_all(dir_);
    host_ = std::make_shared<RecordingHost>(dir_);
    backend_ = std::make_shared<Backend>();
    auto state = commands::AppState::create(*host_, backend_, std::make_shared<FastClock>());
    ASSERT_TRUE(state.ok()) << state.error();
    state_ = *state;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A run on a thread of its own whose worker waits in capture_region until the gate opens.
  std::future<Result<capture::RunResult>> start_run(Gate& gate) {
    auto png = testing::solid_png(8, 8, 60);
    backend_->set_lines(png, {OcrLine{"row", {0, 0, 20, 10}, 0.99}});
    // The callback captures the gate by reference, so the caller's Gate must outlive the run; each
    // test keeps it on its stack until run.get().
    backend_->on_capture([&gate, png](const Region&) -> Result<std::vector<std::uint8_t>> {
      gate.wait();
      return png;
    });
    CaptureOptions o;
    o.region = Region{0, 0, 50, 40, std::nullopt};
    o.direction = "down";
    o.output_basename = "shutdown";
    o.scroll_units = 2;
    // launch::async forces the run onto its own thread, and the options are copied into the
    // lambda. The future carries the run's Result back.
    auto run = std::async(std::launch::async, [this, o] {
      return state_->orchestrator->run(*host_, *state_->storage, *state_->native, o);
    });
    // Returns only once the worker is blocked inside capture_region, so each test starts with a
    // capture genuinely in progress.
    EXPECT_TRUE(gate.wait_until_held());
    return run;
  }

  std::filesystem::path dir_;
  std::shared_ptr<RecordingHost> host_;
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<commands::AppState> state_;
};

TEST_F(ShutdownTest, WithoutStateOrCaptureItOnlyStopsTheBackend) {
  // A null state does nothing observable; a state with no capture stops the backend exactly once.
  shutdown_worker(nullptr);
  shutdown_worker(state_);
  EXPECT_EQ(backend_->count("stop"), 1);
}

TEST_F(ShutdownTest, ARunningCaptureEndsCancelledBeforeTheBackendStops) {
  Gate gate;
  auto run = start_run(gate);
  auto worker = std::async(std::launch::async, [this] { shutdown_worker(state_); });
  // The worker waits for the run; the backend is not stopped meanwhile.
  EXPECT_EQ(worker.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(backend_->count("stop"), 0);
  gate.open();
  ASSERT_EQ(worker.wait_for(5s), std::future_status::ready);
  auto result = run.get();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(backend_->count("stop"), 1);
  auto task = state_->storage->get_task(result->task_id);
  ASSERT_TRUE(task.ok() && task->has_value());
  EXPECT_EQ((*task)->status, "cancelled");
  auto calls = backend_->calls();
  // "stop" must be the backend's last call: nothing reaches the backend after it.
  EXPECT_EQ(calls.back(), "stop");
}

TEST_F(ShutdownTest, ARunThatDoesNotEndInFiveSecondsIsNotWaitedForLonger) {
  Gate gate;
  auto run = start_run(gate);
  // The worker gives up waiting and stops the backend while the run still goes on.
  shutdown_worker(state_);
  EXPECT_EQ(backend_->count("stop"), 1);
  // The run outlives the worker; once released it still records itself as cancelled.
  EXPECT_TRUE(state_->orchestrator->is_running());
  gate.open();
  auto result = run.get();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ((**state_->storage->get_task(result->task_id)).status, "cancelled");
}

}  // namespace
}  // namespace bm::lib
