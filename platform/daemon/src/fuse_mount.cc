// FuseMount: the mount's life cycle. It wires a session of libfuse to the operations
// (fuse_operations.h) and the kernel connection (fuse_device.h), mounts it, and tells the kernel
// of invalidations; the mount table is read in fuse_mount_table.h.
#define FUSE_USE_VERSION 35
#include "fuse_mount.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "fuse_device.h"
#include "fuse_operations.h"
#include "log.h"

namespace korvane::daemon {

struct FuseMount::State {
  explicit State(MountedFileSystem& fs) : requests(fs) {}

  MountRequests requests;
  FuseDevice device;
  // The session's userdata.
  FuseSessionData session_data{.device = &device, .operations = &requests};
};

namespace {

constexpr long kFuseSuperMagic = 0x65735546;

// A name for the mount table: no commas or spaces, which would split the option list.
std::string safeSourceName(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.' || c == ':') out += c;
  }
  return out.empty() ? "korvane" : out;
}

// The kernel reads a FUSE file ahead in windows of its backing device's readahead size, 128 KiB
// by default: a large sequential read becomes a request per 128 KiB. A wider window cuts the round
// trips; 512 KiB gets most of the gain (1 MiB requests grew the daemon's memory by tens of MiB).
// Only root may change it; others keep the default.
void widenReadahead(const std::filesystem::path& mountpoint) {
  struct stat st{};
  if (::geteuid() != 0 || ::stat(mountpoint.c_str(), &st) != 0) return;
  const auto knob = "/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) +
                    "/read_ahead_kb";
  const int fd = ::open(knob.c_str(), O_WRONLY | O_CLOEXEC);
  constexpr std::string_view kKiB = "512";
  if (fd < 0 || ::write(fd, kKiB.data(), kKiB.size()) != static_cast<ssize_t>(kKiB.size())) {
    // The mount works as well, with more round trips for large reads.
    log::warning("mount: cannot widen the readahead of %s (%s): %s", mountpoint.c_str(), knob.c_str(),
                 std::strerror(errno));
  }
  if (fd >= 0) ::close(fd);  // a knob of sysfs: the write above told its result
}

}  // namespace

FuseMount::FuseMount(std::filesystem::path mountpoint, std::unique_ptr<State> state)
    : mountpoint_(std::move(mountpoint)), state_(std::move(state)) {}

Result<std::unique_ptr<FuseMount>> FuseMount::mount(const std::filesystem::path& mountpoint, MountedFileSystem& fs,
                                                    const std::string& sourceName, bool readOnly) {
  std::error_code ec;
  std::filesystem::create_directories(mountpoint, ec);
  if (ec) return fail(errorFromErrno(ec.value(), FileOperation::kWrite));
  auto state = std::make_unique<State>(fs);
  fuse_session*& session = state->requests.session;
  std::string options = std::string(readOnly ? "ro" : "rw") + ",default_permissions,fsname=" +
                        safeSourceName(sourceName) + ",subtype=korvane";
  std::vector<std::string> words{"korvane-fileproviderd", "-o", options};
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  session = fuse_session_new(&args, &mountOperations(), sizeof(fuse_lowlevel_ops), &state->session_data);
  fuse_opt_free_args(&args);
  if (session == nullptr) return fail(errorFromErrno(EINVAL, FileOperation::kOther));
  if (fuse_session_mount(session, mountpoint.c_str()) != 0) {
    fuse_session_destroy(session);
    return fail(errorFromErrno(EIO, FileOperation::kOther));
  }
  if (!state->device.attach(session) || !state->device.startWorkers()) {
    fuse_session_unmount(session);
    fuse_session_destroy(session);
    return fail(errorFromErrno(EIO, FileOperation::kOther));
  }
  widenReadahead(mountpoint);  // served by the workers just started
  return std::unique_ptr<FuseMount>(new FuseMount(mountpoint, std::move(state)));
}

FuseMount::~FuseMount() {
  // The workers are woken from their reads of the next request and end. Unmounting then closes the
  // session's descriptor first, which ends the kernel connection (a request on a file still open
  // inside fails at once with ENOTCONN instead of waiting for an answer), and detaches the mount
  // lazily, so that open files do not keep it.
  state_->device.stopWorkers();
  fuse_session_unmount(state_->requests.session);
  fuse_session_destroy(state_->requests.session);
  state_->device.closeDescriptors();
}

int FuseMount::openRoot() const {
  const int fd = ::open(mountpoint_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st{};
  struct statfs fs{};
  // Served by this mount's workers: the root's inode, on a FUSE file system.
  if (::fstat(fd, &st) != 0 || st.st_ino != FUSE_ROOT_ID || ::fstatfs(fd, &fs) != 0 ||
      fs.f_type != kFuseSuperMagic) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void FuseMount::invalidateEntry(std::uint64_t parent, const std::string& name) {
  fuse_lowlevel_notify_inval_entry(state_->requests.session, parent, name.c_str(), name.size());
}

void FuseMount::invalidateInode(std::uint64_t inode) {
  fuse_lowlevel_notify_inval_inode(state_->requests.session, inode, 0, 0);
}

}  // namespace korvane::daemon
