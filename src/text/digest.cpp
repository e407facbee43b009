#include "text/digest.hpp"

#include <openssl/evp.h>
#include <array>
#include <cstdlib>
#include <memory>

namespace bm::text {
namespace {

// Fetched once when the program loads, on its main thread: OpenSSL's first initialisation run on
// a worker thread leaves that thread's error state behind.
EVP_MD* const kMd5 = EVP_MD_fetch(nullptr, "MD5", nullptr);

}  // namespace

std::string md5_hex(std::span<const std::uint8_t> bytes) {
  // One context per thread: setting it up costs more than hashing a row.
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  thread_local const std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  // MD5 from the default provider cannot fail short of memory exhaustion.
  if (kMd5 == nullptr || ctx == nullptr || EVP_DigestInit_ex2(ctx.get(), kMd5, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), md.data(), &len) != 1 || len != 16) {
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (unsigned int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0xF];
  }
  return out;
}

}  // namespace bm::text
