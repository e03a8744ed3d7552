/*
 * Turns byte strings and size hints from outside into plain values without ever reporting an
 * error, apart from parseDecimal, which returns nullopt. The steps chain: pageOffset sends its
 * token through textOrEmpty and then parseDecimal, and falls back to 0 when either finds nothing
 * usable. No state is kept between calls.
 */
#include "page_tokens.h"

#include <algorithm>
#include <limits>

#include "korvane/provider/drive_enumerator.h"

namespace korvane::provider {

namespace {

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // The bounds test comes first, so a sequence cut off at the end of the input is rejected without
  // reading past it.
  auto continuation = [&](std::size_t k) { return k < n && (at(k) & 0xC0) == 0x80; };
  while (i < n) {
    const unsigned char c = at(i);
    if (c < 0x80) {
      ++i;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (!continuation(i + 1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (!continuation(i + 1) || !continuation(i + 2)) return false;
      const unsigned char c1 = at(i + 1);
      if (c == 0xE0 && c1 < 0xA0) return false;  // overlong
      if (c == 0xED && c1 > 0x9F) return false;  // surrogate
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return false;
      const unsigned char c1 = at(i + 1);
      if (c == 0xF0 && c1 < 0x90) return false;  // overlong
      if (c == 0xF4 && c1 > 0x8F) return false;  // above U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string textOrEmpty(std::string_view bytes) {
  return isValidUTF8(bytes) ? std::string(bytes) : std::string();
}

std::optional<std::int64_t> parseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate towards the sign so that the most negative value fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (negative) {
      // Testing before multiplying keeps the arithmetic from overflowing. Division truncates
      // toward zero: with value -922337203685477580, a digit 8 gives the bound -922337203685477580
      // and passes, reaching the minimum, while a 9 gives -922337203685477579 and is refused. The
      // positive branch mirrors this.
      if (value < (kMin + digit) / 10) return std::nullopt;
      value = value * 10 - digit;
    } else {
      if (value > (kMax - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
  }
  return value;
}

std::int64_t pageOffset(std::string_view token) { return parseDecimal(textOrEmpty(token)).value_or(0); }

std::int64_t clampPageSize(std::optional<std::int64_t> suggested) {
  return std::clamp(suggested.value_or(kDefaultPageSize), kMinimumPageSize, kMaximumPageSize);
}

}  // namespace korvane::provider
