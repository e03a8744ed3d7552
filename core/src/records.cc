#include "korvane/records.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/strict_json.h"
#include "korvane/try.h"

namespace korvane {

namespace {

using Json = nlohmann::json;

Result<DriveRecord> recordFrom(const Json& value) {
  KORVANE_RETURN_IF_ERROR(json::expectObject(value, "DriveRecord"));
  DriveRecord r;
  KORVANE_ASSIGN_OR_RETURN(r.id, json::requiredString(value, "id"));
  KORVANE_ASSIGN_OR_RETURN(r.parent, json::requiredString(value, "parent"));
  KORVANE_ASSIGN_OR_RETURN(r.name, json::requiredString(value, "name"));
  KORVANE_ASSIGN_OR_RETURN(r.kind, json::requiredString(value, "kind"));
  KORVANE_ASSIGN_OR_RETURN(r.size, json::requiredInt(value, "size"));
  KORVANE_ASSIGN_OR_RETURN(r.revision, json::requiredString(value, "revision"));
  KORVANE_ASSIGN_OR_RETURN(r.metadataRevision, json::requiredString(value, "metadataRevision"));
  KORVANE_ASSIGN_OR_RETURN(r.sha256, json::optionalString(value, "sha256"));
  KORVANE_ASSIGN_OR_RETURN(r.writable, json::requiredBool(value, "writable"));
  KORVANE_ASSIGN_OR_RETURN(r.deletable, json::requiredBool(value, "deletable"));
  KORVANE_ASSIGN_OR_RETURN(r.movable, json::requiredBool(value, "movable"));
  return r;
}

// A required array member; every element decoded by `element`.
template <class T, class F>
Result<std::vector<T>> arrayFrom(const Json& object, std::string_view key, F element) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fail(json::missing(key));
  if (!it->is_array()) return fail(json::mistyped(key, "Array"));
  std::vector<T> out;
  out.reserve(it->size());
  for (const auto& value : *it) {
    KORVANE_ASSIGN_OR_RETURN(auto decoded, element(value));
    out.push_back(std::move(decoded));
  }
  return out;
}

Result<std::string> stringFrom(const Json& value) {
  if (!value.is_string()) return fail(json::mistyped("deleted", "String"));
  return value.get<std::string>();
}

template <class R, class F>
Result<R> decodeObject(std::string_view text, std::string_view what, F build) {
  KORVANE_ASSIGN_OR_RETURN(auto value, json::parse(text));
  KORVANE_RETURN_IF_ERROR(json::expectObject(value, what));
  return build(value);
}


// A reader for the usual form of the listing answers, much faster than building a document. It
// accepts only a plain subset of JSON: the expected members, each at most once, with values of
// their declared types; strings without escapes; integers without fraction or exponent and with
// at most 18 digits. On anything else (an unknown or repeated member, an escape, a null where a
// value is required, a byte-order mark, malformed text...) it gives up, and the general decoder
// reads the answer from the start, so results and errors never depend on which of the two ran.
class FastReader {
 public:
  explicit FastReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // True when only whitespace is left.
  bool atEnd() {
    skipSpace();
    return p_ == end_;
  }
  bool consume(char c) {
    skipSpace();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool peek(char c) {
    skipSpace();
    return p_ != end_ && *p_ == c;
  }
  bool consumeNull() {
    skipSpace();
    if (end_ - p_ < 4 || std::string_view(p_, 4) != "null") return false;
    p_ += 4;
    return true;
  }
  // A string's bytes; UTF-8 checked as the general parser checks it.
  bool string(std::string_view& out) {
    if (!consume('"')) return false;
    const char* start = p_;
    skipPlainWords();
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
      if (c < 0x80) {
        ++p_;
      } else if (!utf8Sequence()) {
        return false;
      }
    }
    return false;
  }
  bool string(std::string& out) {
    std::string_view view;
    if (!string(view)) return false;
    out.assign(view);
    return true;
  }
  bool integer(std::int64_t& out) {
    skipSpace();
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    const char* start = p_;
    std::int64_t value = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      if (p_ - start == 18) return false;  // more digits than always fit: the general decoder judges
      value = value * 10 + (*p_ - '0');
      ++p_;
    }
    const auto digits = p_ - start;
    if (digits == 0 || (digits > 1 && *start == '0')) return false;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    out = negative ? -value : value;
    return true;
  }
  bool boolean(bool& out) {
    skipSpace();
    if (end_ - p_ >= 4 && std::string_view(p_, 4) == "true") {
      p_ += 4;
      out = true;
      return true;
    }
    if (end_ - p_ >= 5 && std::string_view(p_, 5) == "false") {
      p_ += 5;
      out = false;
      return true;
    }
    return false;
  }

