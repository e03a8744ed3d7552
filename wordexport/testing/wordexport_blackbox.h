#pragma once
// Support for tests that run the built programs in a temporary XDG environment whose desktop
// entry for com.microsoft.Word points at the stand-in.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace wordexport::testing {

struct ProgramResult {
  int exitStatus = -1;  // -1 unless the program exited normally
  std::string out;
  std::string err;
};

class XdgSandbox {
 public:
  XdgSandbox();
  XdgSandbox(const XdgSandbox&) = delete;
  XdgSandbox& operator=(const XdgSandbox&) = delete;
  ~XdgSandbox();

  const std::string& root() const { return root_; }
  std::string path(const std::string& name) const { return root_ + "/" + name; }
  // The stand-in's event log (when the control asks for none, it is set to this path).
  std::string eventLog() const { return path("events.log"); }

  // Installs the desktop entry that runs the stand-in with `controlJson` as its control file.
  // The control gets "log" set to eventLog() unless it sets one.
  void installWord(const std::string& controlJson = "{}");
  // Installs an entry with this Exec line verbatim.
  void installWordExec(const std::string& exec);

  std::vector<std::string> environment() const;

  // Runs WordExportRunner with `arguments`, collecting both streams; in `workingDirectory` when
  // one is given, else in the test's own.
  ProgramResult runRunner(const std::vector<std::string>& arguments,
                          const std::string& workingDirectory = "") const;
  // Starts WordExportRunner in the background (standard streams to /dev/null); returns its pid.
  pid_t startRunner(const std::vector<std::string>& arguments) const;
  // Starts the stand-in directly as a child of the test (it is the entry's program).
  pid_t spawnStandin() const;

  std::string read(const std::string& file) const;
  void write(const std::string& file, const std::string& content) const;

 private:
  std::string root_;
};

// Re-checks `condition` (something another process brings about) until it holds or 10 s pass.
bool WaitFor(const std::function<bool()>& condition);
// The launch date the platform reports for a process, as a receipt records it.
double LaunchDateOf(pid_t pid);
// True when no process with `pid` and `launchedAt` is running (gone, a zombie or a reused pid).
bool ProcessGone(pid_t pid, double launchedAt);
// Kills and reaps a child of the test; returns its wait status.
int KillAndReap(pid_t child);

}  // namespace wordexport::testing
