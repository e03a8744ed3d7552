/*
 * Runs the cancellation handler at most once, whether it is registered before or after cancelling:
 * both paths decide under the mutex and call it unlocked.
 */
#include "korvane/platform.h"

namespace korvane {

void Progress::setCancellationHandler(std::function<void()> handler) {
  std::unique_lock lock(mutex_);
  if (cancelled_.load()) {
    lock.unlock();
    if (handler) handler();
    return;
  }
  cancellation_handler_ = std::move(handler);
}

void Progress::cancel() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_.exchange(true)) return;
    handler = std::move(cancellation_handler_);
  }
  if (handler) handler();
}

}  // namespace korvane
