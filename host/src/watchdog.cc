#include "watchdog.h"

#include <condition_variable>
#include <mutex>

namespace korvane {

Watchdog::Watchdog(std::chrono::nanoseconds timeout, std::function<void()> expired)
    : thread_([timeout, expired = std::move(expired)](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any sleeper;
        std::unique_lock lock(mutex);
        // Nothing notifies the condition: the wait ends on time-out or on cancellation.
        sleeper.wait_for(lock, stop, timeout, [] { return false; });
        if (!stop.stop_requested()) expired();
      }) {}

Watchdog::~Watchdog() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace korvane
