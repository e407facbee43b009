// The framework in a real application on an Xvfb display: WebKitGTK web views loading a test page
// from embedded assets, driven through the page-side interface.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "embedded/gui_page_assets.hpp"
#include "framework/plugins.hpp"
#include "gui_support.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#undef Status

namespace fw = bm::framework;
namespace fs = std::filesystem;
using fw::Json;
using fw::test::pump_for;
using fw::test::pump_until;

namespace {

// A plug-in of the test's own: streams numbered messages on a channel from a worker thread.
class Probe : public fw::Plugin {
 public:
  // The name is the prefix the page puts in front of the command, as in plugin:probe|stream, which
  // test_capability grants.
  std::string name() const override { return "probe"; }
  // Only stream answers successfully. throw lets an exception escape handle, and every other
  // command is rejected with unknown probe command.
  void handle(const fw::AppHandle&, fw::PluginCall call) override {
    if (call.command == "stream") {
      // handler carries the page's channel object as JSON, or null when it is absent. When no
      // channel can be made from it, the call is rejected before any thread starts.
      auto channel = call.channel(call.args.value("handler", Json()));
      if (!channel)
        return call.responder.reject("no channel");
      // count defaults to 0. That starts a thread that sends nothing and resolves with 0.
      int count = call.args.value("count", 0);
      // The init-captures copy the channel and the responder into the detached thread, so both
      // outlive handle's return. Messages 0 to count-1 go out in order from this one thread, and
      // the answer follows the last send. ChannelsDeliverAPluginsMessagesInOrder relies on that
      // order.
      std::thread([channel = *channel, count, r = call.responder] {
        for (int i = 0; i < count; ++i)
          channel.send(i);
        r.resolve(count);
      }).detach();
      return;
    }
    // at throws nlohmann's out_of_range for the absent key, so the reject after it is not reached.
    // The test expects a rejection that begins with command plugin:probe|throw failed: .
    if (call.command == "throw")
      (void)call.args.at("missing");  // nlohmann's out_of_range
    call.responder.reject("unknown probe command");
  }
};

// Records one window event as the builder's on_window_event hook saw it.
// AWindowCreatedFromThePageWithItsOptions uses these records to find CloseRequested and Destroyed
// for child-1.
struct WindowEventRecord {
  std::string label;
  fw::WindowEventKind kind;
};

// Holds state shared by main, the callbacks registered with the builder, and the tests. main fills
// core, app and data_dir before RUN_ALL_TESTS; the opener, window-event and tray callbacks append
// to the vectors while tests run.
struct World {
  std::shared_ptr<fw::detail::Core> core;
  // Empty until main copies the built application's handle into it, which happens before any test
  // uses it.
  std::optional<fw::AppHandle> app;
  std::vector<std::string> opened;  // URIs given to the opener's launcher
  std::vector<WindowEventRecord> window_events;
  // Item ids that the tray's on_menu_event received, in the order of activation.
  std::vector<std::string> menu_clicks;
  // The application data directory, read once in main. OpenerKeepsToItsScopes creates its files
  // here so that they fall under the $APPDATA scopes of the opener.
  fs::path data_dir;
};

// Points at the World on main's stack. It is set before the application is built and stays valid
// for the whole RUN_ALL_TESTS call.
World* world = nullptr;

// Shorthand for run_js on the shared core, with its default wait of 8000 ms.
fw::test::JsResult js(const std::string& label, const std::string& body) {
  return fw::test::run_js(*world->core, label, body);
}

// Builds the one capability of the application: the commands listed below, plus two scoped opener
// commands.
fw::Capability test_capability() {
  fw::Capability cap;
  cap.identifier = "test";
  // child-* covers windows that the page creates, such as child-1 and child-early. The label
  // stranger is absent, so that window can only call the application's own commands.
  cap.windows = {"main", "second", "child-*", "nav"};
  for (const char* c : {"plugin:event|listen",
                        "plugin:event|unlisten",
                        "plugin:event|emit",
                        "plugin:event|emit_to",
                        "plugin:webview|create_webview_window",
                        "plugin:webview|get_all_webviews",
                        "plugin:window|get_all_windows",
                        "plugin:window|show",
                        "plugin:window|hide",
                        "plugin:window|close",
                        "plugin:window|set_focus",
                        "plugin:window|is_focused",
                        "plugin:window|is_visible",
                        "plugin:window|set_position",
                        "plugin:window|set_size",
                        "plugin:window|inner_position",
                        "plugin:window|outer_position",
                        "plugin:window|inner_size",
                        "plugin:window|outer_size",
                        "plugin:window|scale_factor",
                        "plugin:window|set_ignore_cursor_events",
                        "plugin:window|available_monitors",
                        "plugin:window|primary_monitor",
                        "plugin:window|current_monitor",
                        "plugin:window|monitor_from_point",
                        "plugin:window|cursor_position",
                        "plugin:window|title",
                        "plugin:window|unminimize",
                        "plugin:app|name",
                        "plugin:clipboard-manager|write_text",
                        "plugin:clipboard-manager|read_text",
                        "plugin:global-shortcut|register",
                        "plugin:global-shortcut|unregister",
                        "plugin:probe|stream",
                        "plugin:probe|throw"}) {
    // std::nullopt leaves each of these commands without a scope, unlike the two opener entries
    // that follow.
    cap.permissions.push_back({c, std::nullopt});
  }
  cap.permissions.push_back(
      {"plugin:opener|open_url", fw::Scope{{Json{{"url", "https://allowed.example/*"}}}, {}}});
  // The first list allows and the second denies. exports/ok.txt matches only the allow pattern and
  // opens. exports/id.key matches both patterns and is refused, so a deny match overrides an allow
  // match.
  cap.permissions.push_back(
      {"plugin:opener|open_path", fw::Scope{{Json{{"path", "$APPDATA/exports/*"}}},
                                            {Json{{"path", "$APPDATA/exports/*.key"}}}}});
  return cap;
}

// Three windows start with the application; main waits for each page to be ready before any test
// runs.
fw::Context test_context() {
  fw::Context c;
  c.product_name = "Framework Test";
  c.version = "0.1.0";
  c.identifier = "org.example.frameworktest";
  c.assets = &bm::embedded::gui_page_assets();
  fw::WindowConfig main;
  main.label = "main";
  main.title = "Main";
  main.width = 640;
  main.height = 480;
  // The overlay title bar on main is what TheOverlaidTitleBarHasItsButtonsAtTheLeftAndNoTitle
  // inspects: buttons at the left, no title drawn over the page.
  main.title_bar_style = fw::TitleBarStyle::Overlay;
  main.background_color = fw::Rgba{245, 245, 245, 255};
  fw::WindowConfig second;
  second.label = "second";
  second.title = "Second";
  second.width = 400;
  second.height = 300;
  // stranger matches no label in the capability, which makes it the refused caller in
  // CapabilityRefusesUnmatchedLabelsAndUngrantedCommands.
  fw::WindowConfig stranger;
  stranger.label = "stranger";
  stranger.title = "Stranger";
  // get_all_windows reports these three in this order, before any window created later.
  c.windows = {main, second, stranger};
  c.capabilities = {test_capability()};
  // A 16 by 16 icon with four bytes per pixel, all set to 200: 16 * 16 * 4 = 1024 bytes.
  c.default_window_icon = fw::Icon{std::vector<std::uint8_t>(16 * 16 * 4, 200), 16, 16};
  // Events named here are held for a window until its page first listens. early-dropped is absent
  // from the list, so a page that is not yet listening never receives it.
  c.kept_events = {"early", "early-unheard"};
  return c;
}

// Each branch answers r at once, hands r to a thread that answers later, lets r go unanswered, or
// throws. The tests use these branches to see how the framework turns each outcome into the page's
// result.
void command_handler(const std::string& label, const std::string& command, Json args,
                     fw::Responder r) {
  if (command == "echo")
    return r.resolve(Json{{"label", label}, {"args", args}});
  if (command == "fail")
    return r.reject("nope: " + args.value("text", std::string()));
  if (command == "fail_with_bytes") {
    // An error text as raw bytes, given in hex: what a corrupt store can hand back.
    std::string hex = args.value("hex", std::string()), bytes;
    // The loop reads two hex digits per byte and ignores a lone trailing digit, because i + 1 <
    // size fails on it. For example, "4a4" yields one byte, 0x4a.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    // The bytes are passed on unchecked, including NUL and invalid UTF-8. The test expects the
    // page to receive them as readable text with replacement characters.
    return r.reject(bytes);
  }
  // r and the delay are copied into a detached thread and the handler returns at once. The UI
  // thread is free to serve other calls during the sleep, and the answer then comes from a thread
  // that is not the UI thread.
  if (command == "late") {
    // Answers from another thread, after the UI thread has moved on.
    std::thread([r, ms = args.value("ms", 200)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      r.resolve("late answer");
    }).detach();
    return;
  }
  // Returning without touching r lets the responder go unanswered; the page then gets command
  // returned no answer.
  if (command == "drop")
    return;  // the responder goes away unanswered
  // The framework catches this exception and rejects with command throw failed: thrown by the
  // handler. The process keeps running.
  if (command == "throw")
    throw std::runtime_error("thrown by the handler");
  if (command == "answer_then_throw") {
    // The answer is given before the throw, so the call resolves with answered, and the later
    // exception does not turn it into a rejection.
    r.resolve("answered");
    throw std::runtime_error("thrown after the answer");
  }
  // The text is handed over as JSON text and is not parsed into a Json here, so its key order
  // reaches the page. A malformed text gives invalid JSON answer.
  if (command == "json_text")
    return r.resolve_json_text(args.value("text", std::string()));
  if (command == "core_emit") {
    std::string target = args.value("target", std::string());
    // emit runs on a thread other than the UI thread. join makes the handler wait until emit or
    // emit_to has returned, and only then does it resolve. An empty target broadcasts to every
    // window; any other target reaches only that window.
    std::thread([target, payload = args["payload"]] {
      if (target.empty()) {
        (void)world->app->emit("core-event", payload);
      } else {
        (void)world->app->emit_to(target, "core-event", payload);
      }
    }).join();
    return r.resolve(nullptr);
  }
  r.reject("unknown command " + command);
}

// Synthetic input through XTest on a connection of the test's own.
struct Keyboard {
  // The keyboard has its own X connection, opened from DISPLAY at construction and closed by the
  // destructor, so the fake events do not pass through GDK's connection.
  Display* dpy = XOpenDisplay(nullptr);
  ~Keyboard() { XCloseDisplay(dpy); }
  void key(KeySym sym, bool down) {
    // The keysym is mapped to a keycode through this server's keymap. XFlush sends the event at
    // once instead of leaving it in the output buffer.
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), down ? True : False, CurrentTime);
    XFlush(dpy);
  }
  // Presses the keys in order and releases them in reverse. {Control_L, Shift_L, k} gives Control,
  // Shift and k down, then k, Shift and Control up.
  void chord(std::initializer_list<KeySym> keys) {
    for (KeySym k : keys)
      key(k, true);
    for (auto it = std::rbegin(keys); it != std::rend(keys); ++it)
      key(*it, false);
  }
};

