// A reader for the plain form of JSON that the broker and our own files use, for the decoders' fast
// paths. Internal to the core library.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace korvane::detail {

// Reads the usual form of the broker's answers and of our settings files, much faster than building
// a document. It accepts only a plain subset of JSON: the expected members, each at most once, with
// values of their declared types; strings without escapes; integers without fraction or exponent
// and with at most 18 digits. On anything else (an unknown or repeated member, an escape, a null
// where a value is required, a byte-order mark, malformed text...) the caller gives up, and its
// general decoder reads the text from the start, so results and errors never depend on which of the
// two ran.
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
  // The exact bytes of the string constant `text` next, with no whitespace before them. Its length
  // is known when compiled, so the comparison is a few instructions, not a call.
  template <std::size_t N>
  bool literal(const char (&text)[N]) {
    constexpr std::size_t kLength = N - 1;
    if (static_cast<std::size_t>(end_ - p_) < kLength || std::memcmp(p_, text, kLength) != 0) return false;
    p_ += kLength;
    return true;
  }
  // Where reading stands, for going back there with rewind.
  const char* position() const { return p_; }
  void rewind(const char* position) { p_ = position; }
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
inline bool firstTime(unsigned& seen, unsigned bit) {
  if ((seen & bit) != 0) return false;
  seen |= bit;
  return true;
}

}  // namespace korvane::detail
