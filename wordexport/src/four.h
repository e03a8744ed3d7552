#pragma once
// Four-character codes: four ASCII characters packed big-endian into an unsigned 32-bit number,
// the first character in bits 31..24.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wordexport {

// REQUIRES: `code` is exactly four ASCII characters; anything else is a programming error and
// throws std::invalid_argument.
constexpr std::uint32_t Four(std::string_view code) {
  if (code.size() != 4) throw std::invalid_argument("four-character code needs four characters");
  std::uint32_t value = 0;
  for (char c : code) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x7F) throw std::invalid_argument("four-character code must be ASCII");
    value = (value << 8) | byte;
  }
  return value;
}

// The inverse of Four, for logs and diagnostics; bytes are copied as they are.
inline std::string FourText(std::uint32_t code) {
  std::string text(4, '\0');
  for (int i = 0; i < 4; ++i) {
    text[static_cast<std::size_t>(i)] = static_cast<char>((code >> (24 - 8 * i)) & 0xFFu);
  }
  return text;
}

}  // namespace wordexport
