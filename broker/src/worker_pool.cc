#include "worker_pool.h"

#include <system_error>
#include <utility>

namespace korvane::broker {

WorkerPool::WorkerPool(std::size_t max_workers, std::chrono::milliseconds idle_limit)
    : max_workers_(max_workers < 1 ? 1 : max_workers), idle_limit_(idle_limit) {}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::enqueue(std::function<void()> task) {
  std::vector<std::thread> ended;
  bool run_here = false;
  {
    std::lock_guard lock(mutex_);
    ended.swap(ended_);
    tasks_.push_back(std::move(task));
    // Each idle worker takes one task; more waiting tasks than idle workers need a new one.
    if (tasks_.size() > idle_ && workers_.size() < max_workers_) {
      try {
        std::thread worker([this] { work(); });
        const auto id = worker.get_id();
        workers_.emplace(id, std::move(worker));
      } catch (const std::system_error&) {
        // No thread to be had: the task waits for a busy worker, or runs here when none exists.
        if (workers_.empty()) {
          task = std::move(tasks_.back());
          tasks_.pop_back();
          run_here = true;
        }
      }
    }
  }
  wake_.notify_one();
  for (auto& worker : ended) worker.join();
  if (run_here) task();
}

void WorkerPool::shutdown() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    shutting_down_ = true;
    workers.swap(ended_);
    for (auto& [id, worker] : workers_) workers.push_back(std::move(worker));
    workers_.clear();
  }
  wake_.notify_all();
  for (auto& worker : workers) {
    if (worker.joinable()) worker.join();
  }
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    const bool woken =
        wake_.wait_for(lock, idle_limit_, [this] { return !tasks_.empty() || shutting_down_; });
    --idle_;
    if (!woken) {
      // Idle too long: leave, and let the next enqueue() or shutdown() join this thread.
      if (const auto self = workers_.find(std::this_thread::get_id()); self != workers_.end()) {
        ended_.push_back(std::move(self->second));
        workers_.erase(self);
      }
      return;
    }
    if (tasks_.empty()) return;  // shutting down with nothing left to run
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace korvane::broker
