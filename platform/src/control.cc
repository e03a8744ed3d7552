/*
 * Carries requests between clients and the file provider daemon over a Unix stream socket: a
 * connection serves one request and one answer, each a single line of JSON. On the client side,
 * call() connects, sends the line and reads the answer, which a decode function turns into a typed
 * result. On the server side, acceptLoop() hands a connection to a thread of its own, where
 * serve() reads the line and answerLine() runs dispatch() against the handler. The server's
 * threads share State, and a wake descriptor in it ends their socket waits when the server stops.
 */
#include "control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "korvane/strict_json.h"
#include "korvane/try.h"

namespace korvane::control {

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// 1048576 bytes, not counting the line feed. call() checks a request against it before sending,
// and receiveLine() enforces it while reading on both sides.
constexpr std::size_t kMaxMessage = std::size_t{1} << 20;
// A daemon that does not take a connection within this time is treated as stuck, not absent.
constexpr std::chrono::milliseconds kConnectTimeout{2000};
// Every call but waitForStabilization answers from what the daemon holds in memory or its replica.
constexpr std::chrono::milliseconds kAnswerTimeout{15000};
// Added to the wait the client asks for, so that the daemon's own time-out answer can still
// arrive: a wait of 30000 ms gives the exchange 35000 ms.
constexpr std::chrono::milliseconds kStabilizationSlack{5000};
// How long the server gives a peer to send its request and to take the answer.
constexpr std::chrono::milliseconds kPeerTimeout{5000};
// A connection takes one thread, so this bounds the threads at work. At the limit acceptLoop()
// accepts nothing and new clients wait in the listen backlog.
constexpr std::size_t kMaxConnections = 16;
// The longest stabilisation wait and the largest pending page either side deals in: a handler
// computes a deadline and a page's end from them, which must stay far from their types' range.
constexpr std::chrono::milliseconds kLongestStabilization = std::chrono::hours(24);
constexpr std::int64_t kLargestPendingPage = 1000;

// `number` is an errno value. The description stays in this process: errorAnswer() sends just the
// domain and the code.
Error posixError(int number, std::string_view what) {
  UserInfo info;
  info.emplace(std::string(kDebugDescriptionKey), std::string(what));
  return Error(kPOSIXErrorDomain, number, std::move(info));
}

// Sole owner of a descriptor, with -1 standing for none. Moving leaves the source empty, so that a
// descriptor is closed once, by the last object to hold it.
class Fd {
 public:
  Fd() = default;
  // Takes a system call's result as it is: the -1 of a failed call gives an empty Fd, which the
  // caller then tests.
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // May be called repeatedly. The -1 keeps the destructor from closing the number again, which by
  // then could belong to a file another thread has opened.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Rounded up, so that 0.3 ms left gives a poll of 1 ms rather than a busy loop of zero waits. A
// deadline in the past gives 0, which polls without blocking. The upper bound makes even
// Clock::time_point::max() fit an int.
int remainingMilliseconds(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 1'000'000'000));
}

// Waits until `fd` has one of `events`, the deadline passes (ETIMEDOUT) or `wake` becomes readable
// (ECANCELED; -1 for none).
Status waitFor(int fd, short events, Clock::time_point deadline, int wake) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(fds, wake >= 0 ? 2 : 1, remainingMilliseconds(deadline));
    if (ready < 0) {
      // The deadline is absolute, so a wait restarted after a signal lasts just for the time still
      // left.
      if (errno == EINTR) continue;
      return fail(posixError(errno, "poll failed"));
    }
    // Looked at before `fd`, so that a stop wins when both are ready.
    if (wake >= 0 && (fds[1].revents & POLLIN) != 0) return fail(posixError(ECANCELED, "the server is stopping"));
    // An error or a hang-up counts as ready too; the caller's next send or recv then reports what
    // happened.
    if (fds[0].revents != 0) return {};
    // The clock is asked again because a poll capped by remainingMilliseconds() can run out before
    // the deadline; the loop then polls once more.
    if (ready == 0 && Clock::now() >= deadline) return fail(posixError(ETIMEDOUT, "the peer did not answer in time"));
  }
}

// Sends first and waits only when the socket is full, so `fd` must be non-blocking: a blocking
// send would heed neither the deadline nor `wake`. After a failure part of the bytes may have gone
// out.
Status sendAll(int fd, std::string_view bytes, Clock::time_point deadline, int wake) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone away into an EPIPE error; by default SIGPIPE would
    // end the process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(posixError(errno, "cannot send to the peer"));
    KORVANE_RETURN_IF_ERROR(waitFor(fd, POLLOUT, deadline, wake));
  }
  return {};
}

