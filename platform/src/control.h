// The control channel between the file provider daemon and the programs that manage its domains.
//
// The daemon (korvane-fileproviderd) serves one Unix stream socket per user; LinuxPlatform's domain
// manager (in the host tool and in korvane-domains) calls it for what only the running system can
// answer: signals, error resolution, stabilisation, an item's path in the mount, the pending set
// and a domain's live status. The server accepts a connection only from a peer running as the same
// user (SO_PEERCRED); anything else is closed without an answer.
//
// Wire format: one request per connection, one JSON object on one line each way, at most 1 MiB.
// A request is {"op": <name>, "domain": <identifier>, ...}; an answer is {"ok": {...}} or
// {"error": {"domain": <text>, "code": <integer>}}.
//
// Threading: ControlServer calls its handler from threads of its own, several at once; the handler
// must be thread-safe. ControlClient is a value; each call opens its own connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/error.h"
#include "korvane/identifiers.h"
#include "korvane/linux_platform.h"
#include "korvane/platform.h"

namespace korvane::control {

// $XDG_RUNTIME_DIR/korvane/fileproviderd.sock; without XDG_RUNTIME_DIR,
// $XDG_STATE_HOME/korvane/run/fileproviderd.sock (the state home of `paths`).
std::filesystem::path socketPath(const LinuxPlatformPaths& paths);

// An item of a domain's pending set, as the daemon's replica knows it.
struct PendingItem {
  std::string identifier;
  std::string parentIdentifier;
  std::string filename;
  std::string contentType;
  std::int64_t size = 0;
  ItemVersion version;
  std::uint64_t capabilities = 0;
};

// A transfer in flight: a download or a send of one file.
struct Transfer {
  std::string path;            // the file's path in the domain, relative to its root
  bool upload = false;         // a send to the broker; otherwise a download
  std::int64_t done = 0;       // bytes so far
  std::int64_t total = 0;      // bytes in all; 0 while unknown
  std::int64_t startedNs = 0;  // when it began: wall clock, nanoseconds since the epoch

  bool operator==(const Transfer&) const = default;
};

// Something that happened that the user may want to know of: a conflict copy made, an error.
struct Event {
  std::int64_t timeNs = 0;  // wall clock, nanoseconds since the epoch
  std::string text;         // for people (German)

  bool operator==(const Event&) const = default;
};

// What the running daemon knows of one domain.
struct DomainStatus {
  bool mounted = false;
  bool readOnly = false;
  // The File Provider code of the domain's error state (-1000, -1004), if it is in one.
  std::optional<std::int64_t> errorCode;
  std::int64_t items = 0;        // rows in the domain's replica
  std::int64_t cachedBytes = 0;  // bytes of materialised content in the cache
  std::int64_t pending = 0;      // items with changes not yet sent
  std::int64_t cacheLimit = 0;   // bytes the cache keeps at most; 0: no limit
  std::int64_t pinnedBytes = 0;  // bytes of pinned files kept on this device
  std::vector<std::string> pinned;  // pinned paths, relative to the domain's root
  std::vector<Transfer> transfers;  // in flight now
  std::vector<Event> conflicts;     // the last few, oldest first
  std::vector<Event> errors;        // the last few, oldest first
  // When the last completed flush to disk began (system clock, ns; 0 before the first): what was
  // written through the mount before then is on stable storage.
  std::int64_t durableNs = 0;
  // The disk under the domain's replica is full: the broker's answers cannot be recorded, and
  // what is pending waits until there is room again.
  bool diskFull = false;

