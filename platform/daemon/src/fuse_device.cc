// The kernel connection of one mount: the worker threads, their reads of /dev/fuse, where each
// answer goes, and the patch of the answer to the kernel's INIT.
//
// Which thread runs what:
// - kWorkers worker threads (started by startWorkers) each loop in serve(): read the kernel's
//   next request (readRequest) and run its operation (fuse_operations.h) on the same thread,
//   interrupts included. Each reads from a descriptor of its own, cloned from the session's; the
//   first one spins for a while after each request (readSpinning).
// - writeAnswer runs on whichever thread replies: a worker, or a thread of the MountedFileSystem
//   that answers later (after a download, say). The mount's invalidations go through it as well,
//   from any thread that is not serving a request of this mount.
// - The thread that destroys the mount runs stopWorkers and closeDescriptors.
//
// Lock order: answer_mutex_ and workers_mutex_ are innermost. Neither is held while another lock
// is taken or across a call into libfuse or the file system, so a file system may answer while it
// holds locks of its own; the two are never held together.
//
// The session reads the kernel's requests and writes its answers through readRequest and
// writeAnswer, which pass every message as it is, with two additions:
//
// - The kernel takes an answer only on the descriptor its request was read from: writeAnswer
//   sends it there (answer_on_).
// - libfuse 3.14 cannot ask the kernel for FUSE_HANDLE_KILLPRIV_V2: that this file system clears
//   set-user-ID, set-group-ID and file capabilities on a write, a cut and a change of owner
//   itself. It keeps none of them (every mode is made up, chmod changes nothing, and only
//   user.korvane.* attributes exist), so it holds without any work. Asked, the kernel stops asking
//   for security.capability before every write to a file, which was a round trip per write.
//   patchInitAnswer adds the flag to the answer to the kernel's INIT when the kernel offers it.
#define FUSE_USE_VERSION 35
#include "fuse_device.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "log.h"

