/*
 * Sends HTTP requests to the broker on loopback and turns each answer into a string, a downloaded
 * file or an error. A request loads the connection settings, borrows libcurl handles from a
 * session and sets its URL, headers and callbacks on them; then the transfer runs to its end on
 * the calling thread. Calls and uploads collect the answer in memory up to a fixed size, while
 * downloads go to a temporary file and are hashed on the way. libcurl holds plain pointers into
 * the request, the sinks and the upload source, so these must stay in place until the transfer is
 * over. Afterwards a callback's own error takes precedence over libcurl's, and the HTTP status is
 * looked at last.
 */
#include "korvane/drive_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "curl_session.h"
#include "korvane/connection.h"
#include "korvane/error_mapping.h"
#include "korvane/file_io.h"
#include "korvane/hash.h"
#include "korvane/try.h"

namespace korvane {

namespace {

using detail::CurlSession;

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// One request, built from freshly read connection settings. Holds what libcurl points into.
struct Request {
  // Declared first, so that the handles go back to the session only after nothing else of the
  // request (headers, URL, body) is in use.
  detail::CurlLease handles;
  // libcurl uses the list it is given without copying it, so the request owns it until the
  // transfer has ended.
  HeaderList headers;
  std::string url;
  // Sent from here without a copy, so it must not change or move once its address has been handed
  // to libcurl.
  std::string body;
  // The header callback writes into this through a pointer, one reason why a request lives on the
  // heap and is never moved.
  HTTPResponse response;
};

// Called with one header line at a time, not null-terminated. "Content-Type: text/plain" with its
// line break is stored as "Content-Type" and "text/plain"; the blank line that ends the headers
// has no colon and is passed over. Returning anything but the full length would make libcurl fail
// the transfer.
std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* response = static_cast<HTTPResponse*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    response->headers.clear();  // a new response (after 100 Continue) starts afresh
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
      value.remove_suffix(1);
    }
    response->headers.emplace(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

// libcurl's receive buffer for answers kept in memory.
constexpr long kAnswerBufferSize = 64L * 1024L;

// An answer kept in memory, up to kMaximumAnswerSize bytes.
struct AnswerSink {
  // Needed to ask for the announced length when the first bytes arrive.
  CURL* easy = nullptr;
  std::string bytes;
  bool reserved = false;
  // Tells a refusal at the limit from other failures, since libcurl reports just a write error for
  // both.
  bool too_large = false;
};

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<AnswerSink*>(user);
  const std::size_t total = size * count;
  // Tested before appending, so the string never grows past the limit; an answer of exactly that
  // size is accepted.
  if (static_cast<std::int64_t>(sink->bytes.size() + total) > kMaximumAnswerSize) {
    sink->too_large = true;
    return CURL_WRITEFUNC_ERROR;  // ends the transfer: nothing more is read
  }
  if (!sink->reserved) {
    // One allocation for an answer of announced length (never more than the cap allows).
    sink->reserved = true;
    // Stays -1 when the broker announces no length, as with a chunked answer. The string then
    // grows as the bytes come in.
    curl_off_t length = -1;
    if (curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
        length <= kMaximumAnswerSize) {
      sink->bytes.reserve(static_cast<std::size_t>(length));
    }
  }
  sink->bytes.append(data, total);
  return total;
}

Error answerTooLarge() {
  UserInfo info;
  info.emplace(std::string(kDebugDescriptionKey),
               std::string("The answer is larger than ").append(std::to_string(kMaximumAnswerSize)).append(" bytes."));
  return Error(kCocoaErrorDomain, cocoa::kCoderReadCorrupt, std::move(info));
}

// A file body as it is sent: hashed again byte by byte, checked against what was announced before
// its last bytes are handed over.
struct UploadSource {
  // Borrowed from the parameters of upload(), as is on_sent. They outlive the transfer because
  // upload() returns only after it.
  const DriveFileBody* body = nullptr;
  const ByteCounter* on_sent = nullptr;
  // Also the file offset of the next read.
  std::int64_t sent = 0;
  // Held by pointer so that a rewind can put a fresh hash in its place.
  std::unique_ptr<Sha256> sha = std::make_unique<Sha256>();
  // Set before the callback aborts. libcurl knows only that it was aborted; answerOf() returns
  // this more exact error instead.
  std::optional<Error> failure;
};

Error fileChangedWhileSent() {
  UserInfo info;
  info.emplace(std::string(kDebugDescriptionKey), std::string("The file changed while it was being sent."));
  return Error(kCocoaErrorDomain, cocoa::kFileReadUnknown, std::move(info));
}

// Adds to the hash what the hash cannot see: a write to a part of the file that had already been
// read changes the modification time, though the bytes sent were still the old ones.
bool sameFile(int fd, const DriveFileBody& body) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  return status.st_size == body.size && status.st_mtim.tv_sec == body.modified.tv_sec &&
         status.st_mtim.tv_nsec == body.modified.tv_nsec;
}

