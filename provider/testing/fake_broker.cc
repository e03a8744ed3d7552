/*
 * Runs a real HTTP server on a loopback port, records each request and answers it from handlers
 * that tests register by method and path. Server threads and the test thread share the request
 * log, handlers, holds and stop flags under one mutex, and one condition variable announces
 * changes to them. A request is logged first, may then be held, and only afterwards looks up its
 * handler, so a test can wait for its arrival, act, and then release it. Replies can also stall
 * partway through the body.
 */
#include "fake_broker.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>

namespace korvane::provider::testing {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string routeKey(std::string_view method, std::string_view path) {
  return std::string(method) + " " + std::string(path);
}

}  // namespace

bool BrokerRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == lower(name); });
}

// Names match without regard to case and the first match wins. An absent header and an empty one
// both give an empty string; hasHeader tells them apart.
std::string BrokerRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) return value;
  }
  return {};
}

FakeBroker::FakeBroker() {
  // Enough workers for many operations at once. One request per connection: no idle keep-alive
  // connection delays stop().
  server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server_.set_keep_alive_max_count(1);
  server_.set_tcp_nodelay(true);
  auto handler = [this](const httplib::Request& request, httplib::Response& response) { serve(request, response); };
  server_.Get(".*", handler);
  server_.Put(".*", handler);
  server_.Post(".*", handler);
  server_.Delete(".*", handler);
  // Binding happens before the thread starts, so the port is known, and a failure can throw, while
  // there is no thread to join yet.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0 || !server_.setBacklog(SOMAXCONN)) throw std::runtime_error("cannot listen as the fake broker");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() only reaches a server that is already running.
  while (!server_.is_running()) std::this_thread::yield();
}

FakeBroker::~FakeBroker() { stop(); }

// The flag and the wake-up come first: a worker blocked on a hold or a stalled body would
// otherwise keep the server from finishing, and the join would hang. A second call finds no
// joinable thread, so the destructor may follow an explicit stop.
void FakeBroker::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

// Registering the same method and path again replaces the earlier handler; a request still held
// will use the new one.
void FakeBroker::on(std::string_view method, std::string_view path, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[routeKey(method, path)] = std::move(handler);
}

// Requests to a path are numbered from 1 across all methods, and those numbered `from` or higher
// wait. With `from` 2, the first passes and the second blocks until release.
void FakeBroker::hold(std::string_view path, int from) {
  std::lock_guard lock(mutex_);
  held_from_[std::string(path)] = from;
}

void FakeBroker::release(std::string_view path) {
  {
    std::lock_guard lock(mutex_);
    held_from_.erase(std::string(path));
  }
  changed_.notify_all();
}

void FakeBroker::releaseStalledBodies() {
  {
    std::lock_guard lock(mutex_);
    // Never reset, so bodies that would stall later go straight through as well.
    stalls_released_ = true;
  }
  changed_.notify_all();
}

// Counts held requests too, since they are logged before they wait. Returns false if the number is
// not reached within 30 seconds.
bool FakeBroker::waitForRequests(std::string_view path, int number) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
    return std::count_if(requests_.begin(), requests_.end(), [&](const auto& r) { return r.path == path; }) >= number;
  });
}

std::vector<BrokerRequest> FakeBroker::requests(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<BrokerRequest> out;
  std::copy_if(requests_.begin(), requests_.end(), std::back_inserter(out),
               [&](const auto& r) { return path.empty() || r.path == path; });
  return out;
}

int FakeBroker::count(std::string_view path) const { return static_cast<int>(requests(path).size()); }

void FakeBroker::waitWhileHeld(std::unique_lock<std::mutex>& lock, const std::string& path, int number) {
  changed_.wait(lock, [&] {
    // Looked up anew at each wake-up, because release erases the entry and would leave a kept
    // iterator dangling.
    auto held = held_from_.find(path);
    return stopping_ || held == held_from_.end() || number < held->second;
  });
}

void FakeBroker::serve(const httplib::Request& request, httplib::Response& response) {
  BrokerRequest recorded{request.method, request.path, {}, request.body, {}};
  for (const auto& [name, value] : request.params) recorded.query.emplace(name, value);
  for (const auto& [name, value] : request.headers) recorded.headers.emplace(name, value);

  Handler handler;
  {
    std::unique_lock lock(mutex_);
    requests_.push_back(recorded);
    // Counted under the same lock as the append, so the number includes this request and no two
    // requests to a path share one.
    const int number = static_cast<int>(
        std::count_if(requests_.begin(), requests_.end(), [&](const auto& r) { return r.path == request.path; }));
    changed_.notify_all();
    waitWhileHeld(lock, request.path, number);
    if (auto found = handlers_.find(routeKey(request.method, request.path)); found != handlers_.end()) {
      // Copied so that it can run after the lock is dropped: a slow handler does not block other
      // requests, and it may call back into the broker.
      handler = found->second;
    }
  }
  if (!handler) {
    response.status = 404;
    return;
  }
  BrokerReply reply = handler(recorded);
  response.status = reply.status;
  // A negative value means no stall, and the body is sent whole.
  if (reply.stallAfter < 0) {
    response.set_content(reply.body, reply.contentType.c_str());
    return;
  }
  // The server calls the provider after this function has returned, so the lambda must share
  // ownership of the body.
  auto body = std::make_shared<std::string>(std::move(reply.body));
  // Clamped to the body's size. With 10 bytes and a stall after 3, the first call writes 3 bytes,
  // the next starts at offset 3, waits, then writes the remaining 7.
  const auto stall = static_cast<std::size_t>(std::min<std::int64_t>(reply.stallAfter, std::ssize(*body)));
  response.set_content_provider(
      body->size(), reply.contentType.c_str(),
      [this, body, stall](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (offset < stall) return sink.write(body->data() + offset, std::min(length, stall - offset));
        {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [&] { return stopping_ || stalls_released_; });
        }
        return sink.write(body->data() + offset, length);
      });
}

}  // namespace korvane::provider::testing

// The server library comes uninstrumented from the distribution, so ThreadSanitizer cannot see the
// synchronisation between its worker threads and reports races inside it. Only used when the tests
// are built with -fsanitize=thread; the code under test never runs on the server's threads.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
