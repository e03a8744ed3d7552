// FoundFiles: what lay in a domain's root folder before the daemon mounted it (files written there
// while the daemon was not running, just after log-in, say) is neither hidden by the mount nor lost.
//
// Before the mount, everything the folder holds is moved aside (renamed, so nothing is copied and
// nothing can be half moved) into a hidden folder beside it, ".korvane-found-<domain>-<time>".
// Once the mount is served, a thread of its own copies what was set aside into the drive through
// the mount, like any program would: each file under its own name, or under a conflict name where
// the drive holds that name already; a folder that the drive has too is merged into. Each entry
// goes from the aside folder once its copy is complete, the folder once empty; a symbolic link is
// made anew in the mount, which keeps it on this device only. What cannot be copied (a pipe, a
// device; a copy that failed) stays aside, said in the log, and is tried again at the next start,
// as is whatever a start that stopped midway left.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvane::daemon {

class FoundFiles {
 public:
  struct Outcome {
    std::vector<std::string> copied;                           // relative paths in the drive
    std::vector<std::pair<std::string, std::string>> renamed;  // (found as, copied as)
    std::vector<std::string> left;                             // stayed aside, with why
  };
  using Told = std::function<void(const Outcome&)>;

  // Sets aside what `root` holds; call before mounting. `tag` names the domain in the aside
  // folders' names. Fails (errno) only when something could not be moved aside: then nothing may
  // be mounted over it.
  static std::expected<FoundFiles, int> setAside(const std::filesystem::path& root, const std::string& tag);

  // Whether anything waits to be brought in.
  bool empty() const { return folders_.empty(); }

  // Brings in what was set aside, now or by earlier starts, on a thread of its own (`told` is
  // called there once it is done, when anything was found). The root must be served by then.
  void bringIn(Told told);
  // The work alone, on the caller's thread; for tests.
  Outcome bringInNow();

  FoundFiles() = default;
  FoundFiles(FoundFiles&&) = default;
  FoundFiles& operator=(FoundFiles&&) = default;
  ~FoundFiles();

 private:
  std::filesystem::path root_;
  std::vector<std::filesystem::path> folders_;  // aside, oldest first
  std::jthread thread_;
};

}  // namespace korvane::daemon
