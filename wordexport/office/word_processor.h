#pragma once
// The word processor behind the event socket: answers the events of an export (EVENTS.md) with
// real work done by the office engine. Documents are opened from private working copies in the
// run folder; saving writes the working copy and then replaces the source through a temporary
// file of this process's own, so the engine never writes a byte beside the user's files.
//
// Threading: one thread (the one that started the engine) calls everything here.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "descriptor.h"
#include "document_format.h"
#include "event.h"
#include "office_engine.h"
#include "private_run.h"

namespace wordexport::office {

// Error numbers of the replies, as the word processor reports them.
namespace reply_error {
inline constexpr std::int32_t kDiskFull = -34;
inline constexpr std::int32_t kIO = -36;
inline constexpr std::int32_t kFileNotFound = -43;
inline constexpr std::int32_t kPermission = -54;
inline constexpr std::int32_t kDescriptorNotFound = -1701;
inline constexpr std::int32_t kEventNotHandled = -1708;
inline constexpr std::int32_t kNoSuchObject = -1728;
}  // namespace reply_error

// Copies `from` over `target` through a temporary file of ours beside the target (registered
// with the janitor while it exists), keeping the target's permission bits. Returns 0 or a reply
// error number.
std::int32_t ReplaceFile(Janitor& janitor, const std::string& from, const std::string& target);

class WordProcessor {
 public:
  WordProcessor(OfficeEngine& engine, Janitor& janitor, std::string workFolder)
      : engine_(engine), janitor_(janitor), work_(std::move(workFolder)) {}

  // The reply's parameters for one request.
  Descriptor answer(const Event& event);

 private:
  struct OpenDocument {
    std::string source;       // the path it was opened from, as "1500" reports it
    std::string workingCopy;  // what the engine has open
    DocumentFormat format;
    std::unique_ptr<OfficeDocument> document;
  };

  std::int32_t handle(const std::string& name, const Event& event, Descriptor& reply);
  std::int32_t open(const Event& event);
  std::int32_t list(Descriptor& reply) const;
  std::int32_t save(const Descriptor* direct);
  std::int32_t exportPDF(const Event& event);
  // The listed document a specifier names; nullptr when it names none.
  OpenDocument* documentOf(const Descriptor* specifier);

  OfficeEngine& engine_;
  Janitor& janitor_;
  const std::string work_;
  std::vector<OpenDocument> documents_;
  int opened_ = 0;  // numbers the working folders
};

}  // namespace wordexport::office
