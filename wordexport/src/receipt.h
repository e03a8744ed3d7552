#pragma once
// The receipt: the file that ties an export run to the Word process it started, so that only that
// process is ever terminated, even after the run itself was killed. All of this runs on the main
// thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "main_loop.h"
#include "platform.h"

namespace wordexport {

inline constexpr std::string_view kWordBundleIdentifier = "com.microsoft.Word";

// The largest receipt read, in bytes: far above the size of either form.
inline constexpr std::size_t kMaximumReceiptSize = 65536;

// The receipt names a process once it is confirmed as the run's own.
struct OwnedReceipt {
  std::int32_t pid = 0;
  double launchedAt = 0;
  std::string bundle;
};

// Written before Word is launched: {"bundle":"com.microsoft.Word","phase":"launching"}.
void WriteLaunchingReceipt(const std::string& path);
// Written once the launched process is confirmed: {"bundle":...,"launchedAt":...,"pid":...}.
void WriteOwnedReceipt(const std::string& path, std::int32_t pid, double launchedAt);

// Checks a receipt's bytes and returns the process it names; throws WordPdfExport when the receipt
// cannot be trusted.
OwnedReceipt ParseReceipt(std::string_view bytes);

// The Word process that the receipt at `path` names and that may be terminated; nullptr when there
// is nothing to terminate (no receipt, or the process has gone). A receipt that is no regular file
// or is larger than kMaximumReceiptSize cannot be read, and the clean-up stays open.
std::shared_ptr<RunningApplication> ReceiptProcess(Platform& platform, const std::string& path);

// Force-terminates `process` and waits up to 3 s for it to go, running `loop` in 0.02 s slices
// meanwhile. Does nothing for nullptr or a process that has terminated already.
void StopOwned(MainLoop& loop, const std::shared_ptr<RunningApplication>& process);

// Writes `bytes` to `path` atomically: a temporary file of mode 0600 in the same folder, renamed
// over the target. Returns false (and leaves no temporary file) on failure.
bool WriteFileAtomically0600(const std::string& path, std::string_view bytes);

}  // namespace wordexport