// One line without its line feed. A peer that sends more than kMaxMessage bytes without a line
// feed fails with EMSGSIZE; one that closes before the line feed, with EPROTO.
Result<std::string> receiveLine(int fd, Clock::time_point deadline, int wake) {
  std::string line;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      const std::string_view chunk(buffer, static_cast<std::size_t>(got));
      if (const auto end = chunk.find('\n'); end != std::string_view::npos) {
        // `end` is the number of bytes before the line feed in this chunk, so a line of exactly
        // 1048576 bytes passes and one of 1048577 fails.
        if (line.size() + end > kMaxMessage) break;
        // Bytes after the line feed are dropped, as a connection carries one message in each
        // direction.
        line.append(chunk.substr(0, end));
        return line;
      }
      line.append(chunk);
      // Tested after each chunk, so an endless line is given up at most one buffer, 16384 bytes,
      // past the limit.
      if (line.size() > kMaxMessage) break;
      continue;
    }
    if (got == 0) return fail(posixError(EPROTO, "the peer closed the connection before a whole message"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(posixError(errno, "cannot receive from the peer"));
    KORVANE_RETURN_IF_ERROR(waitFor(fd, POLLIN, deadline, wake));
  }
  return fail(posixError(EMSGSIZE, "message larger than 1 MiB"));
}

// sun_path has 108 bytes on Linux and must hold the terminating zero too, so the longest path that
// fits has 107. Cutting a longer one would name a different file.
Result<sockaddr_un> socketAddress(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof address.sun_path) {
    return fail(posixError(ENAMETOOLONG, "the control socket's path does not fit a socket address"));
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Asks the kernel, not the peer, who is at the other end. connectTo() checks the server with it
// and acceptLoop() the client. A failed query counts as another user.
bool peerIsSameUser(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return false;
  }
  return credentials.uid == ::geteuid();
}

// A connected, non-blocking socket to the server at `path`.
Result<Fd> connectTo(const std::filesystem::path& path) {
  auto address = socketAddress(path);
  // No server can listen at a path that does not fit an address.
  if (!address) return fail(ControlClient::notRunning());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(posixError(errno, "cannot create a socket"));
  // A blocking connect to a Unix socket waits only while the server's backlog is full; the send
  // time-out bounds that wait.
  timeval limit{};
  limit.tv_sec = kConnectTimeout.count() / 1000;
  limit.tv_usec = static_cast<suseconds_t>((kConnectTimeout.count() % 1000) * 1000);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int connected = 0;
  do {
    connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    const int error_number = errno;
    // No such file, a socket file nobody listens on, or a path component that is not a folder: in
    // these cases there is no server. clearStaleSocket() deletes a file on the strength of this,
    // so an error that leaves doubt must not be added here.
    if (error_number == ENOENT || error_number == ECONNREFUSED || error_number == ENOTDIR) {
      return fail(ControlClient::notRunning());
    }
    // The send time-out ran out while the backlog was full. A server exists then, so this must
    // stay distinct from notRunning().
    if (error_number == EAGAIN || error_number == EINPROGRESS) {
      return fail(posixError(ETIMEDOUT, "the file provider daemon does not take connections"));
    }
    return fail(posixError(error_number, "cannot connect to the file provider daemon"));
  }
  // Whoever listens there must be this user's own daemon.
  if (!peerIsSameUser(fd.get())) {
    return fail(posixError(EPERM, "the control socket belongs to another user"));
  }
  // From here on the socket must not block: sendAll() and receiveLine() get to waitFor(), and so
  // to their deadline, through EAGAIN.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(posixError(errno, "cannot configure the socket"));
  }
  return fd;
}

// Text for the wire: fails (instead of throwing or replacing bytes) when a value is not UTF-8.
Result<std::string> serialize(const Json& value) {
  try {
    // Without an indent dump() writes a single line and escapes line feeds inside strings, which
    // is what lets a line feed mark the end of a message. By default it throws on invalid UTF-8.
    return value.dump();
  } catch (const Json::exception&) {
    return fail(posixError(EILSEQ, "a value is not valid UTF-8"));
  }
}

Json errorAnswer(const Error& error) { return {{"error", {{"domain", error.domain()}, {"code", error.code()}}}}; }

// The line for an answer; an answer that cannot be serialised becomes the error saying so.
std::string answerText(const Json& answer) {
  auto text = serialize(answer);
  // A path containing the byte 0xFF, for example, makes the client receive an EILSEQ error in
  // place of the result.
  if (!text) text = serialize(errorAnswer(text.error()));
  return text ? *text : std::string();
}

// The "ok" object of an answer, or the error it carries.
Result<Json> decodeAnswer(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return fail(posixError(EPROTO, "the daemon's answer is not a JSON object"));
  // Looked up first, so an answer with both members counts as a success.
  if (auto ok = parsed->find("ok"); ok != parsed->end()) {
    if (!ok->is_object()) return fail(posixError(EPROTO, "the daemon's answer is malformed"));
    return std::move(*ok);
  }
  if (auto error = parsed->find("error"); error != parsed->end() && error->is_object()) {
    auto domain = json::requiredString(*error, "domain");
    auto code = json::requiredInt(*error, "code");
    // The daemon's error becomes the caller's own, with the same domain and code, so that
    // Error::is() works across the two processes.
    if (domain && code) return fail(Error(*domain, *code));
  }
  return fail(posixError(EPROTO, "the daemon's answer is malformed"));
}

