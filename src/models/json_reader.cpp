/*
 * Turns JSON text or an nlohmann::json value into a JsonNode tree, then reads records out of that
 * tree with text error messages. parse drives nlohmann's SAX parser through NodeBuilder, which
 * keeps member order and duplicate keys so that read_fields can reject a key given twice. from
 * converts a value nlohmann has already parsed. Both keep no children below kMaxDepth. read_record
 * turns a JsonFields table into a vector of Field readers, built once per record type. read_fields
 * accepts either an object keyed by name or an array in field order, and describe renders
 * offending values for messages.
 */
#include "models/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <tuple>
#include <type_traits>

#include "models/json_writer.hpp"

namespace bm {

namespace {

// Deeper containers keep no children.
constexpr int kMaxDepth = 16;

// The root is at depth 0. A container at depth 16 keeps its kind but gets no children, so the 17th
// level of nesting arrives as an empty array or object.
JsonNode convert(const nlohmann::json& v, int depth) {
  JsonNode n;
  using T = nlohmann::json::value_t;
  // discarded is read as null. binary, which has no JSON text form, becomes an empty array.
  switch (v.type()) {
    case T::null:
    case T::discarded:
      n.kind = JsonNode::Kind::Null;
      break;
    case T::boolean:
      n.kind = JsonNode::Kind::Bool;
      n.b = v.get<bool>();
      break;
    case T::number_integer:
      n.kind = JsonNode::Kind::Int;
      n.i = v.get<std::int64_t>();
      break;
    case T::number_unsigned:
      n.kind = JsonNode::Kind::UInt;
      n.u = v.get<std::uint64_t>();
      break;
    case T::number_float:
      n.kind = JsonNode::Kind::Float;
      n.d = v.get<double>();
      break;
    case T::string:
      n.kind = JsonNode::Kind::String;
      n.s = v.get_ref<const std::string&>();
      break;
    case T::binary:
      n.kind = JsonNode::Kind::Array;
      break;
    case T::array:
      n.kind = JsonNode::Kind::Array;
      if (depth < kMaxDepth) {
        for (const auto& item : v)
          n.items.push_back(convert(item, depth + 1));
      }
      break;
    case T::object:
      n.kind = JsonNode::Kind::Object;
      if (depth < kMaxDepth) {
        for (const auto& [k, item] : v.items())
          n.members.push_back(JsonMember{k, convert(item, depth + 1)});
      }
      break;
  }
  return n;
}

// Builds a JsonNode from the parser's events, keeping member order and duplicate keys.
class NodeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  JsonNode root;
  std::string error;

  bool null() override { return put(JsonNode{}); }
  bool boolean(bool val) override {
    JsonNode n;
    n.kind = JsonNode::Kind::Bool;
    n.b = val;
    return put(std::move(n));
  }
  bool number_integer(number_integer_t val) override {
    JsonNode n;
    n.kind = JsonNode::Kind::Int;
    n.i = val;
    return put(std::move(n));
  }
  bool number_unsigned(number_unsigned_t val) override {
    JsonNode n;
    n.kind = JsonNode::Kind::UInt;
    n.u = val;
    return put(std::move(n));
  }
  bool number_float(number_float_t val, const string_t&) override {
    JsonNode n;
    n.kind = JsonNode::Kind::Float;
    n.d = val;
    return put(std::move(n));
  }
  bool string(string_t& val) override {
    JsonNode n;
    n.kind = JsonNode::Kind::String;
    n.s = std::move(val);
    return put(std::move(n));
  }
  // Binary input is stored as a default JsonNode, the same as null.
  bool binary(binary_t&) override { return put(JsonNode{}); }
  bool start_object(std::size_t) override { return open(JsonNode::Kind::Object); }
  // The key waits in pending_key_ until the next put or open uses it.
  bool key(string_t& val) override {
    pending_key_ = std::move(val);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonNode::Kind::Array); }
  bool end_array() override { return close(); }
  // Returning false stops parsing, and sax_parse then reports failure.
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  // The containers being built; past kMaxDepth only the depth is counted.
  std::vector<JsonNode> stack_;
  // Runs parallel to stack_: each entry is the key under which the matching open container goes
  // into its parent.
  std::vector<std::string> keys_;
  std::string pending_key_;
  // Counts how many containers deep the parser is past the limit. While it is positive, every
  // value is dropped.
  int skipped_ = 0;

