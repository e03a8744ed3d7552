/*
 * Clears a root folder before a mount and feeds its content back through the mount afterwards.
 * setAside runs first and gathers in folders_ the aside folders of earlier runs, plus a new one
 * for what the root holds now. Once the mount is served, bringIn or bringInNow hands each folder
 * to a Bringer, which walks it recursively and collects what was copied, renamed or left. What
 * stays behind needs no record, as the next setAside finds its folder by name.
 */
#include "found_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "clock.h"
#include "errno_map.h"
#include "file_names.h"
#include "korvane/file_io.h"
#include "log.h"

namespace korvane::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAsidePrefix = ".korvane-found-";

// Lists the folder before the caller moves or removes anything, so those changes cannot disturb
// the iteration. A missing folder gives an empty list, not an error.
std::vector<fs::path> sortedEntries(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// Whether `root` is a file system of its own (a mount is there): then it is not ours to empty.
bool isMountPoint(const fs::path& root) {
  struct stat self {}, parent {};
  if (::lstat(root.c_str(), &self) != 0 || ::lstat(root.parent_path().c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev;
}

// Moves the file `from` to the new file `to` on another file system (a checked copy, the source
// removed only once the copy is whole), with its permission bits and times; false (errno set)
// when the copy failed, and then `from` stays.
bool moveFileAcross(const fs::path& from, const fs::path& to, const struct stat& st) {
  if (auto moved = moveFile(from, to); !moved) {
    errno = errnoFor(moved.error());
    return false;
  }
  // st was read before the copy, so the access time set here predates the copy's own reading. The
  // source is gone by now, so a failure is only logged and the move still counts as done.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0 || ::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) {
    log::warning("%s is in the drive, but without its permission bits or times: %s", to.c_str(),
                 std::strerror(errno));
  }
  return true;
}

// A name free in `folder` for `name` found aside: its own, else a conflict name.
std::string freeName(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder / name, ec))) return name;
  const std::string conflict = conflictName(name, nowNs() / kSecondNs);
  std::string candidate = conflict;
  for (int n = 2; fs::exists(fs::symlink_status(folder / candidate, ec)); ++n) {
    candidate = conflict + " " + std::to_string(n);
  }
  return candidate;
}

class Bringer {
 public:
  Bringer(const fs::path& root, std::stop_token stop) : root_(root), stop_(stop) {}

  // Brings in what `from` holds into the drive's `relative` folder; true when `from` is empty after.
  bool folder(const fs::path& from, const fs::path& relative) {
    bool emptied = true;
    for (const auto& entry : sortedEntries(from)) {
      // A stop takes effect between entries, not inside a copy; entries not reached stay aside.
      if (stop_.stop_requested()) return false;
      if (!one(entry, relative)) emptied = false;
    }
    return emptied && ::rmdir(from.c_str()) == 0;
  }

  FoundFiles::Outcome outcome;

 private:
  bool one(const fs::path& entry, const fs::path& relative) {
    const std::string name = entry.filename().string();
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) return left(relative / name, std::strerror(errno));
    const fs::path target = root_ / relative;
    if (S_ISDIR(st.st_mode)) {
      std::error_code ec;
      std::string as = name;
      // Only a real folder is merged into; a link to one is not followed. Where the drive has a
      // file "Notes", a found folder "Notes" gets a conflict name, and its content follows because
      // the recursion below uses that name.
      if (!fs::is_directory(fs::symlink_status(target / name, ec))) {
        as = freeName(target, name);
        if (::mkdir((target / as).c_str(), st.st_mode & 07777) != 0) return left(relative / name, std::strerror(errno));
        if (as != name) outcome.renamed.emplace_back((relative / name).string(), (relative / as).string());
      }
      return folder(entry, relative / as);
    }
    if (S_ISLNK(st.st_mode)) return link(entry, relative, name);
    if (!S_ISREG(st.st_mode)) return left(relative / name, "not a file, folder or link, which the drive cannot hold");
    const std::string as = freeName(target, name);
    if (!moveFileAcross(entry, target / as, st)) return left(relative / name, std::strerror(errno));
    if (as != name) outcome.renamed.emplace_back((relative / name).string(), (relative / as).string());
    outcome.copied.push_back((relative / as).string());
    return true;
  }

  // A symbolic link joins the drive as one made in it: kept on this device only.
  bool link(const fs::path& entry, const fs::path& relative, const std::string& name) {
    std::error_code ec;
    const fs::path pointsTo = fs::read_symlink(entry, ec);
    if (ec) return left(relative / name, ec.message());
    const fs::path target = root_ / relative;
    const std::string as = freeName(target, name);
    if (::symlink(pointsTo.c_str(), (target / as).c_str()) != 0) return left(relative / name, std::strerror(errno));
    // The old link goes only after the new one exists, so a failure between the two leaves both
    // rather than neither.
    if (::unlink(entry.c_str()) != 0) return left(relative / name, std::strerror(errno));
    if (as != name) outcome.renamed.emplace_back((relative / name).string(), (relative / as).string());
    outcome.copied.push_back((relative / as).string());
    return true;
  }

  bool left(const fs::path& relative, const std::string& why) {
    outcome.left.push_back(relative.string() + ": " + why);
    return false;
  }

  const fs::path root_;
  std::stop_token stop_;
};

}  // namespace

std::expected<FoundFiles, int> FoundFiles::setAside(const fs::path& root, const std::string& tag) {
  FoundFiles found;
  found.root_ = root;
  const fs::path parent = root.parent_path();
  const std::string prefix = std::string(kAsidePrefix) + tag + "-";
  // Earlier folders are collected before the new one is made, so that one is listed once and last.
  for (const auto& entry : sortedEntries(parent)) {
    std::error_code ec;
    if (entry.filename().string().starts_with(prefix) && fs::is_directory(fs::symlink_status(entry, ec))) {
      found.folders_.push_back(entry);
    }
  }
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec)) || isMountPoint(root)) return found;
  const auto entries = sortedEntries(root);
  if (entries.empty()) return found;
  // A folder beside the root is on the same file system, which rename(2) requires; the
  // isMountPoint test above turns away a root on another device.
  const fs::path aside = parent / (prefix + std::to_string(nowNs()));
  if (::mkdir(aside.c_str(), 0700) != 0) return std::unexpected(errno);
  for (const auto& entry : entries) {
    // A failure midway leaves the entries already moved in the aside folder, where the next
    // setAside finds them by its prefix.
    if (::rename(entry.c_str(), (aside / entry.filename()).c_str()) != 0) return std::unexpected(errno);
  }
  found.folders_.push_back(aside);
  return found;
}

FoundFiles::Outcome FoundFiles::bringInNow() {
  Bringer bringer(root_, thread_.get_stop_token());
  for (const auto& folder : folders_) bringer.folder(folder, {});
  folders_.clear();
  return std::move(bringer.outcome);
}

void FoundFiles::bringIn(Told told) {
  if (folders_.empty()) return;
  // The thread reads this object's root_ and folders_ without a lock, so the object must be
  // neither moved nor changed while it runs. told is called after a stop too, with what was done
  // until then.
  thread_ = std::jthread([this, told = std::move(told)](std::stop_token stop) {
    Bringer bringer(root_, stop);
    for (const auto& folder : folders_) bringer.folder(folder, {});
    told(bringer.outcome);
  });
}

// thread_ is the last member and so is destroyed first: it asks the thread to stop and joins it
// while folders_ and root_ still exist. This can wait for a copy under way.
FoundFiles::~FoundFiles() = default;

}  // namespace korvane::daemon
