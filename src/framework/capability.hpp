#pragma once

// The capability check: which framework and plug-in commands a window may call, with the scope
// granted for each. The application's own commands (any name without the "plugin:" prefix) are
// not governed by it.

#include <string>
#include <string_view>
#include <vector>

#include "framework/context.hpp"
#include "models/result.hpp"

namespace bm::framework {

// Whether `text` matches `pattern`, in which "*" stands for any run of characters.
bool glob_match(std::string_view pattern, std::string_view text);

// Whether the command is governed by the capability ("plugin:{name}|{command}").
bool is_plugin_command(std::string_view command);

// A framework or plug-in command's name in its two parts.
struct PluginCommand {
  std::string plugin;   // "{name}"
  std::string command;  // "{command}"
};

// The parts of a name that is_plugin_command accepts; an error text when the "|" is missing.
Result<PluginCommand> parse_plugin_command(std::string_view command);

// The scope of every capability that matches the label and grants the command, merged; an error
// text naming the command and the window when none does.
Result<Scope> check_capability(const std::vector<Capability>& capabilities,
                               const std::string& window_label, const std::string& command);

}  // namespace bm::framework