std::size_t readUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* source = static_cast<UploadSource*>(user);
  const DriveFileBody& body = *source->body;
  // Reads no further than the announced size, even if the file has grown. With 100 bytes and a
  // buffer of 64, the calls return 64, then 36, and a further one returns 0, the end of the body.
  const auto left = static_cast<std::size_t>(body.size - source->sent);
  const std::size_t wanted = std::min(size * count, left);
  if (wanted == 0) return 0;
  std::size_t got = 0;
  // pread may return fewer bytes than asked for or be interrupted by a signal, so it is repeated
  // until the chunk is full.
  while (got < wanted) {
    const ssize_t n = ::pread(body.fd, buffer + got, wanted - got, static_cast<off_t>(source->sent) + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      source->failure = errorFromErrno(errno, FileOperation::kRead);
      return CURL_READFUNC_ABORT;
    }
    if (n == 0) {  // shorter than when it was hashed
      source->failure = fileChangedWhileSent();
      return CURL_READFUNC_ABORT;
    }
    got += static_cast<std::size_t>(n);
  }
  source->sha->update(buffer, got);
  source->sent += static_cast<std::int64_t>(got);
  // Checked while the last chunk is still here: after an abort the broker has received fewer bytes
  // than announced and cannot take the body for complete.
  if (source->sent == body.size && (source->sha->hexDigest() != body.sha256 || !sameFile(body.fd, body))) {
    source->failure = fileChangedWhileSent();
    return CURL_READFUNC_ABORT;
  }
  // The counter may be empty. It gets the bytes handed to libcurl so far, a number that starts
  // again from the beginning after a rewind.
  if (*source->on_sent) (*source->on_sent)(source->sent);
  return got;
}

// libcurl rewinds a body to send it again (on a reused connection that the broker had closed):
// sending starts over, hash included.
int rewindUpload(void* user, curl_off_t offset, int origin) {
  // Only a return to the very start can be served, as the running hash cannot be taken back to a
  // point in between.
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  auto* source = static_cast<UploadSource*>(user);
  source->sent = 0;
  source->sha = std::make_unique<Sha256>();
  return CURL_SEEKFUNC_OK;
}

Result<std::string> composeURL(std::int64_t port, std::string_view path, const Query& query) {
  std::string url = std::string("http://127.0.0.1:").append(std::to_string(port)) + std::string(path);
  char separator = '?';
  for (const auto& [name, value] : query) {
    url += separator;
    url += percentEncode(name);
    url += '=';
    url += percentEncode(value);
    separator = '&';
  }
  // Let the URL parser confirm that a URL results.
  CURLU* parsed = curl_url();
  const bool ok = parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  // Accepts null, so a failed curl_url() needs no branch of its own.
  curl_url_cleanup(parsed);
  if (!ok) return fail(Error::fileProvider(fp::kServerUnreachable));
  return url;
}

