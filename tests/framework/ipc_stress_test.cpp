// IPC under load in a real application on an Xvfb display: many calls, large answers, answers
// that come after their page reloaded or their window went away, second windows that open and
// close while calls fly, and an idle spell in between. Each ends with the process alive and the
// page still served.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "embedded/stress_page_assets.hpp"
#include "gui_support.hpp"

namespace fw = bm::framework;
using fw::Json;
using fw::test::pump_for;
using fw::test::pump_until;

namespace {

std::shared_ptr<fw::detail::Core> core;
std::optional<fw::AppHandle> app;

// Calls held unanswered until the test lets them go.
std::mutex held_mu;
std::vector<fw::Responder> held;

std::size_t held_count() {
  std::lock_guard<std::mutex> lock(held_mu);
  return held.size();
}

// Answers every held call from a worker thread, as a capture's answers come.
void answer_held() {
  std::vector<fw::Responder> taken;
  {
    std::lock_guard<std::mutex> lock(held_mu);
    taken.swap(held);
  }
  std::thread([taken = std::move(taken)] {
    for (const auto& r : taken)
      r.resolve(Json{{"late", std::string(64, 'x')}});
  }).join();
}

void command_handler(const std::string&, const std::string& command, Json args, fw::Responder r) {
  if (command == "echo")
    return r.resolve(args);
  if (command == "big")
    return r.resolve(std::string(args.value("n", std::size_t{0}), 'b'));
  if (command == "held") {
    std::lock_guard<std::mutex> lock(held_mu);
    held.push_back(r);
    return;
  }
  r.reject("unknown command " + command);
}

fw::test::JsResult js(const std::string& label, const std::string& body, int ms = 60000) {
  return fw::test::run_js(*core, label, body, ms);
}

// Runs `n` echo calls in waves of 1,000 and answers how many came back right.
std::string echo_calls(int n) {
  return "let good = 0;"
         "for (let start = 0; start < " +
         std::to_string(n) +
         "; start += 1000) {"
         "  const wave = [];"
         "  for (let i = start; i < start + 1000; ++i)"
         "    wave.push(fw.invoke('echo', {i, s: 'é' + i}).then((v) => {"
         "      if (v.i === i && v.s === 'é' + i) ++good; }));"
         "  await Promise.all(wave);"
         "}"
         "return good;";
}

// The page answers a call after all that went before.
void expect_served(const std::string& label) {
  auto r = js(label, "return await fw.invoke('echo', {after: true});");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, Json::parse(R"({"after": true})"));
}

fw::WindowConfig child(const std::string& label) {
  fw::WindowConfig config;
  config.label = label;
  config.title = label;
  config.width = 300;
  config.height = 200;
  return config;
}

TEST(IpcStress, TwentyThousandSmallCallsAreEachAnswered) {
  auto r = js("main", echo_calls(20000), 240000);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, 20000);
  expect_served("main");
}

TEST(IpcStress, TenMegabyteAnswersOverAndOver) {
  for (int round = 0; round < 10; ++round) {
    auto r = js("main", "return (await fw.invoke('big', {n: 10000000})).length;");
    ASSERT_TRUE(r.ok) << "round " << round << ": " << r.error;
    ASSERT_EQ(r.value, 10000000) << "round " << round;
  }
  expect_served("main");
}

TEST(IpcStress, AnswersThatComeAfterTheirPageReloadedAreDropped) {
  for (int round = 0; round < 3; ++round) {
    auto r = js("main",
                "window.pending = 0;"
                "for (let i = 0; i < 3000; ++i) {"
                "  ++window.pending;"
                "  fw.invoke('held', {i}).finally(() => --window.pending);"
                "}"
                "return true;");
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(pump_until([] { return held_count() == 3000; }, 30000)) << held_count();
    ASSERT_TRUE(js("main", "window.fwReady = false; return true;").ok);
    webkit_web_view_reload(WEBKIT_WEB_VIEW(core->find("main")->webview));
    ASSERT_TRUE(fw::test::wait_ready(*core, "main"));
    answer_held();
    pump_for(300);
    expect_served("main");
  }
}