// The fixture has no setup of its own. Every test works on the one application that main started,
// so state left by one test is seen by the next, and tests close the windows they create.
class GuiTest : public ::testing::Test {
 protected:
  fw::detail::Core& core() { return *world->core; }
  // The result of get_window is dereferenced directly, so label must name an open window.
  fw::Window window(const std::string& label) { return *world->app->get_window(label); }
};

// ---- the page and its assets ----

TEST_F(GuiTest, PageLoadsFromEmbeddedAssetsUnderTheOwnScheme) {
  // The page is served from the app scheme on host localhost. A status text of ready shows that
  // its module script ran.
  auto r = js("main", "return [location.href, document.getElementById('status').textContent];");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value[0], "app://localhost/index.html");
  EXPECT_EQ(r.value[1], "ready");  // the module script ran

  r = js("main",
         "const res = await fetch('./assets/data.json');"
         "const body = await res.json();"
         "return [res.status, res.headers.get('content-type'), body.values.length];");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, Json::parse(R"([200, "application/json", 400])"));

  r = js("main",
         "const res = await fetch('./assets/noise.bin');"
         "return [res.headers.get('content-type'), (await res.arrayBuffer()).byteLength];");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, Json::parse(R"(["application/octet-stream", 3000])"));

  // A missing asset makes fetch reject, so the script throws and ok is false.
  r = js("main", "await fetch('./missing.js'); return 'served';");
  EXPECT_FALSE(r.ok);
}

// ---- invoke ----

TEST_F(GuiTest, InvokeResolvesWithTheAnswerAndRejectsWithTheErrorText) {
  // The arguments make a round trip through JSON unchanged, and echo adds the label of the calling
  // window.
  auto r = js("main", "return await fw.invoke('echo', {a: 1, b: 'x', c: [true, null]});");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value,
            Json::parse(R"({"label": "main", "args": {"a": 1, "b": "x", "c": [true, null]}})"));

  // The rejection text, including non-ASCII characters, becomes the thrown value. run_js reports
  // typeof that value, here string, in value.
  r = js("main", "return await fw.invoke('fail', {text: '坏了'});");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "nope: 坏了");
  EXPECT_EQ(r.value, "string");  // the rejection value is the plain text

  // drop leaves its responder unanswered; the page's promise is rejected with this text instead of
  // staying pending.
  r = js("main", "return await fw.invoke('drop');");
  EXPECT_EQ(r.error, "command returned no answer");
}

// Answers travel as script text: whatever a script would read as its own syntax arrives as it
// was, in an answer and in an error text.
TEST_F(GuiTest, AnswersKeepEveryCharacterThatScriptSyntaxUses) {
  // The texts hold quotes, backslashes, template syntax, line and paragraph separators, a closing
  // script tag, control characters, an astral character, a byte order mark, and one text that
  // would end a string literal if it were spliced into script unescaped.
  const std::string texts[] = {
      "\"quoted\" 'single' `back` \\ \\\" ${x}",
      "line\nbreak\r\ttab \u2028 \u2029 </script><!-- -->",
      "\x01\x1f\x7f 表情 \U0001F600 \uFEFF",
      "\");throw 1;//",
  };
  for (const std::string& text : texts) {
    // Json(text).dump() turns the C++ string into a script string literal, so the text enters the
    // page as data. The same text must come back from both echo and fail.
    auto r = js("main", "return await fw.invoke('echo', {text: " + Json(text).dump() + "});");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["args"]["text"], text);
    r = js("main", "return await fw.invoke('fail', {text: " + Json(text).dump() + "});");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "nope: " + text);
  }
}

TEST_F(GuiTest, ARejectionTextThatIsNotUtf8StillRejectsWithItsReadableText) {
  struct Case {
    std::string bytes;
    std::string shown;
  };
  // Each case pairs raw rejection bytes with the text the page should read. Invalid sequences and
  // even a NUL byte show up as U+FFFD, and the valid last case passes through unchanged.
  const Case cases[] = {
      {"\xe4\xbb\xbb\xe5\x8a\xa1 /data/\xff\xfe.txt", "任务 /data/\uFFFD\uFFFD.txt"},
      {"cut \xe4\xbb", "cut \uFFFD\uFFFD"},                // a sequence cut short at the end
      {"half \xed\xa0\x80!", "half \uFFFD\uFFFD\uFFFD!"},  // an encoded surrogate
      {std::string("nul\0after", 9), "nul\uFFFDafter"},
      {"plain 文字", "plain 文字"},
  };
  for (const Case& c : cases) {
    std::string hex;
    // Each byte becomes two lower-case hex digits; for example, byte 0x0a gives 0a. The buffer
    // holds three chars so that snprintf has room for its terminator.
    for (unsigned char b : c.bytes) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", b);
      hex += two;
    }
    // hex holds only 0-9 and a-f, so it can sit between single quotes without escaping, and the
    // bytes reach the handler unaltered by the page's string handling.
    auto r = js("main", "return await fw.invoke('fail_with_bytes', {hex: '" + hex + "'});");
    EXPECT_FALSE(r.ok) << hex;
    EXPECT_EQ(r.error, c.shown) << hex;
  }
}

// Raw messages, as any script of the page can post them.
fw::test::JsResult post(const std::string& label, const Json& message) {
  // The message is dumped to JSON text and then dumped again into a script string literal.
  // postMessage therefore receives exactly that text, without the formatting that fw.invoke adds.
  return js(label, "return await window.__ipc.postMessage(" + Json(message.dump()).dump() + ");");
}

