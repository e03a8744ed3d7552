// Speed and memory of the extension against a loopback server, printed side by side:
//
//  1. A complete content download (both lookups, download, size and hash checks, move) through
//     DriveProviderExtension, beside the slower of `curl -o` of the same content and
//     `openssl dgst -sha256` of the same file, for two file sizes, with the peak resident memory
//     of the download.
//  2. Listing a folder of 10,000 items page by page through DriveEnumerator, beside the same pages
//     fetched by a plain keep-alive HTTP client; again with each next page asked for from the last
//     page's completion, as the daemon lists a folder; and where the time of one page goes: handing
//     the page to its task, the broker request, decoding and delivery, and the waiting caller waking.
//  3. Creating an item from a file of each size through DriveProviderExtension (hash, then the body
//     streamed from the file), beside `curl -T` of the same file, with the peak resident memory.
//
// The server runs in a child process, so the memory figures are the extension's alone.
//
// Usage: provider_benchmark [--only download|listing|upload] [size-in-MiB ...]   (default: 256 1024)
// Data files go to a fresh folder below $TMPDIR (or /tmp) and are removed at the end.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvane/connection.h"
#include "korvane/drive_api.h"
#include "korvane/file_io.h"
#include "korvane/hash.h"
#include "korvane/memory_platform.h"
#include "korvane/provider/drive_enumerator.h"
#include "korvane/provider/drive_provider_extension.h"
#include "korvane/provider/tasks.h"
#include "korvane/provider_item.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using korvane::provider::DriveProviderExtension;

constexpr std::string_view kAccountKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kToken = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
constexpr int kFolderItems = 10'000;
constexpr int kPageSize = 100;
constexpr int kRuns = 3;
constexpr int kListingRuns = 25;  // listings are short: more runs steady the median on a busy machine

struct DataFile {
  std::string id;
  fs::path path;
  std::int64_t size = 0;
  std::string sha256;
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "provider_benchmark: %s\n", message.c_str());
  std::exit(1);
}

// Pseudo-random content (hashing cost does not depend on it, but compression or dedup might).
DataFile makeDataFile(const fs::path& folder, std::int64_t mebibytes) {
  DataFile file{std::string("file-").append(std::to_string(mebibytes)), folder / (std::string("data-").append(std::to_string(mebibytes))), mebibytes << 20, {}};
  std::ofstream out(file.path, std::ios::binary);
  std::vector<std::uint64_t> chunk((1 << 20) / sizeof(std::uint64_t));
  std::uint64_t state = 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(mebibytes);
  korvane::Sha256 sha;
  for (std::int64_t i = 0; i < mebibytes; ++i) {
    for (auto& word : chunk) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    out.write(reinterpret_cast<const char*>(chunk.data()), 1 << 20);
    sha.update(chunk.data(), 1 << 20);
  }
  if (!out.flush()) die("cannot write " + file.path.string());
  file.sha256 = sha.hexDigest();
  return file;
}

nlohmann::json record(const std::string& id, const std::string& parent, std::int64_t size,
                      const std::string& sha256) {
  return {{"id", id},       {"parent", parent},   {"name", id + ".bin"}, {"kind", "file"},
          {"size", size},   {"revision", "r1"},   {"metadataRevision", "m1"},
          {"sha256", sha256}, {"writable", true}, {"deletable", true}, {"movable", true}};
}

