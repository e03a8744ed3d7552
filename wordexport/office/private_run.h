#pragma once
// Everything one korvane-word process leaves on disk, and the helper that removes it.
//
// The runner ends the word processor with SIGKILL, after every export and in its clean-up form, so
// the process can never tidy up after itself. Before anything else (before the office engine
// starts any thread) it forks a janitor: a small child that waits on a pipe. Every path the
// process is about to create outside memory is registered with the janitor first; a temporary
// file that became the target is withdrawn again. When the process ends, however it ends, the
// pipe reaches its end and the janitor removes what is still registered, then exits. The janitor
// runs no office code and touches nothing that was not registered.

#include <sys/types.h>

#include <expected>
#include <string>

namespace wordexport::office {

class Janitor {
 public:
  // Forks the janitor. REQUIRES: the process has one thread. The janitor never returns from here.
  static std::expected<Janitor, std::string> Start();

  Janitor(Janitor&& other) noexcept : pipe_(other.pipe_), child_(other.child_) { other.pipe_ = -1; }
  Janitor& operator=(Janitor&&) = delete;
  Janitor(const Janitor&) = delete;
  // Closing the pipe is what starts the removal.
  ~Janitor();

  // `path` (a file, or a folder with all it holds) is removed when this process ends. Returns
  // false when the janitor cannot be told, in which case the caller must not create the path.
  bool removeAtEnd(const std::string& path);
  // Ends the registrations and waits for the janitor to have removed everything; for a process
  // that ends on its own. Returns the janitor's wait status.
  int finish();

  // `path` stays: it was a temporary file that has become its target.
  bool keep(const std::string& path);

 private:
  Janitor(int pipe, pid_t child) : pipe_(pipe), child_(child) {}
  bool send(char operation, const std::string& path);
  int pipe_;
  pid_t child_;
};

// The private folders of one process: under "<runtime>/korvane-word/<pid>/" its own office
// profile, its temporary folder, caches and the working copies of opened documents. Made with
// mode 0700.
struct RunFolders {
  std::string root;
  std::string profile;
  std::string temporary;
  std::string work;
  std::string cache;
  std::string config;
  std::string runtime;
  std::string certificates;  // the certificate store that signature checks use
  std::string programs;      // the search path for programs: empty, so the engine starts none
};

// Registers the run folder with the janitor, then creates it afresh (a folder left by an earlier
// process with the same identifier is removed first) with a profile in which documents are never
// locked and macros never run, and points the office engine's temporary folder (TMPDIR), its
// caches, settings and runtime files (XDG_CACHE_HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR,
// GSETTINGS_BACKEND in memory), its certificate store (MOZILLA_CERTIFICATE_FOLDER) and its search
// path for programs (PATH, an empty folder) into it. The caller takes what it needs of the old
// environment first.
std::expected<RunFolders, std::string> MakeRunFolders(Janitor& janitor, const std::string& runtime,
                                                      pid_t pid, const std::string& installation);

}  // namespace wordexport::office
