// The connection file loader: the fuzzed bytes are the account's connection file, decoded and
// validated as DriveConnection::load does once it has read them (load reads at most
// kMaximumFileSize bytes). Beyond not crashing: an accepted file always holds settings the drive
// may use, and a refusal is the decoder's error or File Provider -1000.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "korvane/connection.h"

namespace {

constexpr std::string_view kAccountKey = "5f1c0de5a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > korvane::DriveConnection::kMaximumFileSize) return -1;  // never read whole
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const auto loaded = korvane::DriveConnection::fromFile(bytes, kAccountKey);
  if (loaded) {
    FUZZ_CHECK(loaded->version == 1);
    FUZZ_CHECK(loaded->accountKey == kAccountKey);
    FUZZ_CHECK(loaded->port >= 1 && loaded->port <= 65535);
    FUZZ_CHECK(korvane::isDriveKey(loaded->token));
  } else {
    const auto& error = loaded.error();
    FUZZ_CHECK(error.is(korvane::kFileProviderErrorDomain, korvane::fp::kNotAuthenticated) ||
               error.is(korvane::kCocoaErrorDomain, korvane::cocoa::kCoderReadCorrupt) ||
               error.is(korvane::kCocoaErrorDomain, korvane::cocoa::kCoderValueNotFound));
  }
  return 0;
}
