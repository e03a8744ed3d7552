// DriveAPI: the broker client. Every request takes the connection settings as the file holds them
// at that moment (DriveConnection::load), goes to http://127.0.0.1:<port> with the bearer token,
// never follows a redirect, and maps transport failures and HTTP error statuses to the system's
// errors.
//
// Two process-wide sessions, created once on first use: the data session (120 s without progress
// per request) for call/json/item, and the content session (900 s per request, 1800 s for a whole
// download) for download. Both share connections between requests and keep no cookie, credential
// or cache anywhere.
//
// Blocking calls take a std::stop_token: a stop request ends the transfer within milliseconds.
// Thread-safe; DriveAPI values are cheap to build and copy.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "korvane/error.h"
#include "korvane/identifiers.h"
#include "korvane/records.h"

namespace korvane {

class Platform;

using Query = std::map<std::string, std::string, std::less<>>;

// Told the number of bytes moved so far during a transfer, on the transferring thread, at most once
// per chunk. Must be cheap and must not throw.
using ByteCounter = std::function<void(std::int64_t bytes)>;

// A finished download. The caller owns `file` (mode 0600) and must move or remove it.
struct DriveDownload {
  std::filesystem::path file;
  std::int64_t size = 0;
  // SHA-256 of exactly the bytes written to `file`, computed while they arrived.
  std::string sha256;
};

// A request body that is read from an open file while it is sent, so that its size never decides
// how much memory a request takes. `sha256` is the hash the caller computed of the file's first
// `size` bytes and announced (through a request identifier); `modified` is the file's modification
// time when it was hashed. The sender hashes every byte again as it reads it and checks the file's
// size and modification time before the last byte leaves: on any difference the transfer is
// abandoned, so the broker never receives a whole body that does not match what was announced.
struct DriveFileBody {
  int fd = -1;  // read from offset 0 with pread; not owned
  std::int64_t size = 0;
  std::string sha256;
  timespec modified{};
};

// The largest answer `call` reads into memory. A larger one is refused, without reading more of
// it, as corrupt data (Cocoa 4864).
inline constexpr std::int64_t kMaximumAnswerSize = std::int64_t{16} << 20;

// Percent-encodes every byte outside RFC 3986's unreserved set (A-Z a-z 0-9 - . _ ~).
std::string percentEncode(std::string_view value);

class DriveAPI {
 public:
  // REQUIRES: `platform` outlives every call.
  DriveAPI(std::string domain, const Platform& platform) : domain_(std::move(domain)), platform_(&platform) {}

  const std::string& domain() const { return domain_; }

  // The answer's body for any 2xx status. `body` nullopt sends no body and no content type. An
  // answer of more than kMaximumAnswerSize bytes fails with Cocoa 4864.
  Result<std::string> call(std::string_view path, const Query& query = {}, std::string_view method = "GET",
                           std::optional<std::string_view> body = std::nullopt, std::stop_token stop = {}) const;

  template <class R>
  Result<R> json(std::string_view path, const Query& query = {}, std::string_view method = "GET",
                 std::optional<std::string_view> body = std::nullopt, std::stop_token stop = {}) const {
    auto bytes = call(path, query, method, body, stop);
    if (!bytes) return fail(std::move(bytes.error()));
    return decode<R>(*bytes);
  }

  // `call` with a body streamed from a file (sent as application/octet-stream, like any body). A
  // read failure gives the platform's file error; a file that no longer matches `body` (other
  // bytes, size or modification time) gives Cocoa 256 and the broker gets an incomplete body.
  // `onSent`, if set, is told the bytes of the body handed to the connection so far, each time a
  // chunk has been read and checked; the count starts over from 0 if the body is sent again.
  Result<std::string> upload(std::string_view path, const Query& query, std::string_view method,
                             const DriveFileBody& body, std::stop_token stop = {}, ByteCounter onSent = {}) const;

  template <class R>
  Result<R> jsonUpload(std::string_view path, const Query& query, std::string_view method, const DriveFileBody& body,
                       std::stop_token stop = {}, ByteCounter onSent = {}) const {
    auto bytes = upload(path, query, method, body, stop, std::move(onSent));
    if (!bytes) return fail(std::move(bytes.error()));
    return decode<R>(*bytes);
  }

  Result<DriveRecord> item(const ItemIdentifier& identifier, std::stop_token stop = {}) const;

  // Streams GET /content?id=<id> into a new temporary file that only the owner can read. Every
  // failure removes the file. A stop noticed after the transfer finished gives the task-cancellation
  // error itself; a 2xx status other than 200 gives File Provider -2005. `onReceived`, if set, is
  // told the bytes of a 200 answer's body written to the file so far, after each chunk; the bytes
  // are not checked yet (the caller checks the finished download's size and hash).
  Result<DriveDownload> download(std::string_view id, std::stop_token stop = {}, ByteCounter onReceived = {}) const;

  // Request identifier of a write: driveHash(domain "\n" operation "\n" driveHash(body)).
  std::string receipt(std::string_view operation, std::string_view body) const;
  // The same, from `driveHash(body)` already computed.
  std::string receiptForHash(std::string_view operation, std::string_view bodyHash) const;

 private:
  std::string domain_;
  const Platform* platform_;
};

}  // namespace korvane
