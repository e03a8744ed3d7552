// FakeExtension: a ReplicatedExtension that answers as the broker would, from items in memory --
// creations, saves, moves, deletions, lookups and fetches, with versions that move on with each
// change, a request made again with the same bytes answered as before, and refusals (-2005, -1005)
// where the broker gives them. A test can hold the calls of a kind, fail the next ones with an
// error of its choice (nothing done), or lose their answers (done, but answered with an error).
// Changes of another side are made with its own functions.
//
// Thread-safe. Calls are answered on the caller's thread, held ones on the thread that releases
// them, cancelled ones on the cancelling thread.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvane/extension.h"
#include "replica.h"
#include "thread_safety.h"

namespace korvane::daemon::testing {

class FakeExtension final : public ReplicatedExtension {
 public:
  enum class Call { kLookup, kFetch, kCreate, kModify, kDelete };

  struct Record {
    std::string identifier;
    std::string parent;
    std::string name;
    bool folder = false;
    std::string bytes;
    ItemVersion version;
  };

  // Fetched contents are written below `scratch`.
  explicit FakeExtension(std::filesystem::path scratch);
  // Held calls are answered as cancelled.
  ~FakeExtension() override;

  // --- the broker's side ---

  static const std::string& root();
  // Another side's changes; each returns the item's identifier, or false when there is no item.
  std::string add(const std::string& parent, const std::string& name, const std::string& bytes, bool folder = false)
      EXCLUDES(mutex_);
  bool save(const std::string& identifier, const std::string& bytes) EXCLUDES(mutex_);
  bool remove(const std::string& identifier) EXCLUDES(mutex_);
  std::optional<Record> record(const std::string& identifier) const EXCLUDES(mutex_);
  std::optional<Record> find(const std::string& parent, const std::string& name) const EXCLUDES(mutex_);
  std::vector<Record> children(const std::string& parent) const EXCLUDES(mutex_);
  // The item as the extension describes it, for a replica's listing.
  RemoteItem remoteItem(const std::string& identifier) const EXCLUDES(mutex_);

  // --- what the test makes of the calls ---

  // Calls of the kind so far (held, failed and lost ones too).
  int calls(Call call) const EXCLUDES(mutex_);
  // While held, calls of the kind wait unanswered; released, they are carried out then.
  void hold(Call call, bool hold) EXCLUDES(mutex_);
  int held(Call call) const EXCLUDES(mutex_);
  // The next `times` calls of the kind fail with `error` and change nothing.
  void failNext(Call call, Error error, int times = 1) EXCLUDES(mutex_);
  // The next `times` calls of the kind are carried out, but answered with `error`, as when the
  // answer is lost on its way back.
  void loseNext(Call call, Error error, int times = 1) EXCLUDES(mutex_);

  // --- ReplicatedExtension ---
  void invalidate() override {}
  std::shared_ptr<Progress> itemForIdentifier(const ItemIdentifier& identifier, ItemCompletion completion) override;
  std::shared_ptr<Progress> fetchContents(const ItemIdentifier& identifier, std::optional<ItemVersion> requestedVersion,
                                          FetchCompletion completion) override;
  std::shared_ptr<Progress> createItem(ItemPtr itemTemplate, ItemFields fields,
                                       std::optional<std::filesystem::path> contents,
                                       WriteCompletion completion) override;
  std::shared_ptr<Progress> modifyItem(ItemPtr item, ItemVersion baseVersion, ItemFields changedFields,
                                       std::optional<std::filesystem::path> contents,
                                       WriteCompletion completion) override;
  std::shared_ptr<Progress> deleteItem(const ItemIdentifier& identifier, ItemVersion baseVersion,
                                       DeleteCompletion completion) override;
  Result<std::shared_ptr<Enumerator>> enumeratorForContainer(const ItemIdentifier& container) override;

 private:
  // A call's work on the broker: its result, or the broker's error. Run under the lock.
  using Work = std::function<Result<Record>()>;
  using Answer = std::function<void(const Result<Record>&)>;
  struct Held {
    std::function<void()> run;     // carries the call out and answers it
    std::function<void()> cancel;  // answers it as cancelled, if it was not answered yet
  };
  struct Faults {
    std::deque<Error> fail;
    std::deque<Error> lose;
  };

  // Counts the call, then carries it out now or holds it; `answer` runs exactly once.
  std::shared_ptr<Progress> begin(Call call, Work work, Answer answer) EXCLUDES(mutex_);
  Result<Record> perform(Call call, const Work& work) EXCLUDES(mutex_);

  ItemPtr itemOf(const Record& record) const;
  std::string nextVersion() REQUIRES(mutex_);
  bool nameTakenLocked(const std::string& parent, const std::string& name, const std::string& except) const
      REQUIRES(mutex_);
  Result<Record> createLocked(const Item& item, const std::optional<std::string>& bytes) REQUIRES(mutex_);
  Result<Record> modifyLocked(const Item& item, const ItemVersion& base, ItemFields fields,
                              const std::optional<std::string>& bytes) REQUIRES(mutex_);
  void removeLocked(const std::string& identifier) REQUIRES(mutex_);

  const std::filesystem::path scratch_;
  mutable Mutex mutex_;
  std::map<std::string, Record> items_ GUARDED_BY(mutex_);
  // Requests carried out, by what identifies them (as the broker's request ids do): made again,
  // they are answered with the item they made or saved.
  std::map<std::string, std::string> requests_ GUARDED_BY(mutex_);
  std::map<Call, int> calls_ GUARDED_BY(mutex_);
  std::map<Call, bool> holding_ GUARDED_BY(mutex_);
  std::map<Call, std::vector<Held>> held_ GUARDED_BY(mutex_);
  std::map<Call, Faults> faults_ GUARDED_BY(mutex_);
  std::int64_t versions_ GUARDED_BY(mutex_) = 0;
  std::int64_t identifiers_ GUARDED_BY(mutex_) = 0;
  std::int64_t fetches_ GUARDED_BY(mutex_) = 0;
};

}  // namespace korvane::daemon::testing
