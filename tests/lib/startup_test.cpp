// The application started for real on an Xvfb display, with a scripted platform backend: the
// interrupted-task recovery, the main window's page, the status-bar menu, closing "main" during
// a capture, and "quit".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <tuple>

#include "framework/core.hpp"
#include "framework/gui_support.hpp"
#include "lib/shell.hpp"
#include "support/app_process.hpp"
#include "support/shell_fixtures.hpp"

namespace bm::lib {
namespace {

namespace fs = std::filesystem;
using framework::Json;

using framework::test::JsResult;
using framework::test::pump_for;
using framework::test::pump_until;
using framework::test::run_js;
using testing::app_data_dir;
using testing::when_running;

// Calls a command from the page of `label` through the real bridge; the answer or the
// rejection text comes back as {ok, value}.
JsResult page_invoke(framework::detail::Core& core, const std::string& label,
                     const std::string& command, const Json& args) {
  // The command and args are serialized, then dumped again as a JSON string literal, so the script
  // hands postMessage a string. A string answer is parsed, while any other answer is returned as
  // is.
  return run_js(core, label,
                "const r = await window.__ipc.postMessage(" +
                    Json(Json{{"cmd", command}, {"args", args}}.dump()).dump() +
                    "); return typeof r === 'string' ? JSON.parse(r) : r;");
}

// Filled by run_application's callbacks: every event the shell emitted, in order, and each task's
// status read right after setup, before the loop runs.
struct Observed {
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::string> statuses_after_setup;
};

// The scenario, on the UI thread once the loop runs; the caller quits afterwards.
void scenario_steps(const framework::AppHandle& app, testing::Backend& backend,
                    testing::Gate& gate) {
  auto core = app.core();
  ASSERT_TRUE(app.get_window("main").has_value());

  // The embedded page loads and mounts into its root element.
  ASSERT_TRUE(pump_until(
      [&] {
        // The page counts as mounted once the title starts with "BrindleMoss 1.1.0|" and the root
        // has at least one child. "|0" means the title is set but nothing has mounted yet.
        auto r = run_js(*core, "main",
                        "return document.title + '|' + "
                        "(document.getElementById('root')?.childElementCount ?? 0);",
                        2000);
        return r.ok && r.value.is_string() &&
               r.value.get<std::string>().rfind("BrindleMoss 1.1.0|", 0) == 0 &&
               r.value.get<std::string>() != "BrindleMoss 1.1.0|0";
      },
      20000))
      << "the main window did not show the page";

  // The first commands find the recovered rows; errors come back as texts.
  auto listed = page_invoke(*core, "main", "list_tasks", Json::object());
  ASSERT_TRUE(listed.ok) << listed.error;
  // The three planted rows, including the paused one, all come back failed with the interruption
  // message.
  ASSERT_EQ(listed.value.size(), 3u);
  for (const auto& t : listed.value) {
    EXPECT_EQ(t["status"], "failed");
    EXPECT_EQ(t["errorMessage"], "任务在完成前被中断。如果已经识别到文本，部分 TXT 输出已保留。");
  }
  auto missing = page_invoke(*core, "main", "get_task", Json::object());
  EXPECT_FALSE(missing.ok);
  // Argument parsing rejects the call before the command runs; the text names both the key and the
  // command.
  EXPECT_EQ(missing.error,
            "invalid args `taskId` for command `get_task`: missing required key taskId");
  auto ping = page_invoke(*core, "main", "native_backend_ping", Json::object());
  EXPECT_TRUE(ping.ok) << ping.error;
  EXPECT_EQ(ping.value["platform"], "scripted");

  // Every command is served through the bridge: its answer, or its own error text.
  struct Call {
    const char* command;
    Json args;
    // An empty error means the call must succeed; otherwise the rejection text must match exactly.
    std::string error;  // empty: it answers
  };
  const std::string old_txt = (app_data_dir() / "exports" / "old.txt").string();
  const Json preset = {{"name", "mine"},
                       {"overlapPx", 10},
                       {"renderDelayMs", 0},
                       {"rowMergeThreshold", 8},
                       {"confidenceThreshold", 0.5},
                       {"scrollChunk", 3},
                       {"maxEmptyFrames", 2}};
  const Json settings = {{"defaultDirection", "down"},
                         {"maxFrames", 0},
                         {"scrollUnits", 0},
                         {"captureShortcut", "Ctrl+Shift+B"},
                         {"onboardingCompleted", true}};
  // old.txt was never written, so reading or re-exporting task 1 fails with its path. Task 42 does
  // not exist, and an unknown command gets the framework's "not found" text.
  const std::vector<Call> calls = {
      {"get_task", {{"taskId", 1}}, ""},
      {"get_task", {{"taskId", 42}}, "未找到任务 42"},
      {"read_task_output", {{"taskId", 1}}, "任务输出文件不存在：" + old_txt},
      {"re_export_task",
       {{"taskId", 1}, {"format", "markdown"}},
       "未找到 TXT 导出文件：" + old_txt},
      {"capture_region_snapshot",
       {{"region", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}}}},
       ""},
      {"check_permissions", Json::object(), ""},
      {"request_permission", {{"kind", "accessibility"}}, ""},
      {"pause_capture", Json::object(), ""},
      {"resume_capture", Json::object(), ""},
      {"cancel_capture", Json::object(), ""},
      {"list_displays", Json::object(), ""},
      {"save_preset", {{"preset", preset}}, ""},
      {"list_presets", Json::object(), ""},
      {"get_settings", Json::object(), ""},
      {"save_settings", {{"settings", settings}}, ""},
      {"get_native_diagnostics", Json::object(), ""},
      {"nope", Json::object(), "command nope not found"},
  };
  for (const auto& c : calls) {
    auto r = page_invoke(*core, "main", c.command, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << c.command << ": " << r.error;
    } else {
      EXPECT_FALSE(r.ok) << c.command;
      EXPECT_EQ(r.error, c.error) << c.command;
    }
  }
  // Confirms that save_settings, called earlier in the list, persisted the shortcut.
  EXPECT_EQ(page_invoke(*core, "main", "get_settings", Json::object()).value["captureShortcut"],
            "Ctrl+Shift+B");

