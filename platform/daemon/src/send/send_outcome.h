// What the broker's answer to a send means for the item's row and its records (the decision of
// Replica::finishSent): plain facts in, a plan out. No SQL and no I/O; the replica gathers the
// facts and carries the plan out in one transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "korvane/platform.h"

namespace korvane::daemon {

// Another row than the one sent, found by identifier.
struct OtherRow {
  std::uint64_t inode = 0;
  bool pending = false;  // it has a record of its own
  ItemVersion version;
};

struct SentFacts {
  // --- what was sent, and what the broker answered ---
  std::uint64_t inode = 0;  // the row the send was made from
  unsigned sent = 0;        // pending::k* kinds
  std::int64_t generation = 0;
  bool sentAsLocal = false;  // the identifier sent with was a local one (a creation)
  ItemVersion sentBase;
  std::string answerIdentifier;
  std::string answerFilename;
  bool contentCurrent = false;  // the working copy is still what was sent (the caller knows)

  // --- the row now ---
  bool rowExists = false;
  bool rowHasSentIdentity = false;  // it still stands for the item sent (took over no other)
  std::string rowIdentifier;
  std::string rowFilename;
  bool rowFolder = false;
  bool rowMaterialised = false;  // its cached content is its current version
  bool rowLocalOnly = false;     // kept on this device only (see ReplicaItem::localOnly)

  // --- its record now ---
  std::optional<unsigned> recordKinds;
  std::int64_t recordGeneration = 0;
  std::string recordIdentifier;

  // --- other rows ---
  std::optional<OtherRow> answerRow;  // the row holding the answer's identifier, if not this one
  std::optional<OtherRow> sentRow;    // the row holding the sent identifier, when the sent row is gone
};

struct SentPlan {
  // The send's answer replaced this version of the item on the broker; a creation replaced none.
  bool notedAsCreation = false;
  // What a creation made is the row's own now, or is deleted: either way not held back.
  bool releaseHeld = false;
  // The creation's answer is another row's item still to be moved or removed from there: nothing
  // is applied, and the caller tries again once that has gone (EAGAIN).
  bool retryLater = false;

  // --- what the broker holds that nobody here wants ---
  // The row the change feed added for the answer's item, with no work of its own, goes.
  bool removeAnswerRow = false;
  enum class Deletion {
    kNone,
    kNewKey,      // the answer's item is deleted under a new key (the row's record is another's)
    kAtRowKey,    // the row's own record becomes that deletion (see PendingChange::kFromAnswer)
  };
  Deletion deleteAnswer = Deletion::kNone;
  // A deletion on record against the sent base names the saved version instead.
  bool rebaseDeletion = false;
  // The row that took over the sent item's identity meanwhile moves on to the answer's versions
  // (both, or only the metadata for a move), so that its own send is not refused.
  enum class Heir { kNone, kVersions, kMetadataVersion };
  Heir heir = Heir::kNone;

  // --- the row answered for (only when it exists and still stands for the item sent) ---
  bool applyToRow = false;
  bool dropDeletionsOfAnswer = false;  // a repeat creation: the earlier item is this one now
  bool takeAnswerName = false;         // the broker chose another name
  bool takeAnswerSize = false;
  bool materialise = false;            // cached at the answer's version
  bool dropSaveAttempts = false;
  bool contentTaken = false;           // the working copy stopped being the content
  unsigned remaining = 0;              // kinds left on record; none: the record goes
};

SentPlan decideSent(const SentFacts& facts);

}  // namespace korvane::daemon