// The daemon's answer line to `request`.
Result<std::string> call(const std::filesystem::path& path, const Json& request, std::chrono::milliseconds timeout) {
  // Connect first: without a daemon every call reports just that, whatever its arguments.
  KORVANE_ASSIGN_OR_RETURN(auto fd, connectTo(path));
  KORVANE_ASSIGN_OR_RETURN(auto text, serialize(request));
  // Measured without the line feed, the way receiveLine() counts.
  if (text.size() > kMaxMessage) return fail(posixError(EMSGSIZE, "request larger than 1 MiB"));
  // One deadline covers sending and receiving together. Connecting came before it and has its own
  // limit of 2 s.
  const auto deadline = Clock::now() + timeout;
  KORVANE_RETURN_IF_ERROR(sendAll(fd.get(), text + "\n", deadline, -1));
  return receiveLine(fd.get(), deadline, -1);
}

Json request(std::string_view op, std::string_view domain) { return {{"op", op}, {"domain", domain}}; }

// For request fields that have the right type but an unusable value, such as a negative time-out.
Error malformed(std::string_view what) {
  UserInfo info;
  info.emplace(std::string(kDebugDescriptionKey), std::string(what));
  return Error(kCocoaErrorDomain, cocoa::kCoderReadCorrupt, std::move(info));
}

// The keys must match decodePending(), which requires all of them. The two parts of the version
// are laid flat beside the other members.
Json encodePending(const PendingItem& item) {
  return {{"identifier", item.identifier},
          {"parentIdentifier", item.parentIdentifier},
          {"filename", item.filename},
          {"contentType", item.contentType},
          {"size", item.size},
          {"contentVersion", item.version.contentVersion},
          {"metadataVersion", item.version.metadataVersion},
          {"capabilities", item.capabilities}};
}

Result<PendingItem> decodePending(const Json& value) {
  KORVANE_RETURN_IF_ERROR(json::expectObject(value, "pending item"));
  PendingItem item;
  KORVANE_ASSIGN_OR_RETURN(item.identifier, json::requiredString(value, "identifier"));
  KORVANE_ASSIGN_OR_RETURN(item.parentIdentifier, json::requiredString(value, "parentIdentifier"));
  KORVANE_ASSIGN_OR_RETURN(item.filename, json::requiredString(value, "filename"));
  KORVANE_ASSIGN_OR_RETURN(item.contentType, json::requiredString(value, "contentType"));
  KORVANE_ASSIGN_OR_RETURN(item.size, json::requiredInt(value, "size"));
  KORVANE_ASSIGN_OR_RETURN(item.version.contentVersion, json::requiredString(value, "contentVersion"));
  KORVANE_ASSIGN_OR_RETURN(item.version.metadataVersion, json::requiredString(value, "metadataVersion"));
  auto capabilities = value.find("capabilities");
  // The parser stores a non-negative integer as unsigned, so values up to 2^64 - 1 pass intact,
  // while -1 and 1.0 are refused instead of converted.
  if (capabilities == value.end() || !capabilities->is_number_unsigned()) {
    return fail(json::mistyped("capabilities", "an unsigned integer"));
  }
  item.capabilities = capabilities->get<std::uint64_t>();
  return item;
}

Json encodeEvents(const std::vector<Event>& events) {
  // Starts as an array so that an empty list is sent as []. A default Json is null, which
  // optionalArray() would refuse.
  Json out = Json::array();
  for (const auto& event : events) out.push_back({{"timeNs", event.timeNs}, {"text", event.text}});
  return out;
}

// Counterpart of decodeStatus(), which must read the same keys. A member added here has to be
// optional there, or a new client would fail against an older daemon.
Json encodeStatus(const DomainStatus& status) {
  Json transfers = Json::array();
  for (const auto& transfer : status.transfers) {
    transfers.push_back({{"path", transfer.path},
                         {"upload", transfer.upload},
                         {"done", transfer.done},
                         {"total", transfer.total},
                         {"startedNs", transfer.startedNs}});
  }
  return {{"mounted", status.mounted},
          {"readOnly", status.readOnly},
          {"errorCode", status.errorCode ? Json(*status.errorCode) : Json(nullptr)},
          {"items", status.items},
          {"cachedBytes", status.cachedBytes},
          {"pending", status.pending},
          {"cacheLimit", status.cacheLimit},
          {"pinnedBytes", status.pinnedBytes},
          {"durableNs", status.durableNs},
          {"diskFull", status.diskFull},
          {"pinned", status.pinned},
          {"transfers", std::move(transfers)},
          {"conflicts", encodeEvents(status.conflicts)},
          {"errors", encodeEvents(status.errors)}};
}

// The array at `key`; an absent member is an empty one. REQUIRES: `object` is an object.
Result<Json> optionalArray(const Json& object, std::string_view key) {
  const auto member = object.find(key);
  if (member == object.end()) return Json::array();
  // An explicit null is a wrong type here, not an absent member.
  if (!member->is_array()) return fail(json::mistyped(key, "an array"));
  return *member;
}

