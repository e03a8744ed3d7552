// PendingSender: sends one domain's pending local work to the broker on threads of its own, so
// that no request thread of the mount ever waits on the network.
//
// The host picks what to send next (in the order the changes were first made, skipping what
// cannot go yet, and what may not go beside what is in flight) and sends it, waiting for the
// extension's answer. Several workers send at once; each looks when kicked, when another one
// finished, and at the earliest time the host names for deferred work (a retry after a failure),
// as its clock tells.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "clock.h"
#include "replica.h"
#include "thread_safety.h"

namespace korvane::daemon {

class SendHost {
 public:
  virtual ~SendHost() = default;
  // The next operation to send now, or nullopt; `retryAtNs` is lowered to the earliest time
  // (the sender's clock) at which deferred work becomes due, when there is any.
  virtual std::optional<PendingOperation> nextToSend(std::optional<std::int64_t>& retryAtNs) = 0;
  // Sends it and records the outcome; returns soon after `stop` is requested.
  virtual void send(const PendingOperation& operation, std::stop_token stop) = 0;
  // The operation nextToSend handed out is done with (sent, failed or given up at a stop).
  virtual void finished(const PendingOperation& operation) = 0;
  // No worker is looking or sending any more: busy() turned false.
  virtual void idle() {}
};

class PendingSender {
 public:
  static constexpr int kWorkers = 4;

  PendingSender(SendHost& host, Clock& clock, int workers = kWorkers)
      : host_(host), clock_(clock), workerCount_(workers) {}
  ~PendingSender() { stop(); }
  PendingSender(const PendingSender&) = delete;
  PendingSender& operator=(const PendingSender&) = delete;

  void start();
  // Cancels what is being sent and stops the workers (idempotent).
  void stop();
  // There may be something to send.
  void kick() EXCLUDES(mutex_);
  // True while sending or kicked and not yet looked.
  bool busy() const EXCLUDES(mutex_);

 private:
  void run(std::stop_token stop) EXCLUDES(mutex_);

  SendHost& host_;
  Clock& clock_;
  const int workerCount_;
  mutable Mutex mutex_;
  CondVar wake_;
  bool kicked_ GUARDED_BY(mutex_) = false;
  int running_ GUARDED_BY(mutex_) = 0;  // workers looking or sending
  std::stop_source stop_;
  std::vector<std::jthread> workers_;
};

}  // namespace korvane::daemon
