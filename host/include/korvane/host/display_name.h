// The account domain's display name, and the small URL reading it and the configure intake need.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// The scheme and host of a URL exactly as written (no case folding, no decoding).
struct URLParts {
  std::string scheme;               // empty for a relative reference
  std::optional<std::string> host;  // nullopt when the URL has no (or an empty) host
};

// Reads `text` as an RFC 3986 URI reference. nullopt when it is not one: empty text, characters
// outside the URI set, a malformed percent escape or a port that is not a number.
std::optional<URLParts> parseURL(std::string_view text);

// "KORVANE – <tenant> – Benutzer <userId> – <origin host or KORVANE> [<first 12 characters of the key>]".
// Pure; cannot fail.
std::string driveDomainDisplayName(std::string_view tenant, std::int64_t userId, std::string_view origin,
                                   std::string_view accountKey);

}  // namespace korvane
