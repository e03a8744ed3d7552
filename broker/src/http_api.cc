/*
 * Installs the broker's routes on an httplib server and translates between HTTP and the store. A
 * request first passes the pre-routing handler, which checks its framing and then its token; an
 * API route then consults the fault switches, validates its parameters and calls the store, whose
 * failures become JSON errors with their own status. Routes that receive a body must read it to
 * the end or mark the connection for closing, on early returns too, since leftover bytes would be
 * taken for the next request. The admin routes skip the fault switches, so a configured fault
 * cannot keep them from being changed or cleared.
 */
#include "http_api.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "anchor.h"

namespace korvane::broker {
namespace {

using httplib::ContentReader;
using httplib::Request;
using httplib::Response;

// JSON bodies (/move, the admin path) are small; anything larger is refused.
constexpr std::size_t kSmallBodyLimit = 64 * 1024;
// Used when a request names no limit; a larger request than the next constant is lowered to it,
// not refused.
constexpr std::int64_t kDefaultLimit = 100;
constexpr std::int64_t kLargestLimit = 1000;
// 4,194,304 bytes, the most that one provider call writes. It is also the step in which paced
// content goes out.
constexpr std::size_t kContentChunk = 4 << 20;

void answer_json(Response& res, int status, const Json& json) {
  res.status = status;
  res.set_content(dump(json), "application/json");
}

void answer_failure(Response& res, const Failure& failure) {
  answer_json(res, failure.status, Json{{"error", failure.message}});
}

// Shared by the create, save and move routes, and by repeated requests, so that a repeat gets the
// same form of answer as the first.
void answer_acknowledgement(Response& res, const Item& item) {
  answer_json(res, 200, Json{{"confirmed", true}, {"item", to_json(item)}});
}

// A body left unread would be parsed as the next request on the connection.
void drain(const ContentReader& reader) {
  // Returning true asks for the next piece; the bytes themselves are dropped.
  reader([](const char*, std::size_t) { return true; });
}

// After a body was cut short, the connection cannot carry another request.
void close_after(Response& res) { res.set_header("Connection", "close"); }

// A Content-Length the framing can rely on: decimal digits only, one value however often sent.
bool valid_content_length(const Request& req) {
  // With no such header the loop does not run and the request passes.
  const auto count = req.get_header_value_count("Content-Length");
  std::string first;
  for (std::size_t i = 0; i < count; ++i) {
    const auto value = req.get_header_value("Content-Length", i);
    // Nineteen digits are at most 10^19 - 1, which still fits an unsigned 64-bit number, so an
    // accepted length cannot overflow one.
    if (value.empty() || value.size() > 19 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    // Copies are compared as text, so "5" sent twice passes but "5" with "05" is refused although
    // the numbers agree.
    if (i == 0) {
      first = value;
    } else if (value != first) {
      return false;
    }
  }
  return true;
}

// The reason given with an error status that the HTTP layer answered on its own.
const char* reason_for(int status) {
  switch (status) {
    case 400: return "bad request";
    case 401: return "not authenticated";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 408: return "request timed out";
    case 413: return "body too large";
    case 414: return "request line too long";
    case 416: return "range not satisfiable";
    case 417: return "expectation failed";
    case 431: return "request headers too large";
    case 500: return "internal error";
    case 503: return "unavailable";
    // Statuses without a phrase of their own fall back by class: 418 gives "request refused", 502
    // gives "server error".
    default: return status < 500 ? "request refused" : "server error";
  }
}

// Judged by the headers alone, without reading anything. A Transfer-Encoding counts as a body
// whatever its value, because the length is then not known up front.
bool has_body(const Request& req) {
  const auto length = req.get_header_value("Content-Length");
  return (!length.empty() && length != "0") || req.has_header("Transfer-Encoding");
}

// Applies the fault switches to an API request. False when a fault answered it.
bool survive_faults(ApiContext& context, Response& res, std::int64_t* drop_content_after,
                    std::int64_t* content_bytes_per_second = nullptr) {
  // Taking a decision uses up a counted fault, so a route must call this only once per request.
  const auto decision = context.faults.next_request();
  // Sleeps on the thread that serves this request, before any answer, so error answers are delayed
  // as well.
  if (decision.latency.count() > 0) std::this_thread::sleep_for(decision.latency);
  // Only the content route passes these pointers. They are filled in before the switch, so they
  // are set even when a fault answers the request.
  if (drop_content_after != nullptr) *drop_content_after = decision.drop_content_after;
  if (content_bytes_per_second != nullptr) *content_bytes_per_second = decision.content_bytes_per_second;
  switch (decision.answer) {
    case FaultAnswer::kNone:
      return true;
    case FaultAnswer::kRedirect:
      res.set_header("Location", decision.header);
      answer_json(res, 302, Json{{"error", "moved"}});
      // The caller must return without touching the answer again, and must first drain the body if
      // its route receives one.
      return false;
    case FaultAnswer::kTooManyRequests:
      res.set_header("Retry-After", decision.header);
      answer_json(res, 429, Json{{"error", "too many requests"}});
      return false;
    case FaultAnswer::kUnavailable:
      answer_json(res, 503, Json{{"error", "unavailable"}});
      return false;
  }
  return true;
}

// Reads a small body whole; a body over the limit answers 413.
std::expected<std::string, Failure> read_small_body(const ContentReader& reader, Response& res) {
  std::string body;
  bool too_large = false;
  const bool ok = reader([&](const char* data, std::size_t size) {
    // The flag is sticky. After 65,000 bytes, a piece of 1,000 passes the limit of 65,536 and is
    // dropped; without the flag a later piece of 100 would still fit and be appended after a gap.
    if (too_large || body.size() + size > kSmallBodyLimit) {
      too_large = true;
      return true;  // keep draining so that the connection stays usable
    }
    body.append(data, size);
    return true;
  });
  // Tested before the read result because httplib sets 413 itself when its own body limit is
  // passed, and the reader then reports failure too; the peer should hear the real reason.
  if (too_large || res.status == 413) return std::unexpected(Failure{413, "body too large"});
  if (!ok) {
    // The read broke off at an unknown place, so the start of a next request can no longer be
    // found.
    close_after(res);
    return std::unexpected(Failure{400, "body could not be read"});
  }
  return body;
}

// Receives a content body into a new content file, at most `limit` bytes.
std::expected<Upload, Failure> receive_content(ApiContext& context, const ContentReader& reader,
                                               Response& res) {
  // The upload is opened before any body byte is read. If that fails the body is still drained, so
  // the 500 does not cost the connection.
  auto upload = context.store.files().begin_upload();
  if (!upload) {
    drain(reader);
    return std::unexpected(Failure{500, upload.error()});
  }
  bool too_large = false;
  bool write_failed = false;
  const bool ok = reader([&](const char* data, std::size_t size) {
    // Checked before the write, so the file never grows past the limit; a body of exactly the
    // limit is accepted.
    if (upload->size() + static_cast<std::int64_t>(size) > context.upload_limit) {
      too_large = true;
      // Stops reading at once, unlike the small-body reader: the rest of an upload may be huge, so
      // the connection is given up instead of drained.
      return false;
    }
    if (!upload->write(data, size)) {
      write_failed = true;
      return false;
    }
    return true;
  });
  // Returning false from the receiver makes the reader report failure too, so the flags are needed
  // to tell a refused or unwritable upload from a broken read.
  if (!ok || too_large || write_failed) {
    close_after(res);
    if (too_large || res.status == 413) return std::unexpected(Failure{413, "upload too large"});
    if (write_failed) return std::unexpected(Failure{500, "content could not be stored"});
    return std::unexpected(Failure{400, "body could not be read"});
  }
  // Reached only after the whole body was read and written. A failure here needs no closing, since
  // nothing is left unread.
  if (auto finished = upload->finish(true); !finished) {
    return std::unexpected(Failure{500, finished.error()});
  }
  // Moves the upload out of the local result, handing it to the caller, which passes it on to the
  // store.
  return std::move(*upload);
}

void serve_content(ApiContext& context, const Request& req, Response& res,
                   std::int64_t drop_after, std::int64_t bytes_per_second) {
  auto id = required(req, "id");
  if (!id) return answer_failure(res, id.error());
  auto ref = context.store.content(*id);
  if (!ref) return answer_failure(res, ref.error());
  // This also keeps a length of zero away from mmap, which refuses it. The drop and rate settings
  // have no effect on such an answer.
  if (ref->size == 0) {
    // The library sends no length for an empty provided body; a plain empty body has one.
    res.set_content("", "application/octet-stream");
    return;
  }
  // A content file found missing or short marks the store damaged, so that /health stops
  // confirming it.
  const int fd = ::open(ref->file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only errors that say the path does not exist count as damage. Others, such as running out of
    // descriptors, tell nothing about the file.
    if (errno == ENOENT || errno == ENOTDIR) context.store.content_damaged(ref->sha256);
    return answer_failure(res, Failure{500, "content file missing"});
  }
  struct stat info {};
  const auto size = static_cast<std::size_t>(ref->size);
  // The size check must come before the mapping: touching pages beyond the end of a file raises
  // SIGBUS. A file longer than recorded passes, and only its first `size` bytes are served.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::size_t>(info.st_size) < size) {
    ::close(fd);
    context.store.content_damaged(ref->sha256);
    return answer_failure(res, Failure{500, "content file damaged"});
  }
  // Content files never change once in place (they are named by their hash and only ever
  // unlinked), so a mapping is safe and saves a copy per byte.
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  // A failed mapping may be a shortage of address space, so it does not mark the store damaged.
  if (mapped == MAP_FAILED) return answer_failure(res, Failure{500, "content file unreadable"});
  ::madvise(mapped, size, MADV_SEQUENTIAL);
  // Unmaps exactly once: copying is disabled, so no second owner can release the same address.
  struct Mapping {
    Mapping(void* a, std::size_t s) : address(a), size(s) {}
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() { ::munmap(address, size); }
    void* address;
    std::size_t size;
  };
  // The provider runs after this function has returned, and std::function needs a copyable
  // callable. Shared ownership meets both: the mapping goes when the last copy of the provider
  // does.
  auto mapping = std::make_shared<Mapping>(mapped, size);
  // For 1,000 bytes, a drop after 300 gives a cut at 300; a drop after 5,000, or -1, gives 1,000
  // and the content goes out whole.
  const std::size_t cut = drop_after >= 0 ? std::min(size, static_cast<std::size_t>(drop_after)) : size;
  const auto started = std::chrono::steady_clock::now();
  // The full size is announced even when a cut is set, so the peer can tell that the body ended
  // early.
  res.set_content_provider(
      size, "application/octet-stream",
      [mapping, cut, bytes_per_second, started](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (offset >= cut) return false;  // drops the connection in the middle of the body
        // At 1,048,576 bytes per second the 4 MiB chunks start 0, 4 and 8 seconds after `started`.
        // Measuring from that fixed point keeps small delays from adding up.
        if (bytes_per_second > 0) {
          // Paced: this chunk goes no earlier than the rate allows for the bytes before it.
          std::this_thread::sleep_until(started + std::chrono::microseconds(static_cast<std::int64_t>(
                                                      static_cast<double>(offset) * 1e6 /
                                                      static_cast<double>(bytes_per_second))));
        }
        // With 10 MiB of content and a cut at 5 MiB, the calls write 4 MiB, then 1 MiB, and the
        // third finds the offset at the cut and ends the connection.
        const std::size_t n = std::min({length, kContentChunk, cut - offset});
        return sink.write(static_cast<const char*>(mapping->address) + offset, n);
      });
}

}  // namespace

// Only presence is checked: "id=" passes and yields an empty string, which is left to the caller
// to judge.
std::expected<std::string, Failure> required(const Request& req, const char* name) {
  if (!req.has_param(name)) {
    return std::unexpected(Failure{400, std::string("missing query member ") + name});
  }
  return req.get_param_value(name);
}

// The fallback is returned as given, while a value that is present but not a count is an error and
// never replaced by the fallback.
std::expected<std::int64_t, Failure> count_param(const Request& req, const char* name,
                                                 std::int64_t fallback) {
  if (!req.has_param(name)) return fallback;
  auto value = parse_count(req.get_param_value(name));
  if (!value) return std::unexpected(Failure{400, std::string("invalid ") + name});
  return *value;
}

// No limit gives 100, 0 is refused, 250 stays 250 and 5000 becomes 1000. Callers should therefore
// use the number of entries returned, not the number they asked for.
std::expected<std::int64_t, Failure> limit_param(const Request& req) {
  auto limit = count_param(req, "limit", kDefaultLimit);
  if (!limit) return limit;
  if (*limit < 1) return std::unexpected(Failure{400, "invalid limit"});
  return std::min(*limit, kLargestLimit);
}

std::expected<MoveRequest, Failure> parse_move_body(std::string_view body) {
  // With exceptions switched off, bad JSON gives a discarded value, which the loop below reports
  // like a missing member.
  const auto json = Json::parse(body, nullptr, false);
  std::string members[4];
  const char* names[4] = {"id", "parent", "name", "base"};
  for (int i = 0; i < 4; ++i) {
    // The order of the tests matters: indexing a const object needs the key to exist, so
    // contains() must come first. The first failing name, in the order of the array, is the one
    // reported.
    if (json.is_discarded() || !json.is_object() || !json.contains(names[i]) ||
        !json[names[i]].is_string()) {
      return std::unexpected(Failure{400, std::string("body needs the string member ") + names[i]});
    }
    members[i] = json[names[i]].get<std::string>();
  }
  return MoveRequest{std::move(members[0]), std::move(members[1]), std::move(members[2]),
                     std::move(members[3])};
}

// The handlers keep a plain pointer to the context, so it must outlive the server and any request
// still running on it.
void install_api(httplib::Server& server, ApiContext& context) {
  ApiContext* ctx = &context;

  // Every error answer carries an {"error": ...} body, also those the HTTP layer gives by itself
  // (a malformed request, an unknown path, a body over the limit).
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const Request&, Response& res) {
        // A body means that a route or the pre-routing handler has already explained the error,
        // and its connection choice stands as well.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        // What the HTTP layer refused may have left bytes unread that must not be taken for
        // the next request.
        close_after(res);
        answer_json(res, res.status, Json{{"error", reason_for(res.status)}});
        return httplib::Server::HandlerResponse::Handled;
      }));
  // A handler's exception answers 500 without passing its text on to the peer.
  server.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
    // The handler may have thrown with part of a body unread, so the connection is not reused.
    close_after(res);
    answer_json(res, 500, Json{{"error", "internal error"}});
  });

  // Returning Handled ends the request here, Unhandled lets it go on to its route. Framing is
  // checked before the token, so a badly framed request gets 400 even without a valid token, and
  // no route sees it.
  server.set_pre_routing_handler([ctx](const Request& req, Response& res) {
    // A body of unknown length cannot be told from the next request: refuse it before anything
    // reads it, and close the connection.
    if (!valid_content_length(req)) {
      close_after(res);
      answer_json(res, 400, Json{{"error", "invalid Content-Length"}});
      return httplib::Server::HandlerResponse::Handled;
    }
    // The HTTP layer reads no body for these methods; one left unread would be parsed as the
    // next request.
    if ((req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") && has_body(req)) {
      close_after(res);
      answer_json(res, 400, Json{{"error", "a " + req.method + " request has no body"}});
      return httplib::Server::HandlerResponse::Handled;
    }
    // Every request, the admin path included, needs the token.
    if (ctx->token.admits(req.get_header_value("Authorization"))) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    res.set_header("WWW-Authenticate", "Bearer");
    answer_json(res, 401, Json{{"error", "not authenticated"}});
    // Only a request with a body costs the connection; one without can be retried on it with a
    // token.
    if (has_body(req)) close_after(res);
    return httplib::Server::HandlerResponse::Handled;
  });

  // An unhealthy store still answers 200; the caller must read "confirmed" and not rely on the
  // status.
  server.Get("/health", [ctx](const Request&, Response& res) {
    if (!survive_faults(*ctx, res, nullptr)) return;
    answer_json(res, 200, Json{{"confirmed", ctx->store.healthy()}});
  });

  // The catalog state is fetched once, so the three members describe the same moment. "retryAfter"
  // is 1 until the catalog is confirmed, then 0.
  server.Get("/catalog-status", [ctx](const Request&, Response& res) {
    if (!survive_faults(*ctx, res, nullptr)) return;
    const auto state = ctx->store.catalog();
    answer_json(res, 200,
                Json{{"confirmed", state.confirmed},
                     {"scanning", state.scanning},
                     {"retryAfter", state.confirmed ? 0 : 1}});
  });

  server.Get("/item", [ctx](const Request& req, Response& res) {
    if (!survive_faults(*ctx, res, nullptr)) return;
    auto id = required(req, "id");
    if (!id) return answer_failure(res, id.error());
    auto item = ctx->store.item(*id);
    if (!item) return answer_failure(res, item.error());
    answer_json(res, 200, to_json(*item));
  });

  server.Delete("/item", [ctx](const Request& req, Response& res) {
    if (!survive_faults(*ctx, res, nullptr)) return;
    auto id = required(req, "id");
    if (!id) return answer_failure(res, id.error());
    // A missing "base" reaches the store as an empty string; the route does not refuse it by
    // itself.
    auto removed = ctx->store.remove(*id, req.get_param_value("base"));
    if (!removed) return answer_failure(res, removed.error());
    res.status = 204;
  });

  server.Get("/content", [ctx](const Request& req, Response& res) {
    std::int64_t drop_after = -1;
    std::int64_t rate = 0;
    // The two values must be collected here, as asking the switches again would count the request
    // twice.
    if (!survive_faults(*ctx, res, &drop_after, &rate)) return;
    serve_content(*ctx, req, res, drop_after, rate);
  });

  server.Get("/list", [ctx](const Request& req, Response& res) {
    if (!survive_faults(*ctx, res, nullptr)) return;
    auto container = required(req, "container");
    if (!container) return answer_failure(res, container.error());
    // Parameters are checked one by one before the store is asked, so a request with several
    // mistakes hears only of the first.
    auto offset = count_param(req, "offset", 0);
    if (!offset) return answer_failure(res, offset.error());
    auto limit = limit_param(req);
    if (!limit) return answer_failure(res, limit.error());
    auto page = ctx->store.list(*container, *offset, *limit);
    if (!page) return answer_failure(res, page.error());
    answer_json(res, 200, to_json(*page));
  });

  server.Get("/changes", [ctx](const Request& req, Response& res) {
    if (!survive_faults(*ctx, res, nullptr)) return;
    auto container = required(req, "container");
    if (!container) return answer_failure(res, container.error());
    auto limit = limit_param(req);
    if (!limit) return answer_failure(res, limit.error());
    // Only the exact text "1" switches this on; "true" or a missing member means false.
    const bool include_all = req.get_param_value("includeAll") == "1";
    auto changes =
        ctx->store.changes(*container, req.get_param_value("anchor"), include_all, *limit);
    if (!changes) return answer_failure(res, changes.error());
    answer_json(res, 200, to_json(*changes));
  });

  server.Get("/anchor", [ctx](const Request&, Response& res) {
    if (!survive_faults(*ctx, res, nullptr)) return;
    answer_json(res, 200, Json{{"anchor", ctx->store.current_anchor()}});
  });

  server.Put("/create", [ctx](const Request& req, Response& res, const ContentReader& reader) {
    // A fault has already written its answer, but the body is still on the connection and has to
    // be read off.
    if (!survive_faults(*ctx, res, nullptr)) return drain(reader);
    auto parent = required(req, "parent");
    auto name = required(req, "name");
    auto folder_text = required(req, "folder");
    // The three results are of one type, so the loop handles them alike and reports the first
    // missing one in the order listed.
    for (const auto* param : {&parent, &name, &folder_text}) {
      if (!*param) {
        drain(reader);
        return answer_failure(res, param->error());
      }
    }
    if (*folder_text != "0" && *folder_text != "1") {
      drain(reader);
      return answer_failure(res, Failure{400, "folder must be 0 or 1"});
    }
    const bool folder = *folder_text == "1";
    const auto request_id = req.get_param_value("requestId");
    // Kept in a named variable so that it lives until the handler returns, spanning the repeat
    // check, the upload and the store call.
    auto busy = ctx->store.busy();
    auto repeat = ctx->store.answered(request_id, Store::create_operation(*parent, *name, folder));
    // Two layers: a failed result is an error, a result holding an item is the answer to a repeat,
    // and a result holding nothing means the work is still to be done. The double dereference
    // below is valid only in the second case.
    if (!repeat || *repeat) {
      drain(reader);
      return repeat ? answer_acknowledgement(res, **repeat) : answer_failure(res, repeat.error());
    }
    // Asked before the body is received, so a create that is bound to fail writes no content file.
    if (auto ok = ctx->store.check_create(*parent, *name); !ok) {
      drain(reader);
      return answer_failure(res, ok.error());
    }
    std::expected<Item, Failure> item;
    if (folder) {
      // The body is read even though it must be empty; this both detects unwanted content and
      // leaves the connection ready for the next request.
      auto body = read_small_body(reader, res);
      if (!body) return answer_failure(res, body.error());
      if (!body->empty()) return answer_failure(res, Failure{400, "a folder has no content"});
      item = ctx->store.create(*parent, *name, true, nullptr, request_id);
    } else {
      auto upload = receive_content(*ctx, reader, res);
      if (!upload) return answer_failure(res, upload.error());
      // Passes a pointer to the local upload, which stays alive for the length of the call.
      item = ctx->store.create(*parent, *name, false, &*upload, request_id);
    }
    if (!item) return answer_failure(res, item.error());
    answer_acknowledgement(res, *item);
  });

  server.Put("/save", [ctx](const Request& req, Response& res, const ContentReader& reader) {
    if (!survive_faults(*ctx, res, nullptr)) return drain(reader);
    auto id = required(req, "id");
    if (!id) {
      drain(reader);
      return answer_failure(res, id.error());
    }
    const auto base = req.get_param_value("base");
    const auto request_id = req.get_param_value("requestId");
    auto busy = ctx->store.busy();
    // The operation is built from the id and base, so the store can compare a repeated request id
    // with what it was first used for.
    auto repeat = ctx->store.answered(request_id, Store::save_operation(*id, base));
    if (!repeat || *repeat) {
      drain(reader);
      return repeat ? answer_acknowledgement(res, **repeat) : answer_failure(res, repeat.error());
    }
    // Like in /create, the cheap check comes first, and the upload starts only when the save has a
    // chance.
    if (auto ok = ctx->store.check_save(*id, base); !ok) {
      drain(reader);
      return answer_failure(res, ok.error());
    }
    auto upload = receive_content(*ctx, reader, res);
    if (!upload) return answer_failure(res, upload.error());
    auto item = ctx->store.save(*id, base, *upload, request_id);
    if (!item) return answer_failure(res, item.error());
    answer_acknowledgement(res, *item);
  });

  server.Post("/move", [ctx](const Request&, Response& res, const ContentReader& reader) {
    if (!survive_faults(*ctx, res, nullptr)) return drain(reader);
    // The body is read whole before anything is judged, so the later returns need no draining.
    auto body = read_small_body(reader, res);
    if (!body) return answer_failure(res, body.error());
    auto move = parse_move_body(*body);
    if (!move) return answer_failure(res, move.error());
    auto item = ctx->store.move(move->id, move->parent, move->name, move->base);
    if (!item) return answer_failure(res, item.error());
    answer_acknowledgement(res, *item);
  });

  server.Get("/admin/faults", [ctx](const Request&, Response& res) {
    answer_json(res, 200, faults_to_json(ctx->faults.get()));
  });

  server.Put("/admin/faults", [ctx](const Request&, Response& res, const ContentReader& reader) {
    auto body = read_small_body(reader, res);
    if (!body) return answer_failure(res, body.error());
    const auto json = Json::parse(*body, nullptr, false);
    if (json.is_discarded()) return answer_failure(res, Failure{400, "body is not JSON"});
    auto faults = faults_from_json(json);
    // Nothing has been applied yet: a single bad member leaves the switches in force as they were.
    if (!faults) return answer_failure(res, Failure{400, faults.error()});
    ctx->faults.set(*faults);
    // Answers with the values just parsed instead of reading the switches back, so requests that
    // use up counts meanwhile do not alter the reply.
    answer_json(res, 200, faults_to_json(*faults));
  });

  server.Delete("/admin/faults", [ctx](const Request&, Response& res) {
    // Setting the defaults also restarts the spread of 503 answers.
    ctx->faults.set(Faults{});
    answer_json(res, 200, faults_to_json(Faults{}));
  });
}

}  // namespace korvane::broker