// The array of strings at `key`: required or, when absent, empty.
Result<std::vector<std::string>> decodeStrings(const Json& object, std::string_view key, bool required) {
  // Tested separately because optionalArray() would turn the missing member into an empty list.
  if (required && !object.contains(key)) return fail(json::missing(key));
  KORVANE_ASSIGN_OR_RETURN(const auto array, optionalArray(object, key));
  std::vector<std::string> out;
  for (const auto& entry : array) {
    if (!entry.is_string()) return fail(json::mistyped(key, "an array of strings"));
    out.push_back(entry.get<std::string>());
  }
  return out;
}

Result<std::vector<Event>> decodeEvents(const Json& object, std::string_view key) {
  KORVANE_ASSIGN_OR_RETURN(const auto array, optionalArray(object, key));
  std::vector<Event> events;
  for (const auto& entry : array) {
    KORVANE_RETURN_IF_ERROR(json::expectObject(entry, "event"));
    Event event;
    KORVANE_ASSIGN_OR_RETURN(event.timeNs, json::requiredInt(entry, "timeNs"));
    KORVANE_ASSIGN_OR_RETURN(event.text, json::requiredString(entry, "text"));
    events.push_back(std::move(event));
  }
  return events;
}

// Both directions use this table: keepActionName() takes the name to send from it and dispatch()
// looks the received name up, so a new action needs a row here to cross the wire.
constexpr std::pair<KeepAction, std::string_view> kKeepActions[] = {
    {KeepAction::kPin, "pin"}, {KeepAction::kUnpin, "unpin"}, {KeepAction::kFree, "free"}};

std::string_view keepActionName(KeepAction action) {
  for (const auto& [value, name] : kKeepActions) {
    if (value == action) return name;
  }
  return "";
}

// Stops at the first bad member and gives up what was read so far. The caller must have made sure
// that `value` is an object; decodeAnswer() does.
Result<DomainStatus> decodeStatus(const Json& value) {
  DomainStatus status;
  KORVANE_ASSIGN_OR_RETURN(status.mounted, json::requiredBool(value, "mounted"));
  KORVANE_ASSIGN_OR_RETURN(status.readOnly, json::requiredBool(value, "readOnly"));
  KORVANE_ASSIGN_OR_RETURN(status.errorCode, json::optionalInt(value, "errorCode"));
  KORVANE_ASSIGN_OR_RETURN(status.items, json::requiredInt(value, "items"));
  KORVANE_ASSIGN_OR_RETURN(status.cachedBytes, json::requiredInt(value, "cachedBytes"));
  KORVANE_ASSIGN_OR_RETURN(status.pending, json::requiredInt(value, "pending"));
  // A daemon older than these members leaves them out.
  KORVANE_ASSIGN_OR_RETURN(auto cacheLimit, json::optionalInt(value, "cacheLimit"));
  // From here on an absent limit and a limit of 0 look the same to the caller.
  status.cacheLimit = cacheLimit.value_or(0);
  KORVANE_ASSIGN_OR_RETURN(auto pinnedBytes, json::optionalInt(value, "pinnedBytes"));
  status.pinnedBytes = pinnedBytes.value_or(0);
  KORVANE_ASSIGN_OR_RETURN(auto durableNs, json::optionalInt(value, "durableNs"));
  status.durableNs = durableNs.value_or(0);
  KORVANE_ASSIGN_OR_RETURN(auto diskFull, json::optionalBool(value, "diskFull"));
  status.diskFull = diskFull.value_or(false);
  KORVANE_ASSIGN_OR_RETURN(status.pinned, decodeStrings(value, "pinned", false));
  KORVANE_ASSIGN_OR_RETURN(const auto transfers, optionalArray(value, "transfers"));
  for (const auto& entry : transfers) {
    KORVANE_RETURN_IF_ERROR(json::expectObject(entry, "transfer"));
    Transfer transfer;
    KORVANE_ASSIGN_OR_RETURN(transfer.path, json::requiredString(entry, "path"));
    KORVANE_ASSIGN_OR_RETURN(transfer.upload, json::requiredBool(entry, "upload"));
    KORVANE_ASSIGN_OR_RETURN(transfer.done, json::requiredInt(entry, "done"));
    KORVANE_ASSIGN_OR_RETURN(transfer.total, json::requiredInt(entry, "total"));
    KORVANE_ASSIGN_OR_RETURN(transfer.startedNs, json::requiredInt(entry, "startedNs"));
    status.transfers.push_back(std::move(transfer));
  }
  KORVANE_ASSIGN_OR_RETURN(status.conflicts, decodeEvents(value, "conflicts"));
  KORVANE_ASSIGN_OR_RETURN(status.errors, decodeEvents(value, "errors"));
  return status;
}

