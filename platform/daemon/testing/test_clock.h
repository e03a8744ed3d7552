// A Clock that stands still until the test moves it on: every wait on it ends when advance()
// reaches its deadline (or when it is notified or stopped, as on the system clock), never by
// itself. For tests of the sender's retries, pauses and bursts without real time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "clock.h"
#include "thread_safety.h"

namespace korvane::daemon::testing {

class TestClock final : public Clock {
 public:
  // Starts at an ordinary time of day, so that times read as times.
  explicit TestClock(std::int64_t startNs = 1'700'000'000 * kSecondNs) : now_(startNs) {}

  std::int64_t nowNs() const override EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return now_;
  }

  bool waitUntil(CondVar& condition, Mutex& mutex, std::stop_token stop, std::int64_t deadlineNs) override
      REQUIRES(mutex) EXCLUDES(mutex_) {
    // Registered under the waiter's mutex, which it holds until the wait gives it up: advance()
    // takes that mutex before it notifies, so it either comes before the check below or finds the
    // waiter waiting.
    {
      MutexLock lock(mutex_);
      if (now_ >= deadlineNs) return false;
      waiters_.push_back(Waiter{&condition, &mutex, deadlineNs});
      ++waitsBegun_;
    }
    const bool notStopped = condition.wait(mutex, stop);
    MutexLock lock(mutex_);
    auto self = std::ranges::find_if(waiters_, [&](const Waiter& each) {
      return each.condition == &condition && each.mutex == &mutex && each.deadlineNs == deadlineNs;
    });
    if (self != waiters_.end()) waiters_.erase(self);
    return notStopped && now_ < deadlineNs;
  }

  // Moves the clock on, and wakes whatever waits on it.
  void advance(std::chrono::nanoseconds by) EXCLUDES(mutex_) {
    std::vector<Waiter> waiting;
    {
      MutexLock lock(mutex_);
      now_ += by.count();
      waiting = waiters_;
    }
    for (const Waiter& each : waiting) {
      MutexLock lock(*each.mutex);
      each.condition->notifyAll();
    }
  }

  // The earliest deadline waited for now; nullopt while nothing waits on this clock.
  std::optional<std::int64_t> nextDeadline() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    std::optional<std::int64_t> earliest;
    for (const Waiter& each : waiters_) earliest = std::min(earliest.value_or(each.deadlineNs), each.deadlineNs);
    return earliest;
  }

  // Waits begun so far: one more shows that a waiter looked again (after an advance, say) and went
  // back to waiting.
  std::uint64_t waitsBegun() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return waitsBegun_;
  }

 private:
  struct Waiter {
    CondVar* condition;
    Mutex* mutex;
    std::int64_t deadlineNs;
  };

  mutable Mutex mutex_;
  std::int64_t now_ GUARDED_BY(mutex_);
  std::vector<Waiter> waiters_ GUARDED_BY(mutex_);
  std::uint64_t waitsBegun_ GUARDED_BY(mutex_) = 0;
};

}  // namespace korvane::daemon::testing
