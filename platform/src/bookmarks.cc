/*
 * Adds and removes folder lines in a GTK bookmarks file while leaving the other lines as they are.
 * The public add and remove operations pass a pure text transformation to one shared routine,
 * which reads the file, applies it and replaces the file atomically when needed. Lines are matched
 * by the decoded, normalised folder they point to, not by their spelling, so differently escaped
 * URIs for one folder count as the same bookmark.
 */
#include "bookmarks.h"

#include <sys/stat.h>

#include <cerrno>

#include "korvane/drive_api.h"
#include "korvane/file_io.h"
#include "korvane/try.h"

namespace korvane::bookmarks {

namespace {

constexpr std::string_view kScheme = "file://";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A folder as compared here: absolute, normalised, without a trailing slash.
std::string comparable(std::string path) {
  // Purely lexical, without touching the disk: "/a/b/../c/" becomes "/a/c". The loop below keeps a
  // lone "/" intact.
  path = std::filesystem::path(path).lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The local folder a bookmark line points to; nullopt for any other URI or a malformed one.
std::optional<std::string> lineFolder(std::string_view line) {
  std::string_view uri = line.substr(0, line.find(' '));
  if (!uri.starts_with(kScheme)) return std::nullopt;
  uri.remove_prefix(kScheme.size());
  // Removes only the host name, leaving the slash that starts the path. Any other host fails the
  // next check.
  if (uri.starts_with("localhost/")) uri.remove_prefix(std::string_view("localhost").size());
  if (!uri.starts_with('/')) return std::nullopt;
  std::string path;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] != '%') {
      path += uri[i];
      continue;
    }
    // Both hex digits must lie inside the URI, so a trailing "%2" makes the line malformed.
    if (i + 2 >= uri.size()) return std::nullopt;
    const int high = hexValue(uri[i + 1]);
    const int low = hexValue(uri[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    path += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return comparable(std::move(path));
}

// Calls `visit` with each line of `text` (without its line feed) and the line with its line feed.
template <class Visit>
void forEachLine(std::string_view text, Visit visit) {
  // A last line without a line feed is visited too: "a\nb" gives "a" with "a\n", then "b" with
  // "b".
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto whole = end == std::string_view::npos ? text.size() : end + 1;
    visit(text.substr(0, end == std::string_view::npos ? text.size() : end), text.substr(0, whole));
    text.remove_prefix(whole);
  }
}

bool pointsTo(std::string_view line, const std::string& folder) {
  auto target = lineFolder(line);
  return target && *target == folder;
}

// The file behind a symbolic link, so that replacing it keeps the user's link in place.
std::filesystem::path realFile(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(file, ec)) return file;
  auto target = std::filesystem::weakly_canonical(file, ec);
  return ec ? file : target;
}

template <class Transform>
Status change(const std::filesystem::path& link, bool createMissing, Transform transform) {
  const auto file = realFile(link);
  std::string text;
  unsigned mode = 0600;
  auto bytes = readWholeFile(file);
  // Only a missing file counts as empty text; any other read error ends the change, so existing
  // bookmarks are not overwritten.
  const bool missing = !bytes && bytes.error().is(kCocoaErrorDomain, cocoa::kFileReadNoSuchFile);
  if (!bytes && !missing) return fail(std::move(bytes).error());
  if (missing) {
    // Removing from a file that does not exist is already done, so it succeeds without creating
    // one.
    if (!createMissing) return {};
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return fail(errorFromErrno(ec.value(), FileOperation::kWrite));
  } else {
    text = std::move(*bytes);
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return fail(errorFromErrno(errno, FileOperation::kRead));
    // The replacement is a new file, so the permission bits of the old one are carried over; a
    // newly created file gets 0600.
    mode = info.st_mode & 07777;
  }
  const std::string changed = transform(text);
  if (changed == text && !missing) return {};
  return writeFileAtomically(file, changed, mode);
}

}  // namespace

std::filesystem::path fileIn(const std::filesystem::path& configHome) { return configHome / "gtk-3.0" / "bookmarks"; }

std::string folderURI(const std::filesystem::path& folder) {
  std::string uri(kScheme);
  for (const auto& component : folder.lexically_normal().relative_path()) {
    // A trailing slash leaves an empty last component after normalisation. Components are encoded
    // one by one so the slashes between them stay separators.
    if (component.empty()) continue;
    uri += '/';
    uri += percentEncode(component.native());
  }
  // The root folder has no components and would otherwise yield a URI without a path.
  if (uri.size() == kScheme.size()) uri += '/';
  return uri;
}

std::string withBookmark(std::string_view text, const std::filesystem::path& folder, std::string_view label) {
  const auto wanted = comparable(folder.string());
  bool present = false;
  forEachLine(text, [&](std::string_view line, std::string_view) { present = present || pointsTo(line, wanted); });
  std::string out(text);
  // A folder already listed keeps its line and label, even when the given label differs.
  if (present) return out;
  // Ends an unterminated last line first, or the new URI would be glued onto it.
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += folderURI(folder);
  if (!label.empty()) {
    out += ' ';
    // Control characters become spaces, so a line feed in the label cannot start another bookmark
    // line. The unsigned cast keeps UTF-8 bytes from 0x80 up out of the comparison.
    for (const char c : label) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
  }
  out += '\n';
  return out;
}

std::string withoutBookmark(std::string_view text, const std::filesystem::path& folder) {
  const auto wanted = comparable(folder.string());
  std::string out;
  forEachLine(text, [&](std::string_view line, std::string_view whole) {
    // Kept lines are copied with their own line feed, so they stay byte for byte the same;
    // duplicates of the folder all go.
    if (!pointsTo(line, wanted)) out += whole;
  });
  return out;
}

Status add(const std::filesystem::path& file, const std::filesystem::path& folder, std::string_view label) {
  return change(file, true, [&](std::string_view text) { return withBookmark(text, folder, label); });
}

Status remove(const std::filesystem::path& file, const std::filesystem::path& folder) {
  return change(file, false, [&](std::string_view text) { return withoutBookmark(text, folder); });
}

}  // namespace korvane::bookmarks
