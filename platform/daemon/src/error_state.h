// DomainErrorState: a domain's error state (not signed in, broker unreachable) and its record in
// the registry. While in it, what needs the broker fails at once, the registry shows the code,
// and the change sync only probes; a good round, the user's resolution or the registry's record
// going away ends it.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "activity.h"
#include "korvane/error.h"
#include "korvane/linux_platform.h"
#include "thread_safety.h"

namespace korvane::daemon {

class DomainErrorState {
 public:
  // Entering and leaving the state are told to `activity`.
  DomainErrorState(std::string domainIdentifier, LinuxPlatform& platform, std::filesystem::path registryFolder,
                   DomainActivity& activity)
      : domain_(std::move(domainIdentifier)),
        platform_(platform),
        registryFolder_(std::move(registryFolder)),
        activity_(activity) {}

  // Notes an extension error; -1000 and -1004 enter the error state. Returns the errno to answer.
  int note(const Error& error) EXCLUDES(mutex_);
  bool active() const EXCLUDES(mutex_);
  std::optional<std::int64_t> code() const EXCLUDES(mutex_);
  // The errno for a request that needs the broker while in the error state; 0 outside it.
  int errorStateErrno() const EXCLUDES(mutex_);
  // A round of the change sync reached the broker: the state ends, and its code leaves the
  // registry. Returns whether there was one.
  bool endAfterGoodRound() EXCLUDES(mutex_);
  // The error of that code is resolved by hand: the state ends if it is that code's.
  void resolve(std::int64_t code) EXCLUDES(mutex_);
  // The codes the registry holds for this domain now: true when the state's code was reported
  // there and is gone, which ends the state.
  bool endIfCleared(const std::vector<std::int64_t>& codes) EXCLUDES(mutex_);

 private:
  // Removes the code from the registry's record of the domain. Written directly rather than
  // through the platform's manager, which would tell this very daemon again.
  void clearRegistryError(std::int64_t code) const;

  const std::string domain_;
  LinuxPlatform& platform_;
  const std::filesystem::path registryFolder_;
  DomainActivity& activity_;
  mutable Mutex mutex_;
  std::optional<std::int64_t> code_ GUARDED_BY(mutex_);
  bool reported_ GUARDED_BY(mutex_) = false;
};

}  // namespace korvane::daemon
