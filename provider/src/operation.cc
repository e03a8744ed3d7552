#include "korvane/provider/operation.h"

#include <utility>

#include "korvane/provider/tasks.h"

namespace korvane::provider {

std::shared_ptr<Progress> runOperation(std::function<void(std::stop_token)> body) {
  return runOperation([body = std::move(body)](std::stop_token stop, Progress&) { body(std::move(stop)); });
}

std::shared_ptr<Progress> runOperation(std::function<void(std::stop_token, Progress&)> body) {
  auto progress = std::make_shared<Progress>(1);
  // The task holds the progress object to let the body count bytes on it and to mark it complete; the
  // progress object holds the stop source only to cancel the task. Neither keeps the other alive in
  // a cycle.
  std::stop_source task = startTask([progress, body = std::move(body)](std::stop_token stop) {
    body(stop, *progress);
    progress->setCompletedUnitCount(1);
  });
  progress->setCancellationHandler([task]() mutable { task.request_stop(); });
  return progress;
}

}  // namespace korvane::provider
