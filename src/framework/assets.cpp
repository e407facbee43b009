/*
 * Looks up, decompresses and labels the page assets compiled into the program. find_asset scans
 * the table in order for an exact path match, decompress_asset turns a found entry's Brotli stream
 * into its plain bytes, and mime_type_for picks a MIME type from the last extension of the path.
 * The three functions share no state, so a caller looks an asset up first, then decompresses it
 * and labels it.
 */
#include "framework/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace bm::framework {

const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path) {
  std::string key;
  // A missing leading slash is added, so "index.html" and "/index.html" both become "/index.html";
  // an empty path becomes "/".
  if (path.empty() || path.front() != '/')
    key = "/";
  key.append(path);
  // The scan compares exactly and is case-sensitive, and the first entry with a matching path
  // wins.
  for (std::size_t i = 0; i < table.count; ++i) {
    if (key == table.items[i].path)
      return &table.items[i];
  }
  return nullptr;
}

Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.plain_size, '\0');
  std::size_t out_size = out.size();
  // One spare byte shows a stream longer than recorded.
  out.push_back('\0');
  out_size = out.size();
  BrotliDecoderResult r = BrotliDecoderDecompress(asset.size, asset.data, &out_size,
                                                  reinterpret_cast<std::uint8_t*>(out.data()));
  // Either check catches a size mismatch: a stream longer than plain_size fills the spare byte or
  // overruns the buffer, and a shorter one leaves out_size below plain_size.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.plain_size) {
    return make_error(std::string("embedded asset is damaged: ") + asset.path);
  }
  out.resize(out_size);
  return out;
}

std::string mime_type_for(std::string_view path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html"},        {".htm", "text/html"},     {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},      {".json", "application/json"},
      {".map", "application/json"},  {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},   {".gif", "image/gif"},
      {".webp", "image/webp"},       {".ico", "image/x-icon"},  {".ttf", "font/ttf"},
      {".otf", "font/otf"},          {".woff", "font/woff"},    {".woff2", "font/woff2"},
      {".wasm", "application/wasm"}, {".txt", "text/plain"},
  };
  std::size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Only the last dot counts, so "app.min.JS" gives ".js" after lowering, and a name without a dot
  // is served as octet-stream.
  std::size_t dot = name.find_last_of('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [e, type] : kTypes) {
      if (ext == e)
        return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace bm::framework
