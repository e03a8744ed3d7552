/*
 * Implements a typed value that is a scalar, a list or a record, and the conversion between file
 * paths and file URLs. Scalars keep their payload as raw bytes in data_, with 32-bit numbers in
 * big-endian order, while lists and records keep their children in items_. The factories encode a
 * value under a type code, and the matching getters check that code before decoding, returning
 * nothing on a mismatch. File URL descriptors store text that has already been made absolute and
 * percent-encoded.
 */
#include "descriptor.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace wordexport {
namespace {

std::string BigEndian32(std::uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<char>((value >> (24 - 8 * i)) & 0xFFu);
  }
  return bytes;
}

// Any length other than four bytes is refused, so a malformed payload gives no number.
std::optional<std::uint32_t> ReadBigEndian32(const std::string& bytes) {
  if (bytes.size() != 4) return std::nullopt;
  std::uint32_t value = 0;
  // Without the unsigned cast a byte of 0x80 or above could be sign-extended and overwrite the
  // higher bytes already read.
  for (char c : bytes) value = (value << 8) | static_cast<unsigned char>(c);
  return value;
}

// The slash stays literal so that path separators survive. The percent sign is not in the set, so
// a literal one in a file name becomes %25 and decodes back unchanged.
bool IsUnreservedInPath(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string CurrentDirectory() {
  std::string buffer(4096, '\0');
  // ERANGE means the buffer is too small, so it is doubled and the call repeated. Other errors,
  // such as a removed working directory, fall back to the root.
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return "/";
    buffer.resize(buffer.size() * 2);
  }
  // Cuts the buffer at the terminator; otherwise the padding zeros would become part of the path.
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

}  // namespace

Descriptor::Descriptor() : Descriptor(type::kNull, Kind::kScalar, {}) {}

Descriptor::Descriptor(std::uint32_t type, Kind kind, std::string data)
    : type_(type), kind_(kind), data_(std::move(data)) {}

Descriptor Descriptor::TypeCode(std::uint32_t code) {
  return Descriptor(type::kType, Kind::kScalar, BigEndian32(code));
}
Descriptor Descriptor::Enumerated(std::uint32_t code) {
  return Descriptor(type::kEnumerated, Kind::kScalar, BigEndian32(code));
}
Descriptor Descriptor::Boolean(bool value) {
  return Descriptor(type::kBoolean, Kind::kScalar, std::string(1, value ? '\1' : '\0'));
}
Descriptor Descriptor::Int32(std::int32_t value) {
  return Descriptor(type::kSInt32, Kind::kScalar, BigEndian32(static_cast<std::uint32_t>(value)));
}
Descriptor Descriptor::Text(std::string utf8) {
  return Descriptor(type::kUTF8Text, Kind::kScalar, std::move(utf8));
}
Descriptor Descriptor::FileURL(const std::string& path) {
  return Descriptor(type::kFileURL, Kind::kScalar, FileURLFromPath(path));
}
Descriptor Descriptor::Null() { return Descriptor(); }
Descriptor Descriptor::ProcessIdentifier(std::int32_t pid) {
  return Descriptor(type::kProcessIdentifier, Kind::kScalar,
                    BigEndian32(static_cast<std::uint32_t>(pid)));
}
Descriptor Descriptor::List() { return Descriptor(type::kList, Kind::kList, {}); }
Descriptor Descriptor::Record() { return Descriptor(type::kRecord, Kind::kRecord, {}); }
Descriptor Descriptor::Scalar(std::uint32_t type, std::string data) {
  return Descriptor(type, Kind::kScalar, std::move(data));
}
Descriptor Descriptor::RecordOfType(std::uint32_t type) {
  return Descriptor(type, Kind::kRecord, {});
}

// keywords_ and items_ run in parallel: the keyword at index i belongs to the item at index i.
// Setting a keyword again replaces its value in place, so keywords stay unique and keep their
// first position.
void Descriptor::setDescriptor(std::uint32_t keyword, Descriptor value) {
  for (std::size_t i = 0; i < keywords_.size(); ++i) {
    if (keywords_[i] == keyword) {
      items_[i] = std::move(value);
      return;
    }
  }
  keywords_.push_back(keyword);
  items_.push_back(std::move(value));
}

// The result points into items_, so it must not be used after this descriptor is changed or
// destroyed.
const Descriptor* Descriptor::descriptorForKeyword(std::uint32_t keyword) const {
  if (kind_ != Kind::kRecord) return nullptr;
  for (std::size_t i = 0; i < keywords_.size(); ++i) {
    if (keywords_[i] == keyword) return &items_[i];
  }
  return nullptr;
}

