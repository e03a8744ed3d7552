/*
 * Registers a domain if it is missing, repeats an operation while the provider is not found, and
 * resumes a connection. The actual steps are passed in as callables, so the functions here decide
 * only their order and which errors to tolerate; other errors go back to the caller.
 */
#include "korvane/host/registration.h"

#include <algorithm>
#include <thread>

namespace korvane {

namespace {

bool contains(const std::vector<std::string>& identifiers, std::string_view key) {
  return std::ranges::find(identifiers, key) != identifiers.end();
}

}  // namespace

Status sleepBetweenAttempts() {
  std::this_thread::sleep_for(kDefaultRegisteredWait);
  return {};
}

Status ensureDriveDomainRegistration(std::string_view accountKey,
                                     const std::function<Result<std::vector<std::string>>()>& registeredAccounts,
                                     const Step& add) {
  auto listed = registeredAccounts();
  if (!listed) return fail(std::move(listed).error());
  if (contains(*listed, accountKey)) return {};
  auto added = add();
  if (added) return {};
  if (!added.error().is(kCocoaErrorDomain, cocoa::kFileWriteFileExists)) return added;
  // Another process registered the same domain in the meantime.
  auto relisted = registeredAccounts();
  if (!relisted) return fail(std::move(relisted).error());
  if (contains(*relisted, accountKey)) return {};
  // Still not listed, so the original "file exists" error stands.
  return added;
}

Status performRegisteredDriveOperation(const Step& operation, std::int64_t attempts, const Step& wait) {
  for (std::int64_t attempt = 0;; ++attempt) {
    auto done = operation();
    if (done) return {};
    // With attempts at 3 the operation runs at most three times with two waits between; at 0 or
    // below it still runs once.
    const bool retry = done.error().is(kFileProviderErrorDomain, fp::kProviderNotFound) && attempts > 0 &&
                       attempt + 1 < attempts;
    if (!retry) return done;
    if (auto waited = wait(); !waited) return waited;
  }
}

Status resumeDriveConnection(bool resolveSynchronizationErrors, const Step& authenticate,
                             const std::function<Status(std::int64_t code)>& resolve, const Step& signal) {
  // Errors are resolved only after a successful login, and any failure on the way skips the final
  // signal.
  if (auto done = authenticate(); !done) return done;
  if (auto done = resolve(fp::kNotAuthenticated); !done) return done;
  if (auto done = resolve(fp::kServerUnreachable); !done) return done;
  if (resolveSynchronizationErrors) {
    if (auto done = resolve(fp::kCannotSynchronize); !done) return done;
  }
  return signal();
}

}  // namespace korvane