// The loopback server: records, content streamed from the data files, and a large folder.
[[noreturn]] void serve(const std::vector<DataFile>& files, int portPipe) {
  httplib::Server server;
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(1000);  // as the broker: a connection serves many requests, not five
  std::vector<std::string> folderItems;
  for (int i = 0; i < kFolderItems; ++i) {
    folderItems.push_back(record(std::string("item-").append(std::to_string(i)), "big-folder", i, std::string(64, 'a')).dump());
  }
  auto find = [&](const std::string& id) -> const DataFile* {
    for (const auto& f : files) {
      if (f.id == id) return &f;
    }
    return nullptr;
  };
  server.Get("/item", [&](const httplib::Request& request, httplib::Response& response) {
    const DataFile* file = find(request.get_param_value("id"));
    if (file == nullptr) return void(response.status = 404);
    response.set_content(record(file->id, "root", file->size, file->sha256).dump(), "application/json");
  });
  server.Get("/content", [&](const httplib::Request& request, httplib::Response& response) {
    const DataFile* file = find(request.get_param_value("id"));
    if (file == nullptr) return void(response.status = 404);
    auto fd = std::make_shared<int>(::open(file->path.c_str(), O_RDONLY | O_CLOEXEC));
    auto buffer = std::make_shared<std::vector<char>>(1 << 20);
    response.set_content_provider(
        static_cast<std::size_t>(file->size), "application/octet-stream",
        [fd, buffer](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          const ssize_t n = ::pread(*fd, buffer->data(), std::min(length, buffer->size()), static_cast<off_t>(offset));
          if (n <= 0) return false;
          return sink.write(buffer->data(), static_cast<std::size_t>(n));
        },
        [fd](bool) { ::close(*fd); });
  });
  server.Get("/list", [&](const httplib::Request& request, httplib::Response& response) {
    const int offset = std::stoi(request.get_param_value("offset"));
    const int limit = std::stoi(request.get_param_value("limit"));
    const int end = std::min(kFolderItems, offset + limit);
    std::string body = R"({"items":[)";
    for (int i = offset; i < end; ++i) {
      if (i > offset) body += ',';
      body += folderItems[static_cast<std::size_t>(i)];
    }
    body += "]";
    if (end < kFolderItems) body += R"(,"nextOffset":)" + std::to_string(end);
    body += "}";
    response.set_content(body, "application/json");
  });
  // Uploads: the body is hashed as it arrives and dropped; the answer tells its size and hash.
  server.Put("/create", [](const httplib::Request& request, httplib::Response& response,
                           const httplib::ContentReader& reader) {
    korvane::Sha256 sha;
    std::int64_t size = 0;
    const bool whole = reader([&](const char* data, std::size_t length) {
      sha.update(data, length);
      size += static_cast<std::int64_t>(length);
      return true;
    });
    if (!whole) return void(response.status = 400);
    const nlohmann::json answer = {{"confirmed", true},
                                   {"item", record("up-" + request.get_param_value("name"), "root", size,
                                                   sha.hexDigest())}};
    response.set_content(answer.dump(), "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (::write(portPipe, &port, sizeof port) != sizeof port) std::_Exit(1);
  ::close(portPipe);
  server.listen_after_bind();
  std::_Exit(0);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double timeCommand(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) die("command failed: " + command);
  return seconds(Clock::now() - start);
}

// User and system time of this process (all its threads; the server is another process).
double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto toSeconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
}

// Peak resident memory since the last reset, in MiB; resetting needs /proc/self/clear_refs.
bool resetPeakMemory() {
  std::ofstream refs("/proc/self/clear_refs");
  refs << "5";
  return static_cast<bool>(refs.flush());
}

double statusMiB(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return -1;
}

struct FetchResult {
  double seconds = 0;
  double peakMiB = 0;
};

FetchResult fetchThroughExtension(DriveProviderExtension& extension, const DataFile& file) {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::optional<fs::path> delivered;
  std::optional<korvane::Error> failure;
  const bool reset = resetPeakMemory();
  const auto start = Clock::now();
  extension.fetchContents(korvane::ItemIdentifier{file.id}, std::nullopt,
                          [&](std::optional<fs::path> contents, korvane::ItemPtr, std::optional<korvane::Error> error) {
                            std::lock_guard lock(mutex);
                            delivered = std::move(contents);
                            failure = std::move(error);
                            done = true;
                            changed.notify_all();
                          });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return done; });
  }
  const double elapsed = seconds(Clock::now() - start);
  korvane::provider::waitForTasks();
  if (failure) die("download failed: " + failure->describe());
  fs::remove(*delivered);
  return {elapsed, reset ? statusMiB("VmHWM:") : -1};
}

