// Lock rules the compiler checks: a mutex and its scoped lock annotated for clang's thread-safety
// analysis (-Wthread-safety), and the annotations that name which mutex guards a field and which
// a function needs. Other compilers see plain std::mutex code.
#pragma once

#include <condition_variable>
#include <mutex>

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

namespace korvane::daemon {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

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
  void notifyAll() { condition_.notify_all(); }

 private:
  std::condition_variable_any condition_;
};

}  // namespace korvane::daemon
