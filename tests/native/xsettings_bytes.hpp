/*
 * Builds the bytes of an XSETTINGS property for tests, in little- or big-endian order. Each
 * integer, string or colour call appends one setting record to body_ and counts it. Each record is
 * a type byte (0, 1 or 2), a zero, a 16-bit name length, the name padded to four bytes, the serial
 * as its last change, and then the value. bytes() prefixes a header: the byte-order byte, three
 * zero bytes, the serial and the count. colour writes four fixed 16-bit channels.
 */
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace bm::testing {

// The bytes of an XSETTINGS property, written in either byte order.
class XSettingsBytes {
 public:
  explicit XSettingsBytes(bool msb_first = false, std::uint32_t serial = 0)
      : msb_(msb_first), serial_(serial) {}

  XSettingsBytes& integer(std::string_view name, std::int32_t value) {
    head(0, name);
    card(static_cast<std::uint32_t>(value), 4);
    return *this;
  }
  XSettingsBytes& string(std::string_view name, std::string_view value) {
    head(1, name);
    card(static_cast<std::uint32_t>(value.size()), 4);
    chars(value);
    return *this;
  }
  XSettingsBytes& colour(std::string_view name) {
    head(2, name);
    for (std::uint32_t channel : {0x1111u, 0x2222u, 0x3333u, 0xffffu})
      card(channel, 2);
    return *this;
  }

  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out;
    // A second builder with the same byte order is used only to reuse card for the header.
    XSettingsBytes header(msb_);
    header.body_.push_back(msb_ ? 1 : 0);
    header.body_.insert(header.body_.end(), 3, 0);
    header.card(serial_, 4);
    header.card(count_, 4);
    out = header.body_;
    out.insert(out.end(), body_.begin(), body_.end());
    return out;
  }

 private:
  void head(std::uint8_t type, std::string_view name) {
    body_.push_back(type);
    body_.push_back(0);
    card(static_cast<std::uint32_t>(name.size()), 2);
    chars(name);
    card(serial_, 4);  // last change
    ++count_;
  }
  void chars(std::string_view text) {
    body_.insert(body_.end(), text.begin(), text.end());
    // Pads to a multiple of four: a 5-byte name gets 3 zero bytes, an 8-byte name none.
    body_.insert(body_.end(), (4 - text.size() % 4) % 4, 0);
  }
  void card(std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      const int shift = msb_ ? 8 * (bytes - 1 - i) : 8 * i;
      body_.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  }

  bool msb_;
  std::uint32_t serial_;
  std::uint32_t count_ = 0;
  std::vector<std::uint8_t> body_;
};

}  // namespace bm::testing
