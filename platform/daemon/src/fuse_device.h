// FuseDevice: one mount's kernel connection. Its worker threads read the kernel's requests from
// /dev/fuse and hand each to the session's operations (fuse_operations.h); its answers go back on
// the descriptor the request came from, and the answer to the kernel's INIT is patched on its way
// out. See fuse_device.cc for which thread runs what and the lock order.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "thread_safety.h"

struct fuse_session;
struct iovec;

namespace korvane::daemon {

class FuseDevice;

// libfuse hands a session's one userdata to its operations and to its custom I/O alike. A session
// served through a FuseDevice has one of these as its userdata: the device for the I/O, and what
// the operations take.
struct FuseSessionData {
  FuseDevice* device = nullptr;
  void* operations = nullptr;
};

class FuseDevice {
 public:
  FuseDevice();
  FuseDevice(const FuseDevice&) = delete;
  FuseDevice& operator=(const FuseDevice&) = delete;
  ~FuseDevice();

  // Routes `session`'s reads and writes of the kernel connection through this device; the
  // session's userdata is a FuseSessionData that names it. Before any worker reads the kernel's
  // first request, its INIT. False when libfuse refuses.
  bool attach(fuse_session* session);
  // Starts the worker threads. False when they could not be made wakeable (see stopWorkers).
  bool startWorkers();
  // Wakes the workers from their reads of the next request, waits for them to end, and retires
  // their descriptors: each stands for /dev/null from then on, until closeDescriptors(). Before
  // the session is unmounted.
  void stopWorkers();
  // Closes the workers' descriptors: after the session's own descriptor was closed (which ends
  // the connection), so that no number is given to another file while an answer may still be
  // written to it.
  void closeDescriptors();

 private:
  struct Worker;

  void serve(Worker& self);
  ssize_t readSpinning(int device, void* buffer, std::size_t size);
  void noteRequest(int device, bool own, const void* buffer, std::size_t size);
  void patchInitAnswer(struct iovec* iov, int count);
  int answerDevice(int fd, const struct iovec* iov, int count);
  // libfuse's custom I/O; `session` is the session's FuseSessionData.
  static ssize_t readRequest(int fd, void* buffer, std::size_t size, void* session);
  static ssize_t writeAnswer(int fd, struct iovec* iov, int count, void* session);

  fuse_session* session_ = nullptr;
  // The worker this thread is, for readRequest; null on any other thread.
  static thread_local const Worker* current_;

  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<bool> stopping_{false};
  // A worker sets its `done` under it, so that stopWorkers' wait for worker_ended_ misses none.
  Mutex workers_mutex_;
  CondVar worker_ended_;

  // The kernel's INIT request, seen as it is read, for its answer (see patchInitAnswer).
  std::atomic<std::uint64_t> init_unique_{0};
  std::atomic<bool> kernel_offers_killpriv_v2_{false};

  // The kernel takes the answer to a request only on the descriptor it was read from: the
  // descriptor of every request read on a worker's own one, until it is answered.
  Mutex answer_mutex_;
  std::unordered_map<std::uint64_t, int> answer_on_ GUARDED_BY(answer_mutex_);  // request -> descriptor
};

}  // namespace korvane::daemon
