#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace bm::text {

// MD5 of the bytes as 32 lowercase hex digits.
std::string md5_hex(std::span<const std::uint8_t> bytes);

}  // namespace bm::text
