/*
 * Turns a pending record's kinds into a send plan, and errors, versions and failure counts into
 * the next step. The SendPlan made by planSend is read again when the send ends, by
 * judgeUnanswered and decideRefusal. Callers sort the error with refusalOf and look up the
 * broker's record before decideRefusal, which takes a missing version to mean the item is gone.
 */
#include "send/send_decisions.h"

#include <algorithm>
#include <charconv>

namespace korvane::daemon {

ItemFields SendPlan::fields() const {
  ItemFields fields = 0;
  if (bytes) fields |= field::kContents;
  if (kind != SendKind::kSave) fields |= field::kFilename | field::kParentItemIdentifier;
  return fields;
}

SendPlan planSend(unsigned kinds, bool folder) {
  SendPlan plan;
  plan.sent = kinds & (pending::kCreate | pending::kContent | pending::kMove);
  const bool content = (plan.sent & pending::kContent) != 0;
  // A folder's kContent stays in `sent`, so the answer still covers that kind although no bytes
  // go.
  plan.bytes = content && !folder;
  if ((plan.sent & pending::kCreate) != 0) {
    plan.kind = SendKind::kCreation;
  } else if ((plan.sent & pending::kMove) != 0) {
    plan.kind = content ? SendKind::kSaveAndMove : SendKind::kMove;
  } else {
    plan.kind = SendKind::kSave;
  }
  return plan;
}

bool goesAlongside(unsigned kinds, bool folder) {
  return (kinds & (pending::kDelete | pending::kMove)) == 0 && !folder;
}

Refusal refusalOf(const Error& error) {
  if (error.is(kFileProviderErrorDomain, fp::kCannotSynchronize)) return Refusal::kChanged;
  if (error.is(kFileProviderErrorDomain, fp::kNoSuchItem)) return Refusal::kGone;
  return Refusal::kOther;
}

Unanswered judgeUnanswered(const Error& error, const SendPlan& plan) {
  Unanswered out;
  out.refused = refusalOf(error) != Refusal::kOther;
  out.bytesRefused = out.refused && !plan.moves();
  return out;
}

RefusalStep decideRefusal(const RefusalFacts& facts) {
  if (facts.refusal == Refusal::kOther) return RefusalStep::kNotResolved;
  const bool bytesSent = (facts.plan.sent & pending::kContent) != 0;
  if (!facts.brokerVersion) return bytesSent ? RefusalStep::kRecreate : RefusalStep::kForget;
  const ItemVersion& broker = *facts.brokerVersion;
  // Nothing changed there since the base version: what was refused is the name, which a sibling
  // holds (until a deletion still to be sent frees it).
  if (broker == facts.base) return RefusalStep::kNameTaken;
  const bool metadataMoved = broker.metadataVersion != facts.base.metadataVersion;
  // Only the bytes moved on there, not the name or place: the name was refused, as above.
  if (!bytesSent && !metadataMoved) return RefusalStep::kNameTaken;
  // Tested before the bytes: a kSaveAndMove whose place there is our own lost move is rebased
  // first, even when the contents differ too.
  if (facts.plan.moves() && metadataMoved && facts.ownLostMove) return RefusalStep::kRebaseMove;
  return bytesSent ? RefusalStep::kBytesChanged : RefusalStep::kTakeBrokerPlace;
}

DeletionStep deletionStep(const std::optional<Error>& error) {
  if (!error) return DeletionStep::kDone;
  switch (refusalOf(*error)) {
    case Refusal::kGone:
      return DeletionStep::kDone;  // gone on the broker already is as good as deleted
    case Refusal::kChanged:
      return DeletionStep::kChangedThere;
    case Refusal::kOther:
      break;
  }
  return DeletionStep::kFailed;
}

std::int64_t retryDelayNs(int failures, std::optional<std::int64_t> retryAfterSeconds) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  // Failure 1 waits 1 s and failure 9 waits 256 s; failure 10 would wait 512 s and is cut to 300.
  // The clamp bounds the shift however long the row of failures.
  std::int64_t delay = std::min(kLongestRetryNs, kSecond << std::clamp(failures - 1, 0, 16));
  // Applied after the cap, so a broker that asks for 600 s gets 600, not 300.
  if (retryAfterSeconds) delay = std::max(delay, *retryAfterSeconds * kSecond);
  return delay;
}

std::optional<std::int64_t> retryAfterSeconds(const Error& error) {
  const std::string* text = error.text("Retry-After");
  if (text == nullptr) return std::nullopt;
  std::int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), seconds);
  // The whole text must be a number: "120" gives 120, while "120s" and "-5" give nullopt.
  if (ec != std::errc() || end != text->data() + text->size() || seconds < 0) return std::nullopt;
  return seconds;
}

std::int64_t recordingPauseNs(int failures) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  return std::min(kLongestRecordingPauseNs, kSecond << std::clamp(failures - 1, 0, 6));
}

std::optional<std::int64_t> burstHoldsUntil(std::int64_t nowNs, std::int64_t lastChangeNs, std::int64_t burstBeganNs) {
  // A lone change has lastChangeNs equal to burstBeganNs and is not held. For a burst begun at 0
  // and last changed at 30 ms, a call at 40 ms answers 80 ms.
  if (lastChangeNs > burstBeganNs && nowNs < lastChangeNs + kQuietNs && nowNs - burstBeganNs < kLongestHoldNs) {
    return lastChangeNs + kQuietNs;
  }
  return std::nullopt;
}

}  // namespace korvane::daemon