// Creates an item from `file` through the extension; the server's record must carry its hash.
FetchResult createThroughExtension(DriveProviderExtension& extension, const DataFile& file, int run) {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  korvane::ItemPtr created;
  std::optional<korvane::Error> failure;
  korvane::DriveRecord templateRecord{
      "new", "root", std::string("upload-").append(std::to_string(run)), "file", 0, "", "", {}, true, true, true};
  const bool reset = resetPeakMemory();
  const auto start = Clock::now();
  extension.createItem(std::make_shared<korvane::DriveProviderItem>(std::move(templateRecord)),
                       korvane::field::kContents | korvane::field::kFilename | korvane::field::kParentItemIdentifier,
                       file.path,
                       [&](korvane::ItemPtr item, korvane::ItemFields, bool, std::optional<korvane::Error> error) {
                         std::lock_guard lock(mutex);
                         created = std::move(item);
                         failure = std::move(error);
                         done = true;
                         changed.notify_all();
                       });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return done; });
  }
  const double elapsed = seconds(Clock::now() - start);
  korvane::provider::waitForTasks();
  if (failure) die("upload failed: " + failure->describe());
  const auto& record = dynamic_cast<const korvane::DriveProviderItem&>(*created).record();
  if (record.size != file.size || record.sha256 != file.sha256) die("the server received other bytes");
  return {elapsed, reset ? statusMiB("VmHWM:") : -1};
}

// Waits until the file's modification and change times lie more than two seconds in the past.
void waitUntilOlderThanTwoSeconds(const fs::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) die("cannot examine " + file.string());
  auto point = [](const timespec& t) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
  };
  const auto until = std::max(point(info.st_mtim), point(info.st_ctim)) + std::chrono::milliseconds(2100);
  while (std::chrono::system_clock::now() < until) std::this_thread::sleep_until(until);
}

// When the steps of one page happened, for the breakdown of a page's time.
struct PageTimes {
  Clock::time_point asked;     // the caller asks for the page
  Clock::time_point sending;   // the task starts the broker request (connection file, request, answer)
  Clock::time_point answered;  // the answer's body is in
  Clock::time_point finished;  // the observer has the items and the next page (after decoding)
  Clock::time_point resumed;   // the waiting caller runs again
};