// Works on a copy and changes only its type code; the keywords and items stay as they were, and so
// does this descriptor.
std::optional<Descriptor> Descriptor::coerceToObjectSpecifier() const {
  if (kind_ != Kind::kRecord) return std::nullopt;
  Descriptor coerced = *this;
  coerced.type_ = type::kObjectSpecifier;
  return coerced;
}

void Descriptor::append(Descriptor item) { items_.push_back(std::move(item)); }

std::size_t Descriptor::numberOfItems() const { return kind_ == Kind::kList ? items_.size() : 0; }

// Indexes start at 1: with three items, 1 to 3 are valid, while 0 and 4 give null. The pointer
// refers to this list's own storage.
const Descriptor* Descriptor::descriptorAtIndex(std::size_t oneBased) const {
  if (kind_ != Kind::kList || oneBased == 0 || oneBased > items_.size()) return nullptr;
  return &items_[oneBased - 1];
}

// Also accepts 16-bit integers and booleans, which become 1 or 0. A 32-bit type with a payload of
// the wrong length gives nothing.
std::optional<std::int32_t> Descriptor::int32Value() const {
  if (type_ == type::kSInt32) {
    if (auto raw = ReadBigEndian32(data_)) return static_cast<std::int32_t>(*raw);
    return std::nullopt;
  }
  if (type_ == type::kSInt16 && data_.size() == 2) {
    // The bytes FF FE combine to 65534, which the signed 16-bit cast below turns into -2 before it
    // is widened.
    const auto raw = static_cast<std::uint16_t>((static_cast<unsigned char>(data_[0]) << 8) |
                                                static_cast<unsigned char>(data_[1]));
    return static_cast<std::int16_t>(raw);
  }
  if (auto flag = booleanValue()) return *flag ? 1 : 0;
  return std::nullopt;
}

std::optional<bool> Descriptor::booleanValue() const {
  if (type_ != type::kBoolean || data_.size() != 1) return std::nullopt;
  return data_[0] != '\0';
}

std::optional<std::uint32_t> Descriptor::codeValue() const {
  if (type_ != type::kType && type_ != type::kEnumerated) return std::nullopt;
  return ReadBigEndian32(data_);
}

std::optional<std::string> Descriptor::stringValue() const {
  if (type_ != type::kUTF8Text) return std::nullopt;
  return data_;
}

std::optional<std::string> Descriptor::fileURLValue() const {
  if (type_ != type::kFileURL) return std::nullopt;
  return data_;
}

std::optional<std::int32_t> Descriptor::processIdentifierValue() const {
  if (type_ != type::kProcessIdentifier) return std::nullopt;
  if (auto raw = ReadBigEndian32(data_)) return static_cast<std::int32_t>(*raw);
  return std::nullopt;
}

// Only prefixes the working directory: "." and ".." segments are not resolved, and an empty path
// gives the directory with a trailing slash.
std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  std::string base = CurrentDirectory();
  // The root already ends in a slash; adding another would produce "//name".
  if (base.back() != '/') base += '/';
  return base + path;
}

std::string FileURLFromPath(const std::string& path) {
  const std::string absolute = AbsolutePath(path);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (char c : absolute) {
    // The table index below needs a value from 0 to 255. The UTF-8 bytes of "ö", C3 and B6, become
    // "%C3%B6".
    const auto byte = static_cast<unsigned char>(c);
    if (IsUnreservedInPath(byte)) {
      url += c;
    } else {
      url += '%';
      url += kHex[byte >> 4];
      url += kHex[byte & 0x0Fu];
    }
  }
  return url;
}

// Accepts an empty host or localhost; other hosts and schemes give nothing.
std::optional<std::string> FilePathFromURL(const std::string& url) {
  std::string_view rest = url;
  if (rest.starts_with("file://localhost/")) {
    // Removes 16 of the 17 matched characters, so the slash that starts the path remains. The
    // other branch likewise removes 7 of 8.
    rest.remove_prefix(16);
  } else if (rest.starts_with("file:///")) {
    rest.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path += rest[i];
      continue;
    }
    // An escape needs two digits after the percent sign, so a URL ending in "%4" is rejected
    // rather than read past its end.
    if (i + 2 >= rest.size()) return std::nullopt;
    const int high = HexValue(rest[i + 1]);
    const int low = HexValue(rest[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    path += static_cast<char>((high << 4) | low);
    // Skips the two digits; the loop's own increment passes the percent sign.
    i += 2;
  }
  return path;
}

}  // namespace wordexport
