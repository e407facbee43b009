#pragma once

// Helpers for the tests that start the whole application in a process of its own: its data
// folder under the test's XDG_DATA_HOME, a call on the UI thread once the loop runs, and a
// capture started from the page as a user would.

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "framework/core.hpp"
#include "framework/gui_support.hpp"

namespace bm::testing {

inline std::filesystem::path app_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  return std::filesystem::path(xdg ? xdg : "") / "app.brindlemoss.desktop";
}

// Runs `fn` on the UI thread once the loop runs.
inline void when_running(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Waits for the main page, then asks it to start a small capture; true once the request went.
inline bool start_capture_from_page(framework::detail::Core& core, const std::string& direction,
                                    const std::string& basename) {
  using framework::test::pump_until;
  using framework::test::run_js;
  bool loaded = pump_until(
      [&] {
        // The web view's first document, about:blank, is complete at once and has no bridge.
        return run_js(core, "main",
                      "return document.readyState === 'complete' && window.__ipc !== undefined;",
                      2000)
                   .value == true;
      },
      20000);
  if (!loaded)
    return false;
  auto started = run_js(core, "main",
                        R"(
      window.__ipc.postMessage(JSON.stringify({cmd: 'start_capture',
        args: {options: {region: {x: 0, y: 0, width: 50, height: 40}, direction: ')" +
                            direction + R"(',
                         outputBasename: ')" +
                            basename +
                            R"(', scrollUnits: 2}}}));
      return true;)");
  return started.ok;
}

}  // namespace bm::testing
