// Test support: run a program as a child process with a chosen environment and standard input,
// and collect its standard output, standard error and exit status.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvane::testing {

struct ProcessResult {
  // The exit status, or 128 + signal number when a signal ended the child.
  int status = -1;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // The child's whole environment (nothing is inherited).
  std::map<std::string, std::string> environment;
  // Bytes written to the child's standard input.
  std::string input;
  // When false the input stays open (without further bytes) until the child ends.
  bool closeInput = true;
};

// Runs `arguments[0]` (a path) with the arguments and waits for it to end.
ProcessResult runProcess(const std::vector<std::string>& arguments, const ProcessOptions& options);

// Starts `arguments[0]` (a path) with the arguments and `environment` (nothing inherited), its
// standard input from /dev/null, its standard output written to `out` (emptied first) and its
// standard error added to the end of `err` (which may be the same file). The child's pid, or -1
// with the error in errno; the caller waits for it.
pid_t startProcess(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
                   const std::filesystem::path& out, const std::filesystem::path& err);

// A fresh folder below the system's temporary folder, removed with the object.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// An environment whose XDG folders and HOME all lie below `root`, with PATH kept.
std::map<std::string, std::string> isolatedEnvironment(const std::filesystem::path& root);

}  // namespace korvane::testing
