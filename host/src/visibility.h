// The rules behind hide-disconnected and remove-test.
#pragma once

#include "korvane/connection.h"
#include "korvane/error.h"

namespace korvane {

// True for the way the broker client reports a connection nobody accepted on the broker's port:
// File Provider -1004 over NSURLErrorDomain -1004. Time-outs, HTTP statuses and refused logins
// are not.
bool isRefusedConnection(const Error& error);

// tenant "drive-test", origin exactly "http://127.0.0.1" and a user id of 2147480000 or more.
bool isTestAccount(const DriveConnection& connection);

}  // namespace korvane
