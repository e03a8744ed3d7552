// Unstructured tasks of the extension: each runs on a thread of its own (a new one, or one that has
// finished an earlier task and would otherwise end), so operations never wait for one another, and
// can be cancelled through the stop source that starting it returns.
#pragma once

#include <functional>
#include <stop_token>

namespace korvane::provider {

// Starts `body` on a thread that runs nothing else meanwhile and returns at once. `body` receives the task's stop token; the
// returned stop source requests the stop. Everything `body` captured is destroyed before the task
// counts as ended. If no thread can be created, `body` runs on the calling thread, so that it still
// runs exactly once.
std::stop_source startTask(std::function<void(std::stop_token)> body);

// Blocks until every task started before the call, and every task those started, has ended.
// For tests and for a platform that is about to shut down.
void waitForTasks();

}  // namespace korvane::provider
