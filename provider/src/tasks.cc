#include "korvane/provider/tasks.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace korvane::provider {

namespace {

// Counts running tasks so that waitForTasks() can wait for them; the threads themselves are
// detached, since nothing ever needs to join a single task.
struct TaskCounter {
  std::mutex mutex;
  std::condition_variable idle;
  long running = 0;
};

TaskCounter& counter() {
  static auto* instance = new TaskCounter();  // never destroyed: tasks may outlive static destruction
  return *instance;
}

void finishTask() {
  TaskCounter& tasks = counter();
  std::lock_guard lock(tasks.mutex);
  if (--tasks.running == 0) tasks.idle.notify_all();
}

}  // namespace

std::stop_source startTask(std::function<void(std::stop_token)> body) {
  std::stop_source source;
  {
    TaskCounter& tasks = counter();
    std::lock_guard lock(tasks.mutex);
    ++tasks.running;
  }
  // Shared, because std::thread takes its callable before it tries to create the thread: if that
  // fails, the callable it was handed is gone, and the task must still run here.
  auto run = std::make_shared<std::function<void()>>([body = std::move(body), token = source.get_token()]() mutable {
    {
      auto owned = std::move(body);  // destroyed with its captures before the task counts as ended
      owned(token);
    }
    finishTask();
  });
  try {
    std::thread([run] { (*run)(); }).detach();
  } catch (const std::system_error&) {
    (*run)();
  }
  return source;
}

void waitForTasks() {
  TaskCounter& tasks = counter();
  std::unique_lock lock(tasks.mutex);
  tasks.idle.wait(lock, [&] { return tasks.running == 0; });
}

}  // namespace korvane::provider
