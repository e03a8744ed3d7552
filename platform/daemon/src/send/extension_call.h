// Calls to the extension that a send waits for: the one way to await one (made, waited for,
// cancelled when the sender stops, its answer), and the calls that several pieces of a send make.
//
// Kept apart from SendJob because the recognition of lost sends (lost_sends.h) and the moves aside
// (making_room.h) ask the broker the same way, and neither should depend on a send's own state.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "korvane/error.h"
#include "korvane/extension.h"
#include "replica.h"
#include "waiter.h"

namespace korvane::daemon {

// The answer of a write or a lookup: the item, or the error (neither: the extension gave no item).
struct ItemAnswer {
  ItemPtr item;
  std::optional<Error> error;
};
// The answer of a fetch.
struct FetchAnswer {
  std::optional<std::filesystem::path> contents;
  std::optional<Error> error;
};

// Makes an extension call and waits for its answer. `start` makes the call with the completion it
// is given (which takes an `Answer`) and returns the call's progress; `handedOver`, when given,
// learns the progress before the wait. Once `stop` is requested the call is cancelled, and the wait
// goes on until the answer comes: the extension always answers, a cancelled call with its error.
template <class Answer, class Start>
Answer awaitExtension(std::stop_token stop, Start start,
                      const std::function<void(const std::shared_ptr<Progress>&)>& handedOver = {}) {
  auto answer = std::make_shared<OneShot<Answer>>();
  std::shared_ptr<Progress> progress = start([answer](Answer value) { answer->set(std::move(value)); });
  if (handedOver) handedOver(progress);
  return answer->wait(stop, [&] {
    if (progress) progress->cancel();
  });
}

// The completion of a create or modify, delivering an ItemAnswer.
inline WriteCompletion writeCompletion(std::function<void(ItemAnswer)> deliver) {
  return [deliver = std::move(deliver)](ItemPtr item, ItemFields, bool, std::optional<Error> error) {
    deliver(ItemAnswer{std::move(item), std::move(error)});
  };
}

// Whether a send's error is a refusal of the broker's, an answer that nothing was taken: the item
// changed there (-2005) or is gone (-1005). Anything else leaves the outcome unknown.
bool isRefusal(const Error& error);

// The item as handed to the extension: what the replica holds now, with the local name and parent.
class SentItem final : public Item {
 public:
  SentItem(const ReplicaItem& item, std::string parentIdentifier, std::optional<std::string> contentSha256);

  ItemIdentifier itemIdentifier() const override { return ItemIdentifier{identifier_}; }
  ItemIdentifier parentItemIdentifier() const override { return ItemIdentifier{parent_}; }
  std::string filename() const override { return filename_; }
  std::optional<std::string> contentType() const override { return contentType_; }
  std::optional<std::int64_t> documentSize() const override { return size_; }
  std::optional<ItemVersion> itemVersion() const override { return version_; }
  std::uint64_t capabilities() const override { return capabilities_; }
  std::optional<std::string> contentSha256() const override { return contentSha256_; }

 private:
  std::string identifier_;
  std::string parent_;
  std::string filename_;
  std::string contentType_;
  std::int64_t size_;
  ItemVersion version_;
  std::uint64_t capabilities_;
  std::optional<std::string> contentSha256_;
};

// The broker's current record of an item, or its error (-1005 when it has none).
Result<RemoteItem> currentRecord(ReplicatedExtension& extension, const std::string& identifier, std::stop_token stop);

// Whether the broker's content of the item at `version` hashes to one of `hashes`: only the bytes
// tell, fetched at the version the broker named. False when the item moved on or went meanwhile.
Result<bool> brokerContentIsOneOf(ReplicatedExtension& extension, const std::string& identifier,
                                  const ItemVersion& version, const std::vector<std::string>& hashes,
                                  std::stop_token stop);

}  // namespace korvane::daemon
