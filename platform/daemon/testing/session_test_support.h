// The domain session driven in-process through its MountedFileSystem interface, without FUSE or
// root, against the reference broker (through a counting proxy that can hold or lose requests):
// the test plays the kernel's request threads, so that it can stop one between two steps that a
// mount would run back to back.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>

#include "daemon_test_support.h"
#include "domain_session.h"
#include "plugin_loader.h"

namespace korvane::daemon::testing {

// An open(2) answered into a future: the descriptor or an errno.
class OpenInto final : public OpenRequest {
 public:
  explicit OpenInto(int flags) : flags_(flags) {}
  int flags() const override { return flags_; }
  void succeed(int fd, bool) override { answer_.set_value(fd); }
  void failWith(int error) override { answer_.set_value(-error); }
  void onInterrupt(std::function<void()>) override {}
  std::future<int> answer() { return answer_.get_future(); }

 private:
  const int flags_;
  std::promise<int> answer_;
};

class SessionFixture : public DomainFixture {
 protected:
  void SetUp() override {
    DomainFixture::SetUp();
    if (HasFatalFailure()) return;
    auto plugin = Plugin::load(KORVANE_DRIVE_PROVIDER_PLUGIN);
    ASSERT_TRUE(plugin) << plugin.error();
    plugin_ = std::move(*plugin);
    auto started = DomainSession::start(domain(), *platform_, paths_, *plugin_,
                                        SessionOptions{.pollInterval = std::chrono::hours(1), .mount = false});
    ASSERT_TRUE(started) << started.error();
    session_ = std::move(*started);
  }

  void TearDown() override {
    session_.reset();
    DomainFixture::TearDown();
  }

  // The inode of `name` in the folder `parent`, listed first if need be.
  std::uint64_t lookup(const std::string& name, std::uint64_t parent = kRootInode) {
    std::promise<std::expected<std::optional<NodeAttributes>, int>> found;
    session_->lookup(parent, name, [&](auto entry) { found.set_value(std::move(entry)); });
    auto entry = found.get_future().get();
    EXPECT_TRUE(entry && *entry) << name;
    return entry && *entry ? (*entry)->inode : 0;
  }

  int open(std::uint64_t inode, int flags) {
    auto request = std::make_shared<OpenInto>(flags);
    auto answer = request->answer();
    session_->open(inode, request);
    return answer.get();
  }

  // The steps of a write request, as the mount runs them.
  void write(std::uint64_t inode, int fd, const std::string& bytes, off_t at) {
    ASSERT_EQ(session_->willWrite(inode, at, std::ssize(bytes)), 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), std::ssize(bytes));
    session_->wrote(inode, bytes);
  }

  void close(std::uint64_t inode, int fd) {
    ::close(fd);
    session_->released(inode, true);
  }

  bool stabilised() { return session_->waitForStabilization(std::chrono::seconds(60)).has_value(); }

  // Ends the session (what it had not sent stays on record) and starts a new one, as the next run
  // of the daemon would.
  void restart(SessionOptions options = SessionOptions{.pollInterval = std::chrono::hours(1), .mount = false}) {
    session_.reset();
    auto started = DomainSession::start(domain(), *platform_, paths_, *plugin_, options);
    ASSERT_TRUE(started) << started.error();
    session_ = std::move(*started);
  }

  // A new file in the folder `parent`, open for writing: its inode and descriptor.
  std::pair<std::uint64_t, int> create(const std::string& name, std::uint64_t parent = kRootInode) {
    std::promise<std::expected<std::pair<NodeAttributes, int>, int>> made;
    session_->create(parent, name, O_CREAT | O_WRONLY, [&](auto answer) { made.set_value(std::move(answer)); });
    auto answer = made.get_future().get();
    EXPECT_TRUE(answer) << "errno " << (answer ? 0 : answer.error());
    return answer ? std::pair(answer->first.inode, answer->second) : std::pair(std::uint64_t{0}, -1);
  }

  // A new file in the root folder holding `bytes`, closed and saved: its inode.
  std::uint64_t saved(const std::string& name, const std::string& bytes) {
    auto [inode, fd] = create(name);
    EXPECT_GE(fd, 0);
    if (fd < 0) return 0;
    write(inode, fd, bytes, 0);
    close(inode, fd);
    EXPECT_TRUE(stabilised());
    return inode;
  }

  // The file's bytes replaced by `bytes` and closed; its save is held on its way from now on.
  void writeWithSaveHeld(std::uint64_t inode, const std::string& bytes) {
    proxy_->holdWrites(true);
    const int saves = proxy_->count("/save");
    const int fd = open(inode, O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    write(inode, fd, bytes, 0);
    close(inode, fd);
    ASSERT_TRUE(eventually([&] { return proxy_->count("/save") == saves + 1; }));
  }

  int rename(const std::string& from, const std::string& to) { return rename(kRootInode, from, kRootInode, to); }

  int rename(std::uint64_t parent, const std::string& from, std::uint64_t newParent, const std::string& to) {
    std::promise<int> done;
    session_->rename(parent, from, newParent, to, 0, [&](int error) { done.set_value(error); });
    return done.get_future().get();
  }

  int remove(const std::string& name, std::uint64_t parent = kRootInode, bool folder = false) {
    std::promise<int> done;
    session_->remove(parent, name, folder, [&](int error) { done.set_value(error); });
    return done.get_future().get();
  }

  // The file's bytes replaced by (or, with O_APPEND, followed by) `bytes`, and the file closed.
  void writeFile(std::uint64_t inode, const std::string& bytes, int mode = O_TRUNC) {
    const int fd = open(inode, O_WRONLY | mode);
    ASSERT_GE(fd, 0) << "errno " << -fd;
    off_t at = 0;
    if (mode == O_APPEND) {
      struct stat st{};
      ASSERT_EQ(::fstat(fd, &st), 0);
      at = st.st_size;
    }
    write(inode, fd, bytes, at);
    close(inode, fd);
  }

  // The file's bytes as the mount shows them.
  std::string read(std::uint64_t inode) {
    const int fd = open(inode, O_RDONLY);
    EXPECT_GE(fd, 0) << "errno " << -fd;
    if (fd < 0) return {};
    std::string bytes;
    char buffer[4096];
    for (ssize_t got; (got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()))) > 0;) {
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
    close(inode, fd);
    return bytes;
  }

  // The names the mount shows in the folder.
  std::set<std::string> names(std::uint64_t folder) {
    std::promise<std::expected<std::vector<DirectoryEntry>, int>> listed;
    session_->list(folder, [&](auto entries) { listed.set_value(std::move(entries)); });
    auto entries = listed.get_future().get();
    EXPECT_TRUE(entries) << "errno " << (entries ? 0 : entries.error());
    std::set<std::string> out;
    for (const auto& entry : entries.value_or(std::vector<DirectoryEntry>{})) out.insert(entry.name);
    return out;
  }

  std::optional<Plugin> plugin_;
  std::unique_ptr<DomainSession> session_;
};

}  // namespace korvane::daemon::testing