  // The outermost value becomes root. Inside an object, the pending key is moved out and paired
  // with the value.
  bool put(JsonNode n) {
    if (skipped_ > 0)
      return true;
    if (stack_.empty()) {
      root = std::move(n);
      return true;
    }
    JsonNode& top = stack_.back();
    if (top.kind == JsonNode::Kind::Array) {
      top.items.push_back(std::move(n));
    } else {
      top.members.push_back(JsonMember{std::move(pending_key_), std::move(n)});
    }
    return true;
  }
  // With kMaxDepth 16, the 17th nested open finds 16 containers on the stack. It puts an empty
  // container of that kind into its parent, then only counts. Its contents and deeper levels are
  // dropped until the matching closes bring skipped_ back to 0.
  bool open(JsonNode::Kind kind) {
    if (skipped_ > 0 || stack_.size() >= static_cast<size_t>(kMaxDepth)) {
      if (skipped_ == 0) {
        JsonNode n;
        n.kind = kind;
        put(std::move(n));
      }
      ++skipped_;
      return true;
    }
    JsonNode n;
    n.kind = kind;
    stack_.push_back(std::move(n));
    keys_.push_back(std::move(pending_key_));
    return true;
  }
  // Pops the finished container and restores the key it was opened under, then puts it into its
  // parent. Without this, keys inside the container would have overwritten pending_key_.
  bool close() {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    JsonNode n = std::move(stack_.back());
    stack_.pop_back();
    pending_key_ = std::move(keys_.back());
    keys_.pop_back();
    return put(std::move(n));
  }
};

Error invalid_type(const JsonNode& v, std::string_view expected) {
  return make_error("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

// One field of a record: its key, whether it may be absent, and how its value is read.
template <class R>
struct Field {
  const char* key;
  bool optional;
  std::function<Status(const JsonNode&, R&)> read;
};

// conv's error text is passed through. A null given to a required field goes to conv and fails
// there, e.g. "invalid type: null, expected i64".
template <class R, class T, class Fn>
Field<R> required(const char* key, T R::*member, Fn conv) {
  return Field<R>{key, false, [member, conv](const JsonNode& v, R& r) -> Status {
                    auto got = conv(v);
                    if (!got)
                      return make_error(got.error());
                    r.*member = std::move(got.value());
                    return {};
                  }};
}

// Null stores nullopt without calling conv. Any other value must convert.
template <class R, class T, class Fn>
Field<R> optional(const char* key, std::optional<T> R::*member, Fn conv) {
  return Field<R>{key, true, [member, conv](const JsonNode& v, R& r) -> Status {
                    if (v.kind == JsonNode::Kind::Null) {
                      r.*member = std::nullopt;
                      return {};
                    }
                    auto got = conv(v);
                    if (!got)
                      return make_error(got.error());
                    r.*member = std::move(got.value());
                    return {};
                  }};
}

// r is value-initialised, so absent optional fields stay empty. For an object, unknown keys are
// ignored and a key met twice is an error. For an array, fields are read by position and optionals
// must be present too. For example, Region [1,2,3] stops at f=3 with "invalid length 3, expected
// struct Region with 5 elements". Extra elements fail only after all fields have read.
template <class R>
Result<R> read_fields(const JsonNode& v, const std::string& name,
                      const std::vector<Field<R>>& fields) {
  R r{};
  if (v.kind == JsonNode::Kind::Object) {
    std::vector<bool> met(fields.size(), false);
    for (const auto& [k, value] : v.members) {
      for (size_t f = 0; f < fields.size(); ++f) {
        if (k != fields[f].key)
          continue;
        // Possible only because parse keeps duplicate keys. Values from from() have already lost
        // them.
        if (met[f])
          return make_error("duplicate field `" + k + "`");
        met[f] = true;
        auto st = fields[f].read(value, r);
        if (!st)
          return make_error(st.error());
        break;
      }
    }
    for (size_t f = 0; f < fields.size(); ++f) {
      if (!met[f] && !fields[f].optional) {
        return make_error(std::string("missing field `") + fields[f].key + "`");
      }
    }
    return r;
  }
  if (v.kind == JsonNode::Kind::Array) {
    const size_t n = v.items.size();
    for (size_t f = 0; f < fields.size(); ++f) {
      if (f >= n) {
        return make_error("invalid length " + std::to_string(n) + ", expected " + name + " with " +
                          std::to_string(fields.size()) + " elements");
      }
      auto st = fields[f].read(v.items[f], r);
      if (!st)
        return make_error(st.error());
    }
    if (n > fields.size()) {
      return make_error("invalid length " + std::to_string(n) +
                        ", expected fewer elements in array");
    }
    return r;
  }
  return invalid_type(v, name);
}

// How a field of type T is read.
template <class T>
Result<T> read_field(const JsonNode& v) {
  if constexpr (std::is_same_v<T, std::int64_t>) {
    return read_i64(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return read_f64(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool(v);
  } else {
    static_assert(std::is_same_v<T, Region>, "no reader for this field type");
    return read_region(v);
  }
}

template <class R, class T>
Field<R> reader_of(const JsonField<R, T>& f) {
  // A std::optional<X> member reads X and gets the null-clearing wrapper.
  if constexpr (is_optional_v<T>) {
    return optional(f.key, f.member, read_field<typename T::value_type>);
  } else {
    return required(f.key, f.member, read_field<T>);
  }
}

// R's readers, from its table of fields.
template <JsonRecord R>
Result<R> read_record(const JsonNode& v, const std::string& name) {
  // A function-local static, so each R's readers are built once, on the first call.
  static const std::vector<Field<R>> fields = std::apply(
      [](const auto&... f) { return std::vector<Field<R>>{reader_of(f)...}; }, JsonFields<R>::all);
  return read_fields(v, name, fields);
}

}  // namespace

JsonNode JsonNode::from(const nlohmann::json& value) {
  return convert(value, 0);
}

// strict=true requires the whole input to be consumed, so trailing text is an error. Comments are
// not accepted.
Result<JsonNode> JsonNode::parse(std::string_view text) {
  NodeBuilder builder;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                      nlohmann::json::input_format_t::json, true, false);
  if (!ok)
    return make_error(builder.error.empty() ? "invalid JSON" : builder.error);
  return std::move(builder.root);
}

// For example, 0.00125 is written as "1.25e-03", giving digits "125" and point -2, then "0.00125".
// 1e20 gives digits "1" and point 21, then "1" followed by twenty zeros and ".0". 3.5 becomes
// "3.5".
std::string describe_float(double v) {
  if (std::isnan(v))
    return "NaN";
  if (std::isinf(v))
    return v < 0 ? "-inf" : "inf";
  // Shortest round-trip digits, then written out without an exponent.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  bool negative = sci[0] == '-';
  if (negative)
    sci.erase(0, 1);
  size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.')
      digits.push_back(c);
  }
  std::string out;
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." +
          digits.substr(static_cast<size_t>(point));
  }
  // Covers zero of either sign: -0.0 ends as "-0.0".
  if (digits == "0")
    out = "0.0";
  return negative ? "-" + out : out;
}

