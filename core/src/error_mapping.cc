/*
 * Translates HTTP statuses, curl results and transport errors into the domains and codes that
 * drive callers see. A curl failure first becomes a URL-domain error in urlErrorFromCurl(), and
 * driveTransportError() can then turn that into a file-provider error. driveHTTPError() handles
 * the other case, where a response did arrive.
 */
#include "korvane/error_mapping.h"

#include <curl/curl.h>
#include <strings.h>

namespace korvane {

std::optional<std::string> HTTPResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The lengths are compared first because strncasecmp is bounded by name.size() alone, so a
    // longer key sharing that prefix would otherwise match. The first match in iteration order
    // wins.
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return std::nullopt;
}

Error driveTransportError(const Error& error) {
  // Both kinds of cancellation are picked out before the wrapping step, so a cancelled request is
  // not reported as an unreachable server.
  if (error.isTaskCancellation()) return Error::userCancelled();
  if (error.domain() != kURLErrorDomain) return error;
  if (error.code() == url::kCancelled) return Error::userCancelled();
  return Error::wrapping(kFileProviderErrorDomain, fp::kServerUnreachable, error);
}

std::optional<Error> driveHTTPError(const HTTPResponse& response) {
  const long status = response.status;
  // An empty result means success. Statuses outside 200 to 299 without a case of their own, such
  // as 302 or 500, fall to the default.
  if (status >= 200 && status <= 299) return std::nullopt;
  switch (status) {
    case 401: return Error::fileProvider(fp::kNotAuthenticated);
    case 403: return Error::cocoa(cocoa::kFileWriteNoPermission);
    case 404: return Error::fileProvider(fp::kNoSuchItem);
    case 409:
    case 412: return Error::fileProvider(fp::kCannotSynchronize);
    case 410: return Error::fileProvider(fp::kSyncAnchorExpired);
    case 413: return Error::cocoa(cocoa::kFileWriteOutOfSpace);
    case 429: {
      UserInfo info;
      info.emplace(std::string(kLocalizedDescriptionKey), std::string(kRateLimitDescription));
      // The header value is passed on as raw text, whether seconds or a date, so readers must
      // parse it themselves. "60" stands in only when the header is absent.
      info.emplace("Retry-After", response.header("Retry-After").value_or("60"));
      return Error(kFileProviderErrorDomain, fp::kServerUnreachable, std::move(info));
    }
    default: return Error::fileProvider(fp::kServerUnreachable);
  }
}

Error urlErrorFromCurl(int curl_code) {
  // Curl codes without a case keep kUnknown; the curl text added below still tells them apart.
  std::int64_t code = url::kUnknown;
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_ABORTED_BY_CALLBACK: code = url::kCancelled; break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: code = url::kBadURL; break;
    case CURLE_OPERATION_TIMEDOUT: code = url::kTimedOut; break;
    case CURLE_COULDNT_RESOLVE_HOST: code = url::kCannotFindHost; break;
    case CURLE_COULDNT_CONNECT: code = url::kCannotConnectToHost; break;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE: code = url::kNetworkConnectionLost; break;
    case CURLE_TOO_MANY_REDIRECTS: code = url::kHTTPTooManyRedirects; break;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING: code = url::kBadServerResponse; break;
    case CURLE_FILESIZE_EXCEEDED: code = url::kDataLengthExceedsMaximum; break;
    case CURLE_WRITE_ERROR: code = url::kCannotWriteToFile; break;
    default: break;
  }
  UserInfo info;
  info.emplace(std::string(kLocalizedDescriptionKey), std::string(curl_easy_strerror(static_cast<CURLcode>(curl_code))));
  return Error(kURLErrorDomain, code, std::move(info));
}

}  // namespace korvane
