// PendingSender: sends one domain's pending local work to the broker, one operation at a time, on
// its own thread, so that no request thread of the mount ever waits on the network.
//
// The host picks what to send next (in the order the changes were first made, skipping what
// cannot go yet) and sends it, waiting for the extension's answer. The thread runs when kicked,
// and again at the earliest time the host names for deferred work (a retry after a failure).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "replica.h"

namespace korvane::daemon {

class SendHost {
 public:
  virtual ~SendHost() = default;
  // The next operation to send now, or nullopt; `retryAtNs` is lowered to the earliest time
  // (system clock) at which deferred work becomes due, when there is any.
  virtual std::optional<PendingOperation> nextToSend(std::optional<std::int64_t>& retryAtNs) = 0;
  // Sends it and records the outcome; returns soon after `stop` is requested.
  virtual void send(const PendingOperation& operation, std::stop_token stop) = 0;
};

class PendingSender {
 public:
  explicit PendingSender(SendHost& host) : host_(host) {}
  ~PendingSender() { stop(); }
  PendingSender(const PendingSender&) = delete;
  PendingSender& operator=(const PendingSender&) = delete;

  void start();
  // Cancels what is being sent and stops the thread (idempotent).
  void stop();
  // There may be something to send.
  void kick();
  // True while sending or kicked and not yet looked.
  bool busy() const;

 private:
  void run(std::stop_token stop);

  SendHost& host_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  bool kicked_ = false;   // guarded by mutex_
  bool running_ = false;  // guarded by mutex_
  std::jthread thread_;
};

}  // namespace korvane::daemon
