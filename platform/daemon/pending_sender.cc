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
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void PendingSender::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void PendingSender::kick() {
  std::lock_guard lock(mutex_);
  kicked_ = true;
  wake_.notify_all();
}

bool PendingSender::busy() const {
  std::lock_guard lock(mutex_);
  return kicked_ || running_;
}

void PendingSender::run(std::stop_token stop) {
  std::optional<std::int64_t> retryAt;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mutex_);
      if (retryAt) {
        const auto delay = std::chrono::nanoseconds(std::max<std::int64_t>(0, *retryAt - nowNs()));
        wake_.wait_for(lock, stop, delay, [&] { return kicked_; });
      } else {
        wake_.wait(lock, stop, [&] { return kicked_; });
      }
      if (stop.stop_requested()) return;
      kicked_ = false;
      running_ = true;
    }
    retryAt.reset();
    while (!stop.stop_requested()) {
      auto next = host_.nextToSend(retryAt);
      if (!next) break;
      host_.send(*next, stop);
    }
    std::lock_guard lock(mutex_);
    running_ = false;
  }
}

}  // namespace korvane::daemon
