// A one-shot result handed from a completion callback on another thread to a thread that waits.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

namespace korvane::daemon {

template <class T>
class OneShot {
 public:
  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      if (value_) return;
      value_.emplace(std::move(value));
    }
    ready_.notify_all();
  }

  T wait() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }

  // Waits until set or until `stop` is requested; then `onStop` runs once (it must make the
  // producer finish soon, e.g. by cancelling it) and the wait goes on until the value arrives.
  template <class OnStop>
  T wait(std::stop_token stop, OnStop onStop) {
    {
      std::unique_lock lock(mutex_);
      if (ready_.wait(lock, stop, [&] { return value_.has_value(); })) return *value_;
    }
    onStop();
    return wait();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::optional<T> value_;
};

}  // namespace korvane::daemon
