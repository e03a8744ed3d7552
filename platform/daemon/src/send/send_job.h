// One send of a pending record, from its facts to its answer: the item's creation, save or move
// (SendJob), or its deletion (sendDeletion). A send's state lives in its job alone: the contents it
// reads (the working copy, or a copy of it), its attempt records, the extension's call and answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "send/lost_sends.h"
#include "send/send_context.h"
#include "send/send_decisions.h"

namespace korvane::daemon {

class SendJob {
 public:
  SendJob(const SendContext& context, LostSends& lost, const PendingOperation& operation, std::stop_token stop)
      : context_(context), lost_(lost), operation_(operation), stop_(stop) {}
  // What it still holds goes: its registration with the working copies, a copy made to send.
  ~SendJob();
  SendJob(const SendJob&) = delete;
  SendJob& operator=(const SendJob&) = delete;

  // Sends the record and takes in the outcome; returns soon after `stop` is requested (what it had
  // not finished stays on record).
  void run();

 private:
  // The item and its folder as the replica has them now, and the plan; false when it is gone.
  bool gather();
  // The bytes to send: the working copy itself when it is closed, else a copy. False when the send
  // ended (failed or paused).
  bool takeContents();
  // On record while under way: if no answer comes, the bytes (or the place) may be on the broker
  // all the same. False when the send ended.
  bool beginAttempts();
  // The record of a content send from `contents_` (see Replica::beginAttempt, which also tells of a
  // pending record that changed since it was picked). A copy made for the send alone is hashed at
  // once.
  Result<BeginAttempt> beginContentAttempt();
  // The id of an attempt begun; nullopt when the send ends here (abandoned: the record could not
  // be written, and the sends pause; or the pending record moved on, and it is picked afresh).
  std::optional<std::int64_t> attemptId(const Result<BeginAttempt>& begun);
  struct CallAnswer;
  // A save of exactly the bytes the broker holds for the item's version (its size and SHA-256):
  // there is nothing to send.
  bool brokerHoldsTheseBytes();
  // Such a save is done without a word to the broker: the working copy is the item's content at
  // the version the row has.
  void settleUnsent();
  CallAnswer call();
  // The send ended without the broker's item: refused, lost, or stopped for a change of its bytes.
  void unanswered(const Error& refusal, bool stoppedForChange);
  void answered(const RemoteItem& remote);
  // Gives up a send that could not begin: its move record and its copy go.
  void abandon();
  void unregister();
  void dropCopy();

  const SendContext& context_;
  LostSends& lost_;
  const PendingOperation& operation_;
  const std::stop_token stop_;

  std::optional<ReplicaItem> item_;
  std::optional<ReplicaItem> parent_;
  SendPlan plan_;
  // What is sent: the working copy at `generation_`, or a copy of it.
  std::optional<std::filesystem::path> contents_;
  std::int64_t generation_ = 0;
  bool copied_ = false;
  // The hash kept while the working copy was written, when it covers the bytes sent.
  std::optional<std::string> contentSha256_;
  // A send from the working copy itself is known from before its file is looked at until its
  // outcome is settled: a change of the bytes meanwhile stops it first (see preserveSentBytes), and
  // a writer arriving before the settling takes the hash of those bytes first.
  bool registered_ = false;
  std::optional<std::int64_t> attempt_;
  std::optional<std::int64_t> moveAttempt_;
};

// Sends a pending deletion.
void sendDeletion(const SendContext& context, LostSends& lost, const PendingOperation& operation,
                  std::stop_token stop);

// Takes the broker's answer to a send into the replica. The working copy stops being the file's
// content if it still holds the bytes that were sent, from the copy of `sentGeneration`.
Result<FinishedSend> recordAnswer(const SendContext& context, const PendingOperation& operation, unsigned sent,
                                  const std::string& sentIdentifier, const RemoteItem& remote,
                                  std::optional<std::int64_t> sentGeneration, const ItemVersion& sentBase);

}  // namespace korvane::daemon
