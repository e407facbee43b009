#pragma once

// Page assets compiled into the executable, Brotli-compressed, keyed by the path they are served
// under ("/index.html", "/assets/..."). bm_embed_assets(target DIR dir NAME symbol) in CMake makes
// the table and a header "embedded/{symbol}.hpp" declaring `const AssetTable& symbol()` in
// namespace bm::embedded.

#include <cstddef>
#include <string>
#include <string_view>

#include "models/result.hpp"

namespace bm::framework {

struct EmbeddedAsset {
  const char* path;
  const unsigned char* data;  // Brotli stream
  std::size_t size;           // stored bytes
  std::size_t plain_size;     // bytes after decompression
};

struct AssetTable {
  const EmbeddedAsset* items;
  std::size_t count;
};

// The asset served under `path` (a leading "/" is optional), or nullptr.
const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path);

// The plain bytes of an asset; an error when the stream is damaged or its size differs.
Result<std::string> decompress_asset(const EmbeddedAsset& asset);

// The MIME type served for a path, by its extension.
std::string mime_type_for(std::string_view path);

}  // namespace bm::framework