  // Reads an object whose members `member(key)` reads (false: give up), and ends after its `}`.
  template <class F>
  bool object(F member) {
    if (!consume('{')) return false;
    if (consume('}')) return true;
    do {
      std::string_view key;
      if (!string(key) || !consume(':') || !member(key)) return false;
    } while (consume(','));
    return consume('}');
  }
  // Reads an array whose elements `element()` reads.
  template <class F>
  bool array(F element) {
    if (!consume('[')) return false;
    if (consume(']')) return true;
    do {
      if (!element()) return false;
    } while (consume(','));
    return consume(']');
  }

 private:
  // Skips 8 bytes at a time while none of them is a quote, a backslash, a control character or
  // part of a multi-byte sequence: the bytes that need a closer look.
  void skipPlainWords() {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    auto hasZeroByte = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
    while (end_ - p_ >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p_, sizeof word);
      if ((word & kHigh) != 0 || ((word - kOnes * 0x20) & kHigh) != 0 || hasZeroByte(word ^ (kOnes * '"')) ||
          hasZeroByte(word ^ (kOnes * '\\'))) {
        return;
      }
      p_ += 8;
    }
  }
  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // One multi-byte UTF-8 sequence: no overlong forms, no surrogates, nothing above U+10FFFF.
  bool utf8Sequence() {
    const auto lead = static_cast<unsigned char>(*p_);
    int length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (end_ - p_ < length) return false;
    for (int i = 1; i < length; ++i) {
      const auto c = static_cast<unsigned char>(p_[i]);
      if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) return false;
    }
    p_ += length;
    return true;
  }

  const char* p_;
  const char* end_;
};

// Marks `bit` in `seen`; false when it was marked already (a repeated member).
bool firstTime(unsigned& seen, unsigned bit) {
  if ((seen & bit) != 0) return false;
  seen |= bit;
  return true;
}

bool fastRecord(FastReader& in, DriveRecord& r) {
  unsigned seen = 0;
  constexpr unsigned kAllRequired = 0x3FF;  // every member but sha256
  const bool read = in.object([&](std::string_view key) {
    switch (key.size()) {  // the length first: one comparison per member, mostly
      case 2:
        return key == "id" && firstTime(seen, 1u << 0) && in.string(r.id);
      case 4:
        if (key == "name") return firstTime(seen, 1u << 2) && in.string(r.name);
        if (key == "kind") return firstTime(seen, 1u << 3) && in.string(r.kind);
        return key == "size" && firstTime(seen, 1u << 4) && in.integer(r.size);
      case 6:
        if (key == "parent") return firstTime(seen, 1u << 1) && in.string(r.parent);
        if (key != "sha256" || !firstTime(seen, 1u << 10)) return false;
        return in.consumeNull() || in.string(r.sha256.emplace());
      case 7:
        return key == "movable" && firstTime(seen, 1u << 9) && in.boolean(r.movable);
      case 8:
        if (key == "revision") return firstTime(seen, 1u << 5) && in.string(r.revision);
        return key == "writable" && firstTime(seen, 1u << 7) && in.boolean(r.writable);
      case 9:
        return key == "deletable" && firstTime(seen, 1u << 8) && in.boolean(r.deletable);
      case 16:
        return key == "metadataRevision" && firstTime(seen, 1u << 6) && in.string(r.metadataRevision);
      default:
        return false;
    }
  });
  return read && (seen & kAllRequired) == kAllRequired;
}

bool fastRecords(FastReader& in, std::vector<DriveRecord>& out) {
  return in.array([&] { return fastRecord(in, out.emplace_back()); });
}

std::optional<DrivePage> fastPage(std::string_view text) {
  FastReader in(text);
  DrivePage page;
  // A record with every required member takes more than 128 bytes: the page never outgrows this.
  page.items.reserve(std::min<std::size_t>(text.size() / 128, 1024));
  unsigned seen = 0;
  const bool read = in.object([&](std::string_view key) {
    if (key == "items") return firstTime(seen, 1u) && fastRecords(in, page.items);
    if (key == "nextOffset") {
      if (!firstTime(seen, 2u)) return false;
      if (in.consumeNull()) return true;
      return in.integer(page.nextOffset.emplace());
    }
    return false;
  });
  if (!read || (seen & 1u) == 0 || !in.atEnd()) return std::nullopt;
  return page;
}