TEST_F(GuiTest, WhateverACommandThrowsBecomesItsRejectionAndTheProcessLives) {
  struct Case {
    Json message;
    std::string error;
  };
  // Each message breaks a different rule: an exception from the handler, an exception from a
  // plug-in, arguments that are not an object, a bad unit type, a size out of range, a label of
  // the wrong type, a handler id that is too large, options that are not an object, and an unknown
  // key.
  const Case cases[] = {
      {{{"cmd", "throw"}}, "command throw failed: thrown by the handler"},
      {{{"cmd", "plugin:probe|throw"}, {"args", Json::object()}},
       "command plugin:probe|throw failed: "},
      {{{"cmd", "echo"}, {"args", 5}},
       "invalid IPC message: the arguments must be one JSON object"},
      {{{"cmd", "plugin:window|set_position"},
        {"args", {{"label", "main"}, {"value", {{"type", 5}, {"data", {{"x", 1}, {"y", 2}}}}}}}},
       "invalid unit type 5: expected Physical or Logical"},
      {{{"cmd", "plugin:window|set_size"},
        {"args",
         {{"label", "main"}, {"value", {{"type", "Physical"}, {"width", 1e300}, {"height", 2}}}}}},
       "width and height must lie within ±32767 pixels"},
      {{{"cmd", "plugin:window|show"}, {"args", {{"label", 7}}}},
       "missing or invalid argument `label`: expected a window label"},
      {{{"cmd", "plugin:event|listen"}, {"args", {{"event", "x"}, {"handler", 1ull << 40}}}},
       "missing or invalid argument `handler`: expected a callback id"},
      {{{"cmd", "plugin:webview|create_webview_window"}, {"args", {{"options", 3}}}},
       "window options must be an object"},
      {{{"cmd", "plugin:global-shortcut|register"},
        {"args", {{"shortcuts", {"Ctrl+Shift+F99999999999"}}, {"handler", "__CHANNEL__:7"}}}},
       "invalid shortcut \"Ctrl+Shift+F99999999999\": unknown key \"F99999999999\""},
  };
  for (const Case& c : cases) {
    auto r = post("main", c.message);
    EXPECT_FALSE(r.ok) << c.message.dump();
    // Only the expected prefix is compared, so text that follows it, such as the message of a
    // plug-in's exception, may vary.
    EXPECT_EQ(r.error.substr(0, c.error.size()), c.error) << c.message.dump();
  }
  // An answer given before the throw stands.
  auto r = post("main", {{"cmd", "answer_then_throw"}});
  EXPECT_TRUE(r.ok) << r.error;
  // Through postMessage the answer arrives as its JSON text, hence the quotes around answered.
  EXPECT_EQ(r.value, "\"answered\"");
  // The process survived every throw above and still serves calls.
  r = js("main", "return await fw.invoke('echo', {after: true});");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["args"]["after"], true);
}

// Messages posted straight to the handler, past the page's bridge: one without a call id of the
// bridge's form is not served, one with an id the page never gave settles nothing, and the page
// is served as before.
TEST_F(GuiTest, MessagesWithoutTheBridgesCallIdSettleNothing) {
  // These messages go straight to WebKit's message handler, past the bridge that attaches call
  // ids: non-strings, an empty id, an overlong id, an id with a space, a message with no id, and
  // ids the page never issued. None may settle a call or stop the handler.
  auto r = js(
      "main",
      "const handler = window.webkit.messageHandlers.ipc;"
      "for (const m of [5, null, {cmd: 'echo'}, '', ':{\"cmd\":\"echo\"}',"
      "                 'x'.repeat(65) + ':{\"cmd\":\"echo\"}', 'bad id:{\"cmd\":\"echo\"}',"
      "                 '{\"cmd\":\"echo\"}', 'forged.1:{\"cmd\":\"echo\"}', 'forged.2:not json'])"
      "  handler.postMessage(m);"
      "return true;");
  ASSERT_TRUE(r.ok) << r.error;
  r = js("main", "return await fw.invoke('echo', {after: true});");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["args"]["after"], true);
  // Through the bridge, a message that is not a string is rejected with this text.
  r = js("main", "return await window.__ipc.postMessage(5);");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "invalid IPC message: expected a JSON text");
}

// A message nested deep enough to overflow the stack in a later copy or dump is refused where it
// enters, whatever command it names, and the process lives.
TEST_F(GuiTest, DeeplyNestedMessagesAreRefusedAtTheEntry) {
  struct Case {
    std::string head;  // the message up to the nested value
    std::string tail;
  };
  // Each head opens a different command and stops where the nested value goes; tail closes args
  // and the message.
  const Case commands[] = {
      {R"({"cmd":"plugin:event|emit","args":{"event":"deep","payload":)", "}}"},
      {R"({"cmd":"plugin:window|set_size","args":{"label":"main","value":)", "}}"},
      {R"({"cmd":"plugin:global-shortcut|register","args":{"handler":"__CHANNEL__:7","shortcuts":)",
       "}}"},
      {R"({"cmd":"plugin:webview|create_webview_window","args":{"label":"deep","options":)", "}}"},
  };
  // Every depth lies far beyond the 128-level bound. Each repeat of [{"a": adds two levels, so
  // depth 80000 gives half = 40000 repeats.
  const int depths[] = {80000, 200000, 1000000};
  for (const Case& c : commands) {
    for (int depth : depths) {
      // Arrays and objects alternate, as a page's own values would nest.
      std::string half = std::to_string(depth / 2);
      // The wait is raised to 30000 ms because the page builds and posts strings of several
      // megabytes; at depth 1000000 the repeats alone come to 500000 * 8 = 4000000 characters.
      auto r = fw::test::run_js(core(), "main",
                                "return await window.__ipc.postMessage(" + Json(c.head).dump() +
                                    " + '[{\"a\":'.repeat(" + half + ") + '1' + '}]'.repeat(" +
                                    half + ") + " + Json(c.tail).dump() + ");",
                                30000);
      EXPECT_FALSE(r.ok) << c.head << depth;
      // The same error for every command shows that the depth is checked before any command sees
      // its arguments.
      EXPECT_EQ(r.error, "invalid IPC message: nested deeper than 128 levels") << c.head << depth;
    }
  }
  // A payload well inside the bound still goes through.
  auto r = js("main",
              "return await window.__ipc.postMessage("
              "'{\"cmd\":\"plugin:event|emit\",\"args\":{\"event\":\"deep\",\"payload\":' + "
              "'['.repeat(100) + ']'.repeat(100) + '}}');");
  // 100 levels lie under the bound of 128, so this emit is served.
  EXPECT_TRUE(r.ok) << r.error;
  r = js("main", "return await fw.invoke('echo', {after: true});");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["args"]["after"], true);
}

TEST_F(GuiTest, ALateAnswerFromAnotherThreadDoesNotHoldOtherCalls) {
  // late starts first but sleeps 300 ms on its own thread. echo settles during the sleep, so the
  // order shows the UI thread was not held.
  auto r = js("main",
              "const order = [];"
              "const late = fw.invoke('late', {ms: 300}).then((v) => order.push(v));"
              "await fw.invoke('echo').then(() => order.push('echo'));"
              "await late;"
              "return order;");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, Json::parse(R"(["echo", "late answer"])"));
}

TEST_F(GuiTest, ChannelsDeliverAPluginsMessagesInOrder) {
  // After invoke resolves, the loop polls in 20 ms steps, at most 50 times (one second), until all
  // n messages have arrived. The test therefore does not depend on the channel messages landing
  // before the answer.
  auto r =
      js("main",
         "const got = [];"
         "const ch = new fw.Channel((m) => got.push(m));"
         "const n = await fw.invoke('plugin:probe|stream', {handler: ch, count: 200});"
         "for (let i = 0; i < 50 && got.length < n; ++i) await new Promise(r => setTimeout(r, 20));"
         "return got;");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.value.size(), 200u);
  // Each message must be its own index, which confirms that the order of sending was kept.
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(r.value[i], i);
}

// ---- the capability ----

TEST_F(GuiTest, CapabilityRefusesUnmatchedLabelsAndUngrantedCommands) {
  // minimize is not in test_capability's list, so even main, which the capability covers, is
  // refused.
  auto r = js("main", "return await fw.invoke('plugin:window|minimize', {});");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error,
            "plugin:window|minimize not allowed on window \"main\": no capability grants it");

  // stranger matches no window pattern, so a granted command is refused there too.
  r = js("stranger", "return await fw.invoke('plugin:event|emit', {event: 'x'});");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("not allowed on window \"stranger\""), std::string::npos) << r.error;
  r = js("stranger", "return await fw.invoke('plugin:app|name');");
  EXPECT_FALSE(r.ok);

  // The application's own commands are open to every window.
  r = js("stranger", "return (await fw.invoke('echo', {})).label;");
  // echo is an application command with no plug-in prefix; no capability check applies to it, so
  // stranger is served.
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "stranger");
  // plugin:app|name answers with the context's product_name.
  r = js("main", "return await fw.invoke('plugin:app|name');");
  EXPECT_EQ(r.value, "Framework Test");
}

// ---- events ----

