/*
 * Matches window labels against glob patterns, splits "plugin:{name}|{command}" names, and decides
 * whether a window may call a command. check_capability uses glob_match to find each capability
 * whose window patterns fit the label. It then merges the allow and deny lists of every permission
 * in those capabilities that names the command. A grant without a scope still counts as a grant
 * but adds nothing to the lists.
 */
#include "framework/capability.hpp"

namespace bm::framework {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative match with backtracking to the last "*".
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  // For example, "main-*" against "main-2": the "main-" part matches character by character, then
  // "*" records star 5 and mark 5. After a mismatch, the star absorbs one more character and
  // matching resumes just after it.
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  // Trailing stars match an empty rest, so "a*" matches "a".
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

}  // namespace

bool is_plugin_command(std::string_view command) {
  return command.starts_with(kPluginPrefix);
}

Result<PluginCommand> parse_plugin_command(std::string_view command) {
  std::size_t bar = command.find('|');
  if (!is_plugin_command(command) || bar == std::string_view::npos)
    return make_error("invalid command name: " + std::string(command));
  // "plugin:window|show" gives plugin "window" and command "show", while "plugin:|x" gives an
  // empty plugin.
  std::string_view plugin = command.substr(kPluginPrefix.size(), bar - kPluginPrefix.size());
  return PluginCommand{std::string(plugin), std::string(command.substr(bar + 1))};
}

Result<Scope> check_capability(const std::vector<Capability>& capabilities,
                               const std::string& window_label, const std::string& command) {
  bool granted = false;
  Scope merged;
  for (const Capability& cap : capabilities) {
    bool applies = false;
    for (const std::string& pattern : cap.windows) {
      if (glob_match(pattern, window_label)) {
        applies = true;
        break;
      }
    }
    if (!applies)
      continue;
    for (const Permission& p : cap.permissions) {
      if (p.command != command)
        continue;
      granted = true;
      // Scopes from several grants are concatenated, not intersected, and duplicate entries are
      // kept.
      if (p.scope) {
        merged.allow.insert(merged.allow.end(), p.scope->allow.begin(), p.scope->allow.end());
        merged.deny.insert(merged.deny.end(), p.scope->deny.begin(), p.scope->deny.end());
      }
    }
  }
  if (!granted) {
    return make_error(command + " not allowed on window \"" + window_label +
                      "\": no capability grants it");
  }
  return merged;
}

}  // namespace bm::framework
