#include "pending_sender.h"

namespace korvane::daemon {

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
  MutexLock lock(mutex_);
  // Already kicked: a worker is about to look, and finds what this kick was for. Otherwise one
  // worker is enough; one that finds something to send kicks again, for the next.
  if (kicked_) return;
  kicked_ = true;
  wake_.notifyOne();
}

bool PendingSender::busy() const {
  MutexLock lock(mutex_);
  return kicked_ || running_ > 0;
}

void PendingSender::run(std::stop_token stop) {
  std::optional<std::int64_t> retryAt;
  while (!stop.stop_requested()) {
    {
      MutexLock lock(mutex_);
      if (retryAt) {
        while (!kicked_) {
          if (!clock_.waitUntil(wake_, mutex_, stop, *retryAt)) break;  // stopped, or the retry is due
        }
      } else {
        while (!kicked_) {
          if (!wake_.wait(mutex_, stop)) break;  // stopped
        }
      }
      if (stop.stop_requested()) return;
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
    bool idle = false;
    {
      MutexLock lock(mutex_);
      idle = --running_ == 0 && !kicked_;
    }
    if (idle) host_.idle();
  }
}

}  // namespace korvane::daemon
