// The bodies of the extension's asynchronous operations. Each runs inside the operation wrapper,
// asks the broker through `api`, and calls its completion exactly once, as its last action.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>

#include "korvane/drive_api.h"
#include "korvane/extension.h"
#include "korvane/platform.h"

namespace korvane::provider {

// Downloads the item's content, checks it against the record read before and after, and hands over
// a file in the domain's temporary directory. Every file the operation produced is removed on
// every failure. `progress` counts bytes: its total becomes the record's size, its completed count
// the bytes received so far.
void fetchContentsBody(const DriveAPI& api, Platform& platform, const Domain& domain, const ItemIdentifier& identifier,
                       const std::optional<ItemVersion>& requestedVersion, const FetchCompletion& completion,
                       std::stop_token stop, Progress& progress);

// With contents, `progress` counts bytes: its total becomes the file's size, its completed count the
// bytes sent so far. Without, it is left as it is.
void createItemBody(const DriveAPI& api, const Item& itemTemplate, ItemFields fields,
                    const std::optional<std::filesystem::path>& contents, const WriteCompletion& completion,
                    std::stop_token stop, Progress& progress);

// Saves new content, then moves or renames; fields other than contents, filename and parent are
// handed back as not applied. `progress` as for createItemBody, when contents are saved.
void modifyItemBody(const DriveAPI& api, const Item& item, const ItemVersion& baseVersion, ItemFields changedFields,
                    const std::optional<std::filesystem::path>& contents, const WriteCompletion& completion,
                    std::stop_token stop, Progress& progress);

}  // namespace korvane::provider
