/*
 * Tests trimming of Unicode white space at both ends, and the lossy UTF-8 decoding and validity
 * check.
 */
#include <gtest/gtest.h>

#include "unicode/unicode.hpp"

namespace bm::unicode {
namespace {

TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space("  a b \t\r\n"), "a b");
  EXPECT_EQ(trim_white_space("\xE3\x80\x80你好\xC2\xA0"), "你好");  // U+3000, U+00A0
  // An ill-formed byte is not white space, so it stays exactly as it is.
  EXPECT_EQ(trim_white_space(" \xFF "), "\xFF");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space(""), "");
}

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
  struct Case {
    std::string in;
    std::string out;
    bool valid;
  };
  for (const auto& c : std::vector<Case>{
           {"abc", "abc", true},
           {"中文", "中文", true},
           {"a\xFF"
            "b",
            "a\xEF\xBF\xBD"
            "b",
            false},
           {"\xC3", "\xEF\xBF\xBD", false},
           {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // a surrogate
           {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
       }) {
    // A lone lead byte becomes one U+FFFD, while an encoded surrogate becomes one replacement per
    // byte, three in all.
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
  }
}

}  // namespace
}  // namespace bm::unicode
