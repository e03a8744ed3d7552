// The account's store folder:
//   catalog.sqlite   items, change log, answered write requests, store identity (WAL mode)
//   content/<sha256> one file per distinct content
//   tmp/             content being received
//   lock             held while a broker serves the store
//
// Every write is one SQLite transaction, committed only after its content file is flushed and in
// place, so a write is either fully there after a crash or not at all.
//
// Thread safety: all members may be called from any thread; one mutex serialises catalog access.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "content_files.h"
#include "korvane/broker/broker.h"
#include "records.h"
#include "sqlite.h"

namespace korvane::broker {

struct ContentRef {
  std::filesystem::path file;
  std::int64_t size = 0;
  std::string sha256;
};

struct CatalogState {
  bool confirmed = false;
  bool scanning = false;
};

class Store {
 public:
  static std::expected<std::unique_ptr<Store>, std::string> open(
      const std::filesystem::path& folder, std::int64_t change_log_limit);
  ~Store();

  std::expected<Item, Failure> item(std::string_view id);
  std::expected<Page, Failure> list(std::string_view container, std::int64_t offset,
                                    std::int64_t limit);
  // `anchor` empty: from the start of the log (or of the listing, with `include_all`).
  std::expected<Changes, Failure> changes(std::string_view container, std::string_view anchor,
                                          bool include_all, std::int64_t limit);
  std::string current_anchor();
  ContentFiles& files() { return files_; }
  std::expected<ContentRef, Failure> content(std::string_view id);

  // False once a content file an item refers to was found missing or short (at start-up, or
  // since), until content with that hash is stored again.
  bool healthy();
  // Records that the content file of `sha256` is missing or damaged.
  void content_damaged(const std::string& sha256);
  CatalogState catalog();

  // Marks a write as under way (receiving its body) for the catalogue state.
  class Busy {
   public:
    explicit Busy(std::atomic<int>& count) : count_(&count) { ++*count_; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    ~Busy() { --*count_; }

   private:
    std::atomic<int>* count_;
  };
  Busy busy() { return Busy(writes_in_flight_); }

  // Writes. A non-empty `request_id` makes the write idempotent: a repeat answers the item of
  // the first acknowledgement and changes nothing. `base` empty means "any revision".
  //
  // What a repeat of `request_id` answers: the first item, a 409 when the id was used for
  // another write, or nothing when the id is new.
  std::expected<std::optional<Item>, Failure> answered(std::string_view request_id,
                                                       std::string_view operation);
  // Checks what can be checked before a body is received; the write checks again.
  std::expected<void, Failure> check_create(std::string_view parent, std::string_view name);
  std::expected<void, Failure> check_save(std::string_view id, std::string_view base);

  // REQUIRES: `content` finished (Upload::finish) or null for a folder.
  std::expected<Item, Failure> create(std::string_view parent, std::string_view name, bool folder,
                                      Upload* content, std::string_view request_id);
  std::expected<Item, Failure> save(std::string_view id, std::string_view base, Upload& content,
                                    std::string_view request_id);
  std::expected<Item, Failure> move(std::string_view id, std::string_view parent,
                                    std::string_view name, std::string_view base);
  std::expected<void, Failure> remove(std::string_view id, std::string_view base);
  std::expected<void, Failure> seed(const std::filesystem::path& folder);

  static std::string create_operation(std::string_view parent, std::string_view name, bool folder);
  static std::string save_operation(std::string_view id, std::string_view base);

 private:
  Store(Database db, ContentFiles files, int lock_fd, std::int64_t change_log_limit);
  struct Head {
    std::string epoch;
    std::int64_t floor = 0;
    std::int64_t head = 0;
  };

  std::expected<void, std::string> initialise();
  void collect_garbage();
  Head head_locked();
  std::optional<Item> item_locked(std::string_view id);
  std::expected<std::optional<Item>, Failure> answered_locked(std::string_view request_id,
                                                              std::string_view operation);
  std::expected<Item, Failure> folder_locked(std::string_view id);
  std::expected<void, Failure> check_create_locked(std::string_view parent, std::string_view name);
  std::expected<void, Failure> check_save_locked(const Item& item, std::string_view base);
  std::int64_t log_change_locked(std::string_view id, std::string_view old_parent,
                                 std::string_view new_parent);
  void remember_answer_locked(std::string_view request_id, std::string_view operation,
                              const Item& item, std::int64_t seq);
  void trim_log_locked(std::int64_t head);
  std::expected<void, Failure> commit_locked();
  void forget_content_if_unused_locked(const std::string& sha256);
  std::expected<Item, Failure> insert_item_locked(std::string_view parent, std::string_view name,
                                                  bool folder, const Upload* content);
  std::expected<void, Failure> seed_folder_locked(const std::filesystem::path& folder,
                                                  const std::string& parent, int& batch);

  std::mutex mutex_;
  Database db_;
  ContentFiles files_;
  int lock_fd_;
  std::int64_t change_log_limit_;
  std::set<std::string> damaged_content_;  // hashes of referenced content not usable
  std::atomic<int> writes_in_flight_{0};
  std::atomic<bool> scanning_{false};
};

// A name an item may carry: UTF-8, 1 to 255 bytes, no "/" or NUL, not "." or "..".
bool valid_name(std::string_view name);

}  // namespace korvane::broker
