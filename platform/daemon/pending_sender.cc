/*
 * Worker threads sleep on a condition variable until kicked, stopped or due for a retry, then take
 * operations from the host until it offers none. A kick wakes the waiting workers and the first to
 * get the lock clears the flag. Kicking again before and after a send is what spreads parallel
 * work over the other workers.
 */
#include "pending_sender.h"

#include <chrono>

namespace korvane::daemon {

namespace {

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void PendingSender::start() {
  for (int i = 0; i < workerCount_; ++i) {
    workers_.emplace_back([this, stop = stop_.get_token()] { run(stop); });
  }
}

void PendingSender::stop() {
  if (workers_.empty()) return;
  stop_.request_stop();
  workers_.clear();  // joins
}

void PendingSender::kick() {
  std::lock_guard lock(mutex_);
  kicked_ = true;
  wake_.notify_all();
}

bool PendingSender::busy() const {
  std::lock_guard lock(mutex_);
  return kicked_ || running_ > 0;
}

void PendingSender::run(std::stop_token stop) {
  std::optional<std::int64_t> retryAt;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mutex_);
      if (retryAt) {
        // A retry time already past gives a delay of zero: due at 100 with the clock at 130 waits
        // 0 ns.
        const auto delay = std::chrono::nanoseconds(std::max<std::int64_t>(0, *retryAt - nowNs()));
        wake_.wait_for(lock, stop, delay, [&] { return kicked_; });
      } else {
        wake_.wait(lock, stop, [&] { return kicked_; });
      }
      if (stop.stop_requested()) return;
      // Clearing the flag and counting this worker under one lock leaves no gap in which busy()
      // would report false.
      kicked_ = false;
      ++running_;
    }
    retryAt.reset();
    while (!stop.stop_requested()) {
      auto next = host_.nextToSend(retryAt);
      if (!next) break;
      // There may be more that can go beside this one: another worker looks.
      kick();
      host_.send(*next, stop);
      host_.finished(*next);
      // What waited for this one may go now.
      kick();
    }
    std::lock_guard lock(mutex_);
    --running_;
  }
}

}  // namespace korvane::daemon
