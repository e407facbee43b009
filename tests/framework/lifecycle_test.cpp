// The application's life cycle on an Xvfb display: the event loop ends with code 0 when the last
// window has closed, with the code given to exit(), and a failed setup comes back as its text.

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "embedded/lifecycle_page_assets.hpp"
#include "framework/app.hpp"
#include "framework/core.hpp"
#include "framework/plugins.hpp"

namespace fw = bm::framework;

namespace {

fw::Context context_with(std::vector<std::string> labels) {
  fw::Context c;
  c.product_name = "Lifecycle";
  c.version = "1.0.0";
  c.identifier = "org.example.lifecycle";
  c.assets = &bm::embedded::lifecycle_page_assets();
  for (const auto& label : labels) {
    fw::WindowConfig w;
    w.label = label;
    w.title = label;
    c.windows.push_back(w);
  }
  return c;
}

TEST(Lifecycle, ClosingTheLastWindowEndsTheLoopWithZero) {
  std::vector<std::string> events;
  fw::Builder builder;
  builder.plugin(fw::opener()).plugin(fw::clipboard_manager()).plugin(fw::global_shortcut());
  builder.on_window_event(
      [&](const fw::AppHandle&, const std::string& label, const fw::WindowEvent& e) {
        if (e.kind == fw::WindowEventKind::CloseRequested)
          events.push_back("close " + label);
        if (e.kind == fw::WindowEventKind::Destroyed)
          events.push_back("destroyed " + label);
      });
  builder.setup([&](const fw::AppHandle& app) -> bm::Status {
    events.push_back("setup with " + std::to_string(app.window_labels().size()) + " windows");
    // Close one window now and the other a moment later, from the loop.
    app.run_on_main_thread([app] { (void)app.get_window("a")->close(); });
    g_timeout_add(
        100,
        [](gpointer p) -> gboolean {
          auto* handle = static_cast<fw::AppHandle*>(p);
          (void)handle->get_window("b")->close();
          delete handle;
          return G_SOURCE_REMOVE;
        },
        new fw::AppHandle(app));
    return {};
  });
  auto app = builder.build(context_with({"a", "b"}));
  ASSERT_TRUE(app) << app.error();
  auto code = app->run();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(events, (std::vector<std::string>{"setup with 2 windows", "close a", "destroyed a",
                                              "close b", "destroyed b"}));
}

TEST(Lifecycle, ExitFromAnotherThreadEndsTheLoopWithItsCode) {
  fw::Builder builder;
  builder.setup([](const fw::AppHandle& app) -> bm::Status {
    std::thread([app] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      app.exit(3);
    }).detach();
    return {};
  });
  auto app = builder.build(context_with({"main"}));
  ASSERT_TRUE(app) << app.error();
  auto code = app->run();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 3);
  // Windows that stay open do not keep it running.
  EXPECT_EQ(app->handle().window_labels().size(), 1u);
}

// The process may end right after the loop without destroying anything: the status-bar icon's
// image directory is gone by then, while the application itself is still held.
TEST(Lifecycle, TheStatusBarIconsDirectoryIsRemovedWhenTheLoopEnds) {
  std::string icon_dir;
  fw::Builder builder;
  builder.setup([&](const fw::AppHandle& app) -> bm::Status {
    fw::TrayConfig tray;
    tray.id = "main";
    tray.icon = fw::Icon{std::vector<std::uint8_t>(8 * 8 * 4, 90), 8, 8};
    tray.menu = {{"quit", "Quit", "", true, false}};
    if (auto built = app.build_tray(tray); !built)
      return built;
    icon_dir = app.core()->tray->icon_dir;
    app.run_on_main_thread([app] { app.exit(0); });
    return {};
  });
  auto app = builder.build(context_with({"main"}));
  ASSERT_TRUE(app) << app.error();
  auto code = app->run();
  ASSERT_TRUE(code) << code.error();
  ASSERT_FALSE(icon_dir.empty());
  EXPECT_FALSE(std::filesystem::exists(icon_dir)) << icon_dir;
  EXPECT_EQ(app->handle().core()->tray, nullptr);
}

TEST(Lifecycle, AFailedSetupComesBackAsItsText) {
  fw::Builder builder;
  builder.setup(
      [](const fw::AppHandle&) -> bm::Status { return bm::make_error("store is locked"); });
  auto app = builder.build(context_with({"main"}));
  ASSERT_TRUE(app);
  auto code = app->run();
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), "store is locked");
}

TEST(Lifecycle, BuildRefusesABadContext) {
  fw::Context c = context_with({"main"});
  c.scheme = "bad scheme";
  EXPECT_FALSE(fw::Builder().build(c));
  fw::Builder twice;
  ASSERT_TRUE(twice.build(context_with({})));
  EXPECT_EQ(twice.build(context_with({})).error(), "the application was built already");
  // A manifest window that cannot be made fails the start.
  fw::Builder bad;
  fw::Context d = context_with({"main"});
  d.windows[0].url = "https://elsewhere.example/";
  auto app = bad.build(d);
  ASSERT_TRUE(app);
  auto code = app->run();
  ASSERT_FALSE(code);
  EXPECT_NE(code.error().find("own scheme"), std::string::npos);
}

}  // namespace