// Runs one request against the handler; the result is the "ok" object.
Result<Json> dispatch(ControlHandler& handler, const Json& message) {
  KORVANE_RETURN_IF_ERROR(json::expectObject(message, "request"));
  KORVANE_ASSIGN_OR_RETURN(const auto op, json::requiredString(message, "op"));
  KORVANE_ASSIGN_OR_RETURN(const auto domain, json::requiredString(message, "domain"));
  if (op == "signalEnumerator") {
    KORVANE_ASSIGN_OR_RETURN(auto container, json::requiredString(message, "container"));
    KORVANE_RETURN_IF_ERROR(handler.signalEnumerator(domain, ItemIdentifier{std::move(container)}));
    return Json::object();
  }
  if (op == "signalErrorResolved") {
    KORVANE_ASSIGN_OR_RETURN(auto errorDomain, json::requiredString(message, "errorDomain"));
    KORVANE_ASSIGN_OR_RETURN(auto code, json::requiredInt(message, "code"));
    KORVANE_RETURN_IF_ERROR(handler.signalErrorResolved(domain, Error(errorDomain, code)));
    return Json::object();
  }
  if (op == "waitForStabilization") {
    KORVANE_ASSIGN_OR_RETURN(auto milliseconds, json::requiredInt(message, "timeoutMilliseconds"));
    if (milliseconds < 0) return fail(malformed("negative time-out"));
    // A longer wait is shortened, not refused: 48 hours become 24.
    const auto timeout = std::min(std::chrono::milliseconds(milliseconds), kLongestStabilization);
    KORVANE_RETURN_IF_ERROR(handler.waitForStabilization(domain, timeout));
    return Json::object();
  }
  if (op == "userVisibleURL") {
    KORVANE_ASSIGN_OR_RETURN(auto item, json::requiredString(message, "item"));
    KORVANE_ASSIGN_OR_RETURN(auto path, handler.userVisibleURL(domain, ItemIdentifier{std::move(item)}));
    // An empty result is sent as null and remains a success; decodeURLAnswer() turns it back into
    // an empty optional.
    return Json{{"path", path ? Json(path->string()) : Json(nullptr)}};
  }
  if (op == "pendingItems") {
    KORVANE_ASSIGN_OR_RETURN(auto offset, json::requiredInt(message, "offset"));
    KORVANE_ASSIGN_OR_RETURN(auto limit, json::requiredInt(message, "limit"));
    if (offset < 0 || limit <= 0) return fail(malformed("offset or limit out of range"));
    // Lowered before the overflow test, so that the test uses the page size the handler will get:
    // a limit of 5000 becomes 1000, and the largest offset accepted is then INT64_MAX - 1000.
    limit = std::min(limit, kLargestPendingPage);
    // Written as a subtraction because offset + limit could itself overflow, which is undefined
    // for signed integers.
    if (offset > INT64_MAX - limit) return fail(malformed("offset out of range"));
    KORVANE_ASSIGN_OR_RETURN(auto page, handler.pendingItems(domain, offset, limit));
    Json items = Json::array();
    for (const auto& item : page.first) items.push_back(encodePending(item));
    return Json{{"items", std::move(items)}, {"next", page.second ? Json(*page.second) : Json(nullptr)}};
  }
  if (op == "domainStatus") {
    KORVANE_ASSIGN_OR_RETURN(auto status, handler.domainStatus(domain));
    return encodeStatus(status);
  }
  if (op == "keep") {
    KORVANE_ASSIGN_OR_RETURN(const auto name, json::requiredString(message, "action"));
    // Searches by the second half of the pairs, the name on the wire; a name without a row gives
    // the end of the table.
    const auto* action = std::ranges::find(kKeepActions, std::string_view(name), &std::pair<KeepAction, std::string_view>::second);
    if (action == std::end(kKeepActions)) return fail(malformed("unknown keep action"));
    // Required, so that a request lacking the list is an error rather than an order for no paths.
    KORVANE_ASSIGN_OR_RETURN(const auto paths, decodeStrings(message, "paths", true));
    KORVANE_ASSIGN_OR_RETURN(auto skipped, handler.keep(domain, action->first, paths));
    return Json{{"skipped", std::move(skipped)}};
  }
  // A client newer than this server gets this answer for an operation added since.
  return fail(posixError(EOPNOTSUPP, "unknown operation"));
}

// Prepares the socket's folder: created 0700, or an existing one of this user narrowed to 0700.
Status prepareFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  // Creates missing parents as well, with the process's default mode; just the last folder is
  // narrowed below.
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(errorFromErrno(ec.value(), FileOperation::kWrite));
  struct stat info {};
  // lstat does not follow a symbolic link, so a link in the folder's place fails the next test
  // even if it leads to a folder of this user.
  if (::lstat(folder.c_str(), &info) != 0) return fail(errorFromErrno(errno, FileOperation::kWrite));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return fail(posixError(EPERM, "the control socket's folder belongs to another user"));
  }
  // Acts when group or others have some access: 0755 & 077 is 055, so the mode becomes 0700, while
  // 0700 & 077 is 0 and nothing changes.
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return fail(errorFromErrno(errno, FileOperation::kWrite));
  }
  return {};
}

