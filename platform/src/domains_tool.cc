// korvane-domains: shows the registered file provider domains and switches them on and off, or
// marks them disconnected, as the user or the system would.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "control.h"
#include "korvane/linux_platform.h"
#include "status_view.h"

namespace {

// main prints this on standard output when help is asked for, and usageError prints it on standard
// error. The commands and options are matched by hand in main, status and keepLocal, so a change
// there needs the same change in this text.
constexpr std::string_view kUsage =
    "Usage: korvane-domains <command> [identifier | path...]\n"
    "\n"
    "Shows and switches the file provider domains of this user.\n"
    "\n"
    "Commands:\n"
    "  list                     print every registered domain as a JSON array, with what the\n"
    "                           running file provider daemon knows of it\n"
    "  enable <identifier>      switch the domain on, as the user would\n"
    "  disable <identifier>     switch the domain off, as the user would\n"
    "  connect <identifier>     mark the domain as connected again\n"
    "  disconnect <identifier>  mark the domain as disconnected\n"
    "  status [identifier] [--watch] [--json]\n"
    "                           show what the running daemon does for every domain (or the one\n"
    "                           named): saved, pending, offline, error or not served; bytes kept\n"
    "                           on this device against the cache limit; pinned paths; transfers in\n"
    "                           flight with their progress; the last conflicts and errors.\n"
    "                           --watch redraws it twice a second until interrupted; --json prints\n"
    "                           one JSON object instead\n"
    "  pin <path>...            keep the files at the paths (and everything below a folder, also\n"
    "                           what arrives later) on this device\n"
    "  unpin <path>...          stop keeping them; the cache may drop them again\n"
    "  free <path>...           drop their downloaded content now; files with changes not yet sent\n"
    "                           or open are kept and listed\n"
    "  keep-local [--remove-from-cloud | --undo] <folder>...\n"
    "                           keep everything in the folders on this device only: nothing in\n"
    "                           them is sent, and they hold what a local disk holds (links, hard\n"
    "                           links, pipes, sockets). A folder the server has already is deleted\n"
    "                           there (and kept here) only with --remove-from-cloud; without it\n"
    "                           nothing changes. --undo takes the mark away: what the folders hold\n"
    "                           is sent, except links, pipes, sockets and files with several\n"
    "                           names, which stay on this device. The same as setting the\n"
    "                           attribute user.korvane.local-only to 1, remove-from-cloud or 0\n"
    "  --help                   show this text\n"
    "\n"
    "A path is absolute or relative to the working folder and must lie in a domain's root folder.\n"
    "status, pin, unpin, free and keep-local need the running file provider daemon.\n"
    "\n"
    "Each listed domain has: identifier, displayName, hidden, userEnabled, disconnected,\n"
    "rootFolder, signals (signals received, by container), mounted (whether the daemon has\n"
    "the root folder mounted), errorState (the File Provider code of the error the domain is\n"
    "stopped by, or null), replicaItems and cachedBytes (items the daemon keeps for the domain\n"
    "and bytes of downloaded content it holds; null while no daemon serves the domain).\n"
    "\n"
    "The registry lives in $XDG_STATE_HOME/korvane/file-provider (default ~/.local/state),\n"
    "the domains' root folders in $XDG_DATA_HOME/korvane/CloudStorage (default ~/.local/share).\n"
    "\n"
    "Exit status: 0 on success, 1 when the command failed, 2 for a usage error.\n";

// Returns the exit status instead of exiting, so a caller writes "return usageError(...)" and main
// passes the 2 on. A command that was well formed but failed returns 1 instead.
int usageError(std::string_view message) {
  std::cerr << "korvane-domains: " << message << "\n" << kUsage;
  return 2;
}

// The registry supplies the list and the daemon only adds to it: without a daemon the command
// still succeeds, with "mounted" false and the two counts null. Only an unreadable registry makes
// it return 1.
int list(korvane::LinuxPlatform& platform) {
  auto domains = platform.registeredDomains();
  if (!domains) {
    std::cerr << "korvane-domains: cannot read the registry: " << domains.error().describe() << "\n";
    return 1;
  }
  // Empty means "do not ask": either the paths could not be worked out from the environment, or an
  // earlier domain's call failed in the loop below.
  std::optional<korvane::control::ControlClient> daemon;
  if (auto paths = korvane::LinuxPlatformPaths::fromEnvironment()) daemon.emplace(korvane::control::socketPath(*paths));
  nlohmann::json out = nlohmann::json::array();
  for (const auto& entry : *domains) {
    nlohmann::json signals = nlohmann::json::object();
    for (const auto& [container, count] : entry.signals) signals[container] = count;
    std::optional<korvane::control::DomainStatus> live;
    if (daemon) {
      auto status = daemon->domainStatus(entry.domain.identifier);
      if (status) {
        // fp::kNoSuchItem comes from a daemon that runs but does not serve this domain, so the
        // next domain is still worth asking about. After another error on the first of three
        // domains, one call has been made and all three show null counts.
        live = *status;
      } else if (!status.error().is(korvane::kFileProviderErrorDomain, korvane::fp::kNoSuchItem)) {
        // Not running, or not answering: do not wait for it once per domain.
        daemon.reset();
      }
    }
    // Takes a pointer to the member so that both counts share one rule: null when there is no live
    // status, which a reader of the JSON can tell from a real 0.
    auto count = [&](std::int64_t korvane::control::DomainStatus::*member) {
      return live ? nlohmann::json((*live).*member) : nlohmann::json(nullptr);
    };
    // errorState is taken from the registry entry, not from the live status, so it is shown
    // without a daemon too; of several recorded errors the first is given. "mounted" is a plain
    // boolean, false also when the daemon could not be asked.
    out.push_back({{"identifier", entry.domain.identifier},
                   {"displayName", entry.domain.displayName},
                   {"hidden", entry.domain.hidden},
                   {"userEnabled", entry.domain.userEnabled},
                   {"disconnected", entry.domain.disconnected},
                   {"rootFolder", platform.domainRoot(entry.domain.identifier).string()},
                   {"signals", std::move(signals)},
                   {"mounted", live && live->mounted},
                   {"errorState", entry.errors.empty() ? nlohmann::json(nullptr) : nlohmann::json(entry.errors.front())},
                   {"replicaItems", count(&korvane::control::DomainStatus::items)},
                   {"cachedBytes", count(&korvane::control::DomainStatus::cachedBytes)}});
  }
  // With its default handler dump throws on a string that is not valid UTF-8; "replace" puts
  // U+FFFD there, so one odd name does not cost the whole listing.
  std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return 0;
}

// Does not connect. A client in the result says nothing about whether a daemon listens; that shows
// in the first call, whose error the caller tests with isNotRunning.
std::optional<korvane::control::ControlClient> daemonClient() {
  auto paths = korvane::LinuxPlatformPaths::fromEnvironment();
  if (!paths) return std::nullopt;
  return korvane::control::ControlClient(korvane::control::socketPath(*paths));
}

int notRunning() {
  std::cerr << "korvane-domains: the file provider daemon is not running\n";
  return 1;
}

// `path` made absolute against the working folder, with "." and ".." resolved lexically and
// without a trailing separator.
std::filesystem::path absoluteLexically(const std::filesystem::path& path) {
  // If the working folder cannot be read, current_path returns an empty path and the result stays
  // relative; insideRoot then finds it outside any absolute root.
  std::error_code ec;
  auto absolute = path.is_absolute() ? path : std::filesystem::current_path(ec) / path;
  // Works on the text alone: the path need not exist and symbolic links are not followed, so
  // "/a/link/../b" becomes "/a/b" wherever the link points.
  absolute = absolute.lexically_normal();
  // "/r/docs/" normalises to itself with an empty file name, and parent_path makes it "/r/docs";
  // otherwise the slash would stay in the relative path sent to the daemon. "/" has no relative
  // part and is left as it is.
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return absolute;
}

// `path` relative to `root` ("" for the root itself), or nullopt when it lies outside.
std::optional<std::string> insideRoot(const std::filesystem::path& path, const std::filesystem::path& root) {
  if (root.empty()) return std::nullopt;
  const auto relative = path.lexically_relative(root);
  // lexically_relative gives an empty path when the two cannot be related, for example when one is
  // absolute and the other is not. Equal paths give "." instead.
  if (relative.empty()) return std::nullopt;
  if (relative == ".") return std::string();
  // Compares a whole path element, not a text prefix. With root "/d/Work", "/d/Work2/a" gives
  // "../Work2/a" and is outside, while "/d/Work/..notes" gives "..notes" and is inside.
  if (*relative.begin() == "..") return std::nullopt;
  return relative.generic_string();
}

// Works in two passes. First each operand is matched to its domain, and one that belongs to none
// ends the command before the daemon is called, so nothing has changed. Then each domain gets one
// call with its paths; a failure in one domain does not hold back the others.
int keep(korvane::LinuxPlatform& platform, std::string_view command, const std::vector<std::string>& operands) {
  using korvane::control::KeepAction;
  // Anything but "pin" and "unpin" becomes kFree, which drops content, so callers must pass one of
  // the three words; main checks this before calling.
  const KeepAction action = command == "pin" ? KeepAction::kPin : command == "unpin" ? KeepAction::kUnpin : KeepAction::kFree;
  auto domains = platform.registeredDomains();
  if (!domains) {
    std::cerr << "korvane-domains: cannot read the registry: " << domains.error().describe() << "\n";
    return 1;
  }
  // The paths of each domain, relative to its root, in the order the domains first appear.
  struct Group {
    std::string identifier;
    std::filesystem::path root;
    std::vector<std::string> paths;
  };
  std::vector<Group> groups;
  for (const auto& operand : operands) {
    const auto path = absoluteLexically(operand);
    // Points into `domains`, which must stay unchanged while the operands are matched.
    const korvane::RegisteredDomain* owner = nullptr;
    std::filesystem::path ownerRoot;
    std::string relative;
    for (const auto& entry : *domains) {
      const auto root = absoluteLexically(platform.domainRoot(entry.domain.identifier));
      auto inside = insideRoot(path, root);
      // The deepest root wins, should one domain's root ever lie in another's.
      if (inside && (owner == nullptr || root.native().size() > ownerRoot.native().size())) {
        // Both roots contain the same path, so the longer text is the deeper folder: for
        // "/c/A/B/x" the root "/c/A/B" beats "/c/A", whichever is registered first.
        owner = &entry;
        ownerRoot = root;
        relative = std::move(*inside);
      }
    }
    if (owner == nullptr) {
      std::cerr << "korvane-domains: " << path.string() << " is not in the root folder of a registered domain\n";
      return 1;
    }
    auto group = std::ranges::find(groups, owner->domain.identifier, &Group::identifier);
    // insert may move the vector's storage, so the iterator is taken again from its result before
    // the path is added through it.
    if (group == groups.end()) group = groups.insert(groups.end(), Group{owner->domain.identifier, ownerRoot, {}});
    group->paths.push_back(std::move(relative));
  }
  const auto daemon = daemonClient();
  if (!daemon) return notRunning();
  int status = 0;
  for (const auto& group : groups) {
    auto skipped = daemon->keep(group.identifier, action, group.paths);
    if (!skipped) {
      // Without a daemon the remaining groups would fail the same way, so the command ends here.
      // Changes already made for earlier groups stay.
      if (korvane::control::ControlClient::isNotRunning(skipped.error())) return notRunning();
      std::cerr << "korvane-domains: " << command << " failed in " << group.identifier << ": "
                << skipped.error().describe() << "\n";
      status = 1;
      continue;
    }
    for (const auto& path : *skipped) {
      // The domain's root comes back as an empty path, and root / "" would print it with a
      // trailing slash.
      const auto absolute = path.empty() ? group.root : group.root / path;
      // Skipped paths are a normal answer, not a failure: they go to standard output and leave the
      // exit status as it is.
      std::cout << (action == KeepAction::kFree ? "kept (not yet sent or open): " : "skipped: ") << absolute.string()
                << "\n";
    }
  }
  return status;
}

// keep-local: through the folder's attribute user.korvane.local-only, which the daemon answers.
int keepLocal(korvane::LinuxPlatform& platform, const std::vector<std::string>& operands) {
  // One value applies to all the folders given, wherever the option stands among them, because the
  // operands are read to the end before anything is set.
  std::string value = "1";
  std::vector<std::string> folders;
  for (const auto& operand : operands) {
    if (operand == "--remove-from-cloud") {
      value = "remove-from-cloud";
    } else if (operand == "--undo") {
      value = "0";
    } else {
      folders.push_back(operand);
    }
  }
  // Looks at the operands again because `value` keeps only the last option seen; the order of the
  // two would otherwise decide silently between deleting on the server and undoing.
  const bool conflicting = std::count(operands.begin(), operands.end(), "--remove-from-cloud") > 0 &&
                           std::count(operands.begin(), operands.end(), "--undo") > 0;
  if (conflicting) return usageError("keep-local takes --remove-from-cloud or --undo, not both");
  if (folders.empty()) return usageError("keep-local takes one or more folders");
  auto domains = platform.registeredDomains();
  if (!domains) {
    std::cerr << "korvane-domains: cannot read the registry: " << domains.error().describe() << "\n";
    return 1;
  }
  // Elsewhere the attribute would be an ordinary one of the folder's own file system.
  for (const auto& folder : folders) {
    // All folders are checked before the first attribute is set, so one wrong path leaves the
    // others untouched.
    const auto path = absoluteLexically(folder);
    const bool inside = std::ranges::any_of(*domains, [&](const korvane::RegisteredDomain& entry) {
      return insideRoot(path, absoluteLexically(platform.domainRoot(entry.domain.identifier))).has_value();
    });
    if (!inside) {
      std::cerr << "korvane-domains: " << path.string() << " is not in the root folder of a registered domain\n";
      return 1;
    }
  }
  int status = 0;
  for (const auto& folder : folders) {
    // Flags of 0 create the attribute or replace its value, so a folder can be marked again or
    // undone with the same call. The size leaves out the terminating NUL.
    if (::setxattr(folder.c_str(), "user.korvane.local-only", value.data(), value.size(), 0) == 0) continue;
    // Saved first, since writing to the stream below may change errno.
    const int error = errno;
    status = 1;
    std::cerr << "korvane-domains: " << folder << ": ";
    // A failure concerns this folder alone: the loop goes on with the next one, and the exit
    // status stays 1 even if the rest succeed.
    switch (error) {
      case EEXIST:
        std::cerr << "the drive's server has this folder (or something in it); keeping it on this device only "
                     "deletes it there. Nothing was changed: add --remove-from-cloud to do that\n";
        break;
      case EXDEV:
        std::cerr << "not everything in it is on this device yet. Nothing was changed: fetch it first with "
                     "\"korvane-domains pin " << folder << "\" and try again once it is downloaded\n";
        break;
      case ENOTDIR:
        std::cerr << "only a folder can be kept on this device only\n";
        break;
      case EINVAL:
        std::cerr << "the root folder of a domain cannot be kept on this device only\n";
        break;
      case ENOTSUP:
      case ENODATA:
        std::cerr << "not in a drive served by the running file provider daemon\n";
        break;
      default:
        std::cerr << std::strerror(error) << "\n";
    }
  }
  return status;
}

// Set by SIGINT and SIGTERM while --watch runs.
volatile std::sig_atomic_t interrupted = 0;

// Only sets a flag, because little else is allowed in a signal handler. pause and the frame loop
// in status read the flag and end the watch in the normal way.
extern "C" void onInterrupt(int) { interrupted = 1; }

// Sleeps for `duration` or until a signal ends the watch; false when it did.
bool pause(std::chrono::milliseconds duration) {
  // The deadline is fixed once on the steady clock, and what is left is worked out again after
  // each sleep. If another signal wakes nanosleep 200 ms into a 500 ms pause, the next round
  // sleeps for the remaining 300 ms; setting the wall clock has no effect.
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (interrupted == 0) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // nanosleep refuses a nanosecond field of a full second or more, hence the split:
    // 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
    timespec wait{static_cast<std::time_t>(nanoseconds / 1'000'000'000), static_cast<long>(nanoseconds % 1'000'000'000)};
    ::nanosleep(&wait, nullptr);
  }
  return false;
}

