// The three steps every command working on the account's domain builds on: registering the domain,
// retrying a platform call while the system cannot find the provider, and bringing a domain back.
// Each platform or broker step is a callback supplied by the command; the functions touch nothing
// themselves, run the callbacks one at a time on the calling thread, and pass every failure on
// unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/error.h"

namespace korvane {

using Step = std::function<Status()>;

inline constexpr std::int64_t kDefaultRegisteredAttempts = 12;
inline constexpr std::chrono::milliseconds kDefaultRegisteredWait{250};

// Sleeps kDefaultRegisteredWait; never fails.
Status sleepBetweenAttempts();

// Lists the registered identifiers; calls `add` only when `accountKey` is not among them. A
// registration failing with Cocoa 516 (another process registered the domain meanwhile) counts
// as success when a second listing shows the domain.
Status ensureDriveDomainRegistration(std::string_view accountKey,
                                     const std::function<Result<std::vector<std::string>>()>& registeredAccounts,
                                     const Step& add);

// Runs `operation` until it succeeds or fails with anything other than File Provider -2001, at
// most `attempts` times (once when `attempts` is below 2), calling `wait` between attempts. A
// failing `wait` ends the loop with its own error.
Status performRegisteredDriveOperation(const Step& operation, std::int64_t attempts = kDefaultRegisteredAttempts,
                                       const Step& wait = sleepBetweenAttempts);

// authenticate, resolve(-1000), resolve(-1004), resolve(-2005) only when
// `resolveSynchronizationErrors`, then signal; the first failure ends the sequence.
Status resumeDriveConnection(bool resolveSynchronizationErrors, const Step& authenticate,
                             const std::function<Status(std::int64_t code)>& resolve, const Step& signal);

}  // namespace korvane
