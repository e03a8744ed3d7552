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
// every failure.
void fetchContentsBody(const DriveAPI& api, Platform& platform, const Domain& domain, const ItemIdentifier& identifier,
                       const std::optional<ItemVersion>& requestedVersion, const FetchCompletion& completion,
                       std::stop_token stop);

void createItemBody(const DriveAPI& api, const Item& itemTemplate, ItemFields fields,
                    const std::optional<std::filesystem::path>& contents, const WriteCompletion& completion,
                    std::stop_token stop);

// Saves new content, then moves or renames; fields other than contents, filename and parent are
// handed back as not applied.
void modifyItemBody(const DriveAPI& api, const Item& item, const ItemVersion& baseVersion, ItemFields changedFields,
                    const std::optional<std::filesystem::path>& contents, const WriteCompletion& completion,
                    std::stop_token stop);

}  // namespace korvane::provider
