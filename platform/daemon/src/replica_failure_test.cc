// A replica that cannot be read: the mount answers EIO, never ENOENT, and the status says that
// what is not sent cannot be told, never "saved".
#include <sqlite3.h>

#include <atomic>
#include <filesystem>

#include "keeping.h"
#include "session_test_support.h"

namespace korvane::daemon {
namespace {

// Set, every statement on the session's replica connection fails (SQLITE_INTERRUPT) at its first
// step, from the progress handler installed when the connection was opened.
std::atomic<bool> failing{false};
// The folder of the replicas whose connections get that handler; set before the session opens one.
std::filesystem::path watched;

int failWhileFailing(void*) { return failing.load() ? 1 : 0; }

// Runs for every connection opened in this process (sqlite3_auto_extension), on the opening thread
// and before the connection is anybody else's: the handler is in place from the start, and the
// test only flips the flag.
int watchReplica(sqlite3* db, const char**, const sqlite3_api_routines*) {
  const char* file = sqlite3_db_filename(db, "main");
  std::error_code error;
  if (file != nullptr && std::filesystem::weakly_canonical(std::filesystem::path(file).parent_path(), error) == watched) {
    sqlite3_progress_handler(db, 1, &failWhileFailing, nullptr);
  }
  return SQLITE_OK;
}

class daemon_replica_failure : public testing::SessionFixture {
 protected:
  void SetUp() override {
    failing = false;
    // As DomainFixture places the replicas (see replicaFile).
    watched = std::filesystem::weakly_canonical(scratch_.path() / "data" / "korvane" / "file-provider" / "replica");
    ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(&watchReplica)), SQLITE_OK);
    testing::SessionFixture::SetUp();
  }

  void TearDown() override {
    failing = false;
    testing::SessionFixture::TearDown();
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&watchReplica));
  }

  std::expected<std::optional<NodeAttributes>, int> lookupAnswer(const std::string& name) {
    std::promise<std::expected<std::optional<NodeAttributes>, int>> found;
    session_->lookup(kRootInode, name, [&](auto entry) { found.set_value(std::move(entry)); });
    return found.get_future().get();
  }

  int listAnswer(std::uint64_t folder) {
    std::promise<int> listed;
    session_->list(folder, [&](auto entries) { listed.set_value(entries ? 0 : entries.error()); });
    return listed.get_future().get();
  }
};

TEST_F(daemon_replica_failure, ReadsThatFailAnswerEioAndTheStatusAnErrorNeverNothingPending) {
  const std::uint64_t a = lookup("a.txt");
  ASSERT_NE(a, 0u);
  ASSERT_EQ(session_->status().pending, 0);
  ASSERT_FALSE(session_->status().errorCode);

  failing = true;
  for (const char* name : {"a.txt", "no such file"}) {
    const auto found = lookupAnswer(name);
    ASSERT_FALSE(found) << name << " taken for " << (found && *found ? "present" : "absent");
    EXPECT_EQ(found.error(), EIO) << name;
  }
  const auto attributes = session_->attributes(a);
  ASSERT_FALSE(attributes) << "taken for an item open but removed";
  EXPECT_EQ(attributes.error(), EIO);
  EXPECT_EQ(listAnswer(kRootInode), EIO);
  EXPECT_EQ(open(a, O_RDONLY), -EIO);
  const auto state = session_->extendedAttribute(a, std::string(kStateAttribute));
  ASSERT_FALSE(state) << "state " << state.value_or("");
  EXPECT_EQ(state.error(), EIO);

  const SessionStatus status = session_->status();
  EXPECT_FALSE(status.pending.has_value()) << "never a count of " << status.pending.value_or(0);
  EXPECT_EQ(status.errorCode, fp::kCannotSynchronize);
  EXPECT_EQ(session_->liveStatus().errorCode, fp::kCannotSynchronize) << "shown as an error, not as saved";

  failing = false;
  EXPECT_EQ(lookup("a.txt"), a);
  EXPECT_EQ(session_->status().pending, 0) << "counted again once it can be";
  EXPECT_FALSE(session_->status().errorCode);
}

}  // namespace
}  // namespace korvane::daemon
