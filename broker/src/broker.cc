/*
 * Joins a store, a token, fault switches and an HTTP server into one running broker. start()
 * checks the options, opens and seeds the store, installs the routes and binds the port before a
 * listener thread begins to accept, and a failure on the way returns a message while destructors
 * release what was already built. The item calls made from C++ go straight to the store that the
 * routes use, with file content staged as an upload first. stop() ends the accept loop and joins
 * its thread.
 */
#include "korvane/broker/broker.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "bearer_token.h"
#include "faults.h"
#include "guarded_server.h"
#include "http_api.h"
#include "store.h"

namespace korvane::broker {
namespace {

// Connections served at once; more wait for a worker. Each one costs a thread.
constexpr std::size_t kMaxWorkers = 512;

}  // namespace

// Must stay at one address, which is why it is held by pointer: `context` refers to its neighbours
// here, and the listener thread to `server` and `listener_ended`.
struct Broker::State {
  Options options;
  std::unique_ptr<Store> store;
  BearerToken token;
  FaultSwitches faults;
  // Members are initialised in the order of their declaration, so this has to follow the store,
  // token and faults it refers to. The upload limit is copied, not referred to.
  ApiContext context{*store, token, faults, options.upload_limit};
  GuardedServer server{options.header_timeout, kMaxWorkers};
  std::thread listener;
  std::atomic<bool> listener_ended{false};
  std::uint16_t port = 0;
  // Lets stop() be called repeatedly and from several threads; later callers wait until the first
  // has finished.
  std::once_flag stopped;

  State(Options opts, std::unique_ptr<Store> s) : options(std::move(opts)), store(std::move(s)) {}
};

Broker::Broker(std::unique_ptr<State> state) : state_(std::move(state)) {}

Broker::~Broker() { stop(); }

std::expected<std::unique_ptr<Broker>, std::string> Broker::start(Options options) {
  if (options.token.empty()) return std::unexpected(std::string("the token must not be empty"));
  if (options.upload_limit < 0) return std::unexpected(std::string("the upload limit must not be negative"));
  if (options.header_timeout.count() <= 0) {
    return std::unexpected(std::string("the header timeout must be positive"));
  }
  // Opening and seeding come before the port is bound, so no request can see a half-imported
  // store.
  auto store = Store::open(options.store, options.change_log_limit);
  if (!store) return std::unexpected(store.error());
  if (options.seed) {
    if (auto seeded = (*store)->seed(*options.seed); !seeded) {
      return std::unexpected(seeded.error().message);
    }
  }
  auto state = std::make_unique<State>(std::move(options), std::move(*store));
  // Reads the token from the state because `options` has been moved from by now.
  state->token.set(state->options.token);
  auto& server = state->server;
  install_api(server, state->context);
  server.set_payload_max_length(static_cast<std::size_t>(state->options.upload_limit));
  server.set_keep_alive_max_count(1000);
  // Without SO_REUSEPORT (which the library would set), a second broker cannot share a port.
  // TCP_NODELAY, inherited by accepted sockets, keeps a small answer written in two parts from
  // waiting for the peer's delayed acknowledgement.
  server.set_socket_options([](int sock) {
    // SO_REUSEADDR lets a restarted broker take its port again while old connections are still in
    // TIME_WAIT.
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  });
  int port = 0;
  if (state->options.port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return std::unexpected(std::string("cannot listen on 127.0.0.1"));
  } else {
    port = state->options.port;
    if (!server.bind_to_port("127.0.0.1", port)) {
      return std::unexpected(std::string("cannot listen on 127.0.0.1 port ").append(std::to_string(port)) +
                             ": the port is busy or not allowed");
    }
  }
  if (!server.set_backlog(SOMAXCONN)) {
    return std::unexpected(std::string("cannot listen on 127.0.0.1 port ").append(std::to_string(port)));
  }
  state->port = static_cast<std::uint16_t>(port);
  // The socket listens from here on; the thread only starts accepting.
  auto& ended = state->listener_ended;
  // The flag is set once the accept loop returns. Without it, a loop that fails at once would
  // leave the wait below spinning for ever.
  state->listener = std::thread([&server, &ended] {
    server.listen_after_bind();
    ended = true;
  });
  // Stopping the server before its accept loop runs would be lost, and the loop would never end.
  while (!server.is_running() && !ended) std::this_thread::yield();
  if (!server.is_running()) {
    // A std::thread that is destroyed while still joinable ends the program, so it is joined
    // before this early return.
    state->listener.join();
    return std::unexpected(std::string("cannot serve on 127.0.0.1"));
  }
  return std::unique_ptr<Broker>(new Broker(std::move(state)));
}

void Broker::stop() {
  std::call_once(state_->stopped, [this] {
    state_->server.stop();
    if (state_->listener.joinable()) state_->listener.join();
  });
}

std::uint16_t Broker::port() const { return state_->port; }

std::string Broker::url() const { return std::string("http://127.0.0.1:").append(std::to_string(state_->port)); }

void Broker::set_token(std::string token) { state_->token.set(token); }

void Broker::set_faults(const Faults& faults) { state_->faults.set(faults); }

Faults Broker::faults() const { return state_->faults.get(); }

std::expected<Item, Failure> Broker::item(std::string_view id) { return state_->store->item(id); }

namespace {

// Writes the content into a finished upload that the store can take over in create or save. Every
// failure here is reported as 500.
std::expected<Upload, Failure> stage(Store& store, std::string_view content) {
  auto upload = store.files().begin_upload();
  if (!upload) return std::unexpected(Failure{500, upload.error()});
  if (!upload->write(content.data(), content.size())) {
    return std::unexpected(Failure{500, "content could not be stored"});
  }
  if (auto finished = upload->finish(true); !finished) {
    return std::unexpected(Failure{500, finished.error()});
  }
  return std::move(*upload);
}

}  // namespace

std::expected<Item, Failure> Broker::create(std::string_view parent, std::string_view name,
                                            bool folder, std::string_view content) {
  if (folder) {
    if (!content.empty()) return std::unexpected(Failure{400, "a folder has no content"});
    return state_->store->create(parent, name, true, nullptr, {});
  }
  auto upload = stage(*state_->store, content);
  if (!upload) return std::unexpected(upload.error());
  return state_->store->create(parent, name, false, &*upload, {});
}

std::expected<Item, Failure> Broker::save(std::string_view id, std::string_view content) {
  // The content is staged before the store looks at the id, so saving to an unknown id still
  // writes the content first.
  auto upload = stage(*state_->store, content);
  if (!upload) return std::unexpected(upload.error());
  return state_->store->save(id, {}, *upload, {});
}

std::expected<Item, Failure> Broker::move(std::string_view id, std::string_view parent,
                                          std::string_view name) {
  return state_->store->move(id, parent, name, {});
}

std::expected<void, Failure> Broker::remove(std::string_view id) {
  return state_->store->remove(id, {});
}

std::expected<void, Failure> Broker::seed(const std::filesystem::path& folder) {
  return state_->store->seed(folder);
}

}  // namespace korvane::broker