// Removes a socket file that no server listens on any more; fails when one does, or when the
// path holds something other than a socket.
Status clearStaleSocket(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return fail(errorFromErrno(errno, FileOperation::kWrite));
  }
  if (!S_ISSOCK(info.st_mode)) return fail(posixError(EEXIST, "something other than a socket is in the way"));
  // A socket file outlives a server that ended without removing it, so connecting is the way to
  // tell. The trial connection closes on return without a request, and serve() ends such a
  // connection without an answer.
  auto live = connectTo(path);
  if (live) return fail(posixError(EADDRINUSE, "another file provider daemon is serving this user"));
  // A time-out or another user's server, for instance, does not show that the file is stale, so it
  // stays where it is.
  if (!ControlClient::isNotRunning(live.error())) return fail(std::move(live).error());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errorFromErrno(errno, FileOperation::kWrite));
  return {};
}

}  // namespace

// Works on text alone, without a socket. A parse error, an error from dispatch() and a standard
// exception out of the handler become an "error" line, so that one bad request does not end the
// daemon.
std::string answerLine(ControlHandler& handler, std::string_view request) {
  Result<Json> result = json::parse(request);
  if (result) {
    try {
      // dispatch() reads the request held in `result` and has returned before the assignment
      // replaces it.
      result = dispatch(handler, *result);
    } catch (const std::exception&) {
      result = fail(posixError(EIO, "the request failed unexpectedly"));
    }
  }
  return answerText(result ? Json{{"ok", std::move(*result)}} : errorAnswer(result.error()));
}

Status decodeEmptyAnswer(std::string_view line) {
  KORVANE_RETURN_IF_ERROR(decodeAnswer(line));
  return {};
}

// A failed Result means that the call went wrong; an empty optional inside a good one means that
// the daemon answered and had no path to give.
Result<std::optional<std::filesystem::path>> decodeURLAnswer(std::string_view line) {
  KORVANE_ASSIGN_OR_RETURN(auto answer, decodeAnswer(line));
  auto path = json::optionalString(answer, "path");
  if (!path) return fail(posixError(EPROTO, "the daemon's answer is malformed"));
  if (!*path) return std::optional<std::filesystem::path>();
  return std::optional<std::filesystem::path>(std::move(**path));
}

Result<std::pair<std::vector<PendingItem>, std::optional<std::int64_t>>> decodePendingAnswer(std::string_view line) {
  KORVANE_ASSIGN_OR_RETURN(auto answer, decodeAnswer(line));
  auto items = answer.find("items");
  // Two layers again: a failed result is a member of the wrong type, an empty optional is the
  // absence of a next page.
  auto next = json::optionalInt(answer, "next");
  if (items == answer.end() || !items->is_array() || !next) {
    return fail(posixError(EPROTO, "the daemon's answer is malformed"));
  }
  std::vector<PendingItem> page;
  for (const auto& value : *items) {
    auto item = decodePending(value);
    // One bad item fails the whole page. Leaving it out would hide it, since the caller goes on
    // from `next`.
    if (!item) return fail(posixError(EPROTO, "the daemon's answer is malformed"));
    page.push_back(std::move(*item));
  }
  return std::pair(std::move(page), *next);
}

// A missing list is an error, not a sign that nothing was skipped.
Result<std::vector<std::string>> decodeKeepAnswer(std::string_view line) {
  KORVANE_ASSIGN_OR_RETURN(auto answer, decodeAnswer(line));
  auto skipped = decodeStrings(answer, "skipped", true);
  if (!skipped) return fail(posixError(EPROTO, "the daemon's answer is malformed"));
  return skipped;
}

Result<DomainStatus> decodeStatusAnswer(std::string_view line) {
  KORVANE_ASSIGN_OR_RETURN(auto answer, decodeAnswer(line));
  auto status = decodeStatus(answer);
  // The error naming the bad member is replaced by EPROTO, which tells the caller that the answer
  // was at fault and not its request.
  if (!status) return fail(posixError(EPROTO, "the daemon's answer is malformed"));
  return status;
}

// Client and server must pass the same directories to meet. A runtime directory of /run/user/1000
// gives /run/user/1000/korvane/fileproviderd.sock. The folder holding the socket is narrowed to
// 0700 by prepareFolder(), so it should not be one that other users need.
std::filesystem::path socketPath(const LinuxPlatformPaths& paths) {
  if (paths.runtimeDir) return *paths.runtimeDir / "korvane" / "fileproviderd.sock";
  return paths.stateHome / "korvane" / "run" / "fileproviderd.sock";
}

// ---- server ----

struct ControlServer::State {
  // Keeps a reference to the handler, which must outlive the server and accept calls from several
  // threads at once, as connections are served in parallel.
  State(std::filesystem::path socket, ControlHandler& served) : path(std::move(socket)), handler(served) {}

  void acceptLoop();
  void serve(Fd connection);
  void reapFinished();

  const std::filesystem::path path;
  ControlHandler& handler;
  Fd listener;
  // Readable once the server stops: wakes the acceptor and every connection waiting for its peer.
  Fd wake;
  // Device and inode of the socket file as bound, by which the destructor recognises it before
  // deleting.
  dev_t device = 0;
  ino_t inode = 0;
  std::thread acceptor;