  // Records reach the page with their keys in the order of their JSON form, not sorted.
  auto keys_of = [&](const std::string& command, const Json& args, bool first) {
    // Object.keys keeps string-key insertion order, so it shows the key order of the JSON text.
    // With first set, the keys of element 0 of an array answer are taken.
    return run_js(*core, "main",
                  "const r = JSON.parse(await window.__ipc.postMessage(" +
                      Json(Json{{"cmd", command}, {"args", args}}.dump()).dump() + "));" +
                      (first ? "return Object.keys(r[0]);" : "return Object.keys(r);"));
  };
  // Builds the expected list from the order's names that appear in seen, in the order's sequence.
  // Keys may be absent, but must not be extra or reordered. Example: seen {id,status,createdAt}
  // gives expected {id,createdAt,status}, so the result is false. An empty key list always fails.
  auto in_order = [](const Json& keys, const std::vector<std::string>& order) {
    std::vector<std::string> seen;
    for (const auto& k : keys)
      seen.push_back(k.get<std::string>());
    std::vector<std::string> expected;
    for (const auto& k : order) {
      if (std::find(seen.begin(), seen.end(), k) != seen.end())
        expected.push_back(k);
    }
    return !seen.empty() && seen == expected;
  };
  const std::vector<std::string> task_order = {
      "id",        "createdAt", "completedAt", "status",    "appLabel",    "regionX",
      "regionY",   "regionW",   "regionH",     "displayId", "direction",   "frameCount",
      "lineCount", "elapsedMs", "outputPath",  "presetId",  "errorMessage"};
  const std::vector<std::string> preset_order = {"id",
                                                 "name",
                                                 "overlapPx",
                                                 "renderDelayMs",
                                                 "rowMergeThreshold",
                                                 "confidenceThreshold",
                                                 "scrollChunk",
                                                 "maxEmptyFrames",
                                                 "isBuiltin"};
  // get_task answers with one record; list_tasks and list_presets answer with arrays, whose first
  // element is checked.
  for (const auto& [command, args, first, order] :
       {std::tuple{"get_task", Json{{"taskId", 1}}, false, task_order},
        std::tuple{"list_tasks", Json::object(), true, task_order},
        std::tuple{"list_presets", Json::object(), true, preset_order}}) {
    auto keys = keys_of(command, args, first);
    ASSERT_TRUE(keys.ok) << command << ": " << keys.error;
    ASSERT_FALSE(keys.value.empty()) << command;
    EXPECT_EQ(keys.value[0], Json("id")) << command;
    EXPECT_TRUE(in_order(keys.value, order)) << command << ": " << keys.value.dump();
  }

