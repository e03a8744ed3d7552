/*
 * Turns a TrashPlace into the text of an info file and back, and makes the two values it holds.
 * trashInfoText inserts both fields unchanged, so encoding with escapeTrashPath and formatting
 * with trashDate come before it. parseTrashInfo hands Path= back still encoded. Nothing is kept
 * between calls.
 */
#include "trash_info.h"

#include <ctime>

namespace korvane::daemon {

namespace {

bool isDeletionDate(std::string_view date) {
  // YYYY-MM-DDThh:mm:ss; programs may add fractions or a zone, which are kept as they are.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  // Checked first, so that date[i] below stays in bounds.
  if (date.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = date[i];
    // Only the form is tested, not the ranges: month 13 passes.
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return false;
  }
  return true;
}

}  // namespace

std::string trashInfoText(const TrashPlace& place) {
  return "[Trash Info]\nPath=" + place.path + "\nDeletionDate=" + place.deleted + "\n";
}

std::optional<TrashPlace> parseTrashInfo(std::string_view text) {
  std::optional<std::string> path;
  std::optional<std::string> deleted;
  bool inGroup = false;
  bool sawGroup = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line feed must empty the text here: npos + 1 wraps to 0, and the loop
    // would never end.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other header closes the group, so its keys are not taken for ours.
      inGroup = line == "[Trash Info]";
      sawGroup = sawGroup || inGroup;
      continue;
    }
    if (!inGroup) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = line.substr(0, equals);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    std::string_view value = line.substr(equals + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // The first of a key counts, as the desktop's trash readers take it.
    if (key == "Path" && !path) path = std::string(value);
    // An empty first value counts too: "Path=" followed by "Path=x" ends in nullopt.
    if (key == "DeletionDate" && !deleted) deleted = std::string(value);
  }
  if (!sawGroup || !path || path->empty() || !deleted || !isDeletionDate(*deleted)) return std::nullopt;
  return TrashPlace{std::move(*path), std::move(*deleted)};
}

std::string escapeTrashPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    // Where char is signed, bytes from 0x80 up would give negative indexes into kHex.
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                       byte == '-' || byte == '.' || byte == '_' || byte == '~' || byte == '/';
    if (plain) {
      out += c;
    } else {
      out += '%';
      // High half first: a space, 0x20, becomes "%20".
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::string trashDate(std::int64_t ns) {
  const auto seconds = static_cast<time_t>(ns / 1'000'000'000);
  tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  return stamp;
}

}  // namespace korvane::daemon
