/*
 * Writes JSON text into a string the caller owns. JsonWriter keeps a stack with one entry per open
 * container, recording whether that container has an element yet. before_value uses it to place
 * commas and, in pretty mode, newlines indented two spaces per open level. key() sets a flag so
 * that the value after it gets no separator. Strings are escaped by append_quoted, after
 * append_json_string has replaced invalid UTF-8.
 */
#include "models/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "unicode/unicode.hpp"

namespace bm {

namespace {

// The letter after the backslash of a character's short escape, or 0 where it has none.
char short_escape(unsigned char c, Quoting q) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\b':
      return q == Quoting::Json ? 'b' : 0;
    case '\f':
      return q == Quoting::Json ? 'f' : 0;
    case '\0':
      return q == Quoting::Debug ? '0' : 0;
    default:
      return 0;
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view s, Quoting q) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (char letter = short_escape(c, q)) {
      out.push_back('\\');
      out.push_back(letter);
    } else if (q == Quoting::Json && c < 0x20) {
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    } else if (q == Quoting::Debug && (c < 0x20 || c == 0x7F)) {
      out += "\\u{";
      if (c >= 0x10)
        out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
      out.push_back('}');
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

void append_json_string(std::string& out, std::string_view text) {
  if (unicode::is_valid_utf8(text)) {
    append_quoted(out, text, Quoting::Json);
  } else {
    append_quoted(out, unicode::utf8_lossy(text), Quoting::Json);
  }
}

std::string format_double(double v) {
  if (!std::isfinite(v))
    return "null";
  char buf[64];
  // to_chars without a format gives the shortest round-trip text, so 0.1 becomes "0.1" and 1.0
  // becomes "1", with no decimal point.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

void JsonWriter::newline() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

void JsonWriter::before_value() {
  // A value straight after its key takes no comma or newline.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At top level there is no container, so nothing is written before the value.
  if (stack_.empty())
    return;
  if (!stack_.back().empty)
    out_.push_back(',');
  stack_.back().empty = false;
  if (pretty_)
    newline();
}

void JsonWriter::open(char c) {
  before_value();
  out_.push_back(c);
  stack_.push_back(Level{});
}

void JsonWriter::close(char c) {
  // An empty container closes right after its opening bracket, giving "{}" or "[]". Popping first
  // makes the newline indent the closing bracket to the parent's level.
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (pretty_ && !empty)
    newline();
  out_.push_back(c);
}

void JsonWriter::key(std::string_view k) {
  // The comma and newline go before the key; after_key_ then keeps them from also going between
  // the key and its value.
  before_value();
  append_json_string(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::value(std::string_view s) {
  before_value();
  append_json_string(out_, s);
}

void JsonWriter::value(std::int64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void JsonWriter::value(std::uint64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void JsonWriter::value(double v) {
  before_value();
  out_ += format_double(v);
}

void JsonWriter::value(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::raw(std::string_view json) {
  before_value();
  out_.append(json);
}

}  // namespace bm