  // "select-region" from the status-bar menu reaches a listener of the page.
  auto listening = run_js(*core, "main", R"(
          const prev = window.__ipcDispatch;
          window.__seen = [];
          window.__ipcDispatch = (id, data) => {
            if (id === 900001) window.__seen.push(data); else if (prev) prev(id, data);
          };
          await window.__ipc.postMessage(JSON.stringify({
            cmd: 'plugin:event|listen', args: {event: 'native:select-region', handler: 900001}}));
          return true;)");
  ASSERT_TRUE(listening.ok) << listening.error;
  ASSERT_TRUE(core->tray) << "no status-bar icon";
  // Calls the tray's menu handler directly, just as a click on the item would.
  core->tray->config.on_menu_event(app, "select-region");
  Json delivered;
  EXPECT_TRUE(pump_until([&] {
    auto r = run_js(*core, "main", "return window.__seen;", 2000);
    delivered = r.value;
    return r.ok && r.value.is_array() && !r.value.empty();
  }));
  ASSERT_FALSE(delivered.empty());
  EXPECT_EQ(delivered[0]["event"], "native:select-region");
  // The null payload matches the "emit native:select-region null" case in shell_test.
  EXPECT_TRUE(delivered[0]["payload"].is_null());

  // The capability: the main window may write to the clipboard; a window of no known label is
  // refused the framework's commands but served the application's own.
  auto copied =
      page_invoke(*core, "main", "plugin:clipboard-manager|write_text", Json{{"text", "copied"}});
  EXPECT_TRUE(copied.ok) << copied.error;
  framework::WindowConfig other;
  other.label = "other";
  other.url = "index.html?view=demo";
  other.title = "other";
  ASSERT_TRUE(app.create_window(other).ok());
  // Waits until the page has loaded and the bridge is installed before calling anything from
  // "other".
  ASSERT_TRUE(pump_until(
      [&] {
        auto r = run_js(*core, "other",
                        "return document.readyState === 'complete' && window.__ipc !== undefined;",
                        2000);
        return r.ok && r.value == true;
      },
      20000));
  auto own = page_invoke(*core, "other", "native_backend_ping", Json::object());
  EXPECT_TRUE(own.ok) << own.error;
  // Both framework commands are refused from "other", each with a non-empty error text, while the
  // application's own ping is served.
  for (const char* command : {"plugin:window|show", "plugin:clipboard-manager|write_text"}) {
    auto refused = page_invoke(*core, "other", command, Json{{"text", "x"}});
    EXPECT_FALSE(refused.ok) << command;
    EXPECT_FALSE(refused.error.empty()) << command;
  }
  // Closes "other" so that only "main" and "demo" take part in the closing scenario.
  ASSERT_TRUE(app.get_window("other")->close().ok());

  // A capture runs while a second window stays open; then "main" is closed.
  framework::WindowConfig demo;
  demo.label = "demo";
  demo.url = "index.html?view=demo";
  demo.title = "demo";
  ASSERT_TRUE(app.create_window(demo).ok());
  auto progress = run_js(*core, "main", R"(
          const prev = window.__ipcDispatch;
          window.__progress = [];
          window.__ipcDispatch = (id, data) => {
            if (id === 900002) window.__progress.push(Object.keys(data.payload));
            else if (prev) prev(id, data);
          };
          await window.__ipc.postMessage(JSON.stringify({
            cmd: 'plugin:event|listen', args: {event: 'capture:progress', handler: 900002}}));
          return true;)");
  ASSERT_TRUE(progress.ok) << progress.error;
  // The call is not awaited: start_capture would block at the gate, so the script returns at once.
  auto started = run_js(*core, "main", R"(
          window.__ipc.postMessage(JSON.stringify({cmd: 'start_capture',
            args: {options: {region: {x: 0, y: 0, width: 50, height: 40}, direction: 'down',
                             outputBasename: 'closing', scrollUnits: 2}}}));
          return true;)");
  ASSERT_TRUE(started.ok) << started.error;
  ASSERT_TRUE(pump_until([&] { return gate.held(); }));
  Json progress_keys;
  EXPECT_TRUE(pump_until([&] {
    progress_keys = run_js(*core, "main", "return window.__progress;", 2000).value;
    return progress_keys.is_array() && !progress_keys.empty();
  }));
  ASSERT_FALSE(progress_keys.empty());
  // The first progress payload must start with taskId, and its keys must follow this order.
  EXPECT_TRUE(in_order(progress_keys[0],
                       {"taskId", "frameCount", "lineCount", "dedupCount", "status", "message"}))
      << progress_keys.dump();
  EXPECT_EQ(progress_keys[0][0], Json("taskId"));
  auto state = app.state<commands::AppState>();
  // Reads the running task's id from the orchestrator, so the test can look it up after the
  // cancel.
  auto run = state->orchestrator->state();
  ASSERT_TRUE(run.ok() && run->task_id.has_value());
  std::int64_t id = *run->task_id;