TEST_F(GuiTest, EventsReachEveryWindowOrOneTarget) {
  // Each page keeps its unlisten functions on window as un_ followed by the name with its first
  // '-' replaced by '_'; core-event, for example, gives un_core_event.
  for (const char* label : {"main", "second"}) {
    auto r = js(label,
                "window.got = [];"
                "for (const name of ['ping', 'direct', 'core-event', 'done'])"
                "  window['un_' + name.replace('-', '_')] = await fw.listen(name, (e) =>"
                "    window.got.push([e.event, e.payload]));"
                "return true;");
    ASSERT_TRUE(r.ok) << label << ": " << r.error;
  }
  // Counts the done events that a page has received. Each round sends done last and waits for it,
  // relying on events arriving in the order they were sent.
  auto wait_done = [&](const std::string& label, int count) {
    return pump_until([&] {
      auto r = js(label, "return window.got.filter((g) => g[0] === 'done').length;");
      return r.value == count;
    });
  };

  ASSERT_TRUE(js("second",
                 "await fw.emit('ping', {n: 1}); await fw.emitTo('main', 'direct', 2);"
                 "await fw.emit('done'); return true;")
                  .ok);
  ASSERT_TRUE(wait_done("main", 1));
  ASSERT_TRUE(wait_done("second", 1));
  // main receives the broadcast, the event sent to it alone, and done; payloads round-trip, and
  // done without a payload arrives as null.
  EXPECT_EQ(js("main", "return window.got;").value,
            Json::parse(R"([["ping", {"n": 1}], ["direct", 2], ["done", null]])"));
  // emit_to reached only its target; the sender's page heard its own broadcast.
  EXPECT_EQ(js("second", "return window.got;").value,
            Json::parse(R"([["ping", {"n": 1}], ["done", null]])"));

  // From the core, on another thread: to everyone, then to one window.
  ASSERT_TRUE(js("main",
                 "await fw.invoke('core_emit', {payload: {k: 'v'}});"
                 "await fw.invoke('core_emit', {target: 'second', payload: 7});"
                 "await fw.emit('done'); return true;")
                  .ok);
  // After the second round, main has seen two done events and second has as well.
  ASSERT_TRUE(wait_done("main", 2));
  ASSERT_TRUE(wait_done("second", 2));
  // main already held 3 entries and receives only the broadcast of this round, because the second
  // core_emit targets second. second already held 2 entries and receives both.
  EXPECT_EQ(js("main", "return window.got.slice(3);").value,
            Json::parse(R"([["core-event", {"k": "v"}], ["done", null]])"));
  EXPECT_EQ(js("second", "return window.got.slice(2);").value,
            Json::parse(R"([["core-event", {"k": "v"}], ["core-event", 7], ["done", null]])"));

  // After unlisten the handler is not called again.
  ASSERT_TRUE(js("main", "window.un_ping(); return true;").ok);
  // After un_ping, main stops hearing ping, but it still hears done, which wait_done counts.
  ASSERT_TRUE(
      js("second", "await fw.emit('ping', {n: 2}); await fw.emit('done'); return true;").ok);
  ASSERT_TRUE(wait_done("main", 3));
  // Only the first ping reached main; the second came after unlisten.
  EXPECT_EQ(js("main", "return window.got.filter((g) => g[0] === 'ping').length;").value, 1);

  // An invalid event name is refused.
  auto r = js("main", "await fw.emit('bad name!'); return 'sent';");
  // The emit call throws in the page, so the script never returns sent.
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("invalid event name"), std::string::npos) << r.error;
}

TEST_F(GuiTest, EventsSentBeforeThePageListensReachItsFirstListenerOnce) {
  fw::WindowConfig config;
  config.label = "child-early";
  config.url = "index.html?view=early";
  // The query view=early is passed through the URL the window loads.
  ASSERT_TRUE(world->app->create_window(config));
  // Sent while the page has not loaded: to the window, to everyone, and one it never listens to.
  ASSERT_TRUE(world->app->emit_to("child-early", "early", Json{{"n", 1}}));
  ASSERT_TRUE(world->app->emit("early", Json{{"n", 2}}));
  ASSERT_TRUE(world->app->emit("early-unheard", 0));
  // One that is not kept: a page that does not listen yet does not receive it.
  ASSERT_TRUE(world->app->emit("early-dropped", 1));
  ASSERT_TRUE(fw::test::wait_ready(core(), "child-early"));
  // The extra 300 ms gives any event that was going to arrive time to arrive, so an empty dropped
  // list below is meaningful.
  pump_for(300);

  auto r = js("child-early",
              "window.got = [];"
              "window.unEarly = await fw.listen('early', (e) => window.got.push(e.payload));"
              "window.dropped = [];"
              "await fw.listen('early-dropped', (e) => window.dropped.push(e.payload));"
              "return window.got;");
  ASSERT_TRUE(r.ok) << r.error;
  // Both held copies of early reach the first listener, in the order they were sent.
  EXPECT_EQ(r.value, Json::parse(R"([{"n": 1}, {"n": 2}])"));
  pump_for(100);
  EXPECT_EQ(js("child-early", "return window.dropped;").value, Json::array());

  // With the listener registered, an event arrives once; a second listener gets no old ones.
  ASSERT_TRUE(world->app->emit("early", Json{{"n", 3}}));
  // A new early now arrives once, making the count 3 and not more.
  ASSERT_TRUE(
      pump_until([&] { return js("child-early", "return window.got.length;").value == 3; }));
  r = js("child-early",
         "window.second = [];"
         "await fw.listen('early', (e) => window.second.push(e.payload));"
         "return window.second;");
  // A second listener on the same event receives no held events; they went only to the first.
  EXPECT_EQ(r.value, Json::array());
  pump_for(200);
  // After 200 ms more, the first listener still holds exactly three payloads, so nothing was
  // delivered twice.
  EXPECT_EQ(js("child-early", "return window.got;").value,
            Json::parse(R"([{"n": 1}, {"n": 2}, {"n": 3}])"));

  // Other windows listened to none of it and were loaded: they keep theirs for a listener too.
  r = js("second",
         "const got = []; const un = await fw.listen('early-unheard', (e) => got.push(e.payload));"
         "un(); return got;");
  // second also received the broadcast early-unheard before any listener existed, and its first
  // listener gets the held 0. un() then removes that listener again.
  EXPECT_EQ(r.value, Json::parse("[0]"));
  ASSERT_TRUE(window("child-early").close());
}

TEST_F(GuiTest, JsonTextAnswersAndEventsKeepTheirKeyOrder) {
  // json_text keeps z before a. A nlohmann Json object would sort its keys and put a first.
  auto r = js("main",
              "const v = await fw.invoke('json_text', {text: '{\"z\":1,\"a\":{\"y\":2,\"b\":3}}'});"
              "return [Object.keys(v), Object.keys(v.a)];");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, Json::parse(R"([["z", "a"], ["y", "b"]])"));
  // The bad texts are empty, cut short, two values, and one value followed by trailing text. Each
  // is refused as a whole.
  for (const char* bad : {"", "{\"a\":", "1 2", "{\"a\":1} x"}) {
    r = js("main",
           std::string("return await fw.invoke('json_text', {text: ") + Json(bad).dump() + "});");
    EXPECT_EQ(r.error, "invalid JSON answer") << bad;
  }

  r = js("main",
         "window.ordered = [];"
         "window.unOrdered = await fw.listen('ordered', (e) =>"
         "  window.ordered.push(Object.keys(e.payload)));"
         "return true;");
  ASSERT_TRUE(r.ok) << r.error;
  const std::string text = R"({"taskId":7,"frameCount":2,"lineCount":1,"status":"running"})";
  // One broadcast and one targeted emit, both to main, so main collects two entries.
  ASSERT_TRUE(world->app->emit_json_text("ordered", text));
  ASSERT_TRUE(world->app->emit_json_text_to("main", "ordered", text));
  // Malformed text and an invalid event name return false and send nothing, so the count below
  // stays at 2.
  EXPECT_FALSE(world->app->emit_json_text("ordered", "{\"taskId\":"));
  EXPECT_FALSE(world->app->emit_json_text("bad name!", "1"));
  ASSERT_TRUE(pump_until([&] { return js("main", "return window.ordered.length;").value == 2; }));
  const Json keys = Json::parse(R"(["taskId", "frameCount", "lineCount", "status"])");
  EXPECT_EQ(js("main", "return window.ordered;").value, Json::array({keys, keys}));
  // Removes the listener so later tests see no handler for ordered.
  js("main", "window.unOrdered(); return true;");
}

// ---- windows created from the page ----

unsigned long xid_of(const std::string& label) {
  // native_id is dereferenced directly; under GDK on X11 it is used as the window's XID.
  return *world->app->get_window(label)->native_id();
}

// Counts the rectangles in the window's X input shape. 0 means pointer input passes through the
// window.
int input_rectangles(unsigned long xid) {
  Display* dpy = gdk_x11_get_default_xdisplay();
  int count = -1, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(dpy, xid, ShapeInput, &count, &ordering);
  if (rects)
    XFree(rects);
  return count;
}

