// SHA-256 and HMAC-SHA-256 for request signing, from libcrypto: the
// system's, loaded on first use rather than linked, or, in the portable
// build, OpenSSL's linked in.
#ifndef QUELLOR_CONFIG_PARAMSTORE_CRYPTO_H_
#define QUELLOR_CONFIG_PARAMSTORE_CRYPTO_H_

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/os/library.h"

struct evp_md_st;  // libcrypto's digest description, used only by address

namespace quellor::paramstore {

using Sha256Digest = std::array<unsigned char, 32>;

class Crypto {
 public:
  // Loads libcrypto.so.3 (or takes the linked OpenSSL) and binds the
  // functions used here.
  static Error Load(std::shared_ptr<const Crypto>* crypto);

  Error Sha256(std::string_view data, Sha256Digest* digest) const;
  Error HmacSha256(std::string_view key, std::string_view data, Sha256Digest* mac) const;

 private:
  using Sha256Fn = unsigned char* (*)(const unsigned char*, std::size_t, unsigned char*);
  using HmacFn = unsigned char* (*)(const evp_md_st*, const void*, int, const unsigned char*, std::size_t,
                                    unsigned char*, unsigned int*);
  using EvpSha256Fn = const evp_md_st* (*)();

  explicit Crypto(std::unique_ptr<os::Library> lib) : lib_(std::move(lib)) {}

  std::unique_ptr<os::Library> lib_;
  Sha256Fn sha256_ = nullptr;
  HmacFn hmac_ = nullptr;
  const evp_md_st* md_ = nullptr;
};

// Where OpenSSL is linked in (the portable build): initialises it without
// reading any OpenSSL configuration. Call before anything else of OpenSSL
// runs; repeated calls are harmless. Where it is loaded from the system, a
// no-op: the system's library is set up as the system configures it.
Error InitOpenSslWithoutConfig();

// Lower-case hexadecimal text of bytes.
std::string HexText(std::string_view bytes);
inline std::string HexText(const Sha256Digest& d) {
  return HexText(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}
inline std::string_view DigestBytes(const Sha256Digest& d) {
  return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
}

}  // namespace quellor::paramstore

#endif  // QUELLOR_CONFIG_PARAMSTORE_CRYPTO_H_
