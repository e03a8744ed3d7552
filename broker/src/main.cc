// korvane-broker: the reference broker's command line.
#include <fcntl.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "connection_record.h"
#include "korvane/broker/broker.h"

namespace {

using korvane::broker::Broker;

constexpr const char* kUsage =
    "usage: korvane-broker <command> [options]\n"
    "\n"
    "commands:\n"
    "  serve        serve a store folder over HTTP on 127.0.0.1\n"
    "  connection   print the connection record for `KorvaneDriveHost configure -`\n"
    "  token        write a new random token to a file\n"
    "\n"
    "Run `korvane-broker <command> --help` for the options of a command.\n";

// The defaults named here, 8589934592 (8 × 1024³) and 100000, are not set in serve: an absent
// option leaves the field of Options untouched. Change a default in both places.
constexpr const char* kServeUsage =
    "usage: korvane-broker serve --store DIR [--port N] [--token-file FILE] [--seed DIR]\n"
    "                            [--upload-limit BYTES] [--change-log-limit N]\n"
    "\n"
    "Serves the account kept in DIR (created if missing) on 127.0.0.1. Once listening it prints\n"
    "one line, http://127.0.0.1:<port>, to standard output. Stops on SIGINT or SIGTERM.\n"
    "\n"
    "  --store DIR             store folder (catalog, content files)\n"
    "  --port N                port to listen on; default: a free one\n"
    "  --token-file FILE       file holding the bearer token; default: read it from standard\n"
    "                          input (the token is never taken from the command line)\n"
    "  --seed DIR              import DIR's tree into the root first; existing names are kept\n"
    "  --upload-limit BYTES    larger uploads answer 413; default 8589934592 (8 GiB)\n"
    "  --change-log-limit N    changes kept for anchors; older anchors answer 410; default 100000\n";

constexpr const char* kConnectionUsage =
    "usage: korvane-broker connection --port N [--token-file FILE] --origin URL --tenant T\n"
    "                                 --user-id N\n"
    "\n"
    "Prints the connection record that `KorvaneDriveHost configure -` reads on standard input:\n"
    "  korvane-broker connection --port 8123 --token-file token --origin https://drive.example\n"
    "      --tenant acme --user-id 7 | KorvaneDriveHost configure -\n"
    "\n"
    "  --port N            the broker's port\n"
    "  --token-file FILE   file holding the bearer token; default: standard input\n"
    "  --origin URL        the account's origin (https, or http on localhost/127.0.0.1)\n"
    "  --tenant T          tenant: lower-case letters, digits and hyphens\n"
    "  --user-id N         the user's number within the tenant, 1 or more\n";

constexpr const char* kTokenUsage =
    "usage: korvane-broker token --out FILE\n"
    "\n"
    "Writes a new random token (64 lower-case hex characters and a line feed) to FILE with\n"
    "permissions 0600, replacing FILE whole.\n";

// Status 1 stands for a failure at run time and, through usage_error, 2 for a wrong command line.
// main returns either one as the exit status.
int fail(const std::string& message) {
  std::cerr << "korvane-broker: " << message << "\n";
  return 1;
}

int usage_error(const std::string& message, const char* usage) {
  std::cerr << "korvane-broker: " << message << "\n\n" << usage;
  return 2;
}

// Options of the form --name VALUE; "--help" is reported as the option "help".
std::optional<std::map<std::string, std::string>> parse_options(
    const std::vector<std::string>& args, const std::vector<std::string>& known,
    std::string& error) {
  // A repeated option keeps its last value, since each one overwrites the map entry.
  std::map<std::string, std::string> options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& arg = args[i];
    // Looked at only where an option name is due: in "--port --help" the second word is taken as
    // the port's value. Help does not end the loop, so an unknown option after it still makes the
    // whole line an error.
    if (arg == "--help" || arg == "-h") {
      options["help"] = "";
      continue;
    }
    // The starts_with test must come first: substr(2) throws on an argument shorter than two
    // characters. The rest is compared whole, so "--port=80" is unknown, as is a bare word.
    if (!arg.starts_with("--") || std::find(known.begin(), known.end(), arg.substr(2)) == known.end()) {
      error = "unknown option " + arg;
      return std::nullopt;
    }
    if (i + 1 >= args.size()) {
      error = "option " + arg + " needs a value";
      return std::nullopt;
    }
    // The increment steps over the value, so the loop does not read it as an option.
    options[arg.substr(2)] = args[++i];
  }
  return options;
}