  // Guards stopping, connections and finished. The path, the handler and the two descriptors are
  // set before the acceptor starts and are read without it.
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  std::list<std::thread> connections;
  // A thread cannot join itself, so serve() leaves its id here for reapFinished(). Until then the
  // thread is in `connections` as well.
  std::vector<std::thread::id> finished;
};

// Called by the acceptor thread. It takes the finished threads out under the lock and joins them
// after releasing it, so that other connections are not held up.
void ControlServer::State::reapFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mutex);
    for (const auto id : finished) {
      auto it = std::ranges::find_if(connections, [&](const std::thread& t) { return t.get_id() == id; });
      if (it != connections.end()) {
        done.push_back(std::move(*it));
        connections.erase(it);
      }
    }
    finished.clear();
  }
  for (auto& thread : done) thread.join();
}

void ControlServer::State::acceptLoop() {
  for (;;) {
    // Runs once per round, so a thread that finishes while the acceptor waits for a client is
    // joined in the round after that wait.
    reapFinished();
    {
      std::unique_lock lock(mutex);
      // Finished threads do not count: 16 connections with 1 finished give 15, and the loop goes
      // on. The difference cannot wrap, because an id enters `finished` only while its thread is
      // in the list.
      changed.wait(lock, [&] { return stopping || connections.size() - finished.size() < kMaxConnections; });
      if (stopping) return;
    }
    // The deadline never comes, so a failure is either the stop or a failed poll, and `stopping`
    // tells which.
    if (!waitFor(listener.get(), POLLIN, Clock::time_point::max(), wake.get())) {
      std::lock_guard lock(mutex);
      if (stopping) return;
      continue;
    }
    // The flags are given again because an accepted socket does not inherit the listener's on
    // Linux, and serve() needs a non-blocking one.
    Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection) {
      // Out of descriptors: back off until one is freed or the server stops.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        (void)waitFor(wake.get(), POLLIN, Clock::now() + std::chrono::milliseconds(100), -1);
      }
      continue;
    }
    // Another user's process gets no answer at all.
    if (!peerIsSameUser(connection.get())) continue;
    // Held while the thread starts. serve() needs the same lock to report its end, so it cannot do
    // that before the thread is in the list.
    std::lock_guard lock(mutex);
    try {
      connections.emplace_back([this, fd = std::move(connection)]() mutable { serve(std::move(fd)); });
    } catch (const std::system_error&) {
      // No thread for it: the peer sees the connection closed.
    }
  }
}

void ControlServer::State::serve(Fd connection) {
  const int fd = connection.get();
  // The request and the answer have 5 s each. The handler's work between them is not timed here,
  // as waitForStabilization may take far longer.
  auto line = receiveLine(fd, Clock::now() + kPeerTimeout, wake.get());
  std::optional<std::string> text;
  if (line) {
    text = answerLine(handler, *line);
  } else if (line.error().is(kPOSIXErrorDomain, EMSGSIZE)) {
    // The one failed read that gets an answer. After a time-out, an early close or a stop, `text`
    // stays empty and the connection is just closed.
    text = answerText(errorAnswer(line.error()));
  }
  if (text) (void)sendAll(fd, *text + "\n", Clock::now() + kPeerTimeout, wake.get());
  // Closed before the slot is given back, so that a free slot also means a freed descriptor. `fd`
  // must not be used after this.
  connection.reset();
  std::lock_guard lock(mutex);
  finished.push_back(std::this_thread::get_id());
  changed.notify_all();
}

ControlServer::ControlServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

ControlServer::~ControlServer() {
  {
    std::lock_guard lock(state_->mutex);
    // Set before the wake descriptor is written, because the acceptor looks at this flag once
    // woken. The notification reaches it when it is waiting for a free slot instead.
    state_->stopping = true;
    state_->changed.notify_all();
  }
  // No thread reads the event counter, so after this write it stays readable and ends later waits
  // as well as present ones.
  const std::uint64_t one = 1;
  (void)!::write(state_->wake.get(), &one, sizeof one);
  // Joined first: once the acceptor is gone, nothing adds to `connections`.
  if (state_->acceptor.joinable()) state_->acceptor.join();
  std::list<std::thread> remaining;
  {
    std::lock_guard lock(state_->mutex);
    // Taken out so that the joins run without the lock. serve() needs it to finish, and holding it
    // here would deadlock. A handler call in progress is waited for, not interrupted.
    remaining.swap(state_->connections);
  }
  for (auto& thread : remaining) thread.join();
  state_->listener.reset();
  // Remove the socket file only while it is still the one this server bound.
  struct stat info {};
  if (::lstat(state_->path.c_str(), &info) == 0 && info.st_dev == state_->device && info.st_ino == state_->inode) {
    ::unlink(state_->path.c_str());
  }
}

