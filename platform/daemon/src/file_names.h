// Names from the broker are outside input: these functions turn any of them into a name that a
// Linux folder can hold, stable for the same item, never empty, never "." or "..", without "/" or
// NUL, at most 255 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::daemon {

inline constexpr std::size_t kMaximumNameBytes = 255;

// Whether `name` can be shown as it is.
bool isUsableName(std::string_view name);

// Whether the broker can hold `name`: a usable name that is also well-formed UTF-8 (no overlong
// forms, surrogates or code points past U+10FFFF).
bool isStorableName(std::string_view name);

// `name` when usable; otherwise "/" and NUL become "%2F" and "%00", "." and ".." become "%2E" and
// "%2E%2E", an empty name becomes "%", and a name still too long is cut at a UTF-8 boundary and
// tagged with a short hash of `identifier` so that two long names stay apart.
std::string shownName(std::string_view name, std::string_view identifier);

// The name for an item whose shown name a sibling holds already: a tag derived from `identifier`
// (and `attempt` when it is above 0) before the extension, e.g. "Bericht (1a2b3c4d).docx".
std::string disambiguatedName(std::string_view shown, std::string_view identifier, int attempt);

// The name for the local side of a conflict, beside the item that keeps `name`: the local time
// `when` (seconds since the epoch) before the extension, e.g. "Bericht (Konflikt 2026-12-16
// 14.03).docx". A name that would grow past the limit is cut (at a UTF-8 boundary) before the tag.
std::string conflictName(std::string_view name, std::int64_t when);

// The name under which an item waits on the broker, in the top folder, until its own move can be
// made: hidden, and derived from `identifier`, so that no two items share it and a run after a
// kill picks the same one again.
std::string asideName(std::string_view identifier);

}  // namespace korvane::daemon
