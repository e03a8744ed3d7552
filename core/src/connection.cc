/*
 * Loads a drive's connection settings from a JSON file in the app-group container and gives them
 * out only when their values pass the checks. DriveConnection::load turns an account key into a
 * path and reads the bytes, fromFile decodes them and checks the values, and decode tries a quick
 * reader before the general JSON decoder. Read and decode errors pass through unchanged, while a
 * malformed key, a missing container or a refused value gives the not-authenticated error.
 */
#include "korvane/connection.h"

#include <optional>

#include "fast_json_reader.h"
#include "korvane/file_io.h"
#include "korvane/platform.h"
#include "korvane/strict_json.h"
#include "korvane/try.h"

#ifndef KORVANE_APP_GROUP
#error "KORVANE_APP_GROUP must be set by the build"
#endif

namespace korvane {

const std::string_view DriveConnection::group = KORVANE_APP_GROUP;

bool isDriveKey(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace {

// The file as the configure command writes it, read without building a document; anything else is
// left to the general decoder.
std::optional<DriveConnection> decodePlain(std::string_view text) {
  using detail::firstTime;
  detail::FastReader in(text);
  DriveConnection c;
  unsigned seen = 0;
  const bool read = in.object([&](std::string_view key) {
    if (key == "version") return firstTime(seen, 1u << 0) && in.integer(c.version);
    if (key == "accountKey") return firstTime(seen, 1u << 1) && in.string(c.accountKey);
    if (key == "tenant") return firstTime(seen, 1u << 2) && in.string(c.tenant);
    if (key == "userId") return firstTime(seen, 1u << 3) && in.integer(c.userId);
    if (key == "origin") return firstTime(seen, 1u << 4) && in.string(c.origin);
    if (key == "port") return firstTime(seen, 1u << 5) && in.integer(c.port);
    if (key == "token") return firstTime(seen, 1u << 6) && in.string(c.token);
    // An unknown member is not skipped here but left to the general decoder, which looks up just
    // the seven names and so ignores it.
    return false;
  });
  // The seven members set bits 0 to 6, together 0x7F. Without the token `seen` stays at 0x3F, and
  // the general decoder then produces the proper error.
  if (!read || seen != 0x7Fu || !in.atEnd()) return std::nullopt;
  return c;
}

}  // namespace

Result<DriveConnection> DriveConnection::decode(std::string_view text) {
  if (auto plain = decodePlain(text)) return std::move(*plain);
  KORVANE_ASSIGN_OR_RETURN(auto value, json::parse(text));
  KORVANE_RETURN_IF_ERROR(json::expectObject(value, "DriveConnection"));
  DriveConnection c;
  KORVANE_ASSIGN_OR_RETURN(c.version, json::requiredInt(value, "version"));
  KORVANE_ASSIGN_OR_RETURN(c.accountKey, json::requiredString(value, "accountKey"));
  KORVANE_ASSIGN_OR_RETURN(c.tenant, json::requiredString(value, "tenant"));
  KORVANE_ASSIGN_OR_RETURN(c.userId, json::requiredInt(value, "userId"));
  KORVANE_ASSIGN_OR_RETURN(c.origin, json::requiredString(value, "origin"));
  KORVANE_ASSIGN_OR_RETURN(c.port, json::requiredInt(value, "port"));
  KORVANE_ASSIGN_OR_RETURN(c.token, json::requiredString(value, "token"));
  return c;
}

Result<DriveConnection> DriveConnection::load(const Platform& platform, std::string_view accountKey) {
  const Error notAuthenticated = Error::fileProvider(fp::kNotAuthenticated);
  // The key becomes a file name below, so its form is checked first: 64 characters from 0-9 and
  // a-f cannot hold a slash or a dot.
  if (!isDriveKey(accountKey)) return fail(notAuthenticated);
  auto container = platform.containerForGroup(group);
  if (!container) return fail(notAuthenticated);
  KORVANE_ASSIGN_OR_RETURN(
      auto bytes, readOwnRegularFile(*container / (std::string(accountKey) + ".json"), kMaximumFileSize));
  return fromFile(bytes, accountKey);
}

Result<DriveConnection> DriveConnection::fromFile(std::string_view bytes, std::string_view accountKey) {
  KORVANE_ASSIGN_OR_RETURN(auto connection, decode(bytes));
  // The key inside must match the one asked for, so settings copied under another account's name
  // are refused.
  if (connection.version != 1 || connection.accountKey != accountKey || connection.port < 1 ||
      connection.port > 65535 || !isDriveKey(connection.token)) {
    return fail(Error::fileProvider(fp::kNotAuthenticated));
  }
  return connection;
}

}  // namespace korvane
