/*
 * Converts change-feed anchors to text and back. parse_anchor takes the text apart at its colons,
 * reads both numbers through parse_count and refuses the whole text when any part is malformed.
 */
#include "anchor.h"

#include <charconv>

namespace korvane::broker {
namespace {

constexpr std::string_view kPrefix = "sc2:";

}  // namespace

std::optional<std::int64_t> parse_count(std::string_view text) {
  // The largest signed 64-bit value, 9223372036854775807, has 19 digits. Longer texts are refused
  // even if they are only padded with zeros.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing `end` refuses trailing text such as "12x", and the sign test catches "-0", whose
  // value is not negative.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || text[0] == '-' ||
      text[0] == '+') {
    return std::nullopt;
  }
  return value;
}

std::string format_anchor(const Anchor& anchor) {
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about "literal" + std::string.
  std::string text(kPrefix);
  text.append(anchor.epoch).append(":").append(std::to_string(anchor.seq));
  if (anchor.cursor) text.append(":").append(std::to_string(*anchor.cursor));
  return text;
}

std::optional<Anchor> parse_anchor(std::string_view text) {
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  const auto first = text.find(':');
  if (first == std::string_view::npos || first == 0) return std::nullopt;
  Anchor anchor;
  anchor.epoch = std::string(text.substr(0, first));
  for (const char c : anchor.epoch) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  text.remove_prefix(first + 1);
  const auto second = text.find(':');
  // Without a second colon, substr(0, npos) takes all that is left. An empty cursor, as in
  // "sc2:ab:4:", is refused below.
  const auto seq = parse_count(text.substr(0, second));
  if (!seq) return std::nullopt;
  anchor.seq = *seq;
  if (second != std::string_view::npos) {
    const auto cursor = parse_count(text.substr(second + 1));
    if (!cursor) return std::nullopt;
    anchor.cursor = *cursor;
  }
  return anchor;
}

}  // namespace korvane::broker
