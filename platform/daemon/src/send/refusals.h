// A send refused because the item changed (-2005) or is gone (-1005) on the broker, resolved
// without losing either side: a conflict copy, a rebase onto the broker's version when that
// version is a lost send of our own (told by the hashes on record), or the broker's side taken.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>

#include "send/lost_sends.h"
#include "send/send_context.h"
#include "send/send_decisions.h"

namespace korvane::daemon {

// The content a send carried, when a refusal does not tell whether the broker took it.
struct SentBytes {
  SentAttempt attempt;          // its record as the send began
  std::int64_t generation = 0;  // of the working copy it was read from
};

// Resolves the refusal `error` of the send of `item` as `plan` made it; false when the refusal is
// of another kind (the send then failed like any other).
bool resolveRefusal(const SendContext& context, LostSends& lost, const PendingOperation& operation,
                    const ReplicaItem& item, const SendPlan& plan, const Error& error,
                    const std::optional<SentBytes>& bytes, std::stop_token stop);

}  // namespace korvane::daemon
