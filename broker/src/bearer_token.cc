#include "bearer_token.h"

#include <openssl/crypto.h>

#include "sha256.h"

namespace korvane::broker {

void BearerToken::set(std::string_view token) {
  auto digest = sha256_hex(token);
  std::lock_guard lock(mutex_);
  digest_ = std::move(digest);
}

bool BearerToken::admits(std::string_view authorization) const {
  constexpr std::string_view kScheme = "Bearer ";
  if (!authorization.starts_with(kScheme)) return false;
  authorization.remove_prefix(kScheme.size());
  // Comparing digests of equal length keeps the time independent of the token's content.
  const auto presented = sha256_hex(authorization);
  std::lock_guard lock(mutex_);
  return !digest_.empty() && CRYPTO_memcmp(presented.data(), digest_.data(), digest_.size()) == 0;
}

}  // namespace korvane::broker
