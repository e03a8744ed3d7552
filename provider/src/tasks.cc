#include "korvane/provider/tasks.h"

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

using Job = std::function<void()>;

// The task threads: every task gets a thread that does nothing else meanwhile, either an idle one
// that finished an earlier task or a new one, so tasks never wait for one another. Threads are
// detached; nothing ever needs to join one.
struct Pool {
  std::mutex mutex;
  std::condition_variable work;      // idle threads wait here for a job in `handed`
  std::condition_variable finished;  // waitForTasks waits here for `running` to reach 0
  long running = 0;                  // tasks started and not yet ended
  std::size_t idle = 0;              // threads waiting for a job
  std::deque<Job> handed;            // jobs given to idle threads, not yet taken; never more than `idle`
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
    std::unique_lock lock(tasks.mutex);
    ++tasks.idle;
    const bool handed = tasks.work.wait_for(lock, kIdleLifetime, [&] { return !tasks.handed.empty(); });
    --tasks.idle;
    if (!handed) return;
    job = std::move(tasks.handed.front());
    tasks.handed.pop_front();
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
  {
    std::lock_guard lock(tasks.mutex);
    ++tasks.running;
    if (tasks.handed.size() < tasks.idle) {
      tasks.handed.push_back(std::move(run));
      handed = true;
    }
  }
  if (handed) {
    // After unlocking, so that the woken thread does not block on the mutex at once. An idle thread
    // whose wait times out meanwhile still finds the job: its wait checks for one first.
    tasks.work.notify_one();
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