TEST_F(GuiTest, AWindowCreatedFromThePageWithItsOptions) {
  // Clearing first means the checks at the end see only this test's events.
  world->window_events.clear();
  // The options cover undecorated, fixed-size, transparent, always-on-top and hidden windows. The
  // promise waits for the created event and turns a creation error into a throw.
  auto r = js("main",
              "window.childEvents = [];"
              "const w = new fw.WebviewWindow('child-1', {url: 'index.html?view=child&x=1',"
              "  title: '子窗口', width: 300, height: 200, x: 40, y: 30, decorations: false,"
              "  shadow: false, transparent: true, backgroundColor: '#00000000', resizable: false,"
              "  alwaysOnTop: true, skipTaskbar: true, visibleOnAllWorkspaces: true,"
              "  visible: false, focus: false});"
              "window.child = w;"
              "await new Promise((resolve, reject) => { w.onceCreated(resolve);"
              "  w.onceCreationError((e) => reject(new Error(String(e)))); });"
              "await w.onceDestroyed(() => window.childEvents.push('destroyed'));"
              "return await fw.invoke('plugin:window|get_all_windows');");
  ASSERT_TRUE(r.ok) << r.error;
  // child-1 joins the list after the three windows of the context.
  EXPECT_EQ(r.value, Json::parse(R"(["main", "second", "stranger", "child-1"])"));

  fw::detail::WindowRecord* rec = core().find("child-1");
  ASSERT_NE(rec, nullptr);
  GtkWindow* gw = GTK_WINDOW(rec->window);
  EXPECT_STREQ(gtk_window_get_title(gw), "子窗口");
  EXPECT_FALSE(gtk_window_get_decorated(gw));
  EXPECT_FALSE(gtk_window_get_resizable(gw));
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(gw));
  // focus: false maps to focus_on_map being off, and visible: false leaves the widget hidden.
  EXPECT_FALSE(gtk_window_get_focus_on_map(gw));
  EXPECT_FALSE(gtk_widget_get_visible(rec->window));
  // transparent: true needs a 32-bit visual, so the window has an alpha channel.
  EXPECT_TRUE(gdk_visual_get_depth(gtk_widget_get_visual(rec->window)) == 32);
  ASSERT_TRUE(fw::test::wait_ready(core(), "child-1"));
  EXPECT_EQ(js("child-1", "return location.search;").value, "?view=child&x=1");

  // Moved and sized in physical pixels, then shown.
  r = js("main",
         "const w = window.child;"
         "await w.setPosition(new fw.PhysicalPosition(100, 120));"
         "await w.setSize(new fw.PhysicalSize(320, 240));"
         "await w.show();"
         "return await w.isVisible();");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, true);
  // The window manager applies moves and resizes asynchronously, so the geometry is polled until
  // it matches.
  ASSERT_TRUE(pump_until([&] {
    auto g = js("main",
                "const w = window.child; const p = await w.outerPosition();"
                "const s = await w.innerSize(); return [p.x, p.y, s.width, s.height];");
    return g.value == Json::parse("[100, 120, 320, 240]");
  })) << js("main",
            "const w = window.child; return [await w.outerPosition(), await w.innerSize()];")
             .value.dump();
  // The X server agrees.
  {
    // Translating the window's (0, 0) to the root window gives its top-left corner on screen,
    // which must equal the requested position.
    Display* dpy = gdk_x11_get_default_xdisplay();
    ::Window child_return;
    int x = 0, y = 0;
    XTranslateCoordinates(dpy, xid_of("child-1"), DefaultRootWindow(dpy), 0, 0, &x, &y,
                          &child_return);
    XWindowAttributes attrs;
    XGetWindowAttributes(dpy, xid_of("child-1"), &attrs);
    EXPECT_EQ(x, 100);
    EXPECT_EQ(y, 120);
    EXPECT_EQ(attrs.width, 320);
    EXPECT_EQ(attrs.height, 240);
  }
  r = js("main", "return [await window.child.scaleFactor(), await window.child.outerSize()];");
  // At scale factor 1, outerSize in physical pixels equals the inner size that was set, because
  // the window has no decorations.
  EXPECT_EQ(r.value, Json::parse(R"([1, {"type": "Physical", "width": 320, "height": 240}])"));

  // Without a compositing manager the transparent window's page lies on a still image of the
  // screen under it, so that nothing it paints is translucent.
  r = js("child-1",
         "return getComputedStyle(document.documentElement).backgroundImage.slice(0, 27);");
  // 27 is the length of url("data:image/png;base64, which is just enough to recognise a data URL
  // of a PNG.
  EXPECT_EQ(r.value, "url(\"data:image/png;base64,");

  // Click-through: an empty input shape, and back.
  ASSERT_TRUE(js("main", "await window.child.setIgnoreCursorEvents(true); return true;").ok);
  // Ignoring cursor events leaves an empty input shape; turning it off restores at least one
  // rectangle.
  EXPECT_EQ(input_rectangles(xid_of("child-1")), 0);
  ASSERT_TRUE(js("main", "await window.child.setIgnoreCursorEvents(false); return true;").ok);
  EXPECT_GE(input_rectangles(xid_of("child-1")), 1);

  // Hidden, then closed: the creating page hears the destroyed event.
  r = js("main", "await window.child.hide(); return await window.child.isVisible();");
  EXPECT_EQ(r.value, false);
  EXPECT_FALSE(gtk_widget_get_visible(core().find("child-1")->window));
  // The window's record is gone as soon as close has returned, while the destroyed event reaches
  // the page later.
  ASSERT_TRUE(js("main", "await window.child.close(); return true;").ok);
  EXPECT_EQ(core().find("child-1"), nullptr);
  ASSERT_TRUE(
      pump_until([&] { return js("main", "return window.childEvents;").value.size() == 1; }));
  EXPECT_EQ(js("main", "return window.childEvents;").value, Json::parse(R"(["destroyed"])"));
  bool close_requested = false, destroyed = false;
  for (const auto& e : world->window_events) {
    if (e.label != "child-1")
      continue;
    close_requested |= e.kind == fw::WindowEventKind::CloseRequested;
    destroyed |= e.kind == fw::WindowEventKind::Destroyed;
  }
  // Closing from the page went through CloseRequested before Destroyed, as the builder's hook
  // recorded.
  EXPECT_TRUE(close_requested);
  EXPECT_TRUE(destroyed);
}

TEST_F(GuiTest, WindowCreationErrorsReachThePage) {
  struct Case {
    const char* options;
    const char* error;
  };
  // One case has a URL outside the app scheme and one a width that is not a number. Both are
  // reported through onceCreationError, not as a thrown error.
  const Case cases[] = {
      {"{url: 'https://elsewhere.example/'}",
       "window URL must be a page of the application's own scheme: https://elsewhere.example/"},
      {"{url: 'index.html', width: 'wide'}",
       "window option width must be a finite number within ±32767"},
  };
  for (const Case& c : cases) {
    // The promise resolves with whichever of the two events comes first, so a window that is
    // wrongly created would show up as created.
    auto r = js("main", std::string("const w = new fw.WebviewWindow('child-bad', ") + c.options +
                            ");"
                            "return await new Promise((resolve) => { w.onceCreated(() => "
                            "resolve('created')); w.onceCreationError((e) => resolve(e)); });");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, c.error);
  }
  // A label taken already.
  auto r = js("main",
              "const w = new fw.WebviewWindow('second', {});"
              "return await new Promise((resolve) => w.onceCreationError(resolve));");
  // The label of an existing window is refused.
  EXPECT_EQ(r.value, "a window with the label \"second\" already exists");
  // Neither failed attempt left a window record behind.
  EXPECT_EQ(core().find("child-bad"), nullptr);
}

TEST_F(GuiTest, FocusChangesReachTheListeningPage) {
  // The listener on main watches second's focus: second gaining focus gives true, and losing it to
  // main gives false.
  ASSERT_TRUE(js("main",
                 "window.focusSeen = [];"
                 "window.unFocus = await new fw.AppWindow('second').onFocusChanged((e) =>"
                 "  window.focusSeen.push(e.payload));"
                 "return true;")
                  .ok);
  ASSERT_TRUE(window("second").set_focus());
  ASSERT_TRUE(pump_until([&] {
    return js("second", "return await fw.getCurrentWindow().isFocused();").value == true;
  }));
  ASSERT_TRUE(window("main").set_focus());
  ASSERT_TRUE(pump_until([&] {
    auto seen = js("main", "return window.focusSeen;").value;
    // At least two events must arrive and the last must be false; more events in between are
    // tolerated.
    return seen.size() >= 2 && seen.back() == false;
  })) << js("main", "return window.focusSeen;").value.dump();
  EXPECT_EQ(js("main", "return window.focusSeen[0];").value, true);
  js("main", "window.unFocus(); return true;");
}

