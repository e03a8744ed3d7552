// korvane-power-loss-fs: a FUSE file system for tests that simulates a machine losing its power.
//
//   korvane-power-loss-fs BACKING MOUNTPOINT
//
// Passes everything through to the folder BACKING, except that bytes written to a file are held in
// memory until fsync(2) or fdatasync(2) of that file writes them through: BACKING holds exactly
// what a disk would keep. Commands on standard input, one per line, each answered on standard
// output:
//
//   lose    the power goes: every byte not yet synced is dropped, and every later request fails
//           with EIO, as on a machine that stopped; answered "lost"
//   flush   every file's bytes are written through; answered "flushed"
//   held    answered with the number of files whose bytes are held
//
// "ready" is printed once the file system is mounted. At an unmount without a loss, what is held
// is written through. Creations, renames, removals, sizes set by truncate(2) on a path and the
// other metadata go through at once, as on a file system whose directory operations are
// synchronous: what this checks is the data, and the order of bytes and records in it.
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::string g_backing;

// The bytes of one file (by the backing file's inode) written since its last sync: the whole
// content as the programs see it.
struct Held {
  std::string content;
};

std::mutex g_mutex;
std::map<ino_t, Held> g_held;  // guarded by g_mutex
bool g_lost = false;           // guarded by g_mutex

std::string backing(const char* path) { return g_backing + path; }

// Reads the whole file behind `fd`; false on a read error.
bool readAll(int fd, std::string& out) {
  out.clear();
  char buffer[1 << 16];
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
    if (got < 0) return false;
    if (got == 0) return true;
    out.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
}

// REQUIRES: g_mutex held. The held state of the file behind `fd`, loaded from the disk on first need.
Held* heldFor(int fd, int& error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = errno;
    return nullptr;
  }
  auto it = g_held.find(st.st_ino);
  if (it != g_held.end()) return &it->second;
  Held held;
  if (!readAll(fd, held.content)) {
    error = errno;
    return nullptr;
  }
  return &g_held.emplace(st.st_ino, std::move(held)).first->second;
}

// REQUIRES: g_mutex held. Writes what is held for the file behind `fd` to the disk and syncs it.
int writeThrough(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  auto it = g_held.find(st.st_ino);
  if (it != g_held.end()) {
    const std::string& content = it->second.content;
    for (std::size_t done = 0; done < content.size();) {
      const ssize_t put = ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
      if (put < 0) return errno;
      done += static_cast<std::size_t>(put);
    }
    if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) return errno;
    g_held.erase(it);
  }
  return ::fsync(fd) == 0 ? 0 : errno;
}

// REQUIRES: g_mutex held. Every held file written through, found by a walk of the backing folder
// (a file removed while held has nothing to keep).
void writeAllThrough(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      writeAllThrough(path);
    } else if (S_ISREG(st.st_mode) && g_held.contains(st.st_ino)) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        (void)writeThrough(fd);
        ::close(fd);
      }
    }
  }
  ::closedir(dir);
}

#define DEAD_CHECK()                    \
  do {                                  \
    std::lock_guard dead_lock(g_mutex); \
    if (g_lost) return -EIO;            \
  } while (false)

int fsGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  DEAD_CHECK();
  const int rc = fi != nullptr ? ::fstat(static_cast<int>(fi->fh), st) : ::lstat(backing(path).c_str(), st);
  if (rc != 0) return -errno;
  std::lock_guard lock(g_mutex);
  if (auto it = g_held.find(st->st_ino); it != g_held.end() && S_ISREG(st->st_mode)) {
    st->st_size = static_cast<off_t>(it->second.content.size());
    st->st_blocks = (st->st_size + 511) / 512;
  }
  return 0;
}

// Folders are read through a handle of their own: with nullpath_ok, readdir may come without a path.
int fsOpendir(const char* path, fuse_file_info* fi) {
  DEAD_CHECK();
  DIR* dir = ::opendir(backing(path).c_str());
  if (dir == nullptr) return -errno;
  fi->fh = reinterpret_cast<std::uint64_t>(dir);
  return 0;
}

