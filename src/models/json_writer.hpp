#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/json_fields.hpp"
#include "models/records.hpp"

namespace bm {

// Streams JSON into a text buffer: compact (no whitespace) or pretty (two-space indent, ": ",
// empty containers as their two brackets). Doubles are written in shortest round-trip form,
// non-finite ones as null.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k);

  void value(std::string_view s);
  void value(const char* s) { value(std::string_view(s)); }
  void value(const std::string& s) { value(std::string_view(s)); }
  void value(std::int64_t v);
  void value(std::uint64_t v);
  void value(int v) { value(static_cast<std::int64_t>(v)); }
  void value(double v);
  void value(bool v);
  void null();
  template <class T>
  void value(const std::optional<T>& v) {
    if (v) {
      value(*v);
    } else {
      null();
    }
  }

  // A value already written as JSON text.
  void raw(std::string_view json);

  template <class T>
  void member(std::string_view k, const T& v) {
    key(k);
    value(v);
  }

 private:
  struct Level {
    bool empty = true;
  };
  void open(char c);
  void close(char c);
  void before_value();
  void newline();

  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<Level> stack_;
};

// The ways a string is quoted: as a JSON string literal, or as error texts show a refused
// string (\0 and \u{7f} forms, bytes kept as they are).
enum class Quoting { Json, Debug };

// Appends s between double quotes, with the quote, the backslash and control characters escaped
// as q writes them.
void append_quoted(std::string& out, std::string_view s, Quoting q);

// Appends a JSON string literal; invalid UTF-8 is replaced by U+FFFD so the output is always
// valid JSON.
void append_json_string(std::string& out, std::string_view s);

// Shortest decimal text that reads back as the same double ("null" if not finite).
std::string format_double(double v);

// Writes a record's fields in the order of its table, absent optionals as null.
template <JsonRecord R>
void write_value(JsonWriter& w, const R& record);

template <class T>
void write_value(JsonWriter& w, const std::vector<T>& items) {
  w.begin_array();
  for (const auto& item : items)
    write_value(w, item);
  w.end_array();
}

namespace detail {
// One field's value: a scalar or a string as itself, a record or a list as its JSON.
template <class T>
void write_field(JsonWriter& w, const T& v) {
  if constexpr (is_optional_v<T>) {
    if (v) {
      write_field(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (requires { w.value(v); }) {
    w.value(v);
  } else {
    write_value(w, v);
  }
}
}  // namespace detail

template <JsonRecord R>
void write_value(JsonWriter& w, const R& record) {
  w.begin_object();
  for_each_field<R>([&](const auto& f) {
    w.key(f.key);
    detail::write_field(w, record.*f.member);
  });
  w.end_object();
}

// The compact JSON text of a record or a list of records.
template <class T>
std::string to_json(const T& v) {
  std::string out;
  JsonWriter w(out);
  write_value(w, v);
  return out;
}

// The pretty JSON text of a record or a list of records.
template <class T>
std::string to_pretty_json(const T& v) {
  std::string out;
  JsonWriter w(out, true);
  write_value(w, v);
  return out;
}

}  // namespace bm
