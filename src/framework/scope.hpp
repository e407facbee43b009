#pragma once

// Matching of opener paths and URLs against a scope's allow and deny entries.

#include <filesystem>
#include <string>

#include "framework/context.hpp"
#include "models/result.hpp"

namespace bm::framework {

// The normalised, symlink-resolved form of an absolute path; the parts that do not exist yet are
// normalised lexically. Relative paths are refused.
Result<std::filesystem::path> resolve_path(const std::string& path);

// The resolved path when a "path" entry of `allow` matches it and none of `deny` does. Patterns
// have "$APPDATA" expanded to `app_data_dir` and are resolved the same way; "*" matches any run
// of characters within one path component.
Result<std::filesystem::path> check_path_scope(const Scope& scope, const std::string& path,
                                               const std::filesystem::path& app_data_dir);

// Success when a "url" entry of `allow` matches the URL ("*" any run of characters) and none of
// `deny` does.
Status check_url_scope(const Scope& scope, const std::string& url);

}  // namespace bm::framework