Result<std::unique_ptr<Request>> buildRequest(const Platform& platform, const std::string& domain,
                                              CurlSession& session, std::string_view path, const Query& query,
                                              std::string_view method, std::optional<std::string_view> body) {
  // Loaded for every request, so that a changed port or token is used from the next request on.
  KORVANE_ASSIGN_OR_RETURN(auto connection, DriveConnection::load(platform, domain));
  auto request = std::make_unique<Request>();
  KORVANE_ASSIGN_OR_RETURN(request->url, composeURL(connection.port, path, query));
  request->handles = session.lease();
  if (!request->handles) return fail(Error::fileProvider(fp::kServerUnreachable));
  CURL* easy = request->handles.easy();
  curl_easy_setopt(easy, CURLOPT_URL, request->url.c_str());

  const std::string authorization = "Authorization: Bearer " + connection.token;
  // Each append copies its text, so the local string with the token need not outlive this
  // function.
  curl_slist* headers = curl_slist_append(nullptr, authorization.c_str());
  // No headers of our own beyond these: drop libcurl's default Accept and Expect.
  headers = curl_slist_append(headers, "Accept:");
  // A name with nothing after the colon removes the header. With Expect left in place, libcurl
  // could hold back a larger body while it waits for the broker to agree.
  headers = curl_slist_append(headers, "Expect:");
  // Takes the place of the form content type that libcurl would otherwise announce for a body set
  // this way.
  if (body) headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
  request->headers.reset(headers);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  if (body) {
    request->body.assign(*body);
    // The explicit length lets a body contain null bytes; without it libcurl would measure the
    // text up to the first one.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request->body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request->body.data());
  }
  if (method == "GET" && !body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    // Changes only the method's name on the wire. A PUT with a body runs as libcurl's POST under
    // another name, a DELETE without one as its GET. libcurl copies the string, so the temporary
    // may go.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &request->response);
  return request;
}

// Gives 0 when no status line has been received, which the callers treat as an unreachable server.
long statusOf(CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// The temporary file of a download: written as the bytes arrive, hashed on the side.
struct DownloadSink {
  CURL* easy = nullptr;
  const ByteCounter* on_received = nullptr;
  // Decided on the first chunk: only the body of a 200 answer is counted, not an error's.
  std::optional<bool> counted;
  // -1 when no file is open, so that it is not closed twice.
  int fd = -1;
  std::int64_t size = 0;
  // Lets a failure to write the file be told from a failure of the connection.
  int write_errno = 0;
  BackgroundSha256 sha;
};

std::size_t writeDownload(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<DownloadSink*>(user);
  const std::size_t total = size * count;
  std::size_t done = 0;
  while (done < total) {
    const ssize_t n = ::write(sink->fd, data + done, total - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept at once, as later calls may overwrite errno before the transfer returns.
      sink->write_errno = errno;
      return CURL_WRITEFUNC_ERROR;
    }
    done += static_cast<std::size_t>(n);
  }
  // Fed only after the whole chunk has been written, so that the hash and the size describe the
  // same bytes as the file.
  sink->sha.feed(data, total);
  sink->size += static_cast<std::int64_t>(total);
  // The status is known by the time the first byte of a body arrives, so it is asked for once.
  // Without a counter the answer is false and nothing is called.
  if (!sink->counted) sink->counted = static_cast<bool>(*sink->on_received) && statusOf(sink->easy) == 200;
  if (*sink->counted) (*sink->on_received)(sink->size);
  return total;
}

// Runs a request of `call` or `upload` and returns the answer's body.
Result<std::string> answerOf(Request& request, const UploadSource* upload, const std::stop_token& stop) {
  CURL* easy = request.handles.easy();
  AnswerSink answer;
  answer.easy = easy;
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  // Room for a whole page of a listing, so that it is taken from the socket in one read.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kAnswerBufferSize);
  // Refuses an answer announced as too large before any of it is read.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaximumAnswerSize));

  const CURLcode result = detail::perform(request.handles, stop);
  // Comes first, because an abort by the read callback would otherwise be reported as a transport
  // error and hide that the file had changed.
  if (upload != nullptr && upload->failure) return fail(*upload->failure);
  if (answer.too_large || result == CURLE_FILESIZE_EXCEEDED) return fail(answerTooLarge());
  if (result != CURLE_OK) return fail(driveTransportError(urlErrorFromCurl(result)));
  // A stop requested just after the transfer ended well still counts: the answer is dropped,
  // although the broker may have carried out the request.
  if (stop.stop_requested()) return fail(driveTransportError(Error::taskCancelled()));
  request.response.status = statusOf(easy);
  if (request.response.status == 0) return fail(Error::fileProvider(fp::kServerUnreachable));
  if (auto error = driveHTTPError(request.response)) return fail(std::move(*error));
  return std::move(answer.bytes);
}

std::filesystem::path temporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  return (folder != nullptr && *folder != '\0') ? std::filesystem::path(folder) : std::filesystem::path("/tmp");
}

}  // namespace

// Encodes byte by byte, so a character of several UTF-8 bytes gives several escapes: "é" becomes
// %C3%A9, a space %20 and a slash %2F.
std::string percentEncode(std::string_view value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Three characters for each byte is the most that can result, so the string is allocated once.
  out.reserve(value.size() * 3);
  for (char ch : value) {
    // char may be signed, and a byte such as 0xC3 would then be negative and point outside the
    // table. As unsigned it gives 12 and 3, that is "C3".
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0x0f];
    }
  }
  return out;
}

Result<std::string> DriveAPI::call(std::string_view path, const Query& query, std::string_view method,
                                   std::optional<std::string_view> body, std::stop_token stop) const {
  CurlSession& session = CurlSession::data();
  KORVANE_ASSIGN_OR_RETURN(auto request, buildRequest(*platform_, domain_, session, path, query, method, body));
  return answerOf(*request, nullptr, stop);
}

