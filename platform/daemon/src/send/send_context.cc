/*
 * Hands a replica change's error to the reports, its touched items to sync.
 */
#include "send/send_context.h"

#include <utility>

namespace korvane::daemon {

void SendContext::applied(Result<Touched> touched) const {
  if (!touched) return reports.recordingFailed(touched.error());
  sync.applied(std::move(*touched));
}

}  // namespace korvane::daemon
