/*
 * Parses JSON text into a document and reads typed members out of it, reporting failures as
 * decoder errors. Text enters through parse; callers can then check the shape with expectObject
 * and pull members with the required and optional readers. Each reader settles absence and null
 * first and the type second, so null counts as absent. Integers pass through asInt64, which
 * depends on parse having kept oversized integer literals out of the number types. No state is
 * kept between calls.
 */
#include "korvane/strict_json.h"

#include <cmath>

namespace korvane::json {

namespace {

Error decoderError(std::int64_t code, std::string description) {
  UserInfo info;
  info.emplace(std::string(kDebugDescriptionKey), std::move(description));
  return Error(kCocoaErrorDomain, code, std::move(info));
}

// The pointer leads into the object itself, so it is valid only while that object lives unchanged.
// On a value that is not an object find returns end(), so a reader given an array reports a
// missing key.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Builds the document like the library's own parser, except that an integer literal too large for
// 64 bits becomes a binary value instead of a rounded double: it then matches no member type,
// while the library would have let -9223372036854775809 pass as -2^63.
class StrictDomBuilder {
 public:
  using Json = nlohmann::json;
  // The true makes the DOM parser throw on a parse error. parse relies on that: it catches the
  // exception and ignores the result of sax_parse.
  explicit StrictDomBuilder(Json& root) : dom_(root, true) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const Json::string_t& literal) {
    // The lexer reports a float for a literal with a fraction or exponent, but also for an integer
    // beyond 64 bits. Only the text tells them apart: 18446744073709551616 has none of these
    // characters and turns binary, while 1e3 stays a double that asInt64 reads as 1000.
    if (literal.find_first_of(".eE") == Json::string_t::npos) {
      Json::binary_t overflow;
      return dom_.binary(overflow);
    }
    return dom_.number_float(value, literal);
  }
  bool string(Json::string_t& value) { return dom_.string(value); }
  bool binary(Json::binary_t& value) { return dom_.binary(value); }
  bool start_object(std::size_t size) { return dom_.start_object(size); }
  bool key(Json::string_t& value) { return dom_.key(value); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t size) { return dom_.start_array(size); }
  bool end_array() { return dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    return dom_.parse_error(position, token, error);
  }

 private:
  // Writes into the caller's root by reference, so root must outlive the builder.
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
};

}  // namespace

// Empty text and anything but whitespace after the first value are errors as well. When a key
// repeats within one object, the last value stands.
Result<nlohmann::json> parse(std::string_view text) {
  try {
    nlohmann::json root;
    StrictDomBuilder builder(root);
    nlohmann::json::sax_parse(text, &builder);
    return root;
  } catch (const nlohmann::json::exception& e) {
    return fail(decoderError(cocoa::kCoderReadCorrupt, std::string("The given data was not valid JSON. ") + e.what()));
  }
}

// Covers an absent key and a null one. Its code differs from that of mistyped, so callers can tell
// the two failures apart.
Error missing(std::string_view key) {
  return decoderError(cocoa::kCoderValueNotFound, "No value associated with key \"" + std::string(key) + "\".");
}

Error mistyped(std::string_view key, std::string_view expected) {
  return decoderError(cocoa::kCoderReadCorrupt,
                      "Expected to decode " + std::string(expected) + " for key \"" + std::string(key) + "\".");
}

std::optional<std::int64_t> asInt64(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
      return value.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      // Non-negative literals arrive as unsigned, so 5 passes through here. 9223372036854775808 is
      // one past the maximum and is refused; casting it would give a negative number.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    case nlohmann::json::value_t::number_float: {
      const double d = value.get<double>();
      // [-2^63, 2^63): every double in it converts exactly to int64_t when it is integral.
      if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(d);
    }
    // Oversized integer literals end here as binary values. Strings and booleans are not converted
    // either: "5" and true are no integers.
    default:
      return std::nullopt;
  }
}

Result<std::string> requiredString(const nlohmann::json& object, std::string_view key) {
  const auto* value = member(object, key);
  // Null must be tested before the type: {"name":null} then reports a missing value, while
  // {"name":5} reports a wrong type.
  if (value == nullptr || value->is_null()) return fail(missing(key));
  if (!value->is_string()) return fail(mistyped(key, "String"));
  return value->get<std::string>();
}

Result<std::int64_t> requiredInt(const nlohmann::json& object, std::string_view key) {
  const auto* value = member(object, key);
  if (value == nullptr || value->is_null()) return fail(missing(key));
  auto number = asInt64(*value);
  if (!number) return fail(mistyped(key, "Int64"));
  return *number;
}

Result<bool> requiredBool(const nlohmann::json& object, std::string_view key) {
  const auto* value = member(object, key);
  if (value == nullptr || value->is_null()) return fail(missing(key));
  // No conversion from numbers: 0 and 1 are refused.
  if (!value->is_boolean()) return fail(mistyped(key, "Bool"));
  return value->get<bool>();
}

Result<std::optional<std::string>> optionalString(const nlohmann::json& object, std::string_view key) {
  const auto* value = member(object, key);
  // The Result carries errors and the inner optional carries absence. A present member of the
  // wrong type still fails instead of reading as absent.
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return fail(mistyped(key, "String"));
  return std::optional<std::string>(value->get<std::string>());
}

Result<std::optional<std::int64_t>> optionalInt(const nlohmann::json& object, std::string_view key) {
  const auto* value = member(object, key);
  if (value == nullptr || value->is_null()) return std::optional<std::int64_t>();
  auto number = asInt64(*value);
  if (!number) return fail(mistyped(key, "Int64"));
  return std::optional<std::int64_t>(*number);
}

Result<std::optional<bool>> optionalBool(const nlohmann::json& object, std::string_view key) {
  const auto* value = member(object, key);
  if (value == nullptr || value->is_null()) return std::optional<bool>();
  if (!value->is_boolean()) return fail(mistyped(key, "Bool"));
  return std::optional<bool>(value->get<bool>());
}

// Members are not looked at, so an empty object passes; null does not.
Status expectObject(const nlohmann::json& value, std::string_view what) {
  if (!value.is_object()) {
    return fail(decoderError(cocoa::kCoderReadCorrupt, "Expected to decode " + std::string(what) + " but found another type."));
  }
  return {};
}

}  // namespace korvane::json