// Lists the folder page by page through `enumerator`; returns the number of items. With `times`,
// records the moments of each page (the observer and the caller write them; the page's wait orders
// the task's writes before the caller's reads).
int listThroughEnumerator(const std::shared_ptr<korvane::Enumerator>& enumerator,
                          std::vector<PageTimes>* times = nullptr) {
  class Observer final : public korvane::EnumerationObserver {
   public:
    explicit Observer(PageTimes* stamps) : stamps_(stamps) {}
    void didEnumerateItems(std::vector<korvane::ItemPtr> items) override { count = static_cast<int>(items.size()); }
    void finishEnumeratingUpToPage(std::optional<korvane::Page> page) override { finish(std::move(page), {}); }
    void finishEnumeratingWithError(korvane::Error error) override { finish({}, std::move(error)); }
    void finish(std::optional<korvane::Page> page, std::optional<korvane::Error> error) {
      if (stamps_ != nullptr) stamps_->finished = Clock::now();
      {
        std::lock_guard lock(mutex);
        next = std::move(page);
        failure = std::move(error);
        done = true;
      }
      // After unlocking, so that the woken caller does not block on the mutex at once.
      changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    int count = 0;
    std::optional<korvane::Page> next;
    std::optional<korvane::Error> failure;

   private:
    PageTimes* stamps_;
  };
  int total = 0;
  std::optional<korvane::Page> page = korvane::kInitialPageSortedByName;
  while (page) {
    PageTimes* stamps = nullptr;
    if (times != nullptr) stamps = &times->emplace_back();
    auto observer = std::make_shared<Observer>(stamps);
    if (stamps != nullptr) stamps->asked = Clock::now();
    enumerator->enumerateItems(observer, *page);
    std::unique_lock lock(observer->mutex);
    observer->changed.wait(lock, [&] { return observer->done; });
    if (stamps != nullptr) stamps->resumed = Clock::now();
    if (observer->failure) die("listing failed: " + observer->failure->describe());
    total += observer->count;
    page = observer->next;
  }
  return total;
}

// Lists the folder asking for each next page from the completion of the last, on the task's thread,
// as the daemon lists a folder; the caller waits once, for the whole listing. Returns the number of
// items.
int listChainedThroughEnumerator(const std::shared_ptr<korvane::Enumerator>& enumerator) {
  class Observer final : public korvane::EnumerationObserver, public std::enable_shared_from_this<Observer> {
   public:
    explicit Observer(std::shared_ptr<korvane::Enumerator> enumerator) : enumerator_(std::move(enumerator)) {}
    void didEnumerateItems(std::vector<korvane::ItemPtr> items) override { total_ += static_cast<int>(items.size()); }
    void finishEnumeratingUpToPage(std::optional<korvane::Page> page) override {
      if (page) return enumerator_->enumerateItems(shared_from_this(), *page);
      finish({});
    }
    void finishEnumeratingWithError(korvane::Error error) override { finish(std::move(error)); }
    int wait() {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return done_; });
      if (failure_) die("listing failed: " + failure_->describe());
      return total_;
    }

   private:
    void finish(std::optional<korvane::Error> error) {
      {
        std::lock_guard lock(mutex_);
        failure_ = std::move(error);
        done_ = true;
      }
      changed_.notify_all();
    }
    const std::shared_ptr<korvane::Enumerator> enumerator_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    int total_ = 0;  // written only by the page being delivered, read after the last
    std::optional<korvane::Error> failure_;
  };
  auto observer = std::make_shared<Observer>(enumerator);
  enumerator->enumerateItems(observer, korvane::kInitialPageSortedByName);
  return observer->wait();
}