  // Closing main starts the shutdown worker, which waits for the held run, so 200ms later the
  // backend must still be running.
  ASSERT_TRUE(app.get_window("main")->close().ok());
  pump_for(200);
  EXPECT_EQ(backend.count("stop"), 0) << "stopped before the run had ended";
  EXPECT_FALSE(app.get_window("main").has_value());
  // With "main" gone, "show-main" creates nothing.
  core->tray->config.on_menu_event(app, "show-main");
  pump_for(50);
  EXPECT_FALSE(app.get_window("main").has_value());
  gate.open();
  // Opening the gate lets the run end; the worker must then stop the backend within five seconds.
  EXPECT_TRUE(pump_until([&] { return backend.count("stop") == 1; }, 5000));
  auto task = state->storage->get_task(id);
  ASSERT_TRUE(task.ok() && task->has_value());
  EXPECT_EQ((*task)->status, "cancelled");
}

TEST(Startup, RecoveryPageMenuCloseAndQuit) {
  ASSERT_NE(std::getenv("XDG_DATA_HOME"), nullptr) << "run under scripts/with-xvfb.sh";
  fs::remove_all(app_data_dir());

  // An earlier process left three tasks unfinished.
  {
    auto storage = storage::Storage::open(app_data_dir());
    ASSERT_TRUE(storage.ok()) << storage.error();
    CaptureOptions o;
    o.region = Region{1, 2, 3, 4, std::nullopt};
    o.direction = "up";
    for (int i = 0; i < 3; ++i) {
      auto id = (*storage)->create_task(o, app_data_dir() / "exports" / "old.txt", 1);
      ASSERT_TRUE(id.ok()) << id.error();
      if (i == 2) {
        // A paused task is also treated as interrupted and ends up failed, like the running ones.
        ASSERT_TRUE((*storage)->update_task_status(*id, "paused").ok());
      }
    }
  }

  auto backend = std::make_shared<testing::Backend>();
  testing::Gate gate;
  auto png = testing::solid_png(8, 8, 120);
  backend->set_lines(png, {OcrLine{"row", {0, 0, 20, 10}, 0.99}});
  // Only the capture worker waits at the gate; the UI thread's snapshots go through.
  auto ui = std::this_thread::get_id();
  backend->on_capture([&gate, png, ui](const Region&) -> Result<std::vector<std::uint8_t>> {
    if (std::this_thread::get_id() != ui)
      gate.wait();
    return png;
  });

  Observed seen;
  RunOptions options;
  options.backend = [backend] { return backend; };
  options.clock = std::make_shared<testing::FastClock>();
  options.on_event = [&](const std::string& event, const Json& payload) {
    seen.events.emplace_back(event, payload);
  };
  options.after_setup = [&](const framework::AppHandle& app) {
    // after_setup runs before the loop, so these statuses show that recovery finished during setup
    // itself.
    auto state = app.state<commands::AppState>();
    ASSERT_TRUE(state);
    auto tasks = state->storage->list_tasks(100);
    ASSERT_TRUE(tasks.ok());
    for (const auto& t : *tasks)
      seen.statuses_after_setup.push_back(t.status);

    // The rest runs once the loop has started, on the UI thread.
    when_running([app, &backend, &gate] {
      scenario_steps(app, *backend, gate);
      // Whatever happened, the run is let go and the application ends.
      gate.open();
      if (app.core()->tray)
        app.core()->tray->config.on_menu_event(app, "quit");
      else
        app.exit(3);
    });
  };

  int code = run_application(options);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen.statuses_after_setup, (std::vector<std::string>{"failed", "failed", "failed"}));
  ASSERT_FALSE(seen.events.empty());
  // The recovery notice must be the first event sent, and its count must be 3.
  EXPECT_EQ(seen.events[0].first, "app:log");
  EXPECT_EQ(seen.events[0].second, Json("已恢复 3 个中断任务；部分 TXT 输出已保留"));
  fs::remove_all(app_data_dir());
}

}  // namespace
}  // namespace bm::lib
