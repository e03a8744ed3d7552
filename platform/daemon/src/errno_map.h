// The one table that turns the extension's and the platform's errors into errnos for the kernel.
#pragma once

#include "korvane/error.h"

namespace korvane::daemon {

// A positive errno for `error`; EIO for anything the table does not know. A Cocoa file error that
// carries a POSIX error underneath answers with that errno.
int errnoFor(const Error& error);

// Whether the error puts a domain into its error state (not signed in, broker unreachable).
bool isDomainErrorState(const Error& error);

}  // namespace korvane::daemon
