// The daemon's one wall clock: nanoseconds since the epoch, as the replica stores times, and file
// times in the same unit. Besides the free nowNs(), a Clock that the sender's timings (retries,
// pauses, bursts) read and wait on, so that a test can stand in its own and move it on.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <stop_token>

#include "thread_safety.h"

namespace korvane::daemon {

inline constexpr std::int64_t kSecondNs = 1'000'000'000;

inline std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A file time (st_mtim, st_ctim) in the same unit.
inline std::int64_t timeNs(const struct timespec& time) { return time.tv_sec * kSecondNs + time.tv_nsec; }

// Times of the same kind as nowNs(), and waits for them.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t nowNs() const = 0;
  // Waits on `condition` (`mutex` held, as CondVar::wait) until it is notified, `stop` is
  // requested or this clock reaches `deadlineNs`; false when stopped or at the deadline. Callers
  // loop on their own condition, as with CondVar.
  virtual bool waitUntil(CondVar& condition, Mutex& mutex, std::stop_token stop, std::int64_t deadlineNs)
      REQUIRES(mutex) = 0;
};

// The system clock; its waits run on the steady clock, so that a clock set back does not stretch them.
class SystemClock final : public Clock {
 public:
  std::int64_t nowNs() const override { return daemon::nowNs(); }
  bool waitUntil(CondVar& condition, Mutex& mutex, std::stop_token stop, std::int64_t deadlineNs) override
      REQUIRES(mutex) {
    const auto delay = std::chrono::nanoseconds(deadlineNs - nowNs());
    if (delay.count() <= 0) return false;
    return condition.waitUntil(mutex, stop, std::chrono::steady_clock::now() + delay);
  }
};

// The one system clock the daemon's pieces share.
inline Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace korvane::daemon
