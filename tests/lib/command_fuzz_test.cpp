// The whole command surface called from a real page of the running application with malformed
// arguments: every command the capability grants and every command of the application, with
// wrong types, missing and extra keys, null, huge and negative numbers, NaN-like texts, long
// texts, deep nesting and odd Unicode. Each call must answer (resolve or reject) and the
// application must still serve its page afterwards. The cases come from a seeded generator, so
// a failure repeats; the run is bounded by a count and a time budget.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "commands/commands.hpp"
#include "framework/core.hpp"
#include "framework/gui_support.hpp"
#include "lib/shell.hpp"
#include "manifest/app_manifest.hpp"
#include "support/shell_fixtures.hpp"

namespace bm::lib {
namespace {

namespace fs = std::filesystem;
using framework::Json;
using framework::test::pump_until;
using framework::test::run_js;

// The main window's own page: the one that holds the most state.
constexpr const char* kFuzzWindow = "main";

// These are the application's own commands, added to those the capability grants. Each is checked
// with commands::is_command, so a name that is no longer a command fails the test instead of being
// fuzzed as unknown.
const char* const kAppCommands[] = {
    "get_task",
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
};

// The generator and the calls, run in the fuzzing window's page. `commands` lists the names;
// every call is awaited with a deadline, one after another.
constexpr const char* kFuzzScript = R"JS(
const commands = COMMANDS;
let seed = 0x5eed1e;
const rand = () => {
  seed = (seed + 0x6d2b79f5) | 0;
  let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
  t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
};
const pick = (list) => list[Math.floor(rand() * list.length)];
const nest = (depth) => {
  let v = 1;
  for (let i = 0; i < depth; ++i) v = i % 2 ? [v] : { a: v };
  return v;
};
const scalars = [
  null, true, false, 0, -1, 1, 2 ** 31, -(2 ** 31) - 1, 2 ** 53, -(2 ** 63), 2 ** 64, 1e308,
  -1e308, 5e-324, 0.5, -0.0, "", "NaN", "Infinity", "-Infinity", "1e999", "-0", "0x10", "null",
  "a".repeat(70000), "\u0000", "\ud800", "\udfff", "e\u0301\u200d\ufeff", "名".repeat(300),
  "../../../etc/passwd", "/", "$APPDATA/exports/*", "__CHANNEL__:7", "__CHANNEL__:99999999999",
  "Ctrl+Shift+F99999999999", "F0", "Ctrl+", "+", "overlay-*", "bad label!", "🙂🙃",
];
const records = {
  region: { x: 0, y: 0, width: 10, height: 10, displayId: null },
  options: { region: { x: 0, y: 0, width: 10, height: 10 }, direction: "down", maxFrames: 1 },
  preset: { name: "p", overlapPx: 0, renderDelayMs: 0, rowMergeThreshold: 8,
            confidenceThreshold: 0.5, scrollChunk: 1, maxEmptyFrames: 1 },
  settings: { defaultDirection: "down", maxFrames: 0, scrollUnits: 0,
              captureShortcut: "Ctrl+Shift+F99999999999", onboardingCompleted: true,
              lastRegion: null },
  value: { type: "Physical", x: 1, y: 2, width: 3, height: 4 },
};
const keys = [
  "taskId", "format", "region", "kind", "options", "preset", "settings", "label", "value",
  "event", "handler", "target", "payload", "eventId", "shortcuts", "url", "path", "text",
  "paths", "directory", "x", "y", "type", "data", "windowLabel", "__proto__", "constructor", "",
];
const broken = (depth = 0) => {
  const r = rand();
  if (r < 0.55 || depth > 2) return pick(scalars);
  if (r < 0.65) return nest(pick([50, 500, 3000]));
  if (r < 0.75) return [broken(depth + 1), broken(depth + 1)];
  if (r < 0.85) {
    // A record with one field broken or one left out.
    const base = { ...pick(Object.values(records)) };
    const k = pick(Object.keys(base));
    if (rand() < 0.5) delete base[k]; else base[k] = broken(depth + 1);
    return base;
  }
  const o = {};
  for (let i = 0; i < 3; ++i) o[pick(keys)] = broken(depth + 1);
  return o;
};
// Commands that act on the calling window when no label is given always get one that names
// none, so that the fuzzing window stays.
const closing = /\|(close|destroy|hide|webview_close|webview_hide|minimize)$/;
const argsFor = (command) => {
  const r = rand();
  let args;
  if (r < 0.1) args = {};
  else if (r < 0.2) args = pick([null, [], 5, "text"]);
  else {
    args = {};
    for (let i = 0, n = 1 + Math.floor(rand() * 4); i < n; ++i) args[pick(keys)] = broken();
  }
  if (closing.test(command) && (args === null || typeof args !== "object" || Array.isArray(args) ||
                                typeof args.label !== "string" || args.label === WINDOW ||
                                args.label === "main"))
    args = { ...(typeof args === "object" && args && !Array.isArray(args) ? args : {}),
             label: pick([5, null, "gone", ["main"]]) };
  if (args && typeof args === "object" && !Array.isArray(args) && args.label === "main" &&
      closing.test(command))
    args.label = "gone";
  return args;
};
// The start of a message for the report, without halves of surrogate pairs.
const shown = (text) => text.slice(0, 200).replace(/[\ud800-\udfff]/g, "?");
const deadline = (ms) => new Promise((resolve) => setTimeout(() => resolve("timeout"), ms));
// A message the web view itself will not send (it refuses some deeply nested texts) counts as
// answered: it never reaches the application.
const post = (text) => {
  try {
    return window.__ipc
      .postMessage(text)
      .then(() => "resolved", () => "rejected");
  } catch (e) {
    refusedByTheView.push(shown(text));
    return Promise.resolve("refused by the web view");
  }
};
const refusedByTheView = [];
const unanswered = [];
let calls = 0;
const started = Date.now();
const probes = [
  '{"cmd":"plugin:global-shortcut|register","args":{"shortcuts":["Ctrl+Shift+F99999999999"],"handler":"__CHANNEL__:7"}}',
  '{"cmd":"plugin:window|set_position","args":{"label":"main","value":{"type":5,"data":{"x":1,"y":2}}}}',
  '{"cmd":"plugin:event|emit","args":{"event":"fuzz","payload":' + JSON.stringify(nest(400)) + '}}',
  '{"cmd":"plugin:event|emit","args":{"event":"fuzz","payload":' + JSON.stringify(nest(5000)) + '}}',
  '{"cmd":"list_tasks","args":{"x":' + "[".repeat(100000) + "]".repeat(100000) + '}}',
  '{"cmd":"echo","args":' + JSON.stringify(nest(20000)) + '}',
  '{"cmd":"get_task","args":{"taskId":1e400}}',
  'not json', '{"cmd":5}', '{"cmd":"list_tasks","args":7}',
];
// Nesting deep enough to overflow a recursive copy or dump, under every kind of argument.
const deep = (levels) => '[{"a":'.repeat(levels / 2) + "1" + '}]'.repeat(levels / 2);
for (const levels of [80000, 200000, 1000000]) {
  probes.push(
    '{"cmd":"plugin:event|emit","args":{"event":"fuzz","payload":' + deep(levels) + '}}',
    '{"cmd":"plugin:window|set_size","args":{"label":"main","value":' + deep(levels) + '}}',
    '{"cmd":"plugin:global-shortcut|register","args":{"handler":"__CHANNEL__:7","shortcuts":' +
      deep(levels) + '}}',
    '{"cmd":"plugin:webview|create_webview_window","args":{"label":"fuzz","options":' +
      deep(levels) + '}}',
    '{"cmd":"start_capture","args":{"options":' + deep(levels) + '}}');
}
// Regions that no display shows, or far larger than any display.
for (const region of [
  { x: 0, y: 0, width: 32767, height: 32767 }, { x: 5000, y: 5000, width: 100, height: 100 },
  { x: -32767, y: -32767, width: 32767, height: 32767 }, { x: 0, y: 0, width: 1e308, height: 1e308 },
]) {
  probes.push(
    JSON.stringify({ cmd: "capture_region_snapshot", args: { region } }),
    JSON.stringify({ cmd: "start_capture",
                     args: { options: { region, direction: "down", maxFrames: 1, scrollUnits: 1,
                                        outputBasename: "fuzz-region" } } }));
}
// Values beyond what a screen can use: scroll units past the settings' field, and a FIFO at the
// output's name (made by the test). Each start answers; none leaves a run that cannot end.
const small = { x: 0, y: 0, width: 10, height: 10 };
for (const scrollUnits of [-1e15, 1001, 2 ** 63, 2 ** 62, 1e15]) {
  probes.push(
    JSON.stringify({ cmd: "start_capture",
                     args: { options: { region: small, direction: "down", maxFrames: 1, scrollUnits,
                                        outputBasename: "fuzz-units" } } }),
    JSON.stringify({ cmd: "save_settings",
                     args: { settings: { ...records.settings, scrollUnits } } }));
}
probes.push(JSON.stringify({ cmd: "start_capture",
                             args: { options: { region: small, direction: "down", maxFrames: 1,
                                                scrollUnits: 1, outputBasename: "fuzz-fifo" } } }));
for (const text of probes) {
  ++calls;
  if ((await Promise.race([post(text), deadline(5000)])) === "timeout")
    unanswered.push(shown(text));
}
const stored = JSON.parse(await window.__ipc.postMessage(
  JSON.stringify({ cmd: "get_settings", args: {} })));
for (let round = 0; round < ROUNDS && Date.now() - started < BUDGET_MS; ++round) {
  for (const command of commands) {
    const args = argsFor(command);
    let text;
    try {
      text = JSON.stringify({ cmd: command, args });
    } catch (e) {
      continue;
    }
    ++calls;
    const outcome = await Promise.race([post(text), deadline(10000)]);
    if (outcome === "timeout") unanswered.push(shown(text));
  }
}
return JSON.stringify({ calls, unanswered, refusedByTheView, ms: Date.now() - started,
                        storedScrollUnits: stored.scrollUnits });
)JS";

// Replaces every occurrence of from and returns the edited copy.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains from is never
  // matched again and cannot loop.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Boots the whole application with a test backend, runs the generator script in the main page,
// then pings from that page again. The test passes only if every call answered, the settings clamp
// held and the page still serves.
TEST(CommandFuzz, EveryCallFromAPageAnswersAndTheApplicationLives) {
  // The data folder and the FIFO live under XDG_DATA_HOME, so the test cannot run without it.
  ASSERT_NE(std::getenv("XDG_DATA_HOME"), nullptr) << "run under scripts/with-xvfb.sh";
  fs::path data = fs::path(std::getenv("XDG_DATA_HOME")) / "app.brindlemoss.desktop";
  // Removing the folder first means no tasks, settings or presets from an earlier run affect the
  // calls.
  fs::remove_all(data);
  fs::create_directories(data / "exports");
  // This FIFO sits where the fuzz-fifo probe's TXT output would be written. A plain open for
  // writing would wait for a reader, and the script's 5 s deadline would then report that call as
  // unanswered.
  ASSERT_EQ(::mkfifo((data / "exports" / "fuzz-fifo.txt").c_str(), 0600), 0);

  Json commands = Json::array();
  const framework::Context context = manifest::app_context();
  // Every command the first capability permits is fuzzed; at(0) throws if the manifest has no
  // capability.
  for (const auto& p : context.capabilities.at(0).permissions)
    commands.push_back(p.command);
  for (const char* c : kAppCommands) {
    ASSERT_TRUE(commands::is_command(c)) << c;
    commands.push_back(c);
  }

  // Any region captures as the same 8 by 8 image with one recognised line, so captures can finish
  // without a real screen.
  auto backend = std::make_shared<testing::Backend>();
  auto png = testing::solid_png(8, 8, 120);
  backend->set_lines(png, {OcrLine{"row", {0, 0, 20, 10}, 0.99}});
  backend->on_capture([png](const Region&) -> Result<std::vector<std::uint8_t>> { return png; });

  // Both values are written by the idle callback and read only after run_application has returned.
  Json outcome;
  bool main_still_served = false;
  RunOptions options;
  options.backend = [backend] { return backend; };
  options.clock = std::make_shared<testing::FastClock>();
  options.after_setup = [&](const framework::AppHandle& app) {
    // The callback is heap-allocated because the idle source outlives after_setup, and the destroy
    // notify below deletes it. Its by-reference captures stay valid because run_application does
    // not return before app.exit.
    auto* steps = new std::function<void()>([&, app] {
      auto core = app.core();
      // Waits up to 20 s for the page to load from the app: scheme and finish, so the script runs
      // with the IPC bridge present.
      bool ready = pump_until(
          [&] {
            return run_js(
                       *core, kFuzzWindow,
                       "return location.protocol === 'app:' && document.readyState === 'complete';",
                       2000)
                       .value == true;
          },
          20000);
      if (ready) {
        // COMMANDS becomes the JSON array of names and WINDOW becomes the quoted label "main". The
        // round count and time budget become 40 and 40000 ms.
        std::string script = replace_all(kFuzzScript, "COMMANDS", commands.dump());
        script = replace_all(script, "WINDOW", Json(kFuzzWindow).dump());
        script = replace_all(script, "ROUNDS", "40");
        script = replace_all(script, "BUDGET_MS", "40000");
        // The script first sends its 44 probes (10 fixed, 15 deep-nesting, 8 region, 10
        // scroll-unit, 1 FIFO), each raced against 5 s. It then reads the stored settings and
        // fuzzes each command with a 10 s deadline, round after round, until 40 rounds or 40 s.
        // The 90 s limit covers all of this.
        auto r = run_js(*core, kFuzzWindow, script, 90000);
        // A string result is parsed without exceptions, so bad JSON becomes a discarded value and
        // fails the is_object assertion. Any other result is kept as error and value, so the
        // assertion prints them.
        outcome = r.ok && r.value.is_string()
                      ? Json::parse(r.value.get<std::string>(), nullptr, false)
                      : Json{{"error", r.error}, {"value", r.value}};
        // A well-formed call from the same page after all the malformed ones shows the page and
        // the application still answer.
        auto ping = run_js(*core, "main",
                           "return JSON.parse(await window.__ipc.postMessage("
                           "JSON.stringify({cmd: 'native_backend_ping', args: {}}))).platform;");
        main_still_served = ping.ok && ping.value == "scripted";
      }
      // Exit runs whether or not the page got ready. If it did not, outcome stays null and
      // main_still_served stays false, and the assertions below report it.
      app.exit(0);
    });
    // The steps run once from the GLib main loop when it is idle, so they start after setup has
    // finished.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer d) -> gboolean {
          (*static_cast<std::function<void()>*>(d))();
          // Removing the source makes GLib call the destroy notify, which deletes the
          // std::function.
          return G_SOURCE_REMOVE;
        },
        steps, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
  };
  // This blocks until app.exit(0) in the idle callback.
  EXPECT_EQ(run_application(options), 0);
  ASSERT_TRUE(outcome.is_object()) << outcome.dump();
  ASSERT_FALSE(outcome.contains("error")) << outcome.dump();
  std::printf("%d calls in %d ms; not sent by the web view: %s\n", outcome.value("calls", 0),
              outcome.value("ms", 0), outcome["refusedByTheView"].dump().c_str());
  // The call count includes every probe plus each generated call that could be serialised; calls
  // whose arguments cannot be stringified are skipped uncounted.
  EXPECT_GT(outcome.value("calls", 0), static_cast<int>(commands.size()));
  // Each entry is the first 200 characters of a call that hit its deadline, with lone surrogates
  // shown as question marks.
  EXPECT_EQ(outcome["unanswered"], Json::array()) << outcome["unanswered"].dump();
  // The stored settings are read right after the probes, and the last scroll-unit probe saved
  // 1e15. So 1000 here means the saved value was held to 1000 rather than stored as sent.
  EXPECT_EQ(outcome.value("storedScrollUnits", -1), 1000) << "the last probe saved 1e15";
  EXPECT_TRUE(main_still_served);
  // The data folder is removed again so the FIFO and fuzzed settings do not reach later tests.
  fs::remove_all(data);
}

}  // namespace
}  // namespace bm::lib