// Wall clock rather than steady clock, to match the times in DomainStatus (startedNs, timeNs,
// durableNs) that are handed to the renderers along with it.
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Prints one frame, or with --watch a series of them; both go through `collect`. A frame that
// cannot be collected ends the command with 1, also in the middle of a watch, while an interrupted
// watch returns 0.
int status(korvane::LinuxPlatform& platform, const std::vector<std::string>& operands) {
  std::optional<std::string> only;
  bool watch = false;
  bool asJson = false;
  // Hidden, for tests: end the watch after so many frames.
  std::optional<long> frames;
  // Uses an index because --frames also consumes the operand after it. As the last operand,
  // --frames has no number to take and is reported as unexpected.
  for (std::size_t i = 0; i < operands.size(); ++i) {
    const auto& operand = operands[i];
    if (operand == "--watch") {
      watch = true;
    } else if (operand == "--json") {
      asJson = true;
    } else if (operand == "--frames" && i + 1 < operands.size()) {
      char* end = nullptr;
      errno = 0;
      frames = std::strtol(operands[++i].c_str(), &end, 10);
      // `i` already stands on the number here. The tests refuse a value out of range (errno), text
      // without digits (end at the start), trailing characters as in "3x", and anything below 1.
      if (errno != 0 || end == operands[i].c_str() || *end != '\0' || *frames < 1) {
        return usageError("--frames takes a positive number");
      }
    } else if (!operand.starts_with("-") && !only) {
      // Only the first identifier is taken; a second one falls through to the error below.
      only = operand;
    } else {
      return usageError("status: unexpected operand \"" + operand + "\"");
    }
  }
  if (watch && asJson) return usageError("status: --watch and --json do not go together");

  const auto daemon = daemonClient();
  // One frame: the registry and each domain's status now. nullopt after printing why not.
  auto collect = [&]() -> std::optional<std::vector<korvane::statusview::DomainView>> {
    // Read afresh for each frame, so a domain added or removed during a watch shows up in the next
    // one.
    auto domains = platform.registeredDomains();
    if (!domains) {
      std::cerr << "korvane-domains: cannot read the registry: " << domains.error().describe() << "\n";
      return std::nullopt;
    }
    std::vector<korvane::statusview::DomainView> views;
    for (const auto& entry : *domains) {
      if (only && entry.domain.identifier != *only) continue;
      // Tested inside the loop, so with no domain registered the result is an empty list, not a
      // complaint about the daemon.
      if (!daemon) {
        notRunning();
        return std::nullopt;
      }
      // The status starts empty and stays so when the daemon answers fp::kNoSuchItem; the view is
      // still added, so a registered domain that is not served remains visible.
      korvane::statusview::DomainView view{entry.domain.identifier, entry.domain.displayName, std::nullopt};
      auto answer = daemon->domainStatus(entry.domain.identifier);
      if (answer) {
        view.status = std::move(*answer);
      } else if (korvane::control::ControlClient::isNotRunning(answer.error())) {
        notRunning();
        return std::nullopt;
      } else if (!answer.error().is(korvane::kFileProviderErrorDomain, korvane::fp::kNoSuchItem)) {
        // Stricter than list, which prints what it has: here another error discards the whole
        // frame.
        std::cerr << "korvane-domains: status of " << entry.domain.identifier
                  << " failed: " << answer.error().describe() << "\n";
        return std::nullopt;
      }
      views.push_back(std::move(view));
    }
    // Reached only after the whole registry was searched; without `only`, an empty list is a valid
    // frame.
    if (only && views.empty()) {
      std::cerr << "korvane-domains: no domain \"" << *only << "\" is registered\n";
      return std::nullopt;
    }
    return views;
  };

  if (!watch) {
    auto views = collect();
    if (!views) return 1;
    if (asJson) {
      std::cout << korvane::statusview::renderJson(*views, nowNs()).dump(2, ' ', false,
                                                                          nlohmann::json::error_handler_t::replace)
                << "\n";
    } else {
      std::cout << korvane::statusview::renderText(*views, nowNs());
    }
    return 0;
  }

  // Installed only for the watch, so a single status keeps the default effect of the signals. A
  // signal that arrives while a frame is being collected lets that frame finish and be printed.
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  // The pause comes before each frame but the first: --frames 3 prints frames 0, 1 and 2 with two
  // pauses, about a second in all, and does not wait after the last.
  for (long frame = 0; interrupted == 0 && (!frames || frame < *frames); ++frame) {
    if (frame > 0 && !pause(std::chrono::milliseconds(500))) break;
    auto views = collect();
    if (!views) return 1;
    const auto text = korvane::statusview::renderText(*views, nowNs());
    // On a terminal each frame replaces the last (cursor home, clear to the end); elsewhere the
    // frames follow one another, a blank line between them.
    if (terminal) {
      std::cout << "\x1b[H\x1b[J" << text;
    } else {
      std::cout << (frame > 0 ? "\n" : "") << text;
    }
    // Output to a pipe or file is usually buffered in blocks; without the flush a reader would get
    // the frames late and in bunches.
    std::cout.flush();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::umask(077);  // the domain registry is the user's alone
  // An absent command becomes an empty one, which passes through the comparisons below and ends as
  // "missing command".
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kUsage;
    return 0;
  }
  auto platform = korvane::makeLinuxPlatform();
  if (command == "list") {
    if (argc != 2) return usageError("list takes no operand");
    return list(*platform);
  }
  // With no command argc is 1, and argv + 2 would lie beyond the end of the range; min makes both
  // ends equal, which gives an empty list.
  const std::vector<std::string> operands(argv + std::min(argc, 2), argv + argc);
  if (command == "status") return status(*platform, operands);
  if (command == "pin" || command == "unpin" || command == "free") {
    if (operands.empty()) return usageError(std::string(command) + " takes one or more paths");
    return keep(*platform, command, operands);
  }
  if (command == "keep-local") return keepLocal(*platform, operands);
  // Tested before the operand count, so a mistyped command is reported as unknown and not as
  // lacking an identifier.
  const bool known = command == "enable" || command == "disable" || command == "connect" || command == "disconnect";
  if (!known) return usageError(command.empty() ? "missing command" : "unknown command \"" + std::string(command) + "\"");
  if (argc != 3) return usageError(std::string(command) + " takes exactly one identifier");
  const std::string_view identifier = argv[2];
  korvane::Status done;
  // Two settings serve four commands, the second word of each pair giving the opposite value:
  // "disable" calls setUserEnabled with false. The other setting is named for the negative, so
  // "connect" calls setDisconnected with false.
  if (command == "enable" || command == "disable") {
    done = platform->setUserEnabled(identifier, command == "enable");
  } else {
    done = platform->setDisconnected(identifier, command == "disconnect");
  }
  if (!done) {
    if (done.error().is(korvane::kFileProviderErrorDomain, korvane::fp::kNoSuchItem)) {
      std::cerr << "korvane-domains: no domain \"" << identifier << "\" is registered\n";
    } else {
      std::cerr << "korvane-domains: " << command << " failed: " << done.error().describe() << "\n";
    }
    return 1;
  }
  return 0;
}
