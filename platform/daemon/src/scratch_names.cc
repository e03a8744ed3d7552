/*
 * Decides from the name alone, without looking at the file, trying one pattern after another until
 * one matches. Matching is case-sensitive.
 */
#include "scratch_names.h"

#include <algorithm>

namespace korvane::daemon {

namespace {

bool isAlphanumeric(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ".NAME.swp" and the names vim takes when that one is in use, down to ".swa".
bool isSwapFile(std::string_view name) {
  // Six is the dot, one character and the four of the tail, so .a.swp passes and a bare .swp does
  // not.
  if (name.size() < 6 || name.front() != '.') return false;
  const std::string_view tail = name.substr(name.size() - 4);
  return tail.starts_with(".sw") && tail[3] >= 'a' && tail[3] <= 'p';
}

// "lu" and letters or digits, then ".tmp".
bool isOfficeTemporary(std::string_view name) {
  if (name.size() < 7 || !name.starts_with("lu") || !name.ends_with(".tmp")) return false;
  const std::string_view middle = name.substr(2, name.size() - 6);
  return std::all_of(middle.begin(), middle.end(), isAlphanumeric);
}

// The strict comparison wants at least one character between the two ends and keeps them from
// overlapping: a lone # both starts and ends with #, yet does not match.
bool hasStem(std::string_view name, std::string_view prefix, std::string_view suffix) {
  return name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
}

}  // namespace

bool isScratchName(std::string_view name) {
  return isSwapFile(name) || name == "4913" || hasStem(name, ".#", "") || hasStem(name, "#", "#") ||
         hasStem(name, "", "~") || hasStem(name, ".~lock.", "#") || hasStem(name, "~$", "") ||
         isOfficeTemporary(name) || hasStem(name, "", ".part") || hasStem(name, "", ".crdownload");
}

}  // namespace korvane::daemon