  bool operator==(const DomainStatus&) const = default;
};

// What `keep` does to the items at some paths: keep them on this device (and everything below a
// folder, also what arrives later), stop keeping them, or drop their downloaded content.
enum class KeepAction { kPin, kUnpin, kFree };

// The daemon's side. Every method answers for one domain identifier; a domain the daemon does not
// serve fails with File Provider -1005 (or -2001 for signalErrorResolved, as the platform does while
// the extension cannot be found).
class ControlHandler {
 public:
  virtual ~ControlHandler() = default;
  // Starts a change enumeration of the container (the working set for any container) and returns.
  virtual Status signalEnumerator(std::string_view domain, const ItemIdentifier& container) = 0;
  // Clears the domain's error state of that code and resumes its work at once.
  virtual Status signalErrorResolved(std::string_view domain, const Error& error) = 0;
  // Returns once nothing is pending or in flight, or fails with Cocoa 3072 after `timeout`.
  virtual Status waitForStabilization(std::string_view domain, std::chrono::milliseconds timeout) = 0;
  // The item's path in the mount; nullopt when the item has no location.
  virtual Result<std::optional<std::filesystem::path>> userVisibleURL(std::string_view domain,
                                                                      const ItemIdentifier& item) = 0;
  // One page of the pending set: at most `limit` items after `offset`, and the next offset if any.
  virtual Result<std::pair<std::vector<PendingItem>, std::optional<std::int64_t>>> pendingItems(
      std::string_view domain, std::int64_t offset, std::int64_t limit) = 0;
  virtual Result<DomainStatus> domainStatus(std::string_view domain) = 0;
  // Pins, unpins or frees the items at `paths` (relative to the domain's root). Returns the paths
  // skipped (for kFree: files with bytes not yet sent, or open); fails with POSIX ENOENT for a
  // path the domain does not have.
  virtual Result<std::vector<std::string>> keep(std::string_view domain, KeepAction action,
                                                const std::vector<std::string>& paths) = 0;
};

class ControlServer {
 public:
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;
  // Stops accepting, waits for calls in progress, and removes the socket file.
  ~ControlServer();

  // Binds `path` (mode 0600, its folder created 0700; a stale socket file left by a dead daemon is
  // replaced) and serves `handler`, which must outlive the server.
  static Result<std::unique_ptr<ControlServer>> start(std::filesystem::path path, ControlHandler& handler);

 private:
  struct State;
  explicit ControlServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The message codec on its own, as the server and the client use it (for tests and fuzzing).
// The answer line (without its line feed) that the server sends for one request line; the
// handler is called for a well-formed request.
std::string answerLine(ControlHandler& handler, std::string_view request);
// The client's reading of an answer line to each kind of request: the error the daemon answered,
// or POSIX EPROTO for a malformed answer.
Status decodeEmptyAnswer(std::string_view line);
Result<std::optional<std::filesystem::path>> decodeURLAnswer(std::string_view line);
Result<std::pair<std::vector<PendingItem>, std::optional<std::int64_t>>> decodePendingAnswer(std::string_view line);
Result<DomainStatus> decodeStatusAnswer(std::string_view line);
Result<std::vector<std::string>> decodeKeepAnswer(std::string_view line);

// The calling side. Every call fails with `notRunning()` when no daemon listens at the path, so that
// the caller can fall back to recording the call in the registry.
class ControlClient {
 public:
  explicit ControlClient(std::filesystem::path path) : path_(std::move(path)) {}

  static Error notRunning();
  static bool isNotRunning(const Error& error);

  Status signalEnumerator(std::string_view domain, const ItemIdentifier& container) const;
  Status signalErrorResolved(std::string_view domain, const Error& error) const;
  Status waitForStabilization(std::string_view domain, std::chrono::milliseconds timeout) const;
  Result<std::optional<std::filesystem::path>> userVisibleURL(std::string_view domain, const ItemIdentifier& item) const;
  Result<std::pair<std::vector<PendingItem>, std::optional<std::int64_t>>> pendingItems(std::string_view domain,
                                                                                        std::int64_t offset,
                                                                                        std::int64_t limit) const;
  Result<DomainStatus> domainStatus(std::string_view domain) const;
  Result<std::vector<std::string>> keep(std::string_view domain, KeepAction action,
                                        const std::vector<std::string>& paths) const;

 private:
  std::filesystem::path path_;
};

}  // namespace korvane::control
