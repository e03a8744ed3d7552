// An account's connection settings, read from `<accountKey>.json` in the app-group container.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvane/error.h"

namespace korvane {

class Platform;

// Anchored whole-string match of "^[a-f0-9]{64}$": account keys and tokens.
bool isDriveKey(std::string_view text);

struct DriveConnection {
  std::int64_t version = 0;
  std::string accountKey;
  std::string tenant;
  std::int64_t userId = 0;
  std::string origin;
  std::int64_t port = 0;
  std::string token;

  // The application-group identifier that names the shared container; a build setting shared
  // with the desktop application.
  static const std::string_view group;

  // The largest connection file read, in bytes: what the configure command accepts.
  static constexpr std::size_t kMaximumFileSize = 16384;

  // Reads and validates the account's connection file. Every call sees the file as it is at that
  // moment: the checked settings are kept per file with the file's stamp (device, inode, size,
  // modification and change times, owner, mode), and a call whose lstat finds the same stamp gets
  // them without reading; any other stamp, and a file changed less than two seconds before it was
  // read (a rewrite within the same clock tick could keep its stamp), means reading it again, with
  // every check below. The file holds the token, so only a regular file of the user's own, reached
  // without a symbolic link as its last component and at most kMaximumFileSize bytes long, is
  // read; anything else fails as an unreadable file (Cocoa 256 or 257; 263 when too large),
  // without waiting on a FIFO or a device put in its place. Errors: File Provider -1000 for a
  // malformed key, a missing container or invalid settings; the file-reading error and the JSON
  // decoder's error unchanged. Thread-safe; blocks for one lstat, or one small file read.
  static Result<DriveConnection> load(const Platform& platform, std::string_view accountKey);

  // The settings in a connection file's bytes, validated for `accountKey` as load does it: the
  // JSON decoder's error, or File Provider -1000 for invalid settings.
  static Result<DriveConnection> fromFile(std::string_view bytes, std::string_view accountKey);

  // Decodes the seven members strictly (no validation of their values).
  static Result<DriveConnection> decode(std::string_view json);
};

}  // namespace korvane