TEST_F(GuiTest, MonitorsAndTheCursor) {
  auto r = js("main", "return await fw.availableMonitors();");
  ASSERT_TRUE(r.ok) << r.error;
  // The tests expect the display to be one screen of 1920 by 1080 at scale 1.
  ASSERT_EQ(r.value.size(), 1u);
  EXPECT_EQ(r.value[0]["position"], Json::parse(R"({"x": 0, "y": 0})"));
  EXPECT_EQ(r.value[0]["size"], Json::parse(R"({"width": 1920, "height": 1080})"));
  EXPECT_EQ(r.value[0]["scaleFactor"], 1);
  EXPECT_TRUE(r.value[0]["name"].is_string());
  Json first = r.value[0];
  EXPECT_EQ(js("main", "return await fw.primaryMonitor();").value, first);
  EXPECT_EQ(js("main", "return await fw.currentMonitor();").value, first);
  // 1919 and 1079 are the last pixel inside the screen; x = 1920 is one past it and matches no
  // monitor.
  EXPECT_EQ(js("main", "return await fw.monitorFromPoint(1919, 1079);").value, first);
  EXPECT_EQ(js("main", "return await fw.monitorFromPoint(1920, 10);").value, nullptr);

  Display* dpy = XOpenDisplay(nullptr);
  // Screen -1 moves the pointer on the current screen to the given root coordinates.
  XTestFakeMotionEvent(dpy, -1, 321, 123, CurrentTime);
  XFlush(dpy);
  ASSERT_TRUE(pump_until([&] {
    auto p = js("main", "const p = await fw.cursorPosition(); return [p.x, p.y];");
    return p.value == Json::parse("[321, 123]");
  }));
  XCloseDisplay(dpy);
}

// ---- safety ----

TEST_F(GuiTest, NavigationToAnotherOriginIsBlockedAndNoWindowOpens) {
  // The page's attempt to open a window of another origin returns null.
  auto r = js("main", "return window.open('https://elsewhere.example/') === null;");
  EXPECT_EQ(r.value, true);
  // setTimeout lets the script return its result before the navigation is attempted.
  js("main",
     "setTimeout(() => { location.href = 'https://elsewhere.example/'; }, 0); return true;");
  pump_for(500);
  EXPECT_STREQ(webkit_web_view_get_uri(WEBKIT_WEB_VIEW(core().find("main")->webview)),
               "app://localhost/index.html");
  // fwReady still being true shows that the same document stayed loaded.
  EXPECT_EQ(js("main", "return window.fwReady;").value, true);  // the page was not replaced
  // No window was opened by window.open.
  EXPECT_EQ(world->app->window_labels().size(), 3u);
}

// The overlaid title bar keeps the window buttons at the left, over the room that a page under
// it keeps free, and away from a panel docked at the right; it draws no title over the page.
TEST_F(GuiTest, TheOverlaidTitleBarHasItsButtonsAtTheLeftAndNoTitle) {
  GtkWidget* window = core().find("main")->window;
  std::vector<GtkWidget*> buttons;
  std::vector<std::string> texts;
  // The walk goes through a std::function so that the lambda can call itself. gtk_container_forall
  // also visits internal children, which is where title bar buttons live.
  std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
    GtkStyleContext* style = gtk_widget_get_style_context(w);
    if (GTK_IS_BUTTON(w) && gtk_style_context_has_class(style, "titlebutton"))
      buttons.push_back(w);
    // Only labels that are mapped count, because a drawn title would be a mapped label.
    if (GTK_IS_LABEL(w) && gtk_widget_get_mapped(w))
      texts.push_back(gtk_label_get_text(GTK_LABEL(w)));
    if (GTK_IS_CONTAINER(w)) {
      gtk_container_forall(
          GTK_CONTAINER(w),
          [](GtkWidget* child, gpointer data) {
            (*static_cast<std::function<void(GtkWidget*)>*>(data))(child);
          },
          &walk);
    }
  };
  walk(window);
  ASSERT_FALSE(buttons.empty());
  int width = gtk_widget_get_allocated_width(window);
  bool close = false;
  for (GtkWidget* b : buttons) {
    int x = 0, y = 0;
    ASSERT_TRUE(gtk_widget_translate_coordinates(b, window, 0, 0, &x, &y));
    // Each button must end left of a quarter of the width (160 of 640 pixels) and above y = 40.
    EXPECT_LT(x + gtk_widget_get_allocated_width(b), width / 4) << "a title button at " << x;
    EXPECT_LT(y + gtk_widget_get_allocated_height(b), 40);
    close = close || gtk_style_context_has_class(gtk_widget_get_style_context(b), "close");
  }
  // A close button must be among them. In the check after this one, texts.front() is read only
  // when texts is non-empty, because gtest evaluates the streamed message only on failure.
  EXPECT_TRUE(close);
  // no title drawn over the page; the window manager still has it
  EXPECT_TRUE(texts.empty()) << texts.front();
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "Main");
}

// A right click asks the web view for its menu; what would open is recorded by a handler that
// runs after the framework's (and opens nothing itself).
TEST_F(GuiTest, ARightClickOpensNoBrowserMenuAndTextKeepsItsEditingItems) {
  GtkWidget* view = core().find("main")->webview;
  struct Seen {
    int asked = 0;
    std::vector<std::vector<int>> shown;
  } seen;
  // The emission hook counts every emission of context-menu, including those that the framework's
  // handler ends. Returning TRUE keeps the hook installed.
  guint signal = g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW);
  gulong hook = g_signal_add_emission_hook(
      signal, 0,
      [](GSignalInvocationHint*, guint, const GValue*, gpointer data) -> gboolean {
        ++static_cast<Seen*>(data)->asked;
        return TRUE;
      },
      &seen, nullptr);
  // This handler is connected after the framework's own, so it runs only if the framework lets the
  // signal go on. It records each item's stock action, or -1 for a separator, and returns TRUE so
  // that no menu opens.
  gulong after =
      g_signal_connect(view, "context-menu",
                       G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                      WebKitHitTestResult*, gpointer data) -> gboolean {
                         std::vector<int> items;
                         for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
                           auto* item = static_cast<WebKitContextMenuItem*>(l->data);
                           items.push_back(webkit_context_menu_item_is_separator(item)
                                               ? -1
                                               : webkit_context_menu_item_get_stock_action(item));
                         }
                         static_cast<Seen*>(data)->shown.push_back(items);
                         return TRUE;
                       }),
                       &seen);

  // The inserted elements sit at a fixed place above the page. The script returns their centres in
  // CSS pixels, which equal screen pixels at scale 1.
  auto r = js("main",
              "document.body.insertAdjacentHTML('beforeend',"
              "  '<div id=\"menu-test\" style=\"position:fixed;left:20px;top:60px;z-index:9\">'"
              "  + '<p style=\"font-size:30px;margin:0\"><span id=\"plain\">plain words</span></p>'"
              "  + '<input id=\"field\" value=\"typed\" style=\"font-size:30px\"></div>');"
              "const box = (id) => { const b = document.getElementById(id)"
              "  .getBoundingClientRect(); return [b.x + b.width / 2, b.y + b.height / 2]; };"
              "return [box('plain'), box('field')];");
  ASSERT_TRUE(r.ok) << r.error;
  GdkWindow* top = gtk_widget_get_window(core().find("main")->window);
  // Raising the window lets the fake clicks land on it.
  gdk_window_raise(top);
  int ox = 0, oy = 0, vx = 0, vy = 0;
  // Screen position = window origin + web view offset in the window + element centre.
  gdk_window_get_origin(top, &ox, &oy);
  gtk_widget_translate_coordinates(view, core().find("main")->window, 0, 0, &vx, &vy);
  Display* dpy = XOpenDisplay(nullptr);
  // Moves the pointer, presses and releases button 3, waits until the hook has counted the
  // request, and then pumps 200 ms for the handlers.
  auto right_click = [&](const Json& at) {
    int before = seen.asked;
    XTestFakeMotionEvent(dpy, -1, ox + vx + at[0].get<int>(), oy + vy + at[1].get<int>(),
                         CurrentTime);
    XTestFakeButtonEvent(dpy, 3, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 3, False, CurrentTime);
    XFlush(dpy);
    EXPECT_TRUE(pump_until([&] { return seen.asked > before; }));
    pump_for(200);
  };
  // -1 stands for a separator and is allowed among the editing actions.
  const std::set<int> editing{WEBKIT_CONTEXT_MENU_ACTION_CUT,
                              WEBKIT_CONTEXT_MENU_ACTION_COPY,
                              WEBKIT_CONTEXT_MENU_ACTION_PASTE,
                              WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
                              WEBKIT_CONTEXT_MENU_ACTION_DELETE,
                              WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
                              -1};

  // Plain text: no menu at all (no back, forward, stop or reload).
  right_click(r.value[0]);
  // The framework ended the emission for plain text, so the recording handler never ran, even
  // though the hook counted the request.
  EXPECT_TRUE(seen.shown.empty()) << seen.shown.size();

  // A text field keeps its editing items and nothing else, with separators only between them.
  right_click(r.value[1]);
  ASSERT_EQ(seen.shown.size(), 1u);
  const std::vector<int>& field = seen.shown[0];
  ASSERT_FALSE(field.empty());
  // Paste must be present, and no separator may open or close the list.
  EXPECT_TRUE(std::count(field.begin(), field.end(), WEBKIT_CONTEXT_MENU_ACTION_PASTE));
  EXPECT_NE(field.front(), -1);
  EXPECT_NE(field.back(), -1);
  for (int action : field)
    EXPECT_TRUE(editing.count(action)) << "action " << action;

  // Selected text keeps its copy item.
  ASSERT_TRUE(js("main",
                 "document.activeElement.blur();"
                 "window.getSelection().selectAllChildren(document.getElementById('plain'));"
                 "return true;")
                  .ok);
  right_click(r.value[0]);
  // With the text selected, the menu shows and keeps copy, still with editing items only.
  ASSERT_EQ(seen.shown.size(), 2u);
  EXPECT_TRUE(
      std::count(seen.shown[1].begin(), seen.shown[1].end(), WEBKIT_CONTEXT_MENU_ACTION_COPY));
  for (int action : seen.shown[1])
    EXPECT_TRUE(editing.count(action)) << "action " << action;

  XCloseDisplay(dpy);
  // The handler and the hook both point at seen on this stack frame, so they are removed before
  // the frame ends.
  g_signal_handler_disconnect(view, after);
  g_signal_remove_emission_hook(signal, hook);
  // Clears the selection and removes the test elements, so later tests find the page as it was.
  js("main",
     "window.getSelection().removeAllRanges(); document.getElementById('menu-test').remove();"
     "return true;");
}

