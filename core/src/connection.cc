#include "korvane/connection.h"

#include <time.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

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

// A file system's clock ticks coarsely: a rewrite of the same size within the tick of the file's
// last change keeps every part of its stamp. The stamp of a file read less than this after its last
// modification or change therefore does not vouch for the bytes read, and the file is read again
// next time. Two seconds cover the coarsest clocks of local file systems and the lag of the
// kernel's file clock behind the real time.
constexpr std::int64_t kSettledAfterNs = 2'000'000'000;

std::int64_t realTimeNs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Whether `stamp` vouches for the bytes of a file read at `readAtNs` (taken before it was opened):
// both its times lie far enough before the read that any later write gets other times. Judged at
// the read, not when the entry is used: a file read and then rewritten within the same tick keeps
// its stamp however old it grows afterwards.
bool settled(const FileStamp& stamp, std::int64_t readAtNs) {
  return stamp.modifiedNs <= readAtNs - kSettledAfterNs && stamp.changedNs <= readAtNs - kSettledAfterNs;
}

// The checked, decoded settings of each connection file, with the stamp of the file they were read
// from. An entry answers only for a file whose current stamp is exactly the same, so it never
// answers other than reading the file would; every other case reads the file. Thread-safe.
class ConnectionCache {
 public:
  std::optional<DriveConnection> find(const std::string& path, const FileStamp& stamp) const {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(path);
    if (found == entries_.end() || found->second.stamp != stamp) return std::nullopt;
    return found->second.connection;
  }

  void remember(const std::string& path, const FileStamp& stamp, const DriveConnection& connection) {
    std::lock_guard lock(mutex_);
    // One file per account: more means files come and go; starting over keeps the map small.
    if (entries_.size() >= kMaximumEntries && !entries_.contains(path)) entries_.clear();
    entries_.insert_or_assign(path, Entry{stamp, connection});
  }

  void forget(const std::string& path) {
    std::lock_guard lock(mutex_);
    entries_.erase(path);
  }

  static ConnectionCache& shared() {
    static auto* cache = new ConnectionCache;  // never destroyed: requests may run during exit
    return *cache;
  }

 private:
  static constexpr std::size_t kMaximumEntries = 64;
  struct Entry {
    FileStamp stamp;
    DriveConnection connection;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;  // by the file's path
};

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
  if (!isDriveKey(accountKey)) return fail(notAuthenticated);
  auto container = platform.containerForGroup(group);
  if (!container) return fail(notAuthenticated);
  const std::filesystem::path file = *container / (std::string(accountKey) + ".json");
  ConnectionCache& cache = ConnectionCache::shared();
  // Unchanged since it was last read and checked: one lstat instead of open, read and decode. A
  // link, a non-regular file or another owner's file is never answered here, so the read below
  // refuses it with the error it always gave.
  if (const auto now = stampWithoutFollowing(file); now && isOwnRegularFile(*now)) {
    if (auto known = cache.find(file.native(), *now)) return std::move(*known);
  }
  const std::int64_t readAtNs = realTimeNs();
  FileStamp stamp;
  auto bytes = readOwnRegularFile(file, kMaximumFileSize, &stamp);
  auto connection = bytes ? fromFile(*bytes, accountKey) : Result<DriveConnection>(fail(std::move(bytes.error())));
  if (connection && settled(stamp, readAtNs)) {
    cache.remember(file.native(), stamp, *connection);
  } else {
    cache.forget(file.native());
  }
  return connection;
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
