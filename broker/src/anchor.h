// Anchors of the change feed: "sc2:<epoch>:<seq>", or "sc2:<epoch>:<seq>:<cursor>" while a
// working-set listing is under way. <epoch> names the store (a re-created store does not accept
// old anchors), <seq> is the last change the holder has seen, <cursor> the position of the last
// item listed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::broker {

struct Anchor {
  std::string epoch;
  std::int64_t seq = 0;
  std::optional<std::int64_t> cursor;

  friend bool operator==(const Anchor&, const Anchor&) = default;
};

std::string format_anchor(const Anchor& anchor);
// Nothing for a text that is not an anchor of this form.
std::optional<Anchor> parse_anchor(std::string_view text);

// A non-negative decimal without sign or leading junk, within the signed 64-bit range.
std::optional<std::int64_t> parse_count(std::string_view text);

}  // namespace korvane::broker
