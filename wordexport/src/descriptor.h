#pragma once
// Event descriptors: typed values carried by events and replies. A descriptor is a type code and
// either scalar data (kept in its wire form, big-endian), a list of descriptors, or a record of
// keyword/descriptor fields. Descriptors are plain values: copy them freely between threads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "four.h"

namespace wordexport {

namespace type {
inline constexpr std::uint32_t kType = Four("type");
inline constexpr std::uint32_t kEnumerated = Four("enum");
inline constexpr std::uint32_t kBoolean = Four("bool");
inline constexpr std::uint32_t kSInt16 = Four("shor");
inline constexpr std::uint32_t kSInt32 = Four("long");
inline constexpr std::uint32_t kUTF8Text = Four("utf8");
inline constexpr std::uint32_t kFileURL = Four("furl");
inline constexpr std::uint32_t kNull = Four("null");
inline constexpr std::uint32_t kProcessIdentifier = Four("kpid");
inline constexpr std::uint32_t kList = Four("list");
inline constexpr std::uint32_t kRecord = Four("reco");
inline constexpr std::uint32_t kObjectSpecifier = Four("obj ");
}  // namespace type

class Descriptor {
 public:
  enum class Kind { kScalar, kList, kRecord };

  // A null descriptor.
  Descriptor();

  static Descriptor TypeCode(std::uint32_t code);
  static Descriptor Enumerated(std::uint32_t code);
  static Descriptor Boolean(bool value);
  static Descriptor Int32(std::int32_t value);
  static Descriptor Text(std::string utf8);
  // A file URL ("file://" and the percent-encoded absolute path); a relative path is taken
  // relative to the current directory.
  static Descriptor FileURL(const std::string& path);
  static Descriptor Null();
  static Descriptor ProcessIdentifier(std::int32_t pid);
  static Descriptor List();
  static Descriptor Record();
  // Any other scalar type, with its data in wire form.
  static Descriptor Scalar(std::uint32_t type, std::string data);
  // A record-kind descriptor of a given type (used when decoding).
  static Descriptor RecordOfType(std::uint32_t type);

  std::uint32_t type() const { return type_; }
  Kind kind() const { return kind_; }
  const std::string& data() const { return data_; }

  // Records. setDescriptor replaces a field with the same keyword, else appends it.
  // REQUIRES: kind() == kRecord.
  void setDescriptor(std::uint32_t keyword, Descriptor value);
  const Descriptor* descriptorForKeyword(std::uint32_t keyword) const;
  std::size_t fieldCount() const { return keywords_.size(); }
  std::uint32_t keywordAt(std::size_t index) const { return keywords_.at(index); }
  const Descriptor& fieldAt(std::size_t index) const { return items_.at(index); }
  // A record coerced to an object specifier keeps its fields and takes the type "obj ".
  // Returns nothing for descriptors that are not records.
  std::optional<Descriptor> coerceToObjectSpecifier() const;

  // Lists. REQUIRES: kind() == kList.
  void append(Descriptor item);
  // Number of list items; 0 for anything that is not a list.
  std::size_t numberOfItems() const;
  // 1-based, as the event interface counts; nullptr when out of range or not a list.
  const Descriptor* descriptorAtIndex(std::size_t oneBased) const;

  // Scalar readers. Each returns nothing when the type does not convert.
  std::optional<std::int32_t> int32Value() const;  // "long", "shor", "bool"
  std::optional<bool> booleanValue() const;        // "bool"
  std::optional<std::uint32_t> codeValue() const;  // "type", "enum"
  std::optional<std::string> stringValue() const;  // "utf8"
  std::optional<std::string> fileURLValue() const;  // "furl": the URL text
  std::optional<std::int32_t> processIdentifierValue() const;  // "kpid"

  friend bool operator==(const Descriptor&, const Descriptor&) = default;

 private:
  Descriptor(std::uint32_t type, Kind kind, std::string data);

  std::uint32_t type_;
  Kind kind_;
  std::string data_;                    // scalars
  std::vector<std::uint32_t> keywords_;  // records: keyword of items_[i]
  std::vector<Descriptor> items_;        // lists and records
};

// `path` as an absolute path: a relative one is taken relative to the current directory, without
// resolving "." or "..".
std::string AbsolutePath(const std::string& path);

// Percent-encoded file URL of an absolute or relative path (made absolute by AbsolutePath), and
// back. FilePathFromURL returns nothing for anything but a "file://" URL with an empty or
// "localhost" host.
std::string FileURLFromPath(const std::string& path);
std::optional<std::string> FilePathFromURL(const std::string& url);

}  // namespace wordexport
