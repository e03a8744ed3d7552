// The Word export receipt parser, on the bytes of a receipt file. Beyond not crashing: the only
// failure is the runner's own (WordPdfExport), and an accepted receipt names a valid process of
// the word processor's bundle.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "failure.h"
#include "fuzz_check.h"
#include "receipt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const auto receipt = wordexport::ParseReceipt(bytes);
    FUZZ_CHECK(receipt.pid > 0);
    FUZZ_CHECK(receipt.bundle == wordexport::kWordBundleIdentifier);
  } catch (const wordexport::WordPdfExport& refused) {
    FUZZ_CHECK(refused.message().size() > 0);
  }
  return 0;
}
