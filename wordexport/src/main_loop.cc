#include "main_loop.h"

#include <algorithm>

namespace wordexport {

void MainLoop::post(Work work) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(work));
  }
  wake_.notify_one();
}

MainLoop::TimerID MainLoop::addRepeatingTimer(Clock::duration interval, Work fire) {
  const TimerID id = nextTimerID_++;
  timers_.push_back(Timer{id, interval, Clock::now() + interval, std::move(fire)});
  return id;
}

void MainLoop::invalidate(TimerID timer) {
  std::erase_if(timers_, [timer](const Timer& t) { return t.id == timer; });
}

bool MainLoop::fireDueTimer(Clock::time_point now) {
  for (Timer& timer : timers_) {
    if (timer.next > now) continue;
    // Missed firings are not made up: the next one is one interval after this one.
    timer.next = now + timer.interval;
    Work fire = timer.fire;  // the callback may invalidate its own timer
    fire();
    return true;
  }
  return false;
}

void MainLoop::runUntil(Clock::time_point deadline) {
  for (;;) {
    std::deque<Work> batch;
    {
      std::unique_lock lock(mutex_);
      batch.swap(posted_);
    }
    for (Work& work : batch) work();
    const auto now = Clock::now();
    if (fireDueTimer(now)) continue;
    if (now >= deadline) return;

    auto wakeAt = deadline;
    for (const Timer& timer : timers_) wakeAt = std::min(wakeAt, timer.next);
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, wakeAt, [this] { return !posted_.empty(); });
  }
}

}  // namespace wordexport
