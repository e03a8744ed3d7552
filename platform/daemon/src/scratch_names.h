// Scratch names: the names programs give their swap, lock and backup files and their partial
// downloads. A file under such a name is kept on this device only (see Replica's local-only
// items): it is of no use on another device, often holds unsaved text, and comes and goes many
// times a minute. Renamed onto an ordinary name (how a save or a download ends), it becomes an
// ordinary file and is sent.
//
// The list, kept short on purpose (a name here never reaches the broker):
//   .NAME.swp .. .NAME.swa   vim's swap files (.swp first, then .swo, .swn ...), nano's .NAME.swp
//   4913                     vim's test of whether it may write in the folder
//   .#NAME                   emacs's lock (a symbolic link, or a file where links are refused)
//   #NAME#                   emacs's auto-save
//   NAME~                    emacs's and vim's backup of the previous version: the drive keeps
//                            versions itself
//   .~lock.NAME#             LibreOffice's lock file
//   ~$NAME                   other office programs' lock file
//   luXXXX.tmp               LibreOffice's copy of a document being saved, renamed onto it at the end
//   NAME.part, NAME.crdownload  partial downloads of web browsers
#pragma once

#include <string_view>

namespace korvane::daemon {

bool isScratchName(std::string_view name);

}  // namespace korvane::daemon
