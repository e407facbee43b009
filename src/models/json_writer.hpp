#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Appends a JSON string literal: quote, backslash and control characters escaped; invalid UTF-8
// is replaced by U+FFFD so the output is always valid JSON.
void append_json_string(std::string& out, std::string_view s);

// Shortest decimal text that reads back as the same double ("null" if not finite).
std::string format_double(double v);

// Record writers; each writes every field in declaration order, absent optionals as null.
void write_value(JsonWriter& w, const Region& v);
void write_value(JsonWriter& w, const BBox& v);
void write_value(JsonWriter& w, const OcrLine& v);
void write_value(JsonWriter& w, const DisplayInfo& v);
void write_value(JsonWriter& w, const PermissionStatus& v);
void write_value(JsonWriter& w, const NativeDiagnosticCheck& v);
void write_value(JsonWriter& w, const NativeDiagnostics& v);
void write_value(JsonWriter& w, const CaptureProgress& v);
void write_value(JsonWriter& w, const Preset& v);
void write_value(JsonWriter& w, const TaskRecord& v);
void write_value(JsonWriter& w, const AppSettings& v);
// Input records are written too, for tests and round trips.
void write_value(JsonWriter& w, const CaptureOptions& v);
void write_value(JsonWriter& w, const PresetInput& v);

template <class T>
void write_value(JsonWriter& w, const std::vector<T>& items) {
  w.begin_array();
  for (const auto& item : items)
    write_value(w, item);
  w.end_array();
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
