// A one-shot result handed from a completion callback on another thread to a thread that waits.
#pragma once

#include <optional>
#include <stop_token>

#include "thread_safety.h"

namespace korvane::daemon {

template <class T>
class OneShot {
 public:
  void set(T value) EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      if (value_) return;
      value_.emplace(std::move(value));
    }
    ready_.notifyAll();
  }

  T wait() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    while (!value_.has_value()) ready_.wait(mutex_);
    return *value_;
  }

  // Waits until set or until `stop` is requested; then `onStop` runs once (it must make the
  // producer finish soon, e.g. by cancelling it) and the wait goes on until the value arrives.
  template <class OnStop>
  T wait(std::stop_token stop, OnStop onStop) EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      while (!value_.has_value()) {
        if (!ready_.wait(mutex_, stop)) break;  // stopped
      }
      if (value_.has_value()) return *value_;
    }
    onStop();
    return wait();
  }

 private:
  Mutex mutex_;
  CondVar ready_;
  std::optional<T> value_ GUARDED_BY(mutex_);
};

}  // namespace korvane::daemon
