#include "config/paramstore/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <climits>
#include <type_traits>

#include "core/ascii.h"

namespace quellor::paramstore {

Error Crypto::Load(std::shared_ptr<const Crypto>* crypto) {
  static_assert(std::is_same_v<Sha256Fn, decltype(&::SHA256)>);
  static_assert(std::is_same_v<HmacFn, decltype(&::HMAC)>);
  static_assert(std::is_same_v<EvpSha256Fn, decltype(&::EVP_sha256)>);

  crypto->reset();
  if (Error err = InitOpenSslWithoutConfig()) return err;
  std::unique_ptr<os::Library> lib;
  if (Error err = os::Library::Open("libcrypto.so.3", &lib)) return err;
  EvpSha256Fn evp_sha256 = nullptr;
  std::unique_ptr<Crypto> c(new Crypto(std::move(lib)));
  if (Error err = QUELLOR_BIND_FUNCTION(*c->lib_, SHA256, &c->sha256_)) return err;
  if (Error err = QUELLOR_BIND_FUNCTION(*c->lib_, HMAC, &c->hmac_)) return err;
  if (Error err = QUELLOR_BIND_FUNCTION(*c->lib_, EVP_sha256, &evp_sha256)) return err;
  c->md_ = evp_sha256();
  if (c->md_ == nullptr) return Error("load libcrypto.so.3: no SHA-256 digest");
  *crypto = std::move(c);
  return Error();
}

Error Crypto::Sha256(std::string_view data, Sha256Digest* digest) const {
  if (sha256_(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest->data()) == nullptr) {
    return Error("SHA-256 failed");
  }
  return Error();
}

Error Crypto::HmacSha256(std::string_view key, std::string_view data, Sha256Digest* mac) const {
  // HMAC takes the key length as an int, so a larger size would be cut by the cast.
  if (key.size() > INT_MAX) return Error("HMAC-SHA-256: key too long");
  unsigned int len = 0;
  unsigned char* out = hmac_(md_, key.data(), static_cast<int>(key.size()),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac->data(), &len);
  if (out == nullptr || len != mac->size()) return Error("HMAC-SHA-256 failed");
  return Error();
}

Error InitOpenSslWithoutConfig() {
#if defined(QUELLOR_PORTABLE) && QUELLOR_PORTABLE
  // The first initialisation decides: once OpenSSL has been told not to
  // load its configuration, a later request to load it (libcurl's, say)
  // finds that step done. A configuration file, the system's or one that
  // OPENSSL_CONF names, could load engines or provider modules, that is
  // shared objects, into a static program.
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) return Error("libcrypto: initialisation failed");
#endif
  return Error();
}

std::string HexText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Reading bytes as unsigned keeps the index within 0 to 15: 0xAF gives 10 and 15, hence "af".
  for (unsigned char b : bytes) {
    out.push_back(kLowerHexDigits[b >> 4]);
    out.push_back(kLowerHexDigits[b & 0xF]);
  }
  return out;
}

}  // namespace quellor::paramstore
