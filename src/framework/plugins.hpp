#pragma once

// The three plug-ins: "opener", "clipboard-manager" and "global-shortcut".

#include <functional>
#include <memory>
#include <string>

#include "framework/app.hpp"

namespace bm::framework {

struct OpenerOptions {
  // Opens a URI with the system's default application; GIO's by default. Tests replace it.
  std::function<Status(const std::string& uri)> launch;
};

// open_url {url} and open_path {path}, each behind its scope ("url" and "path" entries; "*" any
// run of characters, in paths not across "/"; "$APPDATA" the application-data directory).
std::unique_ptr<Plugin> opener(OpenerOptions options = {});

// write_text {text} and read_text through the GTK clipboard.
std::unique_ptr<Plugin> clipboard_manager();

// register {shortcuts, handler} and unregister {shortcuts}: X11 key grabs on the root window;
// each key transition goes to the handler channel as {shortcut, id, state: "Pressed"|"Released"}.
std::unique_ptr<Plugin> global_shortcut();

}  // namespace bm::framework
