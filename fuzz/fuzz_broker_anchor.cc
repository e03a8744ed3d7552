// The broker's change-feed anchors and counts (the "anchor", "offset" and "limit" query members).
// Beyond not crashing: a parsed anchor formats to text that parses to the same anchor, and a count
// is exactly a plain non-negative decimal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "anchor.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane::broker;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto anchor = parse_anchor(text)) {
    FUZZ_CHECK(!anchor->epoch.empty() && anchor->seq >= 0 && (!anchor->cursor || *anchor->cursor >= 0));
    const auto again = parse_anchor(format_anchor(*anchor));
    FUZZ_CHECK(again.has_value() && *again == *anchor);
  }

  if (const auto count = parse_count(text)) {
    FUZZ_CHECK(*count >= 0 && !text.empty() && text.size() <= 19);
    for (const char c : text) FUZZ_CHECK(c >= '0' && c <= '9');
    // Leading zeros aside, the count is the text.
    const auto digits = text.find_first_not_of('0');
    FUZZ_CHECK(std::to_string(*count) == (digits == std::string_view::npos ? "0" : text.substr(digits)));
  }
  return 0;
}