// Arrays are described as "sequence" and objects as "map". Strings are quoted in Debug style.
std::string describe(const JsonNode& v) {
  switch (v.kind) {
    case JsonNode::Kind::Null:
      return "null";
    case JsonNode::Kind::Bool:
      return std::string("boolean `") + (v.b ? "true" : "false") + "`";
    case JsonNode::Kind::Int:
      return "integer `" + std::to_string(v.i) + "`";
    case JsonNode::Kind::UInt:
      return "integer `" + std::to_string(v.u) + "`";
    case JsonNode::Kind::Float:
      return "floating point `" + describe_float(v.d) + "`";
    case JsonNode::Kind::String: {
      std::string out = "string ";
      append_quoted(out, v.s, Quoting::Debug);
      return out;
    }
    case JsonNode::Kind::Array:
      return "sequence";
    case JsonNode::Kind::Object:
      return "map";
  }
  return "null";
}

// Floats are rejected even when whole, e.g. 2.0 gives "invalid type: floating point `2.0`,
// expected i64". Unsigned values above INT64_MAX are an invalid value.
Result<std::int64_t> read_i64(const JsonNode& v) {
  if (v.kind == JsonNode::Kind::Int)
    return v.i;
  if (v.kind == JsonNode::Kind::UInt) {
    if (v.u > static_cast<std::uint64_t>(INT64_MAX)) {
      return make_error("invalid value: " + describe(v) + ", expected i64");
    }
    return static_cast<std::int64_t>(v.u);
  }
  return invalid_type(v, "i64");
}

// Integers widen to double and may round when above 2^53.
Result<double> read_f64(const JsonNode& v) {
  switch (v.kind) {
    case JsonNode::Kind::Int:
      return static_cast<double>(v.i);
    case JsonNode::Kind::UInt:
      return static_cast<double>(v.u);
    case JsonNode::Kind::Float:
      return v.d;
    default:
      return invalid_type(v, "f64");
  }
}

Result<std::string> read_string(const JsonNode& v) {
  if (v.kind == JsonNode::Kind::String)
    return v.s;
  return invalid_type(v, "a string");
}

Result<bool> read_bool(const JsonNode& v) {
  if (v.kind == JsonNode::Kind::Bool)
    return v.b;
  return invalid_type(v, "a boolean");
}

// The name appears in length and type errors.
Result<Region> read_region(const JsonNode& v) {
  return read_record<Region>(v, "struct Region");
}

Result<CaptureOptions> read_capture_options(const JsonNode& v) {
  return read_record<CaptureOptions>(v, "struct CaptureOptions");
}

Result<PresetInput> read_preset_input(const JsonNode& v) {
  return read_record<PresetInput>(v, "struct PresetInput");
}

Result<AppSettings> read_app_settings(const JsonNode& v) {
  return read_record<AppSettings>(v, "struct AppSettings");
}

// Same rules as the JsonNode overload, but duplicate keys were already merged by nlohmann.
Result<Region> read_region(const nlohmann::json& v) {
  return read_region(JsonNode::from(v));
}
Result<CaptureOptions> read_capture_options(const nlohmann::json& v) {
  return read_capture_options(JsonNode::from(v));
}
Result<PresetInput> read_preset_input(const nlohmann::json& v) {
  return read_preset_input(JsonNode::from(v));
}
Result<AppSettings> read_app_settings(const nlohmann::json& v) {
  return read_app_settings(JsonNode::from(v));
}

// A parse failure's message is returned as it is. Otherwise the tree is read as a Region.
Result<Region> parse_region(std::string_view text) {
  auto node = JsonNode::parse(text);
  if (!node)
    return make_error(node.error());
  return read_region(*node);
}

Result<AppSettings> parse_app_settings(std::string_view text) {
  auto node = JsonNode::parse(text);
  if (!node)
    return make_error(node.error());
  return read_app_settings(*node);
}

}  // namespace bm
