#include "korvane/drive_api.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "curl_session.h"
#include "korvane/connection.h"
#include "korvane/error_mapping.h"
#include "korvane/file_io.h"
#include "korvane/hash.h"
#include "korvane/try.h"

namespace korvane {

namespace {

using detail::CurlSession;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// One request, built from freshly read connection settings. Holds what libcurl points into.
struct Request {
  EasyHandle easy;
  HeaderList headers;
  std::string url;
  std::string body;
  HTTPResponse response;
};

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

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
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
  curl_url_cleanup(parsed);
  if (!ok) return fail(Error::fileProvider(fp::kServerUnreachable));
  return url;
}

Result<std::unique_ptr<Request>> buildRequest(const Platform& platform, const std::string& domain,
                                              const CurlSession& session, std::string_view path, const Query& query,
                                              std::string_view method, std::optional<std::string_view> body) {
  KORVANE_ASSIGN_OR_RETURN(auto connection, DriveConnection::load(platform, domain));
  auto request = std::make_unique<Request>();
  KORVANE_ASSIGN_OR_RETURN(request->url, composeURL(connection.port, path, query));
  request->easy.reset(curl_easy_init());
  if (!request->easy) return fail(Error::fileProvider(fp::kServerUnreachable));
  CURL* easy = request->easy.get();
  session.configure(easy);
  curl_easy_setopt(easy, CURLOPT_URL, request->url.c_str());

  const std::string authorization = "Authorization: Bearer " + connection.token;
  curl_slist* headers = curl_slist_append(nullptr, authorization.c_str());
  // No headers of our own beyond these: drop libcurl's default Accept and Expect.
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  if (body) headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
  request->headers.reset(headers);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  if (body) {
    request->body.assign(*body);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request->body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request->body.data());
  }
  if (method == "GET" && !body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &request->response);
  return request;
}

long statusOf(CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// The temporary file of a download: written as the bytes arrive, hashed on the side.
struct DownloadSink {
  int fd = -1;
  std::int64_t size = 0;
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
      sink->write_errno = errno;
      return CURL_WRITEFUNC_ERROR;
    }
    done += static_cast<std::size_t>(n);
  }
  sink->sha.feed(data, total);
  sink->size += static_cast<std::int64_t>(total);
  return total;
}

std::filesystem::path temporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  return (folder != nullptr && *folder != '\0') ? std::filesystem::path(folder) : std::filesystem::path("/tmp");
}

}  // namespace

std::string percentEncode(std::string_view value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (char ch : value) {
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
  const CurlSession& session = CurlSession::data();
  KORVANE_ASSIGN_OR_RETURN(auto request, buildRequest(*platform_, domain_, session, path, query, method, body));
  std::string answer;
  curl_easy_setopt(request->easy.get(), CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(request->easy.get(), CURLOPT_WRITEDATA, &answer);

  const CURLcode result = detail::perform(request->easy.get(), stop);
  if (result != CURLE_OK) return fail(driveTransportError(urlErrorFromCurl(result)));
  if (stop.stop_requested()) return fail(driveTransportError(Error::taskCancelled()));
  request->response.status = statusOf(request->easy.get());
  if (request->response.status == 0) return fail(Error::fileProvider(fp::kServerUnreachable));
  if (auto error = driveHTTPError(request->response)) return fail(std::move(*error));
  return answer;
}

Result<DriveRecord> DriveAPI::item(const ItemIdentifier& identifier, std::stop_token stop) const {
  return json<DriveRecord>("/item", Query{{"id", brokerID(identifier)}}, "GET", std::nullopt, stop);
}

Result<DriveDownload> DriveAPI::download(std::string_view id, std::stop_token stop) const {
  const CurlSession& session = CurlSession::content();
  KORVANE_ASSIGN_OR_RETURN(auto request, buildRequest(*platform_, domain_, session, "/content",
                                                       Query{{"id", std::string(id)}}, "GET", std::nullopt));
  std::string temp = (temporaryFolder() / "korvane-download-XXXXXX").string();
  DownloadSink sink;
  // mkstemp: mode 0600 from the start.
  sink.fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (sink.fd < 0) return fail(errorFromErrno(errno, FileOperation::kWrite));
  const std::filesystem::path file(temp);
  auto discard = [&](Error error) -> Result<DriveDownload> {
    if (sink.fd >= 0) ::close(sink.fd);
    removeFileQuietly(file);
    return fail(std::move(error));
  };

  CURL* easy = request->easy.get();
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeDownload);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);

  const CURLcode result = detail::perform(easy, stop);
  if (result != CURLE_OK) {
    if (result == CURLE_WRITE_ERROR && sink.write_errno != 0) {
      return discard(errorFromErrno(sink.write_errno, FileOperation::kWrite));
    }
    return discard(driveTransportError(urlErrorFromCurl(result)));
  }
  if (stop.stop_requested()) return discard(Error::taskCancelled());
  request->response.status = statusOf(easy);
  if (request->response.status == 0) return discard(Error::fileProvider(fp::kServerUnreachable));
  if (auto error = driveHTTPError(request->response)) return discard(std::move(*error));
  if (request->response.status != 200) return discard(Error::fileProvider(fp::kCannotSynchronize));
  if (::close(sink.fd) != 0) {
    sink.fd = -1;
    return discard(errorFromErrno(errno, FileOperation::kWrite));
  }
  sink.fd = -1;
  return DriveDownload{file, sink.size, sink.sha.finish()};
}

std::string DriveAPI::receipt(std::string_view operation, std::string_view body) const {
  std::string text = domain_;
  text += '\n';
  text += operation;
  text += '\n';
  text += driveHash(body);
  return driveHash(text);
}

}  // namespace korvane
