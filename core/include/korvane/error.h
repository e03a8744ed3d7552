// The platform's error triple (domain, code, user info) as one value type, and the constructors
// for every error the core produces itself.
//
// Foreign failures (errno, libcurl results, JSON decoding) are converted once, at the edge, into
// the domains the rest of the system compares against; nothing above the edge looks at raw errno
// values or transport codes.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace korvane {

inline constexpr std::string_view kFileProviderErrorDomain = "NSFileProviderErrorDomain";
inline constexpr std::string_view kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::string_view kURLErrorDomain = "NSURLErrorDomain";
inline constexpr std::string_view kPOSIXErrorDomain = "NSPOSIXErrorDomain";
// The error a task ends with when it noticed its own cancellation.
inline constexpr std::string_view kTaskCancellationDomain = "KorvaneTaskCancellation";

inline constexpr std::string_view kUnderlyingErrorKey = "NSUnderlyingErrorKey";
inline constexpr std::string_view kLocalizedDescriptionKey = "NSLocalizedDescriptionKey";
inline constexpr std::string_view kDebugDescriptionKey = "NSDebugDescription";

// File Provider codes (the platform's published values).
namespace fp {
inline constexpr std::int64_t kNotAuthenticated = -1000;
inline constexpr std::int64_t kSyncAnchorExpired = -1002;
inline constexpr std::int64_t kPageExpired = -1002;
inline constexpr std::int64_t kServerUnreachable = -1004;
inline constexpr std::int64_t kNoSuchItem = -1005;
inline constexpr std::int64_t kProviderNotFound = -2001;
inline constexpr std::int64_t kCannotSynchronize = -2005;
}  // namespace fp

// Cocoa codes (Foundation's published values).
namespace cocoa {
inline constexpr std::int64_t kFileNoSuchFile = 4;
inline constexpr std::int64_t kFileReadUnknown = 256;
inline constexpr std::int64_t kFileReadNoPermission = 257;
inline constexpr std::int64_t kFileReadNoSuchFile = 260;
inline constexpr std::int64_t kFileWriteUnknown = 512;
inline constexpr std::int64_t kFileWriteNoPermission = 513;
inline constexpr std::int64_t kFileWriteFileExists = 516;
inline constexpr std::int64_t kFileWriteOutOfSpace = 640;
inline constexpr std::int64_t kUserCancelled = 3072;
inline constexpr std::int64_t kCoderReadCorrupt = 4864;
inline constexpr std::int64_t kCoderValueNotFound = 4865;
}  // namespace cocoa

// Foundation's URL loading codes.
namespace url {
inline constexpr std::int64_t kUnknown = -1;
inline constexpr std::int64_t kCancelled = -999;
inline constexpr std::int64_t kBadURL = -1000;
inline constexpr std::int64_t kTimedOut = -1001;
inline constexpr std::int64_t kCannotFindHost = -1003;
inline constexpr std::int64_t kCannotConnectToHost = -1004;
inline constexpr std::int64_t kNetworkConnectionLost = -1005;
inline constexpr std::int64_t kHTTPTooManyRedirects = -1007;
inline constexpr std::int64_t kBadServerResponse = -1011;
inline constexpr std::int64_t kDataLengthExceedsMaximum = -1103;
inline constexpr std::int64_t kCannotWriteToFile = -3003;
}  // namespace url

class Error;

// A user-info value is a text or a nested error (the latter under kUnderlyingErrorKey).
using UserInfoValue = std::variant<std::string, std::shared_ptr<const Error>>;
using UserInfo = std::map<std::string, UserInfoValue, std::less<>>;

class [[nodiscard]] Error {
 public:
  Error(std::string_view domain, std::int64_t code, UserInfo user_info = {});

  static Error fileProvider(std::int64_t code) { return Error(kFileProviderErrorDomain, code); }
  static Error cocoa(std::int64_t code) { return Error(kCocoaErrorDomain, code); }
  static Error userCancelled() { return cocoa(cocoa::kUserCancelled); }
  static Error taskCancelled() { return Error(kTaskCancellationDomain, 1); }
  // `inner` becomes the single kUnderlyingErrorKey entry.
  static Error wrapping(std::string_view domain, std::int64_t code, const Error& inner);

  const std::string& domain() const { return domain_; }
  std::int64_t code() const { return code_; }
  const UserInfo& userInfo() const { return user_info_; }

  bool is(std::string_view domain, std::int64_t code) const {
    return domain_ == domain && code_ == code;
  }
  bool isTaskCancellation() const { return domain_ == kTaskCancellationDomain; }

  // The nested error under kUnderlyingErrorKey, if any.
  const Error* underlying() const;
  // A text entry of the user info, if present.
  const std::string* text(std::string_view key) const;

  // Deep equality: domain, code and the whole user info (nested errors compared by value).
  friend bool operator==(const Error& a, const Error& b);

  // "domain / code", for test output and diagnostics.
  std::string describe() const;

 private:
  std::string domain_;
  std::int64_t code_;
  UserInfo user_info_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// How a failed file operation is reported: Foundation distinguishes reads from writes.
enum class FileOperation { kRead, kWrite, kOther };

// errno of a file operation as Foundation reports it: NSCocoaErrorDomain with its file codes and
// the POSIX error under kUnderlyingErrorKey.
Error errorFromErrno(int error_number, FileOperation operation);

}  // namespace korvane
