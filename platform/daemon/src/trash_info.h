// The desktop trash's info files (the freedesktop trash layout): what they say, read and written.
// Pure functions; the mount's side of the trash is in trash_folder.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::daemon {

// Where a trashed item was, as its info file says it: `path` is the value of Path= as written
// (percent-encoded; relative to the drive's top folder, or absolute), `deleted` that of
// DeletionDate= (YYYY-MM-DDThh:mm:ss, local time).
struct TrashPlace {
  std::string path;
  std::string deleted;
  bool operator==(const TrashPlace&) const = default;
};

// The suffix of every info file's name: info/NAME.trashinfo tells of files/NAME.
inline constexpr std::string_view kTrashInfoSuffix = ".trashinfo";

// An info file's text: the group header and the two keys, each line ending in a line feed.
std::string trashInfoText(const TrashPlace& place);

// What an info file's text says; nullopt unless it has the [Trash Info] group with a non-empty
// Path= and a DeletionDate= of the expected form (other keys and groups are passed over).
std::optional<TrashPlace> parseTrashInfo(std::string_view text);

// A path relative to the top folder ("docs/a b.txt") as Path= holds it ("docs/a%20b.txt"): every
// byte but ASCII letters, digits, "-._~" and "/" percent-encoded.
std::string escapeTrashPath(std::string_view path);

// A time (nanoseconds since the epoch) as DeletionDate= holds it, in local time.
std::string trashDate(std::int64_t ns);

}  // namespace korvane::daemon
