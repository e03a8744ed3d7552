#pragma once
// The main thread's run loop: repeating timers and a queue of work posted from other threads.
// Run slices of it with runUntil; between slices nothing is serviced.
//
// Threading: post() may be called from any thread, at any time, also after the loop's owner has
// stopped running it (the work is then never run). Everything else belongs to the thread that runs
// the loop.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace wordexport {

class MainLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Work = std::function<void()>;
  using TimerID = std::uint64_t;

  MainLoop() = default;
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  void post(Work work);

  // Fires `fire` every `interval`, first one interval from now, until invalidated.
  TimerID addRepeatingTimer(Clock::duration interval, Work fire);
  void invalidate(TimerID timer);

  // Runs posted work and due timers until `deadline` has passed.
  void runUntil(Clock::time_point deadline);

 private:
  struct Timer {
    TimerID id;
    Clock::duration interval;
    Clock::time_point next;
    Work fire;
  };

  bool fireDueTimer(Clock::time_point now);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Work> posted_;  // guarded by mutex_
  std::vector<Timer> timers_;  // loop thread only
  TimerID nextTimerID_ = 1;
};

}  // namespace wordexport
