#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "models/records.hpp"
#include "models/result.hpp"

namespace bm {

// A parsed JSON value that keeps object members in the order met, duplicates included, and
// whether a number was written as an integer. Containers past a small depth keep no children:
// no record nests that deep, and the reader only needs their kind.
struct JsonMember;

struct JsonNode {
  enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string s;
  std::vector<JsonNode> items;
  std::vector<JsonMember> members;

  // A command argument: object keys come in ascending byte order, one value per key.
  static JsonNode from(const nlohmann::json& value);
  // One JSON value followed by nothing but whitespace; any other text is refused.
  static Result<JsonNode> parse(std::string_view text);
};

struct JsonMember {
  std::string key;
  JsonNode value;
};

// How a refused value is described in an error text ("integer `5`", "map", ...).
std::string describe(const JsonNode& v);
// Rust-style display of a double, always with a decimal point ("1.0", "0.0001").
std::string describe_float(double v);

// Field conversions, with the reader's error texts.
Result<std::int64_t> read_i64(const JsonNode& v);
Result<double> read_f64(const JsonNode& v);
Result<std::string> read_string(const JsonNode& v);
Result<bool> read_bool(const JsonNode& v);

// The four input records, from an object or an array.
Result<Region> read_region(const JsonNode& v);
Result<CaptureOptions> read_capture_options(const JsonNode& v);
Result<PresetInput> read_preset_input(const JsonNode& v);
Result<AppSettings> read_app_settings(const JsonNode& v);

// The same, from a parsed command argument.
Result<Region> read_region(const nlohmann::json& v);
Result<CaptureOptions> read_capture_options(const nlohmann::json& v);
Result<PresetInput> read_preset_input(const nlohmann::json& v);
Result<AppSettings> read_app_settings(const nlohmann::json& v);

// The same, from a JSON text (the settings row).
Result<Region> parse_region(std::string_view text);
Result<AppSettings> parse_app_settings(std::string_view text);

}  // namespace bm
