/*
 * Remembers at most one error that affects a whole domain, from the failure that note() sees until
 * a good round, resolve() or a cleared report ends it. mutex_ guards the code and whether it was
 * reported, and is released before the activity, platform or registry is called. Entering and
 * leaving are therefore decided under the lock, and only the caller that made the switch announces
 * it.
 */
#include "error_state.h"

#include <algorithm>
#include <cstdio>

#include "domain_registry.h"
#include "errno_map.h"
#include "log.h"

namespace korvane::daemon {

int DomainErrorState::note(const Error& error) {
  if (isDomainErrorState(error)) {
    bool entered = false;
    {
      MutexLock lock(mutex_);
      // The first code stays: a different state error arriving meanwhile neither replaces it nor
      // is reported.
      if (!code_) {
        code_ = error.code();
        reported_ = false;
        entered = true;
      }
    }
    if (entered) {
      log::warning("domain %s: %s, waiting for the broker\n", domain_.c_str(),
                   error.describe().c_str());
      activity_.errorStateEntered(errorTextForPeople(error));
      const bool reported = platform_.reportError(domain_, error.code()).has_value();
      MutexLock lock(mutex_);
      // The lock was free during the report, so the state may have ended or changed; the result is
      // kept only if the same code still stands.
      if (code_ == error.code()) reported_ = reported;
    }
  }
  return errnoFor(error);
}

bool DomainErrorState::active() const {
  MutexLock lock(mutex_);
  return code_.has_value();
}

std::optional<std::int64_t> DomainErrorState::code() const {
  MutexLock lock(mutex_);
  return code_;
}

int DomainErrorState::errorStateErrno() const {
  MutexLock lock(mutex_);
  if (!code_) return 0;
  // Rebuilt from the stored code, so callers get the errno the table gives for that state; 0 means
  // no error state.
  return errnoFor(Error::fileProvider(*code_));
}

bool DomainErrorState::endAfterGoodRound() {
  std::optional<std::int64_t> cleared;
  {
    MutexLock lock(mutex_);
    cleared = code_;
    code_.reset();
  }
  if (cleared) {
    clearRegistryError(*cleared);
    activity_.errorStateLeft();
  }
  return cleared.has_value();
}

void DomainErrorState::resolve(std::int64_t code) {
  bool was = false;
  {
    MutexLock lock(mutex_);
    // A code other than the one held, or no held code at all, leaves everything untouched.
    if (code_ == code) {
      code_.reset();
      was = true;
    }
  }
  if (was) {
    clearRegistryError(code);
    activity_.errorStateLeft();
  }
}

bool DomainErrorState::endIfCleared(const std::vector<std::int64_t>& codes) {
  {
    MutexLock lock(mutex_);
    // A code missing from the list means it was cleared only if its report succeeded; an
    // unreported one would be missing anyway. The registry is not written here, unlike in the
    // other two ways out.
    if (!code_ || !reported_ || std::ranges::find(codes, *code_) != codes.end()) return false;
    code_.reset();
  }
  activity_.errorStateLeft();
  return true;
}

void DomainErrorState::clearRegistryError(std::int64_t code) const {
  DomainRegistry registry(registryFolder_);
  auto updated = registry.update([&](std::vector<RegisteredDomain>& domains) -> Status {
    for (auto& entry : domains) {
      if (entry.domain.identifier == domain_) std::erase(entry.errors, code);
    }
    return {};
  });
  if (!updated) {
    log::warning("domain %s: cannot take the error %lld off the domain's registry entry: %s\n", domain_.c_str(),
                 static_cast<long long>(code), updated.error().describe().c_str());
  }
}

}  // namespace korvane::daemon
