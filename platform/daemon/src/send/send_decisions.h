// The decisions of sending, as plain functions of plain values: what a pending record sends and
// beside what, how long a failure or a pause waits, what an unanswered send or a refusal means.
// Everything here is free of I/O; the pieces that act on a choice gather its facts first.
#pragma once

#include <cstdint>
#include <optional>

#include "korvane/error.h"
#include "korvane/platform.h"
#include "replica.h"

namespace korvane::daemon {

// What one send of a pending record (not a deletion) carries to the broker.
enum class SendKind {
  kCreation,     // the item is new there (with its bytes, when it is a file)
  kSave,         // new bytes of an item the broker has
  kMove,         // a new name or place
  kSaveAndMove,  // both: the extension sends the bytes first, then the move
};

struct SendPlan {
  SendKind kind = SendKind::kSave;
  bool bytes = false;  // content goes (never for a folder)
  unsigned sent = 0;   // the pending kinds the send stands for, as the replica takes its answer

  bool creation() const { return kind == SendKind::kCreation; }
  bool moves() const { return kind == SendKind::kMove || kind == SendKind::kSaveAndMove; }
  // The fields handed to the extension.
  ItemFields fields() const;
};

// The plan for a pending record's kinds (without kDelete) of a file or `folder`.
SendPlan planSend(unsigned kinds, bool folder);

// Whether a record may go beside other sends in flight: files created or saved may; a deletion, a
// move or a folder goes alone, after what is in flight, so that names are freed and taken in the
// order they were here.
bool goesAlongside(unsigned kinds, bool folder);

// What a refusal of the broker's says.
enum class Refusal {
  kChanged,  // -2005: the item (or the name) changed there
  kGone,     // -1005: no such item
  kOther,    // not a refusal: the outcome is unknown
};
Refusal refusalOf(const Error& error);

// A send that ended without the broker's item.
struct Unanswered {
  bool refused = false;       // a refusal: nothing was taken
  bool bytesRefused = false;  // and the bytes were not taken either (see judgeUnanswered)
};
// A save that carries a move sends its bytes first: its refusal may be the move's, after the bytes
// went. Any other refusal refuses all of it.
Unanswered judgeUnanswered(const Error& error, const SendPlan& plan);

// What to do with a refused save or move (not a creation) once the broker's record is looked up.
enum class RefusalStep {
  kNotResolved,      // not a refusal: a failure like any other
  kNameTaken,        // nothing changed there that matters: a sibling holds the name; tried again later
  kRebaseMove,       // the broker's name and place are a lost move of ours: the newer move follows
  kRecreate,         // edited here, gone there: the bytes go again as a new item
  kForget,           // gone there, nothing here worth keeping
  kBytesChanged,     // both sides changed the bytes: a taken save, a lost save of ours, or a conflict
  kTakeBrokerPlace,  // a move against an item moved there: the broker's name and place stand
};
struct RefusalFacts {
  SendPlan plan;
  Refusal refusal = Refusal::kOther;
  ItemVersion base;                         // what the send was made against
  std::optional<ItemVersion> brokerVersion;  // nullopt: the broker has no such item
  bool ownLostMove = false;                  // the broker's place is where a lost move of ours put it
};
RefusalStep decideRefusal(const RefusalFacts& facts);

// How a deletion's answer ends it.
enum class DeletionStep {
  kDone,            // deleted, or gone there already
  kChangedThere,    // refused: the broker has a newer version (perhaps a lost save of ours)
  kFailed,          // tried again later
};
DeletionStep deletionStep(const std::optional<Error>& error);

// Failed sends of an item in a row wait 1 s, 2 s, 4 s ... up to kLongestRetryNs, and at least as
// long as the broker asked for (`retryAfterSeconds`).
inline constexpr std::int64_t kLongestRetryNs = 300 * 1'000'000'000LL;
std::int64_t retryDelayNs(int failures, std::optional<std::int64_t> retryAfterSeconds);
// Seconds from a "Retry-After" entry given as a number; nullopt for anything else.
std::optional<std::int64_t> retryAfterSeconds(const Error& error);

// Answers not recorded in a row pause every send 1 s, 2 s ... up to kLongestRecordingPauseNs.
inline constexpr std::int64_t kLongestRecordingPauseNs = 30 * 1'000'000'000LL;
std::int64_t recordingPauseNs(int failures);

// Sends hold off while changes here come less than kQuietNs apart, and for at most kLongestHoldNs
// of one such burst; a lone change goes at once.
inline constexpr std::int64_t kQuietNs = 1'000'000'000LL / 20;
inline constexpr std::int64_t kLongestHoldNs = 2 * 1'000'000'000LL;
// Until when a burst whose last change was at `lastChangeNs`, begun at `burstBeganNs`, holds the
// sends at `nowNs`; nullopt when they may go.
std::optional<std::int64_t> burstHoldsUntil(std::int64_t nowNs, std::int64_t lastChangeNs, std::int64_t burstBeganNs);

}  // namespace korvane::daemon
