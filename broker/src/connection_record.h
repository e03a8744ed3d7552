// The connection record that `KorvaneDriveHost configure -` reads on standard input, for an
// account served by this broker.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace korvane::broker {

struct ConnectionInput {
  std::string origin;
  std::string tenant;
  std::int64_t user_id = 0;
  std::int64_t port = 0;
  std::string token;
};

// Lower-case hex SHA-256 of origin, line feed, tenant, line feed, user id in decimal.
std::string account_key(std::string_view origin, std::string_view tenant, std::int64_t user_id);

// One line of JSON (version, accountKey, tenant, userId, origin, port, token) and a line feed.
// Refuses, with a message for people, what the host tool would refuse: an origin that is not
// an https URL or a URL of localhost or 127.0.0.1, a user id below 1, a tenant that is not lower-case
// letters, digits and hyphens (not leading), a port outside 1..65535, a token that is not 64
// lower-case hex characters.
std::expected<std::string, std::string> connection_record(const ConnectionInput& input);

}  // namespace korvane::broker
