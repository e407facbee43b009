// A small application on the framework with automation compiled in, for WebKitWebDriver.

#include <cstdio>

#include "embedded/automation_page_assets.hpp"
#include "framework/app.hpp"

namespace fw = bm::framework;

int main() {
  fw::Context c;
  c.product_name = "Framework Test";
  c.version = "0.1.0";
  c.identifier = "org.example.frameworktest";
  // The context keeps only the address of the embedded asset set; the page and its files are
  // served from that set rather than from disk.
  c.assets = &bm::embedded::automation_page_assets();
  fw::WindowConfig main;
  main.label = "main";
  main.title = "Main";
  c.windows = {main};
  fw::Capability cap;
  cap.windows = {"main"};
  // Only the window labelled main is granted these two plug-in commands, and std::nullopt gives
  // neither of them a scope.
  cap.permissions = {{"plugin:window|get_all_windows", std::nullopt},
                     {"plugin:event|listen", std::nullopt}};
  c.capabilities = {cap};
  fw::Builder builder;
  builder.invoke_handler(
      [](const std::string& label, const std::string& command, fw::Json args, fw::Responder r) {
        // echo answers with the calling window's label next to its arguments, unchanged. Every
        // other command name is rejected with a text that names it.
        if (command == "echo")
          return r.resolve(fw::Json{{"label", label}, {"args", args}});
        r.reject("unknown command " + command);
      });
  auto app = builder.build(c);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    // Exit code 101 keeps a failed build apart from a failed run, which exits with 1. A run that
    // succeeds exits with the code that run returns.
    return 101;
  }
  auto code = app->run();
  if (!code) {
    std::fprintf(stderr, "%s\n", code.error().c_str());
    return 1;
  }
  return *code;
}
