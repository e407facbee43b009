#include "framework/scope.hpp"

#include <fnmatch.h>

#include "framework/capability.hpp"

#include <optional>
#include <system_error>

namespace bm::framework {

namespace fs = std::filesystem;

namespace {

// Whether a pattern component holds a wildcard that is not escaped.
bool has_wildcard(const std::string& part) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '\\') {
      ++i;
    } else if (part[i] == '*' || part[i] == '?' || part[i] == '[') {
      return true;
    }
  }
  return false;
}

// A literal text as a pattern that matches exactly that text.
std::string escape_glob(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == '\\')
      out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string unescape_glob(const std::string& pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size())
      ++i;
    out.push_back(pattern[i]);
  }
  return out;
}

// The pattern with "$APPDATA" expanded (as a literal: the directory's name may hold "*", "?" or
// "[") and its literal leading directories resolved like a path, so that a symlinked data
// directory still matches its own files.
std::string resolve_pattern(std::string pattern, const fs::path& app_data_dir) {
  const std::string var = "$APPDATA";
  const std::string dir = escape_glob(app_data_dir.string());
  for (std::size_t at = pattern.find(var); at != std::string::npos;
       at = pattern.find(var, at + dir.size())) {
    pattern.replace(at, var.size(), dir);
  }
  fs::path p(pattern);
  fs::path literal, rest;
  bool wild = false;
  for (const fs::path& part : p) {
    if (!wild && has_wildcard(part.string()))
      wild = true;
    if (wild)
      rest /= part;
    else
      literal /= unescape_glob(part.string());
  }
  auto resolved = resolve_path(literal.string());
  if (!resolved)
    return pattern;
  fs::path out = escape_glob(resolved->string());
  if (!rest.empty())
    out /= rest;
  return out.string();
}

// The first symbolic link on the path, if any. A resolved path has its links followed, so a
// link still on it leads nowhere (dangling, or a loop) and would be followed only when opened.
std::optional<fs::path> link_on(const fs::path& resolved) {
  fs::path at;
  for (const fs::path& part : resolved) {
    at /= part;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(at, ec)))
      return at;
    if (ec)
      break;
  }
  return std::nullopt;
}

}  // namespace

Result<fs::path> resolve_path(const std::string& path) {
  if (path.empty())
    return make_error("path is empty");
  if (path.find('\0') != std::string::npos)
    return make_error("path contains a NUL character");
  fs::path p(path);
  if (!p.is_absolute())
    return make_error("path is not absolute: " + path);
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(p, ec);
  if (ec)
    return make_error("cannot resolve path " + path + ": " + ec.message());
  resolved = resolved.lexically_normal();
  // "dir/missing/.." and "dir/file/.." normalise to "dir/": that is the directory itself.
  if (!resolved.has_filename() && resolved.has_relative_path())
    resolved = resolved.parent_path();
  if (auto link = link_on(resolved))
    return make_error("cannot resolve path " + path + ": " + link->string() +
                      " is a symbolic link that leads nowhere");
  return resolved;
}

Result<fs::path> check_path_scope(const Scope& scope, const std::string& path,
                                  const fs::path& app_data_dir) {
  auto resolved = resolve_path(path);
  if (!resolved)
    return make_error(resolved.error());
  const std::string target = resolved->string();
  auto matches = [&](const std::vector<nlohmann::json>& entries) {
    for (const auto& e : entries) {
      if (!e.is_object() || !e.contains("path") || !e["path"].is_string())
        continue;
      std::string pattern = resolve_pattern(e["path"].get<std::string>(), app_data_dir);
      if (fnmatch(pattern.c_str(), target.c_str(), FNM_PATHNAME) == 0)
        return true;
    }
    return false;
  };
  if (matches(scope.deny) || !matches(scope.allow)) {
    return make_error("forbidden path: " + path);
  }
  return resolved;
}

Status check_url_scope(const Scope& scope, const std::string& url) {
  auto matches = [&](const std::vector<nlohmann::json>& entries) {
    for (const auto& e : entries) {
      if (!e.is_object() || !e.contains("url") || !e["url"].is_string())
        continue;
      if (glob_match(e["url"].get<std::string>(), url))
        return true;
    }
    return false;
  };
  if (matches(scope.deny) || !matches(scope.allow)) {
    return make_error("forbidden URL: " + url);
  }
  return {};
}

}  // namespace bm::framework
