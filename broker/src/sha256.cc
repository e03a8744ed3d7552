/*
 * Wraps an OpenSSL digest context that is set up on construction, fed by update and read out as
 * hex by finish_hex. A failing library call aborts the process, so no caller ever gets a wrong
 * hash.
 */
#include "sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace korvane::broker {

struct Sha256::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  // Failure here means the crypto library is unusable; nothing sensible can continue.
  if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
// Defaulted here because unique_ptr needs the complete Context to delete it.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  // Empty input is skipped, so a null pointer from an empty view never reaches OpenSSL.
  if (size != 0 && EVP_DigestUpdate(context_->ctx, data, size) != 1) std::abort();
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->ctx, digest, &length) != 1) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(std::size_t{length} * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish_hex();
}

}  // namespace korvane::broker