namespace korvane::daemon {

struct FuseDevice::Worker {
  std::thread thread;
  std::atomic<bool> done{false};
  // The worker's own descriptor of the kernel connection, or -1: the session's.
  int device = -1;
  bool spins = false;
};

thread_local const FuseDevice::Worker* FuseDevice::current_ = nullptr;

namespace {

constexpr int kWorkers = 8;

// A round trip through the kernel costs a wake-up of the thread that waits on each side; on a
// virtual machine whose idle processors sleep at once, each is tens of microseconds. One worker
// therefore keeps reading, without sleeping, for a short while after each request: a program's
// next request (the write after a create, the close after a write) is taken at once. Then it
// sleeps in poll() like any reader.
constexpr auto kSpin = std::chrono::microseconds(50);

// Wakes a worker from its read of the kernel's next request, which then fails with EINTR.
int wakeSignal() { return SIGRTMIN; }

// The signal's default action ends the process: without the handler, no worker may be woken.
bool installWakeHandler() {
  static std::once_flag installed;
  static int error = 0;
  std::call_once(installed, [] {
    struct sigaction action{};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the read must end
    if (::sigaction(wakeSignal(), &action, nullptr) != 0) error = errno;
  });
  if (error != 0) log::error("mount: cannot handle the signal that wakes its workers: %s", std::strerror(error));
  return error == 0;
}

// Requests the kernel waits for no answer to.
bool isAnswered(std::uint32_t opcode) {
  return opcode != FUSE_FORGET && opcode != FUSE_BATCH_FORGET && opcode != FUSE_INTERRUPT &&
         opcode != FUSE_NOTIFY_REPLY;
}

// A descriptor of its own on the session's kernel connection, or -1 (errno says why).
int cloneDevice(int session) {
  const int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (device < 0) return -1;
  std::uint32_t of = static_cast<std::uint32_t>(session);
  if (::ioctl(device, FUSE_DEV_IOC_CLONE, &of) != 0) {
    const int error = errno;
    ::close(device);  // never used: nothing to lose
    errno = error;
    return -1;
  }
  return device;
}

bool setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

FuseDevice::FuseDevice() = default;

FuseDevice::~FuseDevice() { closeDescriptors(); }

bool FuseDevice::attach(fuse_session* session) {
  session_ = session;
  const fuse_custom_io io{
      .writev = writeAnswer, .read = readRequest, .splice_receive = nullptr, .splice_send = nullptr};
  return fuse_session_custom_io(session, &io, fuse_session_fd(session)) == 0;
}

bool FuseDevice::startWorkers() {
  if (!installWakeHandler()) return false;
  int cloneError = 0;
  for (int i = 0; i < kWorkers; ++i) {
    auto worker = std::make_unique<Worker>();
    worker->device = cloneDevice(fuse_session_fd(session_));
    if (worker->device < 0) cloneError = errno;
    worker->spins = i == 0 && worker->device >= 0 && setNonBlocking(worker->device);
    Worker& self = *worker;
    worker->thread = std::thread([this, &self] { serve(self); });
    workers_.push_back(std::move(worker));
  }
  // The mount works without: those workers share the session's descriptor.
  if (cloneError != 0) log::warning("mount: cannot clone /dev/fuse for every worker: %s", std::strerror(cloneError));
  return true;
}

void FuseDevice::serve(Worker& self) {
  current_ = &self;
  fuse_buf buffer{};
  while (!stopping_) {
    const int got = fuse_session_receive_buf(session_, &buffer);
    if (got == -EINTR || got == -EAGAIN) continue;
    if (got <= 0) break;  // the connection ended (0), or cannot be read any more
    fuse_session_process_buf(session_, &buffer);
  }
  std::free(buffer.mem);
  MutexLock lock(workers_mutex_);
  self.done = true;
  worker_ended_.notifyAll();
}

ssize_t FuseDevice::readSpinning(int device, void* buffer, std::size_t size) {
  for (;;) {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    do {
      const ssize_t got = ::read(device, buffer, size);
      if (got >= 0 || errno != EAGAIN) return got;
      if (stopping_) {
        errno = EINTR;
        return -1;
      }
    } while (std::chrono::steady_clock::now() < until);
    pollfd ready{.fd = device, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, -1) < 0) return -1;  // EINTR: woken to stop
  }
}

// Notes where a request read on a worker's own descriptor (`own`) is to be answered, and the
// kernel's INIT with what it offers.
void FuseDevice::noteRequest(int device, bool own, const void* buffer, std::size_t size) {
  if (size < sizeof(fuse_in_header)) return;
  fuse_in_header header;
  std::memcpy(&header, buffer, sizeof header);
  if (own && isAnswered(header.opcode)) {
    MutexLock lock(answer_mutex_);
    answer_on_[header.unique] = device;
  }
  if (header.opcode == FUSE_INIT && size >= sizeof header + offsetof(fuse_init_in, flags) + sizeof(std::uint32_t)) {
    std::uint32_t flags = 0;
    std::memcpy(&flags, static_cast<const char*>(buffer) + sizeof header + offsetof(fuse_init_in, flags), sizeof flags);
    kernel_offers_killpriv_v2_ = (flags & FUSE_HANDLE_KILLPRIV_V2) != 0;
    init_unique_ = header.unique;
  }
}

ssize_t FuseDevice::readRequest(int fd, void* buffer, std::size_t size, void* session) {
  auto& self = *static_cast<FuseSessionData*>(session)->device;
  const Worker* worker = current_;
  const int from = worker != nullptr && worker->device >= 0 ? worker->device : fd;
  const ssize_t got =
      worker != nullptr && worker->spins ? self.readSpinning(from, buffer, size) : ::read(from, buffer, size);
  if (got > 0) self.noteRequest(from, from != fd, buffer, static_cast<std::size_t>(got));
  return got;
}

void FuseDevice::patchInitAnswer(struct iovec* iov, int count) {
  const std::uint64_t init = init_unique_.load();
  if (init == 0 || count < 2 || iov[0].iov_len != sizeof(fuse_out_header) ||
      iov[1].iov_len < offsetof(fuse_init_out, flags) + sizeof(std::uint32_t)) {
    return;
  }
  fuse_out_header header;
  std::memcpy(&header, iov[0].iov_base, sizeof header);
  if (header.unique != init || header.error != 0 || !kernel_offers_killpriv_v2_) return;
  char* flags = static_cast<char*>(iov[1].iov_base) + offsetof(fuse_init_out, flags);
  std::uint32_t value = 0;
  std::memcpy(&value, flags, sizeof value);
  value |= FUSE_HANDLE_KILLPRIV_V2;
  std::memcpy(flags, &value, sizeof value);
  init_unique_ = 0;
}

// The descriptor an answer goes to: the one its request was read from, else the session's `fd`.
int FuseDevice::answerDevice(int fd, const struct iovec* iov, int count) {
  if (count < 1 || iov[0].iov_len < sizeof(fuse_out_header)) return fd;
  fuse_out_header header;
  std::memcpy(&header, iov[0].iov_base, sizeof header);
  // An answer to an interrupt goes where the request it interrupts came from, which is still to be
  // answered. The kernel gives an interrupt the interrupted request's id with the low bit set;
  // requests' own ids are even.
  constexpr std::uint64_t kInterruptBit = 1;
  const bool interrupt = (header.unique & kInterruptBit) != 0;
  MutexLock lock(answer_mutex_);
  auto it = answer_on_.find(header.unique & ~kInterruptBit);
  if (it == answer_on_.end()) return fd;
  const int device = it->second;
  if (!interrupt) answer_on_.erase(it);
  return device;
}

ssize_t FuseDevice::writeAnswer(int fd, struct iovec* iov, int count, void* session) {
  auto& self = *static_cast<FuseSessionData*>(session)->device;
  self.patchInitAnswer(iov, count);
  // A descriptor retired by stopWorkers stands for /dev/null from then on.
  return ::writev(self.answerDevice(fd, iov, count), iov, count);
}

void FuseDevice::stopWorkers() {
  stopping_ = true;
  {
    MutexLock lock(workers_mutex_);
    for (;;) {
      bool all = true;
      for (auto& worker : workers_) {
        if (worker->done) continue;
        all = false;
        // A signal that comes just before the worker blocks in its read is missed: sent again.
        // It cannot fail: the thread has not ended, since it sets `done` under this lock first.
        ::pthread_kill(worker->thread.native_handle(), wakeSignal());
      }
      if (all) break;
      worker_ended_.waitUntil(workers_mutex_, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    }
  }
  for (auto& worker : workers_) worker->thread.join();
  // The workers' descriptors go before the session's, whose close ends the connection. An answer
  // still on its way to one of them finds /dev/null there instead: the number is not given to
  // another file meanwhile.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) log::warning("mount: cannot open /dev/null to retire its descriptors: %s", std::strerror(errno));
  for (auto& worker : workers_) {
    if (worker->device < 0) continue;
    if (null < 0 || ::dup2(null, worker->device) < 0) {
      // The connection then ends with this close already; an answer still on its way fails.
      ::close(worker->device);
      worker->device = -1;
    }
  }
  if (null >= 0) ::close(null);  // the duplicates stay open; closing /dev/null loses nothing
}

void FuseDevice::closeDescriptors() {
  for (auto& worker : workers_) {
    // /dev/null by now (or the connection, ended): nothing written through it is lost.
    if (worker->device >= 0) ::close(worker->device);
    worker->device = -1;
  }
}

}  // namespace korvane::daemon
