/*
 * Picks an errno by the error's domain, with one small switch for each domain that has its own
 * codes, and passes plausible POSIX codes through unchanged. Whatever is not recognised ends as
 * EIO, so a caller always gets a positive number.
 */
#include "errno_map.h"

#include <cerrno>

namespace korvane::daemon {

namespace {

int fileProviderErrno(std::int64_t code) {
  switch (code) {
    case fp::kNotAuthenticated: return EACCES;
    case fp::kSyncAnchorExpired: return ESTALE;
    case fp::kServerUnreachable: return EHOSTUNREACH;
    case fp::kNoSuchItem: return ENOENT;
    case fp::kProviderNotFound: return ENODEV;
    case fp::kCannotSynchronize: return EIO;
    default: return EIO;
  }
}

int cocoaErrno(std::int64_t code) {
  switch (code) {
    case cocoa::kFileNoSuchFile:
    case cocoa::kFileReadNoSuchFile: return ENOENT;
    case cocoa::kFileReadNoPermission:
    case cocoa::kFileWriteNoPermission: return EACCES;
    case cocoa::kFileWriteFileExists: return EEXIST;
    case cocoa::kFileWriteOutOfSpace: return ENOSPC;
    case cocoa::kUserCancelled: return EINTR;
    default: return EIO;
  }
}

int urlErrno(std::int64_t code) {
  switch (code) {
    case url::kCancelled: return EINTR;
    case url::kTimedOut: return ETIMEDOUT;
    case url::kCannotFindHost:
    case url::kCannotConnectToHost: return EHOSTUNREACH;
    case url::kNetworkConnectionLost: return ECONNRESET;
    case url::kDataLengthExceedsMaximum: return EFBIG;
    case url::kCannotWriteToFile: return EIO;
    default: return EIO;
  }
}

// Accepts 1 to 4095, the range Linux reserves for errnos, which also makes the casts to int
// lossless. A POSIX error with code 0, -5 or 4096 becomes EIO.
bool isPlausibleErrno(std::int64_t code) { return code > 0 && code < 4096; }

}  // namespace

int errnoFor(const Error& error) {
  // Tested before the domains, so a cancellation is EINTR whichever domain it carries.
  if (error.isTaskCancellation()) return EINTR;
  if (error.domain() == kFileProviderErrorDomain) return fileProviderErrno(error.code());
  if (error.domain() == kPOSIXErrorDomain) {
    return isPlausibleErrno(error.code()) ? static_cast<int>(error.code()) : EIO;
  }
  if (error.domain() == kCocoaErrorDomain) {
    // Only one level down is examined. A Cocoa permission error wrapping ENOSPC gives ENOSPC;
    // without a usable POSIX error inside, the Cocoa code decides.
    const Error* inner = error.underlying();
    if (inner != nullptr && inner->domain() == kPOSIXErrorDomain && isPlausibleErrno(inner->code())) {
      return static_cast<int>(inner->code());
    }
    return cocoaErrno(error.code());
  }
  if (error.domain() == kURLErrorDomain) return urlErrno(error.code());
  return EIO;
}

// Looks at the outermost error only: an EACCES from the POSIX or Cocoa domain does not count.
bool isDomainErrorState(const Error& error) {
  return error.domain() == kFileProviderErrorDomain &&
         (error.code() == fp::kNotAuthenticated || error.code() == fp::kServerUnreachable);
}

}  // namespace korvane::daemon
