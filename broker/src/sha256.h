// Incremental SHA-256 (OpenSSL EVP) with lower-case hexadecimal output.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace korvane::broker {

class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // 64 lower-case hex characters. REQUIRES: called once; the object is spent afterwards.
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

std::string sha256_hex(std::string_view bytes);

}  // namespace korvane::broker
