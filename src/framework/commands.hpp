#pragma once

// The framework's own commands: "plugin:app|…", "plugin:event|…", "plugin:window|…",
// "plugin:webview|…" and "plugin:path|…".

#include <string>

#include "framework/app.hpp"
#include "framework/capability.hpp"

namespace bm::framework::detail {

class Core;

// Runs one of them for the window `caller`; a name the framework does not know is rejected.
void framework_command(Core& core, const std::string& caller, const PluginCommand& name,
                       const Json& args, const Responder& responder);

}  // namespace bm::framework::detail
