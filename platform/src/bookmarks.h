// The file browser's sidebar bookmarks ($XDG_CONFIG_HOME/gtk-3.0/bookmarks): one bookmark per
// line, a file URI optionally followed by a space and a label. A visible domain's root folder has a
// line there; the functions below add or remove exactly that line and leave every other byte of the
// file as it was.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/error.h"

namespace korvane::bookmarks {

// $XDG_CONFIG_HOME/gtk-3.0/bookmarks for the given config home.
std::filesystem::path fileIn(const std::filesystem::path& configHome);

// "file://" and the absolute folder, each path component percent-encoded.
std::string folderURI(const std::filesystem::path& folder);

// The text with a line for `folder` added at the end, unless a line for that folder is present
// already (under any label, with any spelling of its URI). Control characters of the label become
// spaces, so that a label never splits into lines.
std::string withBookmark(std::string_view text, const std::filesystem::path& folder, std::string_view label);
// The text without the lines for `folder`.
std::string withoutBookmark(std::string_view text, const std::filesystem::path& folder);

// Change the bookmarks file in place: atomically, keeping its mode, following a symbolic link to
// the real file. Adding creates a missing file (mode 0600); removing from a missing file does
// nothing.
Status add(const std::filesystem::path& file, const std::filesystem::path& folder, std::string_view label);
Status remove(const std::filesystem::path& file, const std::filesystem::path& folder);

}  // namespace korvane::bookmarks
