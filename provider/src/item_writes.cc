#include <nlohmann/json.hpp>

#include <utility>

#include "content_reader.h"
#include "korvane/provider/drive_provider_extension.h"
#include "korvane/provider_item.h"
#include "operation_bodies.h"
#include "page_tokens.h"

namespace korvane::provider {

namespace {

constexpr ItemFields kMetadataFields = field::kFilename | field::kParentItemIdentifier;
constexpr ItemFields kAppliedFields = field::kContents | kMetadataFields;
// NSCoderInvalidValueError: a value that cannot be written as JSON (a name that is not UTF-8).
constexpr std::int64_t kCoderInvalidValue = 4866;

Error cannotSynchronize() { return Error::fileProvider(fp::kCannotSynchronize); }

// The outcome of a write: the broker's record and the fields not applied.
struct Written {
  DriveRecord record;
  ItemFields remaining;
};

void complete(const WriteCompletion& completion, ItemFields requested, Result<Written> written) {
  if (!written) return completion(nullptr, requested, false, std::move(written.error()));
  completion(std::make_shared<DriveProviderItem>(std::move(written->record)), written->remaining, false,
             std::nullopt);
}

Result<DriveRecord> confirmed(Result<DriveAcknowledgement> answer) {
  if (!answer) return fail(std::move(answer.error()));
  if (!answer->confirmed) return fail(cannotSynchronize());
  return std::move(answer->item);
}

// A write the broker must confirm; its record after the write.
Result<DriveRecord> confirmedWrite(const DriveAPI& api, std::string_view path, const Query& query,
                                   std::string_view method, std::string_view body, const std::stop_token& stop) {
  return confirmed(api.json<DriveAcknowledgement>(path, query, method, body, stop));
}

// The same with the content of `file` as the body. The request identifier in `query` was derived
// from the content's hash; the content is sent only if it still has that hash. `progress` counts
// the bytes sent of the file's size on its byte counters.
Result<DriveRecord> confirmedUpload(const DriveAPI& api, std::string_view path, const Query& query,
                                    const ContentFile& file, const std::stop_token& stop, Progress& progress) {
  progress.setTransferTotalBytes(file.size());
  return confirmed(api.jsonUpload<DriveAcknowledgement>(
      path, query, "PUT", file.body(), stop, [&progress](std::int64_t sent) { progress.setTransferredBytes(sent); }));
}

Result<Written> create(const DriveAPI& api, const Item& itemTemplate, ItemFields fields,
                       const std::optional<std::filesystem::path>& contents, const std::stop_token& stop,
                       Progress& progress) {
  const bool folder = itemTemplate.contentType() == kFolderType;
  std::optional<ContentFile> content;
  if (contents) {
    auto opened = ContentFile::open(*contents, kMaximumContentSize, stop, itemTemplate.contentSha256());
    if (!opened) return fail(std::move(opened.error()));
    content.emplace(std::move(*opened));
  }
  const std::string parent = brokerID(itemTemplate.parentItemIdentifier());
  const std::string name = itemTemplate.filename();
  const std::string key = "create:" + parent + ":" + name + ":" + (folder ? "true" : "false");
  const Query query{{"parent", parent}, {"name", name}, {"folder", folder ? "1" : "0"},
                    {"requestId", content ? api.receiptForHash(key, content->sha256()) : api.receipt(key, "")}};
  auto record = content ? confirmedUpload(api, "/create", query, *content, stop, progress)
                        : confirmedWrite(api, "/create", query, "PUT", "", stop);
  if (!record) return fail(std::move(record.error()));
  return Written{std::move(*record), fields & ~kAppliedFields};
}

Result<std::string> moveBody(const DriveRecord& record, const Item& item) {
  const nlohmann::json body = {{"id", record.id},
                               {"parent", brokerID(item.parentItemIdentifier())},
                               {"name", item.filename()},
                               {"base", record.revision}};
  try {
    return body.dump();
  } catch (const nlohmann::json::exception&) {
    return fail(Error::cocoa(kCoderInvalidValue));
  }
}

Result<Written> modify(const DriveAPI& api, const Item& item, const ItemVersion& baseVersion, ItemFields changed,
                       const std::optional<std::filesystem::path>& contents, const std::stop_token& stop,
                       Progress& progress) {
  // A failed lookup only means there is no current record, unless the operation was cancelled: then
  // the cancellation is the outcome.
  std::optional<DriveRecord> current;
  if (auto lookup = api.item(item.itemIdentifier(), stop)) {
    current = std::move(*lookup);
  } else if (stop.stop_requested()) {
    return fail(Error::userCancelled());
  }
  const std::string baseText = textOrEmpty(baseVersion.contentVersion);
  const bool moves = (changed & kMetadataFields) != 0;

  if (moves) {
    if (!current) return fail(cannotSynchronize());
    // Against an outdated metadata version the move is only safe if it would not undo a rename or
    // move made on the broker since.
    if (baseVersion.metadataVersion != current->metadataRevision &&
        (item.filename() != current->name || brokerID(item.parentItemIdentifier()) != current->parent)) {
      return fail(cannotSynchronize());
    }
  }

  DriveRecord record;
  ItemFields mask = 0;
  if ((changed & field::kContents) != 0) {
    if (!contents) return fail(Error::cocoa(cocoa::kFileReadNoSuchFile));
    auto content = ContentFile::open(*contents, kMaximumContentSize, stop, item.contentSha256());
    if (!content) return fail(std::move(content.error()));
    const std::string id = brokerID(item.itemIdentifier());
    const Query query{{"id", id},
                      {"base", baseText},
                      {"requestId", api.receiptForHash("save:" + id + ":" + baseText, content->sha256())}};
    auto saved = confirmedUpload(api, "/save", query, *content, stop, progress);
    if (!saved) return fail(std::move(saved.error()));
    if (!moves) return Written{std::move(*saved), changed & ~field::kContents};
    record = std::move(*saved);
    mask = ~kAppliedFields;
  } else {
    if (!moves) {
      // Nothing that the broker stores changed: nothing is sent.
      if (!current) return fail(Error::fileProvider(fp::kNoSuchItem));
      return Written{std::move(*current), changed};
    }
    record = std::move(*current);
    mask = ~kMetadataFields;
  }

  // A move always names both the name and the parent, based on the newest known revision.
  auto body = moveBody(record, item);
  if (!body) return fail(std::move(body.error()));
  auto moved = confirmedWrite(api, "/move", Query{}, "POST", *body, stop);
  if (!moved) return fail(std::move(moved.error()));
  return Written{std::move(*moved), changed & mask};
}

}  // namespace

void createItemBody(const DriveAPI& api, const Item& itemTemplate, ItemFields fields,
                    const std::optional<std::filesystem::path>& contents, const WriteCompletion& completion,
                    std::stop_token stop, Progress& progress) {
  complete(completion, fields, create(api, itemTemplate, fields, contents, stop, progress));
}

void modifyItemBody(const DriveAPI& api, const Item& item, const ItemVersion& baseVersion, ItemFields changedFields,
                    const std::optional<std::filesystem::path>& contents, const WriteCompletion& completion,
                    std::stop_token stop, Progress& progress) {
  complete(completion, changedFields, modify(api, item, baseVersion, changedFields, contents, stop, progress));
}

}  // namespace korvane::provider
