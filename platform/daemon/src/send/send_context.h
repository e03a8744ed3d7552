// What the pieces of one send share: the domain's collaborators, and the scheduling's side of a
// send's end (SendReports), which Upload implements: retries, pauses and who is on the way.
#pragma once

#include <cstdint>
#include <string>

#include "activity.h"
#include "change_sync.h"
#include "clock.h"
#include "content_cache.h"
#include "korvane/error.h"
#include "korvane/extension.h"
#include "log.h"
#include "replica.h"
#include "working_copies.h"

namespace korvane::daemon {

// What a pause of every send waits for (see SendReports::recordingFailed).
enum class PauseFor {
  kAnswers,  // the broker's answers could not be recorded in the replica
  kCopies,   // a copy of a file to send could not be made in the cache
};

class SendReports {
 public:
  virtual ~SendReports() = default;
  // The send failed: it is tried again later, after a wait that grows with each failure in a row.
  virtual void sendFailed(const PendingOperation& operation, const Error& error) = 0;
  // The send is answered for: its failures in a row are forgotten.
  virtual void sendSucceeded(std::uint64_t inode) = 0;
  // Something of the send could not be written on this device (the disk is full, say): every send
  // pauses, longer each time, until it works again.
  virtual void recordingFailed(const Error& error, PauseFor what = PauseFor::kAnswers) = 0;
  virtual void recordingWorked(PauseFor what = PauseFor::kAnswers) = 0;
  // Whether the item is handed to the sender and its send not finished.
  virtual bool sending(std::uint64_t inode) const = 0;
  // There may be something to send.
  virtual void kick() = 0;
};

struct SendContext {
  const std::string& domain;
  Replica& replica;
  ReplicatedExtension& extension;
  const ContentCache& cache;
  WorkingCopies& copies;
  DomainActivity& activity;
  ChangeSync& sync;
  Clock& clock;
  SendReports& reports;

  // What a change of the replica made stale goes, and the kernel hears of it; a change that could
  // not be made pauses the sends.
  void applied(Result<Touched> touched) const;

  // A change of the replica that failed, where what is on record stays right (only tidied up
  // later, or asked again): said in the log, with what it was for.
  void logIfFailed(const Status& status, const char* what) const {
    if (!status) log::warning("domain %s: cannot %s: %s\n", domain.c_str(), what, status.error().describe().c_str());
  }
};

}  // namespace korvane::daemon
