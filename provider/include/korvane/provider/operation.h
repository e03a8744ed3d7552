// The wrapper every asynchronous operation of the extension runs in.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "korvane/platform.h"

namespace korvane::provider {

// Returns a progress object of 1 unit with 0 completed at once, and runs `body` as a task. Cancelling
// the progress object requests a stop on the token `body` receives. `body` must report its outcome
// (through a completion handler) as its last action and never throw; once it has returned, the
// progress object is marked complete (completed count = total).
std::shared_ptr<Progress> runOperation(std::function<void(std::stop_token)> body);

// The same for a body that reports how far it is: it may set the total (a size in bytes, say) and
// the completed count of the progress object it receives, from any thread, while it runs.
std::shared_ptr<Progress> runOperation(std::function<void(std::stop_token, Progress&)> body);

}  // namespace korvane::provider