TEST(IpcStress, AnswersThatComeAfterTheirWindowWentAwayAreDropped) {
  for (int round = 0; round < 3; ++round) {
    std::string label = "child-gone-" + std::to_string(round);
    ASSERT_TRUE(app->create_window(child(label)));
    ASSERT_TRUE(fw::test::wait_ready(*core, label));
    auto r = js(label, "for (let i = 0; i < 3000; ++i) fw.invoke('held', {i}); return true;");
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(pump_until([] { return held_count() == 3000; }, 30000)) << held_count();
    ASSERT_TRUE(app->get_window(label)->close());
    ASSERT_TRUE(pump_until([&] { return !app->get_window(label); }));
    answer_held();
    pump_for(300);
    expect_served("main");
  }
}

TEST(IpcStress, SecondWindowsOpenAndCloseWhileCallsFly) {
  // The main page calls without a pause until told to stop.
  auto r = js("main",
              "window.flying = true; window.flown = 0; window.flyErrors = [];"
              "(async () => {"
              "  while (window.flying) {"
              "    const wave = [];"
              "    for (let i = 0; i < 200; ++i)"
              "      wave.push(fw.invoke('echo', {i, s: 'x'.repeat(i)})"
              "        .then((v) => { if (v.i === i) ++window.flown; })"
              "        .catch((e) => window.flyErrors.push(String(e))));"
              "    await Promise.all(wave);"
              "  }"
              "})();"
              "return true;");
  ASSERT_TRUE(r.ok) << r.error;
  // Answers made in a script context of the core's own broke WebKit's heap within five rounds.
  for (int round = 0; round < 8; ++round) {
    std::string label = "child-" + std::to_string(round);
    ASSERT_TRUE(app->create_window(child(label)));
    ASSERT_TRUE(fw::test::wait_ready(*core, label));
    auto c = js(label,
                "const all = [];"
                "for (let i = 0; i < 500; ++i) all.push(fw.invoke('echo', {i}));"
                "return (await Promise.all(all)).length;");
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(c.value, 500);
    // Closed with calls of its own still on the way.
    js(label, "for (let i = 0; i < 500; ++i) fw.invoke('echo', {i}); return true;");
    ASSERT_TRUE(app->get_window(label)->close());
    ASSERT_TRUE(pump_until([&] { return !app->get_window(label); }));
  }
  r = js("main", "window.flying = false; return [window.flown > 0, window.flyErrors];");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, Json::parse("[true, []]"));
  expect_served("main");
}

TEST(IpcStress, CallsStillServedAfterAnIdleSpell) {
  ASSERT_TRUE(js("main", echo_calls(2000)).ok);
  // WebKit lets its shared script context go after some ten idle seconds.
  pump_for(12000);
  auto r = js("main", echo_calls(2000));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, 2000);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  fw::Context c;
  c.product_name = "IPC Stress";
  c.version = "0.1.0";
  c.identifier = "org.example.ipcstress";
  c.assets = &bm::embedded::stress_page_assets();
  fw::WindowConfig main_window;
  main_window.label = "main";
  main_window.title = "Main";
  main_window.width = 400;
  main_window.height = 300;
  c.windows = {main_window};
  fw::Builder builder;
  builder.invoke_handler(command_handler);
  auto built = builder.build(c);
  if (!built) {
    std::fprintf(stderr, "cannot build the application: %s\n", built.error().c_str());
    return 1;
  }
  core = built->handle().core();
  app = built->handle();
  if (bm::Status s = core->start(); !s) {
    std::fprintf(stderr, "cannot start: %s\n", s.error().c_str());
    return 1;
  }
  if (!fw::test::wait_ready(*core, "main")) {
    std::fprintf(stderr, "the page did not load\n");
    return 1;
  }
  int code = RUN_ALL_TESTS();
  {
    std::lock_guard<std::mutex> lock(held_mu);
    held.clear();
  }
  app.reset();
  core.reset();
  return code;
}