int fsReaddir(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags) {
  DEAD_CHECK();
  DIR* dir = reinterpret_cast<DIR*>(fi->fh);
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    struct stat st {};
    st.st_ino = entry->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    if (fill(buffer, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  return 0;
}

int fsReleasedir(const char*, fuse_file_info* fi) {
  ::closedir(reinterpret_cast<DIR*>(fi->fh));
  return 0;
}

int fsMkdir(const char* path, mode_t mode) {
  DEAD_CHECK();
  return ::mkdir(backing(path).c_str(), mode) == 0 ? 0 : -errno;
}
int fsRmdir(const char* path) {
  DEAD_CHECK();
  return ::rmdir(backing(path).c_str()) == 0 ? 0 : -errno;
}
int fsUnlink(const char* path) {
  DEAD_CHECK();
  return ::unlink(backing(path).c_str()) == 0 ? 0 : -errno;
}
int fsRename(const char* from, const char* to, unsigned int flags) {
  DEAD_CHECK();
  return ::renameat2(AT_FDCWD, backing(from).c_str(), AT_FDCWD, backing(to).c_str(), flags) == 0 ? 0 : -errno;
}
int fsChmod(const char* path, mode_t mode, fuse_file_info* fi) {
  DEAD_CHECK();
  const int rc = fi != nullptr ? ::fchmod(static_cast<int>(fi->fh), mode) : ::chmod(backing(path).c_str(), mode);
  return rc == 0 ? 0 : -errno;
}
int fsChown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  DEAD_CHECK();
  const int rc =
      fi != nullptr ? ::fchown(static_cast<int>(fi->fh), uid, gid) : ::lchown(backing(path).c_str(), uid, gid);
  return rc == 0 ? 0 : -errno;
}
int fsUtimens(const char* path, const struct timespec times[2], fuse_file_info* fi) {
  DEAD_CHECK();
  const int rc = fi != nullptr ? ::futimens(static_cast<int>(fi->fh), times)
                               : ::utimensat(AT_FDCWD, backing(path).c_str(), times, AT_SYMLINK_NOFOLLOW);
  return rc == 0 ? 0 : -errno;
}

// A size set through a handle is data (held); one set on a path goes through at once.
int fsTruncate(const char* path, off_t size, fuse_file_info* fi) {
  DEAD_CHECK();
  if (fi == nullptr) return ::truncate(backing(path).c_str(), size) == 0 ? 0 : -errno;
  std::lock_guard lock(g_mutex);
  int error = 0;
  Held* held = heldFor(static_cast<int>(fi->fh), error);
  if (held == nullptr) return -error;
  held->content.resize(static_cast<std::size_t>(size), '\0');
  return 0;
}

int fsOpen(const char* path, fuse_file_info* fi) {
  DEAD_CHECK();
  // Every handle reads and writes; the access check was the kernel's.
  const int fd = ::open(backing(path).c_str(), (fi->flags & ~(O_ACCMODE | O_APPEND | O_TRUNC)) | O_RDWR | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = static_cast<std::uint64_t>(fd);
  if ((fi->flags & O_TRUNC) != 0) {
    std::lock_guard lock(g_mutex);
    int error = 0;
    if (Held* held = heldFor(fd, error)) held->content.clear();
  }
  return 0;
}

int fsCreate(const char* path, mode_t mode, fuse_file_info* fi) {
  DEAD_CHECK();
  const int fd =
      ::open(backing(path).c_str(), (fi->flags & ~(O_ACCMODE | O_APPEND)) | O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int fsRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  std::lock_guard lock(g_mutex);
  if (g_lost) return -EIO;
  struct stat st {};
  const int fd = static_cast<int>(fi->fh);
  if (::fstat(fd, &st) != 0) return -errno;
  auto it = g_held.find(st.st_ino);
  if (it == g_held.end()) {
    const ssize_t got = ::pread(fd, buffer, size, offset);
    return got < 0 ? -errno : static_cast<int>(got);
  }
  const std::string& content = it->second.content;
  if (static_cast<std::size_t>(offset) >= content.size()) return 0;
  const std::size_t n = std::min(size, content.size() - static_cast<std::size_t>(offset));
  std::memcpy(buffer, content.data() + offset, n);
  return static_cast<int>(n);
}

int fsWrite(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  std::lock_guard lock(g_mutex);
  if (g_lost) return -EIO;
  int error = 0;
  Held* held = heldFor(static_cast<int>(fi->fh), error);
  if (held == nullptr) return -error;
  std::string& content = held->content;
  const auto end = static_cast<std::size_t>(offset) + size;
  if (content.size() < end) content.resize(end, '\0');
  std::memcpy(content.data() + offset, buffer, size);
  return static_cast<int>(size);
}

int fsFallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  if (mode != 0) return -EOPNOTSUPP;
  std::lock_guard lock(g_mutex);
  if (g_lost) return -EIO;
  int error = 0;
  Held* held = heldFor(static_cast<int>(fi->fh), error);
  if (held == nullptr) return -error;
  const auto end = static_cast<std::size_t>(offset + length);
  if (held->content.size() < end) held->content.resize(end, '\0');
  return 0;
}

int fsFsync(const char*, int, fuse_file_info* fi) {
  std::lock_guard lock(g_mutex);
  if (g_lost) return -EIO;
  return -writeThrough(static_cast<int>(fi->fh));
}

int fsRelease(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int fsStatfs(const char*, struct statvfs* st) { return ::statvfs(g_backing.c_str(), st) == 0 ? 0 : -errno; }

void* fsInit(fuse_conn_info*, fuse_config* config) {
  // Operations on a handle get the handle, also once its file was removed.
  config->nullpath_ok = 1;
  config->hard_remove = 1;
  config->use_ino = 0;
  // The kernel asks every time: nothing it caches can outlive a loss unseen.
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  std::printf("ready\n");
  std::fflush(stdout);
  return nullptr;
}

void serveCommands() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::lock_guard lock(g_mutex);
    if (line == "lose") {
      g_held.clear();
      g_lost = true;
      std::printf("lost\n");
    } else if (line == "flush") {
      if (!g_lost) writeAllThrough(g_backing);
      std::printf("flushed\n");
    } else if (line == "held") {
      std::printf("%zu\n", g_held.size());
    } else {
      std::printf("unknown command\n");
    }
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: korvane-power-loss-fs BACKING MOUNTPOINT\n");
    return 2;
  }
  char* real = ::realpath(argv[1], nullptr);
  if (real == nullptr) {
    std::fprintf(stderr, "korvane-power-loss-fs: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  g_backing = real;
  std::free(real);

  fuse_operations ops{};
  ops.getattr = fsGetattr;
  ops.opendir = fsOpendir;
  ops.readdir = fsReaddir;
  ops.releasedir = fsReleasedir;
  ops.mkdir = fsMkdir;
  ops.rmdir = fsRmdir;
  ops.unlink = fsUnlink;
  ops.rename = fsRename;
  ops.chmod = fsChmod;
  ops.chown = fsChown;
  ops.utimens = fsUtimens;
  ops.truncate = fsTruncate;
  ops.open = fsOpen;
  ops.create = fsCreate;
  ops.read = fsRead;
  ops.write = fsWrite;
  ops.fallocate = fsFallocate;
  ops.fsync = fsFsync;
  ops.release = fsRelease;
  ops.statfs = fsStatfs;
  ops.init = fsInit;

  std::thread(serveCommands).detach();
  char name[] = "korvane-power-loss-fs";
  char foreground[] = "-f";
  char options[] = "-o";
  char values[] = "fsname=korvane-power-loss,subtype=power-loss";
  char* fuseArgv[] = {name, foreground, options, values, argv[2], nullptr};
  const int rc = fuse_main(5, fuseArgv, &ops, nullptr);
  std::lock_guard lock(g_mutex);
  if (!g_lost) writeAllThrough(g_backing);
  return rc;
}