std::optional<DriveChanges> fastChanges(std::string_view text) {
  FastReader in(text);
  DriveChanges changes;
  unsigned seen = 0;
  const bool read = in.object([&](std::string_view key) {
    if (key == "anchor") return firstTime(seen, 1u) && in.string(changes.anchor);
    if (key == "updated") return firstTime(seen, 2u) && fastRecords(in, changes.updated);
    if (key == "deleted") {
      return firstTime(seen, 4u) && in.array([&] { return in.string(changes.deleted.emplace_back()); });
    }
    if (key == "moreComing") {
      if (!firstTime(seen, 8u)) return false;
      if (in.consumeNull()) return true;
      return in.boolean(changes.moreComing.emplace());
    }
    return false;
  });
  if (!read || (seen & 7u) != 7u || !in.atEnd()) return std::nullopt;
  return changes;
}
}  // namespace

template <>
Result<DriveRecord> decode<DriveRecord>(std::string_view text) {
  KORVANE_ASSIGN_OR_RETURN(auto value, json::parse(text));
  return recordFrom(value);
}

template <>
Result<DrivePage> decode<DrivePage>(std::string_view text) {
  if (auto page = fastPage(text)) return std::move(*page);
  return decodeObject<DrivePage>(text, "DrivePage", [](const Json& v) -> Result<DrivePage> {
    DrivePage page;
    KORVANE_ASSIGN_OR_RETURN(page.items, arrayFrom<DriveRecord>(v, "items", recordFrom));
    KORVANE_ASSIGN_OR_RETURN(page.nextOffset, json::optionalInt(v, "nextOffset"));
    return page;
  });
}

template <>
Result<DriveChanges> decode<DriveChanges>(std::string_view text) {
  if (auto changes = fastChanges(text)) return std::move(*changes);
  return decodeObject<DriveChanges>(text, "DriveChanges", [](const Json& v) -> Result<DriveChanges> {
    DriveChanges changes;
    KORVANE_ASSIGN_OR_RETURN(changes.anchor, json::requiredString(v, "anchor"));
    KORVANE_ASSIGN_OR_RETURN(changes.updated, arrayFrom<DriveRecord>(v, "updated", recordFrom));
    KORVANE_ASSIGN_OR_RETURN(changes.deleted, arrayFrom<std::string>(v, "deleted", stringFrom));
    KORVANE_ASSIGN_OR_RETURN(changes.moreComing, json::optionalBool(v, "moreComing"));
    return changes;
  });
}

template <>
Result<DriveAcknowledgement> decode<DriveAcknowledgement>(std::string_view text) {
  return decodeObject<DriveAcknowledgement>(text, "DriveAcknowledgement",
                                            [](const Json& v) -> Result<DriveAcknowledgement> {
                                              DriveAcknowledgement ack;
                                              KORVANE_ASSIGN_OR_RETURN(ack.confirmed, json::requiredBool(v, "confirmed"));
                                              auto it = v.find("item");
                                              if (it == v.end() || it->is_null()) return fail(json::missing("item"));
                                              KORVANE_ASSIGN_OR_RETURN(ack.item, recordFrom(*it));
                                              return ack;
                                            });
}

template <>
Result<DriveHealth> decode<DriveHealth>(std::string_view text) {
  return decodeObject<DriveHealth>(text, "DriveHealth", [](const Json& v) -> Result<DriveHealth> {
    DriveHealth health;
    KORVANE_ASSIGN_OR_RETURN(health.confirmed, json::requiredBool(v, "confirmed"));
    return health;
  });
}

template <>
Result<DriveCatalogStatus> decode<DriveCatalogStatus>(std::string_view text) {
  return decodeObject<DriveCatalogStatus>(text, "DriveCatalogStatus", [](const Json& v) -> Result<DriveCatalogStatus> {
    DriveCatalogStatus status;
    KORVANE_ASSIGN_OR_RETURN(status.confirmed, json::requiredBool(v, "confirmed"));
    KORVANE_ASSIGN_OR_RETURN(status.scanning, json::requiredBool(v, "scanning"));
    KORVANE_ASSIGN_OR_RETURN(status.retryAfter, json::requiredInt(v, "retryAfter"));
    return status;
  });
}

template <>
Result<DriveAnchor> decode<DriveAnchor>(std::string_view text) {
  return decodeObject<DriveAnchor>(text, "DriveAnchor", [](const Json& v) -> Result<DriveAnchor> {
    DriveAnchor anchor;
    KORVANE_ASSIGN_OR_RETURN(anchor.anchor, json::requiredString(v, "anchor"));
    return anchor;
  });
}

}  // namespace korvane
