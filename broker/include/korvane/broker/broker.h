// The reference broker, run inside the calling process.
//
// A Broker serves one account from a store folder over HTTP on 127.0.0.1, on an ephemeral port
// unless Options::port names one. Tests and benchmarks start it, talk to it over real HTTP and
// steer it from C++: the bearer token, the items, and the fault switches.
//
// Thread safety: every member function may be called from any thread at any time while the
// broker runs; the broker serves requests on threads of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::broker {

// One file or folder, with the members of the broker's item record.
struct Item {
  std::string id;
  std::string parent;
  std::string name;
  std::string kind;  // "file" or "folder"
  std::int64_t size = 0;
  std::string revision;           // changes with every content change
  std::string metadata_revision;  // changes with every rename or move
  std::string sha256;             // lower-case hex SHA-256 of the content
  bool writable = false;
  bool deletable = false;
  bool movable = false;

  friend bool operator==(const Item&, const Item&) = default;
};

// An operation the broker refused, with the HTTP status it answers such a request with
// (400, 403, 404, 409, 410, 412, 413 or 500) and a message for people.
struct Failure {
  int status = 500;
  std::string message;
};

// Fault switches for tests and drills. They apply to API requests that carry the right token;
// the admin path is never affected.
struct Faults {
  std::chrono::milliseconds latency{0};    // added before every answer
  int next_429 = 0;                        // answer this many next requests with 429
  std::string retry_after = "1";           // the "Retry-After" value of those 429 answers
  int share_503_percent = 0;               // this share (0..100) of requests answered 503, evenly spread
  std::int64_t drop_content_after = -1;    // >= 0: every content body stops after this many bytes
                                           // and the connection is dropped
  std::int64_t content_bytes_per_second = 0;  // > 0: content bodies are sent no faster than this
  int redirect_next = 0;                   // answer this many next requests with 302
  std::string redirect_location = "http://127.0.0.1/";

  friend bool operator==(const Faults&, const Faults&) = default;
};

struct Options {
  std::filesystem::path store{};            // created if missing
  std::string token{};                      // required, non-empty
  std::uint16_t port = 0;                   // 0: a free ephemeral port
  std::optional<std::filesystem::path> seed{};  // imported into "root" before serving
  std::int64_t upload_limit = std::int64_t{8} << 30;  // larger uploads answer 413
  std::int64_t change_log_limit = 100000;   // changes kept; older anchors answer 410
  // A request's head (request line and headers) must arrive whole within this time from the
  // connection's opening (or, on a kept-alive connection, from the request's first byte), or the
  // connection is closed.
  std::chrono::milliseconds header_timeout{5000};
};

class Broker {
 public:
  // Opens (or creates) the store, imports the seed folder and starts listening.
  // Fails with a message for people: busy port, unusable store, bad seed folder, store in use.
  static std::expected<std::unique_ptr<Broker>, std::string> start(Options options);

  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;
  ~Broker();  // stops

  // Stops listening and waits for requests in flight. Idempotent.
  void stop();

  std::uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:<port>"

  void set_token(std::string token);
  void set_faults(const Faults& faults);
  Faults faults() const;

  // Items, changed through the same store and change log as HTTP writes.
  std::expected<Item, Failure> item(std::string_view id);
  std::expected<Item, Failure> create(std::string_view parent, std::string_view name, bool folder,
                                      std::string_view content = {});
  std::expected<Item, Failure> save(std::string_view id, std::string_view content);
  std::expected<Item, Failure> move(std::string_view id, std::string_view parent,
                                    std::string_view name);
  std::expected<void, Failure> remove(std::string_view id);
  // Imports a folder tree into "root"; names that already exist are kept as they are.
  std::expected<void, Failure> seed(const std::filesystem::path& folder);

 private:
  struct State;
  explicit Broker(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace korvane::broker
