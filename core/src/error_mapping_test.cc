/*
 * Checks the error translations with tables of inputs and expected domain and code pairs, covering
 * HTTP statuses, rate limiting, transport errors, curl results and errno values. The tests build
 * their inputs in memory and need no network or file access. Beyond the codes, they pin down what
 * travels in the user info: nothing for plain statuses, two texts for a rate limit, and the
 * original error where one is wrapped.
 */
#include "korvane/error_mapping.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace korvane {
namespace {

TEST(DriveHTTPError, MapsEveryStatusClass) {
  struct Case {
    long status;
    std::optional<std::pair<std::string_view, std::int64_t>> error;
  };
  const auto fpError = [](std::int64_t code) { return std::make_optional(std::pair{kFileProviderErrorDomain, code}); };
  const auto cocoaError = [](std::int64_t code) { return std::make_optional(std::pair{kCocoaErrorDomain, code}); };
  // The rows include the edges of the success range (200, 299 and 300) and unmapped neighbours of
  // mapped codes, such as 402, 411 and 414, so a case widened by mistake shows up. 429 is left out
  // because its error carries user info, which the loop below forbids; the next test covers it.
  const Case cases[] = {
      {200, std::nullopt},
      {201, std::nullopt},
      {204, std::nullopt},
      {299, std::nullopt},
      {100, fpError(fp::kServerUnreachable)},
      {300, fpError(fp::kServerUnreachable)},
      {302, fpError(fp::kServerUnreachable)},
      {304, fpError(fp::kServerUnreachable)},
      {400, fpError(fp::kServerUnreachable)},
      {401, fpError(fp::kNotAuthenticated)},
      {402, fpError(fp::kServerUnreachable)},
      {403, cocoaError(cocoa::kFileWriteNoPermission)},
      {404, fpError(fp::kNoSuchItem)},
      {405, fpError(fp::kServerUnreachable)},
      {408, fpError(fp::kServerUnreachable)},
      {409, fpError(fp::kCannotSynchronize)},
      {410, fpError(fp::kSyncAnchorExpired)},
      {411, fpError(fp::kServerUnreachable)},
      {412, fpError(fp::kCannotSynchronize)},
      {413, cocoaError(cocoa::kFileWriteOutOfSpace)},
      {414, fpError(fp::kServerUnreachable)},
      {428, fpError(fp::kServerUnreachable)},
      {430, fpError(fp::kServerUnreachable)},
      {500, fpError(fp::kServerUnreachable)},
      {503, fpError(fp::kServerUnreachable)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const auto error = driveHTTPError(HTTPResponse{c.status, {}});
    // This must be an ASSERT: if only one side held a value, the code below would dereference an
    // empty optional.
    ASSERT_EQ(error.has_value(), c.error.has_value());
    if (!error) continue;
    EXPECT_EQ(error->domain(), c.error->first);
    EXPECT_EQ(error->code(), c.error->second);
    EXPECT_TRUE(error->userInfo().empty());
  }
}

TEST(DriveHTTPError, RateLimitCarriesDescriptionAndRetryAfterAsItCame) {
  struct Case {
    std::multimap<std::string, std::string> headers;
    std::string retry_after;
  };
  // The rows cover the default for a missing header, name matching in mixed, lower and upper case,
  // and values passed through untouched. "soon" is neither a number nor a date, so it would expose
  // any parsing added to the mapping.
  const Case cases[] = {
      {{}, "60"},
      {{{"Retry-After", "120"}}, "120"},
      {{{"retry-after", "Wed, 21 Oct 2026 07:28:00 GMT"}}, "Wed, 21 Oct 2026 07:28:00 GMT"},
      {{{"RETRY-AFTER", "soon"}}, "soon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry_after);
    const auto error = driveHTTPError(HTTPResponse{429, c.headers});
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->is(kFileProviderErrorDomain, fp::kServerUnreachable));
    // Exactly two entries means that nothing besides the description and the retry value is
    // attached.
    EXPECT_EQ(error->userInfo().size(), 2u);
    ASSERT_NE(error->text(kLocalizedDescriptionKey), nullptr);
    // The literal is split after \xC3\xA4 because a hex escape takes in every hex digit that
    // follows, and the "c" of "chste" would count as one. The two bytes are the UTF-8 form of "ä".
    EXPECT_EQ(*error->text(kLocalizedDescriptionKey),
              "Der Laufwerksabgleich wartet auf das n\xC3\xA4" "chste erlaubte Zeitfenster.");
    ASSERT_NE(error->text("Retry-After"), nullptr);
    EXPECT_EQ(*error->text("Retry-After"), c.retry_after);
  }
}

// Covers the three outcomes of driveTransportError(): a URL error is wrapped, a cancellation
// becomes userCancelled, and anything else comes back equal to the input.
TEST(DriveTransportError, TranslatesTransportFailuresOnly) {
  const Error timeout(kURLErrorDomain, url::kTimedOut);
  const Error wrapped = driveTransportError(timeout);
  EXPECT_TRUE(wrapped.is(kFileProviderErrorDomain, fp::kServerUnreachable));
  ASSERT_EQ(wrapped.userInfo().size(), 1u);
  ASSERT_NE(wrapped.underlying(), nullptr);
  // Compares content rather than addresses, since wrapping() stores its own copy of the timeout.
  EXPECT_EQ(*wrapped.underlying(), timeout);

  EXPECT_EQ(driveTransportError(Error(kURLErrorDomain, url::kCancelled)), Error::userCancelled());
  EXPECT_EQ(driveTransportError(Error::taskCancelled()), Error::userCancelled());

  // The last row has a domain that merely begins like the URL error domain, which shows that the
  // whole string must match. It carries a timeout code, so a looser check would wrap it and fail
  // the comparison.
  const Error untouched[] = {
      Error::fileProvider(fp::kNoSuchItem),
      Error::cocoa(cocoa::kCoderValueNotFound),
      Error::cocoa(cocoa::kFileReadNoSuchFile),
      Error("NSURLErrorDomainX", url::kTimedOut),
  };
  for (const auto& error : untouched) {
    SCOPED_TRACE(error.describe());
    EXPECT_EQ(driveTransportError(error), error);
  }
  // Applying it twice gives the same as once.
  EXPECT_EQ(driveTransportError(wrapped), wrapped);
}

TEST(URLErrorFromCurl, UsesFoundationCodes) {
  // CURLE_SSL_CONNECT_ERROR has no case in the switch and stands for the codes that fall back to
  // kUnknown.
  const std::pair<CURLcode, std::int64_t> cases[] = {
      {CURLE_COULDNT_CONNECT, url::kCannotConnectToHost}, {CURLE_OPERATION_TIMEDOUT, url::kTimedOut},
      {CURLE_ABORTED_BY_CALLBACK, url::kCancelled},       {CURLE_RECV_ERROR, url::kNetworkConnectionLost},
      {CURLE_PARTIAL_FILE, url::kNetworkConnectionLost},  {CURLE_GOT_NOTHING, url::kNetworkConnectionLost},
      {CURLE_URL_MALFORMAT, url::kBadURL},                {CURLE_WEIRD_SERVER_REPLY, url::kBadServerResponse},
      {CURLE_SSL_CONNECT_ERROR, url::kUnknown},
  };
  for (const auto& [curl_code, code] : cases) {
    SCOPED_TRACE(curl_code);
    const Error error = urlErrorFromCurl(curl_code);
    EXPECT_EQ(error.domain(), kURLErrorDomain);
    EXPECT_EQ(error.code(), code);
  }
}

TEST(ErrorFromErrno, UsesFoundationFileCodesWithThePosixErrorUnderneath) {
  struct Case {
    int error_number;
    FileOperation operation;
    std::int64_t code;
  };
  // ENOENT appears with all three operations to show that kOther shares the result of kWrite. EIO
  // has no case of its own, so its two rows exercise the default branch for reading and writing.
  const Case cases[] = {
      {ENOENT, FileOperation::kRead, cocoa::kFileReadNoSuchFile},
      {ENOENT, FileOperation::kOther, cocoa::kFileNoSuchFile},
      {ENOENT, FileOperation::kWrite, cocoa::kFileNoSuchFile},
      {EACCES, FileOperation::kRead, cocoa::kFileReadNoPermission},
      {EACCES, FileOperation::kWrite, cocoa::kFileWriteNoPermission},
      {ENOSPC, FileOperation::kWrite, cocoa::kFileWriteOutOfSpace},
      {EIO, FileOperation::kRead, cocoa::kFileReadUnknown},
      {EIO, FileOperation::kWrite, cocoa::kFileWriteUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_number);
    const Error error = errorFromErrno(c.error_number, c.operation);
    EXPECT_TRUE(error.is(kCocoaErrorDomain, c.code)) << error.describe();
    // Stops the test before the next line dereferences the pointer. That line then checks that the
    // errno value survives unchanged as the code of the nested POSIX error.
    ASSERT_NE(error.underlying(), nullptr);
    EXPECT_TRUE(error.underlying()->is(kPOSIXErrorDomain, c.error_number));
  }
}

}  // namespace
}  // namespace korvane
