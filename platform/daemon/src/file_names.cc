/*
 * Tests names and builds replacements from the arguments alone, without looking at a disk.
 * isUsableName is the base test: isStorableName adds a UTF-8 check to it, and shownName escapes
 * what fails it. Whether a name is free is left to the caller, who can pass a taken shown name to
 * disambiguatedName. Where a tag has to fit, the text before it gives way, cut in bytes by
 * utf8Prefix.
 */
#include "file_names.h"

#include <ctime>

#include "korvane/hash.h"

namespace korvane::daemon {

namespace {

// The longest prefix of `text` of at most `bytes` bytes that does not split a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  // text[end] is the first byte dropped, so a continuation byte there means the cut falls inside a
  // sequence. With "aé" (3 bytes) and a limit of 2, text[2] is 0xA9, end steps back to 1 and "a"
  // remains.
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string tagOf(std::string_view identifier, int attempt) {
  std::string tag = driveHash(identifier).substr(0, 8);
  if (attempt > 0) tag.append("-").append(std::to_string(attempt));
  return tag;
}

}  // namespace

bool isUsableName(std::string_view name) {
  return !name.empty() && name.size() <= kMaximumNameBytes && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool isStorableName(std::string_view name) {
  if (!isUsableName(name)) return false;
  for (std::size_t i = 0; i < name.size();) {
    const auto lead = static_cast<unsigned char>(name[i]);
    std::size_t extra = 0;
    char32_t point = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      point = lead & 0x1FU;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      point = lead & 0x0FU;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      point = lead & 0x07U;
    } else {
      return false;
    }
    if (i + extra >= name.size()) return false;  // cut short
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(name[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3FU);
    }
    // The smallest code point that needs this many extra bytes, indexed by extra. The bytes C0 AF
    // decode to 0x2F, below 0x80, so this overlong "/" is refused although both bytes have the
    // right form.
    constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::string shownName(std::string_view name, std::string_view identifier) {
  if (isUsableName(name)) return std::string(name);
  std::string escaped;
  if (name.empty()) escaped = "%";
  if (name == "." || name == "..") {
    for (std::size_t i = 0; i < name.size(); ++i) escaped += "%2E";
  } else {
    for (char c : name) {
      if (c == '/') {
        escaped += "%2F";
      } else if (c == '\0') {
        escaped += "%00";
      } else {
        escaped += c;
      }
    }
  }
  if (escaped.size() <= kMaximumNameBytes) return escaped;
  std::string tag = "~";
  tag.append(tagOf(identifier, 0));
  return std::string(utf8Prefix(escaped, kMaximumNameBytes - tag.size())) + tag;
}

std::string disambiguatedName(std::string_view shown, std::string_view identifier, int attempt) {
  std::string tag = " (";
  tag.append(tagOf(identifier, attempt)).append(")");
  std::string_view stem = shown;
  std::string_view extension;
  const auto dot = shown.rfind('.');
  // An extension counts only up to 16 bytes with its dot, which keeps the room below positive. A
  // leading dot starts no extension: ".profile" stays whole before the tag.
  if (dot != std::string_view::npos && dot > 0 && shown.size() - dot <= 16) {
    stem = shown.substr(0, dot);
    extension = shown.substr(dot);
  }
  const std::size_t room = kMaximumNameBytes - tag.size() - extension.size();
  return std::string(utf8Prefix(stem, room)) + tag + std::string(extension);
}

std::string conflictName(std::string_view name, std::int64_t when) {
  const auto seconds = static_cast<time_t>(when);
  tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  // The stamp stops at the minute, so two conflicts of one name within a minute get the same
  // result; a caller that needs a free name must still check.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H.%M", &local);
  const std::string tag = std::string(" (Konflikt ") + stamp + ")";
  std::string_view stem = name;
  std::string_view extension;
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= 16) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  const std::size_t room = kMaximumNameBytes - tag.size() - extension.size();
  return std::string(utf8Prefix(stem, room)) + tag + std::string(extension);
}

std::string asideName(std::string_view identifier) {
  return ".korvane-moving-" + driveHash(identifier).substr(0, 16);
}

}  // namespace korvane::daemon