// The served page may load and reach only the application's own scheme: no inline or evaluated
// script, no network, no frames (a same-origin frame could reach the page's bridge).
TEST_F(GuiTest, PagesReachOnlyTheirOwnScheme) {
  // Violation events are collected before the attempts below. The header of the page's own
  // index.html must equal the context's policy.
  auto r = js("main",
              "window.violations = [];"
              "document.addEventListener('securitypolicyviolation',"
              "  (e) => window.violations.push(e.effectiveDirective));"
              "const res = await fetch('./index.html');"
              "return res.headers.get('content-security-policy');");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, core().context().content_security_policy);

  // Each attempt is one the policy must stop: a srcdoc frame, a same-origin frame, an inline
  // script, eval, a network fetch and a network image.
  r = js("main",
         "const frame = document.createElement('iframe');"
         "frame.srcdoc = '<script>parent.srcdocRan = true;</' + 'script>';"
         "document.body.append(frame);"
         "const other = document.createElement('iframe');"
         "other.src = './index.html';"
         "document.body.append(other);"
         "const s = document.createElement('script');"
         "s.textContent = 'window.inlineRan = true;';"
         "document.body.append(s);"
         "let evaluated = false;"
         "try { eval('1'); evaluated = true; } catch (e) {}"
         "let fetched = 'sent';"
         "try { await fetch('http://127.0.0.1:9/settings', {method: 'POST', body: 'x'}); }"
         "catch (e) { fetched = 'refused'; }"
         "const img = new Image(); img.src = 'http://127.0.0.1:9/leak.png';"
         "await new Promise((done) => setTimeout(done, 500));"
         "const own = await fetch('./assets/data.json');"
         "frame.remove(); other.remove();"
         "return {srcdoc: window.srcdocRan === true, inline: window.inlineRan === true,"
         "  evaluated, fetched, own: own.status,"
         "  framed: other.contentDocument ? other.contentDocument.getElementById('status') !== null"
         "    : false,"
         "  violations: [...new Set(window.violations)].sort()};");
  // The 500 ms wait in the script gave violation events time to fire before they were read.
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["srcdoc"], false);
  EXPECT_EQ(r.value["inline"], false);
  EXPECT_EQ(r.value["evaluated"], false);
  EXPECT_EQ(r.value["fetched"], "refused");
  EXPECT_EQ(r.value["own"], 200);
  EXPECT_EQ(r.value["framed"], false);
  // Each blocked kind of load must have raised a violation for its directive.
  for (const char* directive : {"connect-src", "img-src", "frame-src", "script-src-elem"}) {
    EXPECT_NE(std::find(r.value["violations"].begin(), r.value["violations"].end(), directive),
              r.value["violations"].end())
        << directive << " in " << r.value["violations"].dump();
  }
  // The bridge still works after all of these attempts.
  EXPECT_EQ(js("main", "return await fw.invoke('echo', {});").ok, true);
}

TEST_F(GuiTest, CallsFromAnotherOriginAreRefused) {
  fw::WindowConfig config;
  config.label = "nav";
  ASSERT_TRUE(world->app->create_window(config));
  ASSERT_TRUE(fw::test::wait_ready(core(), "nav"));
  // A page that is not of the application's origin (here about:blank, the one other page a web
  // view may show) gets no command served.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(core().find("nav")->webview), "about:blank");
  // about:blank loads asynchronously, so the test polls the URI until it changes.
  ASSERT_TRUE(pump_until([&] {
    return std::string(webkit_web_view_get_uri(WEBKIT_WEB_VIEW(core().find("nav")->webview))) ==
           "about:blank";
  }));
  // The extra 200 ms gives the new page time to settle before the call.
  pump_for(200);
  auto r = js("nav",
              "return await window.__ipc.postMessage("
              "JSON.stringify({cmd: 'echo', args: {}}));");
  EXPECT_FALSE(r.ok);
  // The bridge still exists on about:blank, but the call is refused because the page is not of the
  // application's origin.
  EXPECT_NE(r.error.find("IPC refused"), std::string::npos) << r.error;
  ASSERT_TRUE(window("nav").close());
}

// ---- plug-ins ----

TEST_F(GuiTest, OpenerKeepsToItsScopes) {
  fs::path data = world->data_dir;
  fs::create_directories(data / "exports");
  fs::create_directories(data / "exports-evil");
  std::ofstream(data / "exports" / "ok.txt") << "ok";
  std::ofstream(data / "secret.txt") << "secret";
  std::ofstream(data / "exports-evil" / "x.txt") << "x";
  std::ofstream(data / "exports" / "id.key") << "k";
  // create_symlink fails when the path already exists, so a link left by an earlier run is removed
  // first.
  fs::remove(data / "exports" / "link.txt");
  fs::create_symlink(data / "secret.txt", data / "exports" / "link.txt");

  // Only launches made by this test should be counted.
  world->opened.clear();
  auto open = [&](const std::string& path) {
    return js("main", "return await fw.openPath(" + Json(path).dump() + ");");
  };
  auto r = open((data / "exports" / "ok.txt").string());
  EXPECT_TRUE(r.ok) << r.error;
  ASSERT_EQ(world->opened.size(), 1u);
  EXPECT_EQ(world->opened[0], "file://" + (data / "exports" / "ok.txt").string());

  // Each path fails for a different reason: a .. segment, a symlink leading out of the scope, a
  // sibling directory whose name starts the same, the deny pattern, and a relative path.
  const std::string refused[] = {
      (data / "exports" / ".." / "secret.txt").string(),  // ".."
      (data / "exports" / "link.txt").string(),           // a symlink out of the scope
      (data / "exports-evil" / "x.txt").string(),         // a look-alike prefix
      (data / "exports" / "id.key").string(),             // denied
      "exports/ok.txt",                                   // relative
  };
  for (const std::string& p : refused) {
    r = open(p);
    EXPECT_FALSE(r.ok) << p;
    // value holds the type of the thrown value, here a plain text.
    EXPECT_EQ(r.value, "string");
  }
  // None of the refused paths reached the launcher.
  EXPECT_EQ(world->opened.size(), 1u);

  r = js("main", "return await fw.openUrl('https://allowed.example/page?x=1');");
  EXPECT_TRUE(r.ok) << r.error;
  r = js("main", "return await fw.openUrl('https://other.example/');");
  EXPECT_EQ(r.error, "forbidden URL: https://other.example/");
  // The refused URL was not recorded, so the last launch is still the allowed one.
  EXPECT_EQ(world->opened.back(), "https://allowed.example/page?x=1");
}

TEST_F(GuiTest, ClipboardTextReadsBack) {
  auto r = js("main", "await fw.writeText('剪贴板 text ✓'); return await fw.readText();");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "剪贴板 text ✓");
}

TEST_F(GuiTest, ClipboardWriteDoesNotWaitForAClipboardManager) {
  // Another client owns CLIPBOARD_MANAGER and never answers: a store would wait for it for
  // seconds on the UI thread and time the write out.
  Display* manager = XOpenDisplay(nullptr);
  ASSERT_NE(manager, nullptr);
  // The owner window lives on a connection that is never read, so any request to the manager goes
  // unanswered.
  Window owner = XCreateSimpleWindow(manager, DefaultRootWindow(manager), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(manager, XInternAtom(manager, "CLIPBOARD_MANAGER", False), owner, CurrentTime);
  XSync(manager, False);
  for (const char* text : {"first copy", "second copy"}) {
    // 3000 ms is the bound on each write; a write that waited for the manager would time out here.
    auto r = fw::test::run_js(
        core(), "main", std::string("await fw.writeText(") + Json(text).dump() + "); return true;",
        3000);
    ASSERT_TRUE(r.ok) << text << ": " << r.error;
    // gtk_clipboard_wait_for_text runs a main loop until the clipboard answers, so the written
    // text is read back through X.
    gchar* got = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, text);
    g_free(got);
  }
  auto r = js("main", "return await fw.readText();");
  EXPECT_EQ(r.value, "second copy") << r.error;
  XCloseDisplay(manager);
}