Result<std::string> DriveAPI::upload(std::string_view path, const Query& query, std::string_view method,
                                     const DriveFileBody& body, std::stop_token stop, ByteCounter onSent) const {
  CurlSession& session = CurlSession::data();
  // An empty body is sent from memory: there is nothing to read that could change.
  KORVANE_ASSIGN_OR_RETURN(auto request, buildRequest(*platform_, domain_, session, path, query, method, ""));
  // No callbacks are set on this path, so onSent is not called for an empty body.
  if (body.size == 0) return answerOf(*request, nullptr, stop);
  UploadSource source;
  source.body = &body;
  source.on_sent = &onSent;
  CURL* easy = request->handles.easy();
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);  // the body comes from the read callback
  // Replaces the zero length that buildRequest() set for its empty body. The read callback
  // delivers exactly this many bytes or aborts.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size));
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, readUpload);
  curl_easy_setopt(easy, CURLOPT_READDATA, &source);
  // Without this callback libcurl could not send the body a second time when a reused connection
  // turns out to be closed.
  curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, rewindUpload);
  curl_easy_setopt(easy, CURLOPT_SEEKDATA, &source);
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
  return answerOf(*request, &source, stop);
}

Result<DriveRecord> DriveAPI::item(const ItemIdentifier& identifier, std::stop_token stop) const {
  return json<DriveRecord>("/item", Query{{"id", brokerID(identifier)}}, "GET", std::nullopt, stop);
}

Result<DriveDownload> DriveAPI::download(std::string_view id, std::stop_token stop, ByteCounter onReceived) const {
  // This session allows 900 seconds without progress and 1800 in all, where the data session
  // allows 120 and sets no total.
  CurlSession& session = CurlSession::content();
  KORVANE_ASSIGN_OR_RETURN(auto request, buildRequest(*platform_, domain_, session, "/content",
                                                       Query{{"id", std::string(id)}}, "GET", std::nullopt));
  // The six X are replaced in this very string by mkostemp, so the name may be used only after
  // that call.
  std::string temp = (temporaryFolder() / "korvane-download-XXXXXX").string();
  DownloadSink sink;
  // mkstemp: mode 0600 from the start.
  sink.fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (sink.fd < 0) return fail(errorFromErrno(errno, FileOperation::kWrite));
  const std::filesystem::path file(temp);
  // The way out for every failure once the file exists: closes it if still open, removes what was
  // written and passes the error on.
  auto discard = [&](Error error) -> Result<DriveDownload> {
    if (sink.fd >= 0) ::close(sink.fd);
    removeFileQuietly(file);
    return fail(std::move(error));
  };

  CURL* easy = request->handles.easy();
  sink.easy = easy;
  sink.on_received = &onReceived;
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeDownload);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);

  const CURLcode result = detail::perform(request->handles, stop);
  if (result != CURLE_OK) {
    // The callback stores the cause before it refuses, so a full disk is reported as a file error
    // and not as a broken connection.
    if (result == CURLE_WRITE_ERROR && sink.write_errno != 0) {
      return discard(errorFromErrno(sink.write_errno, FileOperation::kWrite));
    }
    return discard(driveTransportError(urlErrorFromCurl(result)));
  }
  if (stop.stop_requested()) return discard(Error::taskCancelled());
  request->response.status = statusOf(easy);
  if (request->response.status == 0) return discard(Error::fileProvider(fp::kServerUnreachable));
  // The body of an error answer has gone into the file like any other, and discard() removes it
  // again.
  if (auto error = driveHTTPError(request->response)) return discard(std::move(*error));
  // Whatever else passed the check above, only a 200 brings the whole content; a 206, for example,
  // would bring just a part.
  if (request->response.status != 200) return discard(Error::fileProvider(fp::kCannotSynchronize));
  // Some file systems report a failed write only on closing. The descriptor counts as gone even
  // then, so it is set to -1: closing its number again could hit a file another thread has opened
  // since.
  if (::close(sink.fd) != 0) {
    sink.fd = -1;
    return discard(errorFromErrno(errno, FileOperation::kWrite));
  }
  sink.fd = -1;
  // On success the file is left in place, and removing it is up to the caller.
  return DriveDownload{file, sink.size, sink.sha.finish()};
}

std::string DriveAPI::receipt(std::string_view operation, std::string_view body) const {
  return receiptForHash(operation, driveHash(body));
}

// Hashes the domain, the operation and the body's hash, separated by line breaks. The separators
// keep "ab" with "c" from giving the same text as "a" with "bc". Equal inputs always give the same
// receipt.
std::string DriveAPI::receiptForHash(std::string_view operation, std::string_view bodyHash) const {
  std::string text = domain_;
  text += '\n';
  text += operation;
  text += '\n';
  text += bodyHash;
  return driveHash(text);
}

}  // namespace korvane
