#include "korvane/provider/tasks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace korvane::provider {

namespace {

// How long a thread that finished its task waits for the next one before it ends.
constexpr auto kIdleLifetime = std::chrono::seconds(10);
// How long it first watches for one without sleeping: a caller that starts its next task as soon as
// the last one answered (a listing, page after page) then hands it over without waking a thread.
constexpr auto kSpin = std::chrono::microseconds(100);
constexpr int kMissedSpinsBeforeSleeping = 4;

using Job = std::function<void()>;

// The task threads: every task gets a thread that does nothing else meanwhile, either an idle one
// that finished an earlier task or a new one, so tasks never wait for one another. Threads are
// detached; nothing ever needs to join one.
//
// An idle thread first spins for a moment, watching `waiting` and yielding the processor to any
// thread that wants it, and only then sleeps on `work`; a job handed over while enough threads
// spin needs no wake-up. Spinning stops while it does not pay
// (the last few spins saw no job), and starts again once a job that a spin would have caught (one
// handed over within the spin's time after a thread went idle) has to wake a sleeping thread. The
// woken thread need not be the one that went idle last, so the job's time is judged against the
// latest idle thread, not against the woken one.
struct Pool {
  std::mutex mutex;
  std::condition_variable work;      // sleeping idle threads wait here for a job in `handed`
  std::condition_variable finished;  // waitForTasks waits here for `running` to reach 0
  long running = 0;                  // tasks started and not yet ended
  std::size_t idle = 0;              // threads waiting for a job, spinning or sleeping
  std::size_t sleeping = 0;          // idle threads that wait on `work`
  std::deque<Job> handed;            // jobs given to idle threads, not yet taken; never more than `idle`
  std::atomic<std::size_t> waiting{0};    // handed.size(), for spinning threads to watch without the lock
  std::atomic<int> missed_spins{0};       // spins in a row that saw no job
  std::chrono::steady_clock::time_point last_idle_since;  // when a thread last went idle
};

Pool& pool() {
  static auto* instance = new Pool();  // never destroyed: tasks may outlive static destruction
  return *instance;
}

void finishTask() {
  Pool& tasks = pool();
  std::lock_guard lock(tasks.mutex);
  if (--tasks.running == 0) tasks.finished.notify_all();
}

// Runs `job`, then the jobs handed to this thread while it is idle, until none comes for a while.
void work(Job job) {
  Pool& tasks = pool();
  for (;;) {
    job();
    job = nullptr;
    const auto idle_since = std::chrono::steady_clock::now();
    std::unique_lock lock(tasks.mutex);
    ++tasks.idle;
    tasks.last_idle_since = std::max(tasks.last_idle_since, idle_since);
    if (tasks.handed.empty() && tasks.missed_spins.load(std::memory_order_relaxed) < kMissedSpinsBeforeSleeping) {
      lock.unlock();
      const auto until = idle_since + kSpin;
      while (tasks.waiting.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      lock.lock();
      if (tasks.handed.empty()) {
        tasks.missed_spins.fetch_add(1, std::memory_order_relaxed);
      } else {
        tasks.missed_spins.store(0, std::memory_order_relaxed);
      }
    }
    bool handed = !tasks.handed.empty();
    if (!handed) {
      ++tasks.sleeping;
      handed = tasks.work.wait_for(lock, kIdleLifetime, [&] { return !tasks.handed.empty(); });
      --tasks.sleeping;
    }
    --tasks.idle;
    if (!handed) return;
    job = std::move(tasks.handed.front());
    tasks.handed.pop_front();
    tasks.waiting.store(tasks.handed.size(), std::memory_order_release);
  }
}

}  // namespace

std::stop_source startTask(std::function<void(std::stop_token)> body) {
  std::stop_source source;
  Job run = [body = std::move(body), token = source.get_token()]() mutable {
    {
      auto owned = std::move(body);  // destroyed with its captures before the task counts as ended
      owned(token);
    }
    finishTask();
  };
  Pool& tasks = pool();
  bool handed = false;
  bool wake = false;
  {
    std::lock_guard lock(tasks.mutex);
    ++tasks.running;
    if (tasks.handed.size() < tasks.idle) {
      tasks.handed.push_back(std::move(run));
      tasks.waiting.store(tasks.handed.size(), std::memory_order_release);
      handed = true;
      // Every spinning thread takes a job before it sleeps: only jobs beyond those need a sleeper.
      wake = tasks.handed.size() > tasks.idle - tasks.sleeping;
      if (wake && std::chrono::steady_clock::now() - tasks.last_idle_since < kSpin) {
        tasks.missed_spins.store(0, std::memory_order_relaxed);
      }
    }
  }
  if (handed) {
    // After unlocking, so that the woken thread does not block on the mutex at once. An idle thread
    // whose wait times out meanwhile still finds the job: its wait checks for one first.
    if (wake) tasks.work.notify_one();
    return source;
  }
  // Shared, because std::thread takes its callable before it tries to create the thread: if that
  // fails, the callable it was handed is gone, and the task must still run here.
  auto shared = std::make_shared<Job>(std::move(run));
  try {
    std::thread([shared] { work(std::move(*shared)); }).detach();
  } catch (const std::system_error&) {
    (*shared)();
  }
  return source;
}

void waitForTasks() {
  Pool& tasks = pool();
  std::unique_lock lock(tasks.mutex);
  tasks.finished.wait(lock, [&] { return tasks.running == 0; });
}

}  // namespace korvane::provider
