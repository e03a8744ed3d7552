// The HTTP server's task queue: one worker per waiting task, up to a cap.
//
// A task (a connection) never waits for another task to finish while fewer than `max_workers`
// run, so slow connections cannot starve the others. Workers idle for `idle_limit` end, so the
// pool shrinks again after a burst.
//
// Thread safety: enqueue() may be called from any thread; shutdown() runs every queued task,
// then joins all workers, and may be called once.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane::broker {

class WorkerPool final : public httplib::TaskQueue {
 public:
  WorkerPool(std::size_t max_workers, std::chrono::milliseconds idle_limit);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() override;

  void enqueue(std::function<void()> task) override;
  void shutdown() override;

 private:
  void work();

  const std::size_t max_workers_;
  const std::chrono::milliseconds idle_limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::list<std::function<void()>> tasks_;
  std::map<std::thread::id, std::thread> workers_;
  std::vector<std::thread> ended_;  // workers that left after idling, to be joined
  std::size_t idle_ = 0;
  bool shutting_down_ = false;
};

}  // namespace korvane::broker