// The same pages through one reused libcurl handle (keep-alive), bodies kept in memory.
int listThroughPlainClient(int port) {
  CURL* easy = curl_easy_init();
  std::string body;
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  });
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + std::string(kToken)).c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  int pages = 0;
  for (int offset = 0; offset < kFolderItems; offset += kPageSize) {
    body.clear();
    const std::string url = std::string("http://127.0.0.1:").append(std::to_string(port)) + "/list?container=big-folder&offset=" +
                            std::to_string(offset) + "&limit=" + std::to_string(kPageSize);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    if (curl_easy_perform(easy) != CURLE_OK || body.empty()) die("plain client request failed");
    ++pages;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return pages * kPageSize;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kUsage =
      "usage: provider_benchmark [--only download|listing|upload] [size in MiB ...]   (default: 256 1024)\n";
  std::vector<std::int64_t> sizes;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      std::printf(
          "Usage: provider_benchmark [--only download|listing|upload] [size in MiB ...]   (default: 256 1024)\n"
          "\n"
          "Measures, against a loopback server in a child process, complete content downloads\n"
          "through the extension beside curl -o and openssl dgst -sha256 of the same content, with\n"
          "the peak resident memory; listing a folder of 10,000 items page by page, with where the\n"
          "time of a page goes; and creating items from files of the same sizes beside curl -T, with\n"
          "the peak resident memory.\n"
          "--only runs one of the three parts.\n");
      return 0;
    }
    if (std::string_view(argv[i]) == "--only") {
      if (i + 1 == argc) {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
      }
      only = argv[++i];
      if (only != "download" && only != "listing" && only != "upload") {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
      }
      continue;
    }
    char* end = nullptr;
    const long long mib = std::strtoll(argv[i], &end, 10);
    if (end == argv[i] || *end != '\0' || mib <= 0) {
      std::fprintf(stderr, "%s", kUsage);
      return 2;
    }
    sizes.push_back(mib);
  }
  auto runs = [&only](std::string_view part) { return only.empty() || only == part; };
  if (only == "listing") sizes.clear();
  if (sizes.empty() && only != "listing") sizes = {256, 1024};

  char pattern[] = "provider-benchmark-XXXXXX";
  const fs::path work = fs::temp_directory_path() / pattern;
  std::string workText = work.string();
  if (::mkdtemp(workText.data()) == nullptr) die("cannot create a work folder");
  const fs::path folder(workText);

  std::printf("Preparing %zu data file(s) in %s ...\n", sizes.size(), folder.c_str());
  std::vector<DataFile> files;
  for (auto size : sizes) files.push_back(makeDataFile(folder, size));

  int portPipe[2];
  if (::pipe(portPipe) != 0) die("pipe");
  const pid_t benchmark = ::getpid();
  const pid_t server = ::fork();
  if (server < 0) die("fork");
  if (server == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives a benchmark that died
    if (::getppid() != benchmark) std::_Exit(1);
    ::close(portPipe[0]);
    serve(files, portPipe[1]);
  }
  ::close(portPipe[1]);
  int port = 0;
  if (::read(portPipe[0], &port, sizeof port) != sizeof port || port <= 0) die("server did not start");
  ::close(portPipe[0]);

  fs::create_directories(folder / "tmp");
  fs::create_directories(folder / "platform");
  ::setenv("TMPDIR", (folder / "tmp").c_str(), 1);  // same file system as the domain's folder
  korvane::MemoryPlatform platform(folder / "platform");
  const korvane::Domain domain{std::string(kAccountKey), "Benchmark"};
  platform.putDomain(domain);
  const nlohmann::json connection = {{"version", 1}, {"accountKey", kAccountKey}, {"tenant", "bench"},
                                     {"userId", 1},  {"origin", "https://drive.example"},
                                     {"port", port}, {"token", kToken}};
  if (!korvane::writeFileAtomically(*platform.containerForGroup(korvane::DriveConnection::group) /
                                        (std::string(kAccountKey) + ".json"),
                                    connection.dump())) {
    die("cannot write the connection file");
  }
  DriveProviderExtension extension(domain, platform);

  if (runs("download")) {
    std::printf("\nContent download, median of %d runs (s); limit = slower of curl -o and openssl dgst\n", kRuns);
    std::printf("%10s %10s %10s %10s %10s %8s %14s %12s\n", "size MiB", "extension", "curl -o", "openssl", "limit",
                "ratio", "ext. MiB/s", "peak RSS MiB");
    for (const auto& file : files) {
      const std::string url = std::string("http://127.0.0.1:").append(std::to_string(port)) + "/content?id=" + file.id;
      const fs::path curlOut = folder / "curl.out";
      std::vector<double> extension_s, curl_s, openssl_s, peak;
      for (int run = 0; run < kRuns; ++run) {
        curl_s.push_back(timeCommand("curl -s -o '" + curlOut.string() + "' '" + url + "'"));
        fs::remove(curlOut);
        openssl_s.push_back(timeCommand("openssl dgst -sha256 '" + file.path.string() + "' > /dev/null"));
        const FetchResult result = fetchThroughExtension(extension, file);
        extension_s.push_back(result.seconds);
        peak.push_back(result.peakMiB);
      }
      const double limit = std::max(median(curl_s), median(openssl_s));
      const double ext = median(extension_s);
      std::printf("%10lld %10.3f %10.3f %10.3f %10.3f %7.2fx %14.0f %12.1f\n", static_cast<long long>(file.size >> 20),
                  ext, median(curl_s), median(openssl_s), limit, ext / limit, static_cast<double>(file.size >> 20) / ext,
                  *std::max_element(peak.begin(), peak.end()));
    }
    std::printf("(peak RSS: highest VmHWM of the process during one download, after resetting it; -1 if the\n"
                " kernel refused the reset. Process RSS before the downloads: %.1f MiB)\n",
                statusMiB("VmRSS:"));
  }

  if (runs("upload")) {
    std::printf("\nItem creation from a file, median of %d runs (s)\n", kRuns);
    std::printf("%10s %10s %10s %8s %14s %12s\n", "size MiB", "extension", "curl -T", "ratio", "ext. MiB/s",
                "peak RSS MiB");
    const double before = statusMiB("VmRSS:");
    for (const auto& file : files) {
      const std::string url =
          std::string("http://127.0.0.1:").append(std::to_string(port)) + "/create?parent=root&name=curl";
      std::vector<double> extension_s, curl_s, peak;
      for (int run = 0; run < kRuns; ++run) {
        curl_s.push_back(timeCommand("curl -s -o /dev/null -H 'Expect:' -H 'Content-Type: application/octet-stream' "
                                     "-T '" + file.path.string() + "' '" + url + "'"));
        const FetchResult result = createThroughExtension(extension, file, run);
        extension_s.push_back(result.seconds);
        peak.push_back(result.peakMiB);
      }
      const double ext = median(extension_s);
      std::printf("%10lld %10.3f %10.3f %7.2fx %14.0f %12.1f\n", static_cast<long long>(file.size >> 20), ext,
                  median(curl_s), ext / median(curl_s), static_cast<double>(file.size >> 20) / ext,
                  *std::max_element(peak.begin(), peak.end()));
    }
    std::printf("(peak RSS: highest VmHWM of the process during one creation, after resetting it; -1 if the\n"
                " kernel refused the reset. Process RSS before the creations: %.1f MiB)\n", before);
  }

  if (runs("listing")) {
    // The desktop application writes the connection file long before the extension lists a folder;
    // one changed within the last two seconds is read afresh at every request. The listing starts
    // once the file written above is that old, as it would be.
    waitUntilOlderThanTwoSeconds(*platform.containerForGroup(korvane::DriveConnection::group) /
                                 (std::string(kAccountKey) + ".json"));
    std::printf("\nListing %d items in pages of %d, median of %d runs\n", kFolderItems, kPageSize, kListingRuns);
    struct Timings {
      std::vector<double> wall, cpu;
    };
    auto timeListing = [](Timings& into, auto list) {
      const auto start = Clock::now();
      const double cpu = cpuSeconds();
      if (list() != kFolderItems) die("a listing had a wrong number of items");
      into.wall.push_back(seconds(Clock::now() - start));
      into.cpu.push_back(cpuSeconds() - cpu);
    };
    auto listEnumerator = [&] {
      return listThroughEnumerator(*extension.enumeratorForContainer(korvane::ItemIdentifier{"big-folder"}));
    };
    auto listChained = [&] {
      return listChainedThroughEnumerator(*extension.enumeratorForContainer(korvane::ItemIdentifier{"big-folder"}));
    };
    auto listPlain = [&] { return listThroughPlainClient(port); };
    // Each run times a listing and the plain client back to back, in turns first, so that a busy
    // moment of the machine weighs on the pair alike; the ratio is taken per pair.
    auto compare = [&](Timings& ours, Timings& plain, auto list) {
      // One listing of each first, untimed: connections, threads and caches are made before the runs.
      if (list() != kFolderItems || listPlain() != kFolderItems) die("a listing had a wrong number of items");
      std::vector<double> ratios;
      for (int run = 0; run < kListingRuns; ++run) {
        if (run % 2 == 0) {
          timeListing(ours, list);
          timeListing(plain, listPlain);
        } else {
          timeListing(plain, listPlain);
          timeListing(ours, list);
        }
        ratios.push_back(plain.wall.back() / ours.wall.back());
      }
      return ratios;
    };
    auto printRow = [](const char* name, const Timings& t) {
      std::printf("%22s %12.3f %12.0f %12.3f\n", name, median(t.wall), kFolderItems / median(t.wall), median(t.cpu));
    };
    auto printRatio = [](const char* name, const std::vector<double>& ratios) {
      std::printf("%22s %12.2f   (median of the runs' ratios; lowest %.2f, highest %.2f)\n", name, median(ratios),
                  *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    };
    Timings enumerator, plain, chained, chainedPlain;
    const std::vector<double> ratios = compare(enumerator, plain, listEnumerator);
    const std::vector<double> chainedRatios = compare(chained, chainedPlain, listChained);
    korvane::provider::waitForTasks();
    std::printf("%22s %12s %12s %12s\n", "", "seconds", "items/s", "client CPU s");
    printRow("DriveEnumerator", enumerator);
    printRow("plain keep-alive GET", plain);
    printRatio("plain / enumerator", ratios);
    std::printf("\nThe same, each next page asked for from the last page's completion, on the task's thread, as the\n"
                "daemon lists a folder (the caller waits once, for the whole listing)\n");
    printRow("DriveEnumerator", chained);
    printRow("plain keep-alive GET", chainedPlain);
    printRatio("plain / enumerator", chainedRatios);

    // The same listing through an enumerator whose reads go through the same broker client as the
    // extension's (GET, no body), with every page's steps timed.
    const korvane::DriveAPI api(std::string(kAccountKey), platform);
    std::vector<PageTimes> times;
    auto timed = std::make_shared<korvane::provider::DriveEnumerator>(
        "big-folder", [&api, &times](std::string_view path, const korvane::Query& query, std::stop_token stop) {
          times.back().sending = Clock::now();
          auto body = api.call(path, query, "GET", std::nullopt, std::move(stop));
          times.back().answered = Clock::now();
          return body;
        });
    for (int run = 0; run < kListingRuns; ++run) {
      if (listThroughEnumerator(timed, &times) != kFolderItems) die("enumerator listed a wrong number of items");
    }
    korvane::provider::waitForTasks();
    std::vector<double> handOver, request, delivery, wake;
    auto micros = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
    for (const auto& page : times) {
      handOver.push_back(micros(page.sending - page.asked));
      request.push_back(micros(page.answered - page.sending));
      delivery.push_back(micros(page.finished - page.answered));
      wake.push_back(micros(page.resumed - page.finished));
    }
    std::printf("\nWhere a page's time goes, median per page (microseconds)\n");
    std::printf("%44s %10.1f\n", "plain keep-alive GET, whole page",
                median(plain.wall) * 1e6 * kPageSize / kFolderItems);
    std::printf("%44s %10.1f\n", "enumerator: hand-over to the task", median(handOver));
    std::printf("%44s %10.1f\n", "connection file, request and answer", median(request));
    // The connection file as every request takes it (an lstat while it is unchanged), timed apart
    // from the requests.
    std::vector<double> loads;
    for (int i = 0; i < kFolderItems / kPageSize; ++i) {
      const auto start = Clock::now();
      if (!korvane::DriveConnection::load(platform, kAccountKey)) die("cannot read the connection file");
      loads.push_back(micros(Clock::now() - start));
    }
    std::printf("%44s %10.1f\n", "of which reading the connection file", median(loads));
    std::printf("%44s %10.1f\n", "decoding and delivery to the observer", median(delivery));
    std::printf("%44s %10.1f\n", "the waiting caller running again", median(wake));
  }

  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  std::error_code ec;
  fs::remove_all(folder, ec);
  std::printf("\nRemoved %s\n", folder.c_str());
  return 0;
}