std::optional<std::int64_t> parse_integer(const std::string& text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that does not fit, so "80x" parses as 80 and only the
  // end check refuses it. It skips no blanks and takes no plus sign, but it does take a minus:
  // callers check the range themselves.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The token from a file, or from standard input. Trailing line ends and blanks are dropped.
std::optional<std::string> read_token(const std::optional<std::string>& file, std::string& error) {
  std::string text;
  if (file) {
    const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error = "cannot read token file " + *file + ": " + std::strerror(errno);
      return std::nullopt;
    }
    // One byte more than the longest token: 4096 characters and a line feed fit, while 4097
    // characters fill the buffer and are refused by the length check below.
    char buffer[4097];
    std::size_t used = 0;
    // Ends at end of file or when the buffer is full. A read may return less than was asked for,
    // so each one appends at `used`.
    for (ssize_t n = 0; used < sizeof(buffer) && (n = ::read(fd, buffer + used, sizeof(buffer) - used)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // The message is built before close, which may overwrite errno.
        error = "cannot read token file " + *file + ": " + std::strerror(errno);
        ::close(fd);
        return std::nullopt;
      }
      used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.assign(buffer, used);
  } else {
    // Only the first line of standard input counts. A file is taken whole, so a second word or
    // line in it fails the character check below.
    std::getline(std::cin, text);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '\t')) {
    text.pop_back();
  }
  if (text.empty()) {
    error = "the token is empty";
    return std::nullopt;
  }
  if (text.size() > 4096) {
    error = "the token is longer than 4096 bytes";
    return std::nullopt;
  }
  for (const char c : text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and count
    // as control characters.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      error = "the token must be one word of visible characters";
      return std::nullopt;
    }
  }
  return text;
}

// Checks the options before it reads the token, so a wrong command line ends with status 2 without
// waiting on standard input. Then it starts the broker, prints its address and sleeps until a stop
// signal comes.
int serve(const std::vector<std::string>& args) {
  std::string error;
  auto options = parse_options(
      args, {"store", "port", "token-file", "seed", "upload-limit", "change-log-limit"}, error);
  if (!options) return usage_error(error, kServeUsage);
  if (options->contains("help")) {
    std::cout << kServeUsage;
    return 0;
  }
  if (!options->contains("store")) return usage_error("serve needs --store DIR", kServeUsage);
  korvane::broker::Options broker_options;
  broker_options.store = options->at("store");
  if (options->contains("port")) {
    const auto port = parse_integer(options->at("port"));
    // The range is checked before the cast to 16 bits, which would turn 65536 into 0.
    if (!port || *port < 0 || *port > 65535) return usage_error("invalid --port", kServeUsage);
    broker_options.port = static_cast<std::uint16_t>(*port);
  }
  if (options->contains("seed")) broker_options.seed = options->at("seed");
  if (options->contains("upload-limit")) {
    const auto limit = parse_integer(options->at("upload-limit"));
    // Zero is accepted here, while the change log below must keep at least one entry.
    if (!limit || *limit < 0) return usage_error("invalid --upload-limit", kServeUsage);
    broker_options.upload_limit = *limit;
  }
  if (options->contains("change-log-limit")) {
    const auto limit = parse_integer(options->at("change-log-limit"));
    if (!limit || *limit < 1) return usage_error("invalid --change-log-limit", kServeUsage);
    broker_options.change_log_limit = *limit;
  }
  std::optional<std::string> token_file;
  if (options->contains("token-file")) token_file = options->at("token-file");
  auto token = read_token(token_file, error);
  if (!token) return fail(error);
  broker_options.token = *token;

  // Block the stop signals before any thread starts, so that only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // A hangup is in the set too, so closing the terminal stops the broker in the same orderly way.
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Without this, writing to a connection the client has closed would kill the process; now the
  // write fails with EPIPE.
  signal(SIGPIPE, SIG_IGN);

  auto broker = Broker::start(std::move(broker_options));
  if (!broker) return fail(broker.error());
  // Printed only after start has succeeded, so a parent process can take the line as the sign that
  // the broker is up. The flush is needed because output to a pipe is buffered and the process
  // blocks next.
  std::cout << (*broker)->url() << "\n" << std::flush;
  int received = 0;
  // A stop signal that arrived during start is still pending, as it is blocked, and makes this
  // return at once. Which signal it was makes no difference.
  sigwait(&stop_signals, &received);
  (*broker)->stop();
  return 0;
}

