#include "send/send_outcome.h"

#include "replica.h"

namespace korvane::daemon {

namespace {

// The change feed may have shown the creation's item before its answer came: that row is the item
// nobody wants, and goes with it rather than once its deletion has been sent -- unless it has work
// of its own.
bool unwantedAnswerRow(const SentFacts& facts) { return facts.answerRow && !facts.answerRow->pending; }

// Removed here while it was being sent: what the broker now holds is to be deleted as well.
void decideRowGone(const SentFacts& facts, SentPlan& plan) {
  const bool creation = (facts.sent & pending::kCreate) != 0;
  const bool content = (facts.sent & pending::kContent) != 0;
  const bool recordDeletes = facts.recordKinds && (*facts.recordKinds & pending::kDelete) != 0;
  if (creation) {
    plan.removeAnswerRow = unwantedAnswerRow(facts);
    // A deletion on record for another identity (one the row took over meanwhile) stays as it is;
    // one of the answer's item is already what is wanted.
    if (!recordDeletes) {
      plan.deleteAnswer = SentPlan::Deletion::kAtRowKey;
    } else if (facts.recordIdentifier != facts.answerIdentifier) {
      plan.deleteAnswer = SentPlan::Deletion::kNewKey;
    }
    return;
  }
  // Deleted here while its last save was under way: the deletion is of the saved version.
  if (content) plan.rebaseDeletion = true;
  if (facts.sentAsLocal || !facts.sentRow) return;
  // Another row took over the identity meanwhile (an editor's safe save): it is based on the version
  // this send made, or its own send would be refused as a change made elsewhere. After a move or
  // rename only the name and place moved on.
  if (content && facts.sentRow->version.contentVersion == facts.sentBase.contentVersion) {
    plan.heir = SentPlan::Heir::kVersions;
  } else if (!content && facts.sentRow->version.metadataVersion == facts.sentBase.metadataVersion) {
    plan.heir = SentPlan::Heir::kMetadataVersion;
  }
}

// The row took over another item's identity while this was being sent, or is kept on this device
// only now: a creation made an item nobody wants, and a save moved on the version its deletion must
// name.
void decideIdentityTaken(const SentFacts& facts, SentPlan& plan) {
  if ((facts.sent & pending::kCreate) != 0) {
    plan.removeAnswerRow = unwantedAnswerRow(facts);
    plan.deleteAnswer = SentPlan::Deletion::kNewKey;
  } else if ((facts.sent & pending::kContent) != 0) {
    plan.rebaseDeletion = true;
  }
}

void decideAnswered(const SentFacts& facts, SentPlan& plan) {
  const bool creation = (facts.sent & pending::kCreate) != 0;
  const bool content = (facts.sent & pending::kContent) != 0;
  const bool otherItem = facts.answerIdentifier != facts.rowIdentifier;
  if (creation && otherItem && facts.answerRow && facts.answerRow->pending) {
    // The broker took the creation for a repeat of an earlier one from here, whose item is still
    // where this one is to be made because that item's own move or removal is still to be sent:
    // it is not this row's item. Made again once that one has moved on.
    plan.retryLater = true;
    return;
  }
  plan.applyToRow = true;
  // The broker took the creation for a repeat of an earlier one of the same name, place and bytes
  // whose item is still there because its deletion from here has not gone yet (refused for now, it
  // waits to be tried again): that item is this one now, and is not deleted.
  plan.dropDeletionsOfAnswer = creation;
  // A row the change feed added for the new item meanwhile is this very item.
  plan.removeAnswerRow = otherItem && facts.answerRow.has_value();
  unsigned remaining = facts.recordKinds.value_or(0);
  if (facts.recordKinds && facts.recordGeneration == facts.generation) {
    remaining &= ~(facts.sent & ~pending::kContent);
  } else {
    // Work recorded after the send was picked stays; only the creation is done whatever came since.
    remaining &= ~(facts.sent & pending::kCreate);
  }
  // Bytes written while they were being sent are not on the broker yet, whether or not the record
  // was touched meanwhile: only the caller knows.
  if (facts.contentCurrent) remaining &= ~pending::kContent;
  plan.remaining = remaining;
  // The broker chose another name (a sibling held it): shown, unless a move of its own follows.
  plan.takeAnswerName = (remaining & pending::kMove) == 0 && facts.answerFilename != facts.rowFilename;
  plan.takeAnswerSize = content;
  plan.materialise = !facts.rowFolder && (content || facts.rowMaterialised);
  plan.dropSaveAttempts = content;
  plan.contentTaken = facts.contentCurrent;
}

}  // namespace

SentPlan decideSent(const SentFacts& facts) {
  SentPlan plan;
  plan.notedAsCreation = facts.sentAsLocal;
  plan.releaseHeld = (facts.sent & pending::kCreate) != 0;
  if (!facts.rowExists) {
    decideRowGone(facts, plan);
  } else if (!facts.rowHasSentIdentity || facts.rowLocalOnly) {
    // Kept on this device since it was sent (a folder marked, an item moved into one or onto a
    // scratch name), the row is no item of the broker's any more, whatever identifier the send
    // went with: what the send made there is nobody's.
    decideIdentityTaken(facts, plan);
  } else {
    decideAnswered(facts, plan);
  }
  return plan;
}

}  // namespace korvane::daemon