TEST_F(GuiTest, GlobalShortcutPressAndReleaseReachTheChannel) {
  auto r = js("main",
              "window.keys = [];"
              "await fw.register('CommandOrControl+Shift+K', (e) => window.keys.push(e.state));"
              "return true;");
  ASSERT_TRUE(r.ok) << r.error;
  Keyboard kb;
  auto keys = [&] { return js("main", "return window.keys;").value; };
  // Press and release of one chord give two states, Pressed and Released.
  kb.chord({XK_Control_L, XK_Shift_L, XK_k});
  ASSERT_TRUE(pump_until([&] { return keys().size() == 2; })) << keys().dump();
  EXPECT_EQ(keys(), Json::parse(R"(["Pressed", "Released"])"));

  // With Caps Lock on, the lock-key variant fires too.
  kb.chord({XK_Caps_Lock});
  // Caps Lock was toggled on by the press and release just before. The same chord must fire again,
  // bringing the count to 4.
  kb.chord({XK_Control_L, XK_Shift_L, XK_k});
  ASSERT_TRUE(pump_until([&] { return keys().size() == 4; })) << keys().dump();
  // A second toggle turns Caps Lock off, so later key presses are not affected.
  kb.chord({XK_Caps_Lock});
  pump_for(100);

  // Other modifiers do not.
  kb.chord({XK_Control_L, XK_k});
  pump_for(200);
  // Control+K without Shift does not match, so the count stays at 4.
  EXPECT_EQ(keys().size(), 4u);

  ASSERT_TRUE(js("main", "await fw.unregister('CommandOrControl+Shift+K'); return true;").ok);
  kb.chord({XK_Control_L, XK_Shift_L, XK_k});
  pump_for(200);
  // After unregister, the chord fires nothing.
  EXPECT_EQ(keys().size(), 4u);
}

TEST_F(GuiTest, GlobalShortcutRefusesInvalidTextsAndTakenCombinations) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"Ctrl+Nope", "invalid shortcut \"Ctrl+Nope\": unknown key \"Nope\""},
      {"Hyper+A", "invalid shortcut \"Hyper+A\": unknown modifier \"Hyper\""},
      {"Ctrl+Shift", "invalid shortcut \"Ctrl+Shift\": it has no key"},
      {"", "invalid shortcut \"\": it is empty"},
  };
  for (const Case& c : cases) {
    auto r = js("main", std::string("await fw.register(") + Json(c.text).dump() +
                            ", () => {}); return 'registered';");
    EXPECT_EQ(r.error, c.error);
  }

  // Another client holds Ctrl+Alt+J.
  Display* other = XOpenDisplay(nullptr);
  // Another client's grab of Control+Alt+J makes this application's grab fail with BadAccess.
  XGrabKey(other, XKeysymToKeycode(other, XK_j), ControlMask | Mod1Mask, DefaultRootWindow(other),
           False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  auto r = js("main", "await fw.register('Ctrl+Alt+J', () => {}); return 'registered';");
  EXPECT_EQ(r.error, "shortcut Ctrl+Alt+J is already taken by another application (BadAccess)");
  XCloseDisplay(other);
  // Closing that connection releases its grab; the 50 ms pump lets the server's reply be handled
  // before the retry.
  pump_for(50);
  r = js("main", "await fw.register('Ctrl+Alt+J', () => {}); return 'registered';");
  EXPECT_EQ(r.value, "registered") << r.error;
  // Control+Alt+J names the same combination as Ctrl+Alt+J, so it counts as already registered.
  r = js("main", "await fw.register('Control+Alt+J', () => {}); return 'registered';");
  EXPECT_EQ(r.error, "shortcut is already registered: Control+Alt+J");
  // The second unregister fails because the first already removed the shortcut.
  r = js("main", "await fw.unregister('Ctrl+Alt+J'); await fw.unregister('Ctrl+Alt+J');");
  EXPECT_EQ(r.error, "shortcut is not registered: Ctrl+Alt+J");
}

// ---- tray and data directory ----

TEST_F(GuiTest, TrayIconStartsWithoutAStatusBarHost) {
  fw::TrayConfig tray;
  tray.id = "main";
  tray.tooltip = "Framework Test";
  // A 32 by 32 icon with four bytes per pixel, all 128: 4096 bytes.
  tray.icon = fw::Icon{std::vector<std::uint8_t>(32 * 32 * 4, 128), 32, 32};
  tray.menu = {{"show", "Show", "", true, false},
               fw::TrayMenuItem::make_separator(),
               {"select", "Select", "CmdOrCtrl+Shift+A", true, false},
               {"quit", "Quit", "", true, false}};
  tray.on_menu_event = [](const fw::AppHandle&, const std::string& id) {
    world->menu_clicks.push_back(id);
  };
  ASSERT_TRUE(world->app->build_tray(tray));
  // A second tray with the same id is refused.
  EXPECT_FALSE(world->app->build_tray(tray));  // one icon per id
  // activate_tray_item acts like a click on the item with no status bar host. An unknown id
  // returns false and records nothing.
  EXPECT_TRUE(fw::detail::activate_tray_item(core(), "select"));
  EXPECT_TRUE(fw::detail::activate_tray_item(core(), "quit"));
  EXPECT_FALSE(fw::detail::activate_tray_item(core(), "missing"));
  EXPECT_EQ(world->menu_clicks, (std::vector<std::string>{"select", "quit"}));
}

TEST_F(GuiTest, AppDataDirectoryIsTheDataDirectoryAndTheIdentifier) {
  auto dir = world->app->app_data_dir();
  ASSERT_TRUE(dir);
  // The directory is the user data directory from GLib joined with the context's identifier.
  EXPECT_EQ(*dir, fs::path(g_get_user_data_dir()) / "org.example.frameworktest");
}

TEST_F(GuiTest, ManagedStateIsSharedByType) {
  // Nothing of type int is managed yet, so state returns null.
  EXPECT_EQ(world->app->state<int>(), nullptr);
  world->app->manage(std::make_shared<int>(42));
  std::shared_ptr<int> seen;
  // The same shared int is visible from another thread.
  std::thread([&] { seen = world->app->state<int>(); }).join();
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(*seen, 42);
}

// Last: closing every window ends the loop with code 0.
TEST_F(GuiTest, ZzClosingTheLastWindowEndsWithZero) {
  // No exit was requested by any earlier test.
  EXPECT_FALSE(core().exit_requested.load());
  for (const std::string& label : world->app->window_labels()) {
    // Closing every window, whatever earlier tests left open, must request an exit.
    ASSERT_TRUE(window(label).close());
  }
  EXPECT_TRUE(core().exit_requested.load());
  // The exit was requested with code 0.
  EXPECT_EQ(core().exit_code.load(), 0);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  World w;
  world = &w;
  fw::Builder builder;
  fw::OpenerOptions opener;
  // The launcher records the URI instead of opening it, so the opener tests can inspect what would
  // have opened.
  opener.launch = [](const std::string& uri) -> bm::Status {
    world->opened.push_back(uri);
    return {};
  };
  // The opener, clipboard manager, global shortcut and Probe plug-ins are added, followed by the
  // command handler and a hook that records each window event in world.
  builder.plugin(fw::opener(opener))
      .plugin(fw::clipboard_manager())
      .plugin(fw::global_shortcut())
      .plugin(std::make_unique<Probe>())
      .invoke_handler(command_handler)
      .on_window_event(
          [](const fw::AppHandle&, const std::string& label, const fw::WindowEvent& e) {
            world->window_events.push_back({label, e.kind});
          });
  // A build failure exits with 1 before any test runs.
  auto app = builder.build(test_context());
  if (!app) {
    std::fprintf(stderr, "cannot build the application: %s\n", app.error().c_str());
    return 1;
  }
  w.core = app->handle().core();
  w.app = app->handle();
  // The data directory is read once here for OpenerKeepsToItsScopes.
  w.data_dir = *w.app->app_data_dir();
  // Core::start is used rather than App::run; the tests pump the GTK main context themselves
  // through pump_until.
  if (bm::Status s = w.core->start(); !s) {
    std::fprintf(stderr, "cannot start: %s\n", s.error().c_str());
    return 1;
  }
  // Every test assumes that the pages of the three context windows have loaded, so a page that
  // fails to load ends the run before any test starts.
  for (const char* label : {"main", "second", "stranger"}) {
    if (!fw::test::wait_ready(*w.core, label)) {
      std::fprintf(stderr, "the page of %s did not load\n", label);
      return 1;
    }
  }
  return RUN_ALL_TESTS();
}
