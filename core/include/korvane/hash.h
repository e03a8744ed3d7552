// SHA-256 as 64 lower-case hexadecimal characters.
#pragma once

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "korvane/error.h"

namespace korvane {

std::string driveHash(std::string_view bytes);

// Streams the file in chunks of at most 1 MiB. Open and read failures come back as the platform's
// file errors; a stop requested on `stop` ends it with the task-cancellation error. The file is
// closed on every path.
Result<std::string> driveFileHash(const std::filesystem::path& location, std::stop_token stop = {});

// Incremental SHA-256, for hashing bytes as they stream past.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  // Finishes the digest; the object must not be updated afterwards.
  std::string hexDigest();

 private:
  EVP_MD_CTX* context_;
};

}  // namespace korvane

namespace korvane {

// SHA-256 computed on a thread of its own while the caller goes on, so that hashing overlaps with
// receiving and writing. The first MiB is hashed by the caller, so a small file costs no thread.
// Beyond it, bytes are copied into a bounded pool of blocks (at most 16 MiB in flight, made as they
// are needed); feed() waits when the hashing thread falls that far behind. Not thread-safe: one
// producer thread feeds.
class BackgroundSha256 {
 public:
  BackgroundSha256();
  ~BackgroundSha256();
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  void feed(const char* data, std::size_t size);
  // Waits for the hashing thread and returns the digest of everything fed. Destroyed without it,
  // the object drops what is not hashed yet.
  std::string finish();

 private:
  struct State;
  void startWorker();
  void flushCurrent();
  std::unique_ptr<State> state_;
};

}  // namespace korvane
