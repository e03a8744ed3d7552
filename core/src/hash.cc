/*
 * Computes SHA-256 digests as lowercase hex, of bytes in memory, of a file read in chunks, or of
 * data fed piece by piece. Sha256 holds the OpenSSL context that the last two use.
 * BackgroundSha256 hashes a small input on the feeding thread and hands a larger one to a worker,
 * in blocks that are reused once hashed. Feeding comes first, then finish, once.
 */
#include "korvane/hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <cerrno>
#include <memory>
#include <new>

namespace korvane {

namespace {

constexpr std::size_t kChunkSize = 1 << 20;

std::string hex(const unsigned char* digest, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(const void* data, std::size_t size) { EVP_DigestUpdate(context_, data, size); }

// Finalises the context, so no data may be added and no second digest taken afterwards.
std::string Sha256::hexDigest() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_, digest.data(), &length);
  return hex(digest.data(), length);
}

std::string driveHash(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  return hex(digest.data(), digest.size());
}

Result<std::string> driveFileHash(const std::filesystem::path& location, std::stop_token stop) {
  const int fd = ::open(location.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errorFromErrno(errno, FileOperation::kRead));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  Sha256 sha;
  auto buffer = std::make_unique_for_overwrite<char[]>(kChunkSize);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), kChunkSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errorFromErrno(errno, FileOperation::kRead));
    }
    if (n == 0) break;
    // Checked once per chunk, so a stop request takes effect within about 1 MiB of reading.
    if (stop.stop_requested()) return fail(Error::taskCancelled());
    sha.update(buffer.get(), static_cast<std::size_t>(n));
  }
  return sha.hexDigest();
}

}  // namespace korvane

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane {

namespace {
constexpr std::size_t kBlockSize = 4 << 20;
constexpr std::size_t kBlocks = 4;
// Bytes hashed on the feeding thread before the hashing thread is started: for a small file, a
// thread and a pool of blocks (mapped and unmapped again, which stalls every thread of the process)
// cost more than the hashing they would overlap.
constexpr std::size_t kInlineBytes = 1 << 20;
}  // namespace

// The mutex guards the two block lists and the flags; `current`, `used`, `inlined` and `allocated`
// belong to the feeding thread. The worker is declared last so that it is destroyed, and thereby
// joined, first, while everything it uses still exists.
struct BackgroundSha256::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t allocated = 0;                                 // blocks made so far, at most kBlocks
  std::vector<std::unique_ptr<char[]>> free;                 // blocks ready to fill
  std::deque<std::pair<std::unique_ptr<char[]>, std::size_t>> full;  // blocks waiting to be hashed
  bool done = false;
  bool abandoned = false;  // destroyed unfinished: what is left goes unhashed
  std::unique_ptr<char[]> current;
  std::size_t used = 0;
  std::size_t inlined = 0;  // bytes hashed by the feeder, before the worker started
  Sha256 sha;               // the feeder's until the worker starts, then the worker's
  std::jthread worker;
};

BackgroundSha256::BackgroundSha256() : state_(std::make_unique<State>()) {}

void BackgroundSha256::startWorker() {
  state_->worker = std::jthread([s = state_.get()] {
    for (;;) {
      std::pair<std::unique_ptr<char[]>, std::size_t> block;
      {
        std::unique_lock lock(s->mutex);
        s->changed.wait(lock, [s] { return s->done || !s->full.empty(); });
        // After finish the queue is drained before the worker returns; after destruction it
        // returns with blocks still queued.
        if (s->full.empty() || s->abandoned) return;
        block = std::move(s->full.front());
        s->full.pop_front();
      }
      // Hashed without the lock, so the feeder can queue blocks meanwhile. A single worker taking
      // from the front keeps the bytes in order.
      s->sha.update(block.first.get(), block.second);
      {
        std::lock_guard lock(s->mutex);
        s->free.push_back(std::move(block.first));
      }
      s->changed.notify_all();
    }
  });
}

BackgroundSha256::~BackgroundSha256() {
  {
    // Set under the lock, so that the worker cannot miss the change between testing its condition
    // and going to sleep. The join follows when state_ is destroyed.
    std::lock_guard lock(state_->mutex);
    state_->done = true;
    state_->abandoned = true;
  }
  state_->changed.notify_all();
}

void BackgroundSha256::flushCurrent() {
  State& s = *state_;
  if (!s.current || s.used == 0) return;
  {
    std::lock_guard lock(s.mutex);
    s.full.emplace_back(std::move(s.current), s.used);
  }
  s.used = 0;
  s.changed.notify_all();
}

void BackgroundSha256::feed(const char* data, std::size_t size) {
  State& s = *state_;
  if (!s.worker.joinable()) {
    // With two pieces of 600 KiB, the first is hashed here; the second would make 1200 KiB, so it
    // starts the worker. From then on data goes through blocks, since `sha` is the worker's.
    if (s.inlined + size <= kInlineBytes) {
      s.sha.update(data, size);
      s.inlined += size;
      return;
    }
    startWorker();
  }
  while (size > 0) {
    if (!s.current) {
      std::unique_lock lock(s.mutex);
      if (s.free.empty() && s.allocated < kBlocks) {
        ++s.allocated;
        lock.unlock();
        s.current = std::make_unique_for_overwrite<char[]>(kBlockSize);
      } else {
        // Either a block is free or all four are in use. Waiting for one to come back holds the
        // pool to 16 MiB when data arrives faster than it is hashed.
        s.changed.wait(lock, [&s] { return !s.free.empty(); });
        s.current = std::move(s.free.back());
        s.free.pop_back();
      }
      s.used = 0;
    }
    // Of 5 MiB arriving at an empty block, 4 MiB fill and queue it, and 1 MiB stays in the next.
    const std::size_t n = std::min(size, kBlockSize - s.used);
    std::memcpy(s.current.get() + s.used, data, n);
    s.used += n;
    data += n;
    size -= n;
    if (s.used == kBlockSize) flushCurrent();
  }
}

std::string BackgroundSha256::finish() {
  if (state_->worker.joinable()) {
    flushCurrent();
    {
      std::lock_guard lock(state_->mutex);
      state_->done = true;
    }
    state_->changed.notify_all();
    // The join hands `sha` back to this thread, with the queued blocks all hashed.
    state_->worker.join();
  }
  return state_->sha.hexDigest();
}

}  // namespace korvane
