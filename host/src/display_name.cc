/*
 * Splits a URI reference into scheme and host by hand and builds the account domain's display name
 * on top of that. parseURL vets the whole text first, then works inward: scheme, authority, user
 * information, port. Later steps rely on the earlier cuts, so their order matters.
 * driveDomainDisplayName takes the host found there and falls back to a fixed word, so an
 * unreadable origin still yields a name.
 */
#include "korvane/host/display_name.h"

#include <algorithm>
#include <cctype>

namespace korvane {

namespace {

// The cast is needed because passing a negative char to the <cctype> functions is undefined, and
// bytes above 0x7F are negative where char is signed.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool isURICharacter(char c) {
  if (std::isalnum(static_cast<unsigned char>(c)) != 0) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool isSchemeCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// The length of the first `count` UTF-8 code points of `text` (all of it when shorter).
std::size_t prefixOfCodePoints(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    // Takes one lead byte, then its continuation bytes (10xxxxxx), so a cut never splits a
    // character: "äb" with count 1 gives 2.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

}  // namespace

std::optional<URLParts> parseURL(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, isURICharacter)) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))) return std::nullopt;
  }
  URLParts parts;
  std::string_view rest = text;
  const auto colon = text.find(':');
  // A colon ends a scheme only before the first of these: "a/b:c" is relative, while
  // "localhost:8080" reads as scheme "localhost" without a host.
  const auto delimiter = text.find_first_of("/?#");
  if (colon != std::string_view::npos && colon > 0 && (delimiter == std::string_view::npos || colon < delimiter) &&
      std::isalpha(static_cast<unsigned char>(text[0])) != 0 &&
      std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), isSchemeCharacter)) {
    parts.scheme = std::string(text.substr(0, colon));
    rest = text.substr(colon + 1);
  }
  if (!rest.starts_with("//")) return parts;
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Cut before the port is looked for; otherwise the first colon of "u:p@h:80" would be taken for
  // the port's and the text refused.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // "[::1]:80" gives host "::1", without the brackets, and port "80".
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    port = after.empty() ? after : after.substr(1);
  } else {
    const auto portColon = authority.find(':');
    host = authority.substr(0, portColon);
    if (portColon != std::string_view::npos) port = authority.substr(portColon + 1);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  }
  if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  if (!host.empty()) parts.host = std::string(host);
  return parts;
}

std::string driveDomainDisplayName(std::string_view tenant, std::int64_t userId, std::string_view origin,
                                   std::string_view accountKey) {
  std::string host = "KORVANE";
  if (auto url = parseURL(origin); url && url->host) host = *url->host;
  std::string name = "KORVANE \u2013 ";
  name += tenant;
  name += " \u2013 Benutzer ";
  name += std::to_string(userId);
  name += " \u2013 ";
  name += host;
  name += " [";
  name += accountKey.substr(0, prefixOfCodePoints(accountKey, 12));
  name += "]";
  return name;
}

}  // namespace korvane
