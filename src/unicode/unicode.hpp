#pragma once

#include <string>
#include <string_view>

namespace bm::unicode {

// The text without leading and trailing White_Space characters. Ill-formed bytes are not white
// space and stop the trimming.
std::string_view trim_white_space(std::string_view s);

// The bytes as UTF-8 text, every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

bool is_valid_utf8(std::string_view s);

}  // namespace bm::unicode
