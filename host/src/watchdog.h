// The run's time limit, on a thread of its own so that it also bounds blocking calls.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace korvane {

class Watchdog {
 public:
  // Calls `expired` on the watchdog's thread once `timeout` has passed, unless cancelled first.
  Watchdog(std::chrono::nanoseconds timeout, std::function<void()> expired);
  // Cancels and waits for the thread: after destruction `expired` is never called.
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void cancel() { thread_.request_stop(); }

 private:
  std::jthread thread_;
};

}  // namespace korvane
