// Strict member access over nlohmann::json for the system's wire formats: no silent conversion
// between numbers, Booleans and strings. Errors are the decoder's errors of the platform:
// Cocoa 4865 for a missing or null required member, Cocoa 4864 for a wrong type or bad JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvane/error.h"

namespace korvane::json {

// Parses `text` as JSON; malformed text (invalid UTF-8 included) gives Cocoa 4864.
Result<nlohmann::json> parse(std::string_view text);

Error missing(std::string_view key);
Error mistyped(std::string_view key, std::string_view expected);

// The value as a signed 64-bit integer when it is a JSON number with an integral value in range.
std::optional<std::int64_t> asInt64(const nlohmann::json& value);

// REQUIRES: `object` is a JSON object. Required members: missing/null -> 4865, mistyped -> 4864.
Result<std::string> requiredString(const nlohmann::json& object, std::string_view key);
Result<std::int64_t> requiredInt(const nlohmann::json& object, std::string_view key);
Result<bool> requiredBool(const nlohmann::json& object, std::string_view key);
// Optional members: missing or null -> nullopt; mistyped -> 4864.
Result<std::optional<std::string>> optionalString(const nlohmann::json& object, std::string_view key);
Result<std::optional<std::int64_t>> optionalInt(const nlohmann::json& object, std::string_view key);
Result<std::optional<bool>> optionalBool(const nlohmann::json& object, std::string_view key);

// Checks that a top-level value is an object (4864 otherwise).
Status expectObject(const nlohmann::json& value, std::string_view what);

}  // namespace korvane::json
