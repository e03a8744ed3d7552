/*
 * Presents a drive record as a provider item. The methods compute their answers from record_ on
 * each call: identifiers go through providerID, the content type comes from the name's extension
 * by way of a sorted table, and the permission flags become a capability mask. A kind of exactly
 * "folder" changes the type and withholds size and hash; other kinds are treated as files.
 */
#include "korvane/provider_item.h"

#include <algorithm>
#include <array>
#include <utility>

namespace korvane {

namespace {

// File-name extensions (lower case) and the uniform types they map to; every type here conforms
// to public.data. Sorted by extension for binary search.
constexpr std::array<std::pair<std::string_view, std::string_view>, 58> kTypes{{
    {"7z", "org.7-zip.7-zip-archive"},
    {"aac", "public.aac-audio"},
    {"aiff", "public.aiff-audio"},
    {"avi", "public.avi"},
    {"bmp", "com.microsoft.bmp"},
    {"bz2", "public.bzip2-archive"},
    {"c", "public.c-source"},
    {"cc", "public.c-plus-plus-source"},
    {"cpp", "public.c-plus-plus-source"},
    {"css", "public.css"},
    {"csv", "public.comma-separated-values-text"},
    {"doc", "com.microsoft.word.doc"},
    {"docx", "org.openxmlformats.wordprocessingml.document"},
    {"eml", "com.apple.mail.email"},
    {"epub", "org.idpf.epub-container"},
    {"flac", "org.xiph.flac"},
    {"gif", "com.compuserve.gif"},
    {"gz", "org.gnu.gnu-zip-archive"},
    {"h", "public.c-header"},
    {"heic", "public.heic"},
    {"hpp", "public.c-plus-plus-header"},
    {"htm", "public.html"},
    {"html", "public.html"},
    {"ics", "com.apple.ical.ics"},
    {"java", "com.sun.java-source"},
    {"jpeg", "public.jpeg"},
    {"jpg", "public.jpeg"},
    {"js", "com.netscape.javascript-source"},
    {"json", "public.json"},
    {"log", "com.apple.log"},
    {"m4a", "com.apple.m4a-audio"},
    {"md", "net.daringfireball.markdown"},
    {"mov", "com.apple.quicktime-movie"},
    {"mp3", "public.mp3"},
    {"mp4", "public.mpeg-4"},
    {"odp", "org.oasis-open.opendocument.presentation"},
    {"ods", "org.oasis-open.opendocument.spreadsheet"},
    {"odt", "org.oasis-open.opendocument.text"},
    {"pdf", "com.adobe.pdf"},
    {"png", "public.png"},
    {"ppt", "com.microsoft.powerpoint.ppt"},
    {"pptx", "org.openxmlformats.presentationml.presentation"},
    {"py", "public.python-script"},
    {"rtf", "public.rtf"},
    {"sh", "public.shell-script"},
    {"svg", "public.svg-image"},
    {"tar", "public.tar-archive"},
    {"tif", "public.tiff"},
    {"tiff", "public.tiff"},
    {"tsv", "public.tab-separated-values-text"},
    {"txt", "public.plain-text"},
    {"vcf", "public.vcard"},
    {"wav", "com.microsoft.waveform-audio"},
    {"webp", "org.webmproject.webp"},
    {"xls", "com.microsoft.excel.xls"},
    {"xlsx", "org.openxmlformats.spreadsheetml.sheet"},
    {"xml", "public.xml"},
    {"zip", "public.zip-archive"},
}};

// The binary search would silently miss entries in an unsorted table, so a misplaced line stops
// the build instead. Equal neighbours still pass: a repeated extension compiles, and the search
// finds the first of the two.
static_assert(std::ranges::is_sorted(kTypes, {}, &std::pair<std::string_view, std::string_view>::first));

// The extension of the last path component, as a path's extension is usually read: the text
// after the last dot, empty for names without a dot, ending in a dot or starting with their
// only dot.
std::string_view pathExtension(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  // Dropping the folders first keeps their dots out of the search: "dir.d/file" has no extension.
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const auto dot = name.rfind('.');
  // A dot at position 0 marks a hidden name, not an extension. A trailing dot needs no case of its
  // own, since substr at the very end yields an empty view.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace

std::string contentTypeForFilename(std::string_view filename) {
  std::string extension(pathExtension(filename));
  // Only ASCII letters are folded, so the result does not depend on the locale and the bytes of
  // multi-byte UTF-8 characters stay as they are.
  std::ranges::transform(extension, extension.begin(),
                         [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  const auto* it = std::ranges::lower_bound(kTypes, std::string_view(extension), {},
                                            &std::pair<std::string_view, std::string_view>::first);
  // lower_bound gives the first entry not less than the extension, which may be another one ("jp"
  // lands on "jpeg") or the end ("zzz"). Hence the end test before the dereference, and then the
  // comparison for equality.
  if (!extension.empty() && it != kTypes.end() && it->first == extension) return std::string(it->second);
  return std::string(kDataType);
}

ItemIdentifier DriveProviderItem::itemIdentifier() const { return providerID(record_.id); }

ItemIdentifier DriveProviderItem::parentItemIdentifier() const { return providerID(record_.parent); }

std::string DriveProviderItem::filename() const { return record_.name; }

// The kind is tested before the name, so a folder called "x.pdf" is still a folder.
std::optional<std::string> DriveProviderItem::contentType() const {
  if (record_.kind == "folder") return std::string(kFolderType);
  return contentTypeForFilename(record_.name);
}

// A folder reports no size at all, whatever number its record holds.
std::optional<std::int64_t> DriveProviderItem::documentSize() const {
  if (record_.kind == "folder") return std::nullopt;
  return record_.size;
}

std::optional<ItemVersion> DriveProviderItem::itemVersion() const {
  return ItemVersion{record_.revision, record_.metadataRevision};
}

// Starts from reading and only adds bits, so a record with no flag set is read-only. Renaming
// comes with movable, not with writable.
std::uint64_t DriveProviderItem::capabilities() const {
  std::uint64_t caps = capability::kAllowsReading;
  if (record_.writable) caps |= capability::kAllowsWriting;
  if (record_.movable) caps |= capability::kAllowsReparenting | capability::kAllowsRenaming;
  if (record_.deletable) caps |= capability::kAllowsDeleting;
  return caps;
}

std::optional<std::string> DriveProviderItem::versionSha256() const {
  // The presence test must precede the size test, which dereferences the optional. 64 characters
  // are the 32 bytes of a SHA-256 digest at two hex digits each.
  if (record_.kind == "folder" || !record_.sha256 || record_.sha256->size() != 64) return std::nullopt;
  // Upper-case digits are refused because the digest is lower-case text and would not match as a
  // string. A malformed hash is reported as absent, not as an error.
  const bool hex = std::ranges::all_of(*record_.sha256, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!hex) return std::nullopt;
  return record_.sha256;
}

}  // namespace korvane
