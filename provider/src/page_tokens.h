// Decoding of the opaque byte strings the platform hands back: page tokens, sync anchors and item
// versions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::provider {

// The bytes as text when they are valid UTF-8, else the empty text.
std::string textOrEmpty(std::string_view bytes);

// A signed 64-bit decimal: an optional single "+" or "-", then one or more digits and nothing else.
// nullopt for anything else, a lone sign or a value out of range.
std::optional<std::int64_t> parseDecimal(std::string_view text);

// The offset a folder-listing page token names: its decimal value, or 0 for any other token
// (the platform's initial-page tokens included).
std::int64_t pageOffset(std::string_view token);

// An observer's suggested page or batch size (nullopt: no suggestion) clamped to 1...100.
std::int64_t clampPageSize(std::optional<std::int64_t> suggested);

}  // namespace korvane::provider