int connection(const std::vector<std::string>& args) {
  std::string error;
  auto options =
      parse_options(args, {"port", "token-file", "origin", "tenant", "user-id"}, error);
  if (!options) return usage_error(error, kConnectionUsage);
  if (options->contains("help")) {
    std::cout << kConnectionUsage;
    return 0;
  }
  // token-file is not in this list, because without it the token comes from standard input. The
  // first name missing, in this order, is the one reported.
  for (const char* required : {"port", "origin", "tenant", "user-id"}) {
    if (!options->contains(required)) {
      return usage_error(std::string("connection needs --") + required, kConnectionUsage);
    }
  }
  korvane::broker::ConnectionInput input;
  // Only the form of the two numbers is checked here, with status 2. A refusal by
  // connection_record, which gets them as they are, ends with status 1.
  const auto port = parse_integer(options->at("port"));
  const auto user_id = parse_integer(options->at("user-id"));
  if (!port) return usage_error("invalid --port", kConnectionUsage);
  if (!user_id) return usage_error("invalid --user-id", kConnectionUsage);
  input.port = *port;
  input.user_id = *user_id;
  input.origin = options->at("origin");
  input.tenant = options->at("tenant");
  std::optional<std::string> token_file;
  if (options->contains("token-file")) token_file = options->at("token-file");
  auto token = read_token(token_file, error);
  if (!token) return fail(error);
  input.token = *token;
  auto record = korvane::broker::connection_record(input);
  if (!record) return fail(record.error());
  std::cout << *record << std::flush;
  return 0;
}

int token(const std::vector<std::string>& args) {
  std::string error;
  auto options = parse_options(args, {"out"}, error);
  if (!options) return usage_error(error, kTokenUsage);
  if (options->contains("help")) {
    std::cout << kTokenUsage;
    return 0;
  }
  if (!options->contains("out")) return usage_error("token needs --out FILE", kTokenUsage);
  const std::string target = options->at("out");
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof(raw)) != 1) return fail("no random bytes available");
  std::string text;
  static constexpr char kHex[] = "0123456789abcdef";
  // Each byte gives two digits, high half first: 0x3a becomes "3" and then "a". The 32 bytes make
  // 64 characters.
  for (const auto b : raw) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0x0f]);
  }
  // read_token drops this line feed again.
  text.push_back('\n');
  // A temporary file with mode 0600 from the start, renamed over the target.
  std::string temporary = target + ".XXXXXX";
  // mkstemp writes the chosen name over the X's in place, so it needs the string's own buffer. The
  // file lies beside the target, which keeps the rename within one file system, where it replaces
  // the target in one step.
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return fail("cannot write " + target + ": " + std::strerror(errno));
  // A short write counts as a failure. The fsync comes before the rename, so that a crash cannot
  // leave the target's name on a file whose content never reached the disk.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
    // Copied before unlink, which may set errno itself.
    const std::string reason = std::strerror(errno);
    ::unlink(temporary.c_str());
    return fail("cannot write " + target + ": " + reason);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  // A copy, since the erase below moves the other arguments down and would change what a reference
  // shows.
  const std::string command = args.front();
  args.erase(args.begin());
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kUsage;
    return 0;
  }
  if (command == "serve") return serve(args);
  if (command == "connection") return connection(args);
  if (command == "token") return token(args);
  std::cerr << "korvane-broker: unknown command " << command << "\n\n" << kUsage;
  return 2;
}