Result<std::unique_ptr<ControlServer>> ControlServer::start(std::filesystem::path path, ControlHandler& handler) {
  // Comes first, so that a path too long for an address fails before a folder is created or
  // changed.
  KORVANE_ASSIGN_OR_RETURN(const auto address, socketAddress(path));
  KORVANE_RETURN_IF_ERROR(prepareFolder(path.parent_path()));
  KORVANE_RETURN_IF_ERROR(clearStaleSocket(path));

  auto state = std::make_unique<State>(path, handler);
  state->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!state->listener) return fail(posixError(errno, "cannot create a socket"));
  state->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->wake) return fail(posixError(errno, "cannot create an event descriptor"));
  // A failed bind must not unlink, as the file would be someone else's. Once it has succeeded, the
  // failures below have to remove the file.
  if (::bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(posixError(errno, "cannot bind the control socket"));
  }
  // The folder is private already; the file's own mode keeps it so if the folder is ever opened.
  struct stat info {};
  // The order counts: the mode is set before listen(), so no client can connect earlier. lstat
  // also fills `info` for the identity stored below.
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &info) != 0 ||
      ::listen(state->listener.get(), 64) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int error_number = errno;
    ::unlink(path.c_str());
    return fail(posixError(error_number, "cannot listen on the control socket"));
  }
  state->device = info.st_dev;
  state->inode = info.st_ino;
  // The plain pointer stays valid when the unique_ptr moves into the server, because State itself
  // stays in place, and the destructor joins the thread before State is destroyed.
  State* raw = state.get();
  try {
    state->acceptor = std::thread([raw] { raw->acceptLoop(); });
  } catch (const std::system_error& error) {
    ::unlink(path.c_str());
    return fail(posixError(error.code().value(), "cannot start the control server"));
  }
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(state)));
}

// ---- client ----

Error ControlClient::notRunning() {
  // isNotRunning() tests for this very code. The two must change together, as clearStaleSocket()
  // decides by them whether to delete a socket file.
  return posixError(ECONNREFUSED, "the file provider daemon is not running");
}

bool ControlClient::isNotRunning(const Error& error) { return error.is(kPOSIXErrorDomain, ECONNREFUSED); }

Status ControlClient::signalEnumerator(std::string_view domain, const ItemIdentifier& container) const {
  auto message = request("signalEnumerator", domain);
  message["container"] = container.value;
  KORVANE_ASSIGN_OR_RETURN(auto line, call(path_, message, kAnswerTimeout));
  return decodeEmptyAnswer(line);
}

Status ControlClient::signalErrorResolved(std::string_view domain, const Error& error) const {
  auto message = request("signalErrorResolved", domain);
  message["errorDomain"] = error.domain();
  message["code"] = error.code();
  KORVANE_ASSIGN_OR_RETURN(auto line, call(path_, message, kAnswerTimeout));
  return decodeEmptyAnswer(line);
}

Status ControlClient::waitForStabilization(std::string_view domain, std::chrono::milliseconds timeout) const {
  // Bounded, so that deadlines stay far from the clock's range.
  const auto bounded = std::clamp<std::chrono::milliseconds>(timeout, std::chrono::milliseconds(0), kLongestStabilization);
  auto message = request("waitForStabilization", domain);
  message["timeoutMilliseconds"] = bounded.count();
  KORVANE_ASSIGN_OR_RETURN(auto line, call(path_, message, bounded + kStabilizationSlack));
  return decodeEmptyAnswer(line);
}

Result<std::optional<std::filesystem::path>> ControlClient::userVisibleURL(std::string_view domain,
                                                                           const ItemIdentifier& item) const {
  auto message = request("userVisibleURL", domain);
  message["item"] = item.value;
  KORVANE_ASSIGN_OR_RETURN(auto line, call(path_, message, kAnswerTimeout));
  return decodeURLAnswer(line);
}

Result<std::pair<std::vector<PendingItem>, std::optional<std::int64_t>>> ControlClient::pendingItems(
    std::string_view domain, std::int64_t offset, std::int64_t limit) const {
  auto message = request("pendingItems", domain);
  // Sent as given: the daemon refuses a negative offset or a limit below 1 and lowers a limit
  // above 1000. A page can thus be shorter than asked for, so go on from the returned position and
  // not from offset + limit.
  message["offset"] = offset;
  message["limit"] = limit;
  KORVANE_ASSIGN_OR_RETURN(auto line, call(path_, message, kAnswerTimeout));
  return decodePendingAnswer(line);
}

Result<DomainStatus> ControlClient::domainStatus(std::string_view domain) const {
  KORVANE_ASSIGN_OR_RETURN(auto line, call(path_, request("domainStatus", domain), kAnswerTimeout));
  return decodeStatusAnswer(line);
}

Result<std::vector<std::string>> ControlClient::keep(std::string_view domain, KeepAction action,
                                                     const std::vector<std::string>& paths) const {
  auto message = request("keep", domain);
  message["action"] = keepActionName(action);
  // A path that is not valid UTF-8 makes call() fail with EILSEQ before the request is sent.
  message["paths"] = paths;
  KORVANE_ASSIGN_OR_RETURN(auto line, call(path_, message, kAnswerTimeout));
  return decodeKeepAnswer(line);
}

}  // namespace korvane::control
