/*
 * UTF-8 helpers built on ICU's macros: trim_white_space cuts Unicode white space from both ends
 * and returns a view into the input, utf8_lossy replaces each ill-formed sequence with U+FFFD, and
 * is_valid_utf8 reports whether none is present.
 */
#include "unicode/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <cstdint>

namespace bm::unicode {

std::string_view trim_white_space(std::string_view s) {
  auto n = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < n) {
    int32_t i = start;
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    // An ill-formed sequence also ends the scan, so it is kept.
    if (c < 0 || !u_isUWhiteSpace(c))
      break;
    start = i;
  }
  int32_t end = n;
  while (end > start) {
    int32_t i = end;
    UChar32 c;
    // Decodes backwards from end but never before start, so the two scans cannot cross.
    U8_PREV(s.data(), start, i, c);
    if (c < 0 || !u_isUWhiteSpace(c))
      break;
    end = i;
  }
  return s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  int32_t i = 0;
  auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  int32_t i = 0;
  auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0)
      return false;
  }
  return true;
}

}  // namespace bm::unicode
