// Translation of broker failures into the errors the platform understands.
#pragma once

#include <string>
#include <string_view>
#include <optional>
#include <map>

#include "korvane/error.h"

namespace korvane {

// What driveHTTPError looks at: the status and the headers (names compared without regard to case).
struct HTTPResponse {
  long status = 0;
  std::multimap<std::string, std::string> headers;

  // The first header of that name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

inline constexpr std::string_view kRateLimitDescription =
    "Der Laufwerksabgleich wartet auf das nächste erlaubte Zeitfenster.";

// Cancellation -> Cocoa 3072; NSURLErrorDomain -999 -> Cocoa 3072; other NSURLErrorDomain codes ->
// File Provider -1004 wrapping the error; anything else unchanged. Idempotent.
Error driveTransportError(const Error& error);

// nullopt for 200-299; the mapped error otherwise.
std::optional<Error> driveHTTPError(const HTTPResponse& response);

// A libcurl result as Foundation's URL loading would report it (NSURLErrorDomain).
Error urlErrorFromCurl(int curl_code);

}  // namespace korvane
