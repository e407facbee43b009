#include "framework/scope.hpp"

#include <fnmatch.h>

#include "framework/capability.hpp"

#include <system_error>

namespace bm::framework {

namespace fs = std::filesystem;

namespace {

bool has_wildcard(const std::string& part) {
  return part.find_first_of("*?[") != std::string::npos;
}

// The pattern with "$APPDATA" expanded and its literal leading directories resolved like a path,
// so that a symlinked data directory still matches its own files.
std::string resolve_pattern(std::string pattern, const fs::path& app_data_dir) {
  const std::string var = "$APPDATA";
  for (std::size_t at = pattern.find(var); at != std::string::npos;
       at = pattern.find(var, at + 1)) {
    std::string dir = app_data_dir.string();
    pattern.replace(at, var.size(), dir);
    at += dir.size() - 1;
  }
  fs::path p(pattern);
  fs::path literal, rest;
  bool wild = false;
  for (const fs::path& part : p) {
    if (!wild && has_wildcard(part.string()))
      wild = true;
    (wild ? rest : literal) /= part;
  }
  auto resolved = resolve_path(literal.string());
  if (!resolved)
    return pattern;
  fs::path out = resolved.value();
  if (!rest.empty())
    out /= rest;
  return out.string();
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
  return resolved.lexically_normal();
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
