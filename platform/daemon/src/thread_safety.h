// Lock rules the compiler checks: a mutex and its scoped lock annotated for clang's thread-safety
// analysis (-Wthread-safety), and the annotations that name which mutex guards a field and which
// a function needs. Other compilers see plain std::mutex code.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

#if defined(__clang__)
#define KORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KORVANE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KORVANE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KORVANE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KORVANE_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) KORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) KORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) KORVANE_THREAD_ANNOTATION(lock_returned(x))
#define ASSERT_CAPABILITY(x) KORVANE_THREAD_ANNOTATION(assert_capability(x))

namespace korvane::daemon {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  // Tells the analysis that the mutex is held where it cannot follow that; nothing is checked at
  // run time, so each use says why it holds.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::mutex mutex_;
};

// Holds the mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// A condition variable for a Mutex: wait() gives the mutex up while it waits and holds it again
// when it returns, so a caller that holds it before holds it after. Callers loop on their own
// condition, which the analysis then checks under the mutex.
class CondVar {
 public:
  void wait(Mutex& mutex) REQUIRES(mutex) { condition_.wait(mutex); }
  template <typename Clock, typename Duration>
  void waitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mutex) {
    condition_.wait_until(mutex, deadline);
  }
  // As wait(), and returns as well once `stop` is requested (false then, true otherwise).
  bool wait(Mutex& mutex, std::stop_token stop) REQUIRES(mutex) {
    condition_.wait(mutex, stop, Once{});
    return !stop.stop_requested();
  }
  // As waitUntil(), and returns as well once `stop` is requested; false when stopped or at the deadline.
  template <typename Clock, typename Duration>
  bool waitUntil(Mutex& mutex, std::stop_token stop, const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(mutex) {
    condition_.wait_until(mutex, stop, deadline, Once{});
    return !stop.stop_requested() && Clock::now() < deadline;
  }
  void notifyOne() { condition_.notify_one(); }
  void notifyAll() { condition_.notify_all(); }

 private:
  // The stop-aware waits of std::condition_variable_any take a predicate: this one lets them wait
  // once (false when first asked, true after), which they do without missing a stop requested
  // meanwhile; the caller's loop checks its own condition.
  struct Once {
    bool waited = false;
    bool operator()() { return std::exchange(waited, true); }
  };

  std::condition_variable_any condition_;
};

}  // namespace korvane::daemon
