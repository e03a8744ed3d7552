// Names freed before they are taken: changes that go in a burst may reach the broker in another
// order than they were made here, so items whose own moves are still to be sent are moved aside on
// the broker first (into the top folder, under a name of their own) where a deletion, a creation or a
// move would otherwise lose them or wait for them.
#pragma once

#include <stop_token>
#include <string>

#include "send/send_context.h"

namespace korvane::daemon {

// Items moved out of a folder here whose moves are still to be sent are in it on the broker:
// before the folder's deletion goes, they are moved out there as well. False when the deletion
// cannot go yet (it is then on record to be tried again).
bool moveOutOfDeletedFolders(const SendContext& context, const PendingOperation& deletion, std::stop_token stop);

// Items the broker still has under the name a creation or a move takes in its folder, with their
// own moves away still to be sent: moved aside first, or the send is refused for as long as they
// wait (a file moved into a new folder that takes the file's old name waits for that very
// creation; of two files that swapped names, each waits for the other's move). False when the send
// cannot go yet (on record to be tried again).
bool moveAsideFromName(const SendContext& context, const PendingOperation& taking,
                       const std::string& parentIdentifier, const std::string& name, std::stop_token stop);

}  // namespace korvane::daemon
