/*
 * Turns one event at a time into a reply: answer joins the event's class and identifier into a
 * name, handle picks the operation by it, and a non-zero result becomes an error reply. The free
 * helpers check the shape of incoming descriptors and translate errno values. The state shared
 * between events is documents_: open appends to it, list hands out positions in it, and documentOf
 * turns such a position back into an entry, so a document must be opened before it can be saved or
 * exported. Both save and exportPDF let the engine write in the document's working folder first,
 * and ReplaceFile then carries the result to the user's path.
 */
#include "word_processor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

namespace wordexport::office {
namespace {

constexpr std::uint32_t kPDFFormat = 0x02310011;  // parameter "5238" of save as

// Expects a real failure: 0 would fall to the default and come out as kIO, so callers test for
// success first. EDQUOT, for example, gives kDiskFull (-34), and an unlisted value such as EISDIR
// gives kIO (-36).
std::int32_t ErrorOf(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return reply_error::kFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return reply_error::kPermission;
    case ENOSPC:
    case EDQUOT: return reply_error::kDiskFull;
    default: return reply_error::kIO;
  }
}

// Copies everything from `in` (from its start) to the new file `out`, then syncs it. Returns 0 or
// an errno value; `out` is closed either way.
int CopyAll(int in, int out) {
  std::vector<char> buffer(1 << 20);
  off_t offset = 0;
  int error = 0;
  for (;;) {
    // Reading by explicit offset leaves the descriptor's own position out of it. With full reads,
    // a 2.5 MiB file is fetched at offsets 0, 1 MiB and 2 MiB, and the next call returns 0 and
    // ends the loop.
    const ssize_t got = ::pread(in, buffer.data(), buffer.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    offset += got;
    // A write may take fewer bytes than offered, so the rest of the block is offered again from
    // `done`.
    for (ssize_t done = 0; done < got && error == 0;) {
      const ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) error = errno;
      if (put > 0) done += put;
    }
    if (error != 0) break;
  }
  if (error == 0 && ::fsync(out) != 0) error = errno;
  // Closing can still report a failed write, so its result counts, but an earlier error is kept
  // because it names the first cause.
  if (::close(out) != 0 && error == 0) error = errno;
  return error;
}

// The path must contain a slash. "/home/u/a.docx" gives "/home/u", and "/a.docx" gives "/" rather
// than an empty string.
std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The type has to match as well as the code: the same four characters sent as a type code do not
// pass where an enumerated value is wanted. A missing descriptor simply fails, so lookups can be
// passed in unchecked.
bool IsCode(const Descriptor* d, std::uint32_t type, std::string_view code) {
  return d != nullptr && d->type() == type && d->codeValue() == Four(code);
}

// Success guarantees that "seld" and "from" are present, which is why SetProperty and documentOf
// dereference "seld" without a check of their own.
bool IsSpecifier(const Descriptor* d, std::string_view want, std::string_view form) {
  return d != nullptr && d->type() == type::kObjectSpecifier &&
         IsCode(d->descriptorForKeyword(Four("want")), type::kType, want) &&
         IsCode(d->descriptorForKeyword(Four("form")), type::kEnumerated, form) &&
         d->descriptorForKeyword(Four("seld")) != nullptr && d->descriptorForKeyword(Four("from")) != nullptr;
}

// A container of null type stands for the application itself; a container that is absent (a null
// pointer) does not count.
bool IsApplication(const Descriptor* container) { return container != nullptr && container->type() == type::kNull; }

bool IsAll(const Descriptor* d, std::string_view elementClass) {
  return IsSpecifier(d, elementClass, "indx") &&
         IsCode(d->descriptorForKeyword(Four("seld")), type::kEnumerated, "all ") &&
         IsApplication(d->descriptorForKeyword(Four("from")));
}

// A missing parameter is not taken as false, so the flags checked with this must be sent
// explicitly.
bool IsFalse(const Descriptor* d) { return d != nullptr && d->booleanValue() == false; }

// The properties the runner sets before it opens a document, and the windows it hides, need no
// work here: the process has neither windows nor a user to ask. Their values are still checked.
std::int32_t SetProperty(const Descriptor* direct, const Descriptor* data) {
  if (!IsSpecifier(direct, "prop", "prop") || data == nullptr) return reply_error::kDescriptorNotFound;
  const auto property = direct->descriptorForKeyword(Four("seld"))->codeValue();
  const Descriptor* container = direct->descriptorForKeyword(Four("from"));
  // "seld" is known to exist here, but it may still hold something that is not a code.
  if (!property) return reply_error::kDescriptorNotFound;
  bool valid = false;
  if (*property == Four("2942") && IsApplication(container)) {
    valid = data->type() == type::kEnumerated && data->codeValue() == 0x021A0000u;
  } else if (*property == Four("1179") && IsApplication(container)) {
    valid = data->type() == type::kSInt32 && data->int32Value() == 3;
  } else if (*property == Four("pvis") && IsAll(container, "cwin")) {
    valid = IsFalse(data);
  } else {
    // An unknown property or a wrong container ends here, while a known property with a wrong
    // value gets kDescriptorNotFound: "1179" set to 4 on the application gives -1701, but "1179"
    // set on a document gives -1728.
    return reply_error::kNoSuchObject;
  }
  return valid ? 0 : reply_error::kDescriptorNotFound;
}

}  // namespace

std::int32_t ReplaceFile(Janitor& janitor, const std::string& from, const std::string& target) {
  // Counts across saves and exports, so no two temporary names of this process are equal. In
  // process 4711 the first replacement of "/home/u/a.docx" goes through
  // "/home/u/.~korvane-4711-1.tmp".
  static int replaced = 0;
  const std::string temporary = FolderOf(target) + "/.~korvane-" + std::to_string(::getpid()) + "-" +
                                std::to_string(++replaced) + ".tmp";
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return ErrorOf(errno);
  // Registered before it is created: if the process is killed at any point after that, the janitor
  // knows the name. Nothing exists yet when this fails, so there is nothing to undo.
  if (!janitor.removeAtEnd(temporary)) {
    ::close(in);
    return reply_error::kIO;
  }
  int error = 0;
  int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (out < 0 && errno == EEXIST) {
    // Only a process with this identifier makes that name: an ended one left it.
    ::unlink(temporary.c_str());
    out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  }
  if (out < 0) {
    error = errno;
  } else {
    struct stat existing {};
    // Set while the file is still empty, so the contents are not written under a looser mode than
    // the target's. Without an existing target, the mode is 0666 less the umask.
    if (::stat(target.c_str(), &existing) == 0 && ::fchmod(out, existing.st_mode & 0777) != 0) error = errno;
    // Runs even if fchmod failed, because CopyAll is also what closes `out`; the next line then
    // keeps the earlier error.
    const int copied = CopyAll(in, out);
    if (error == 0) error = copied;
    // The temporary file lies in the target's folder so that this rename can swap it in as one
    // step. Until then the target is untouched, and any earlier error skips the rename.
    if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) ::unlink(temporary.c_str());
  }
  ::close(in);
  // Renamed or removed: either way the name is no longer the janitor's business.
  if (!janitor.keep(temporary)) std::fprintf(stderr, "korvane-word: the janitor cannot be reached\n");
  return error == 0 ? 0 : ErrorOf(error);
}

// On failure the record is started anew, so a reply never mixes partial results with "errn".
// Operations that return no data succeed with an empty record.
Descriptor WordProcessor::answer(const Event& event) {
  const std::string name = FourText(event.eventClass) + "/" + FourText(event.eventID);
  Descriptor reply = Descriptor::Record();
  const std::int32_t error = handle(name, event, reply);
  if (error != 0) {
    reply = Descriptor::Record();
    reply.setDescriptor(Four("errn"), Descriptor::Int32(error));
  }
  return reply;
}

// `direct` is null when the event has no direct parameter; the helpers it is passed to accept that
// and the request ends in an error number.
std::int32_t WordProcessor::handle(const std::string& name, const Event& event, Descriptor& reply) {
  const Descriptor* direct = event.paramDescriptorForKeyword(Four("----"));
  if (name == "core/setd") return SetProperty(direct, event.paramDescriptorForKeyword(Four("data")));
  if (name == "aevt/odoc") return open(event);
  if (name == "core/getd") {
    if (IsAll(direct, "docu")) return list(reply);
    if (IsSpecifier(direct, "prop", "prop") &&
        IsCode(direct->descriptorForKeyword(Four("seld")), type::kType, "1500")) {
      const OpenDocument* document = documentOf(direct->descriptorForKeyword(Four("from")));
      if (document == nullptr) return reply_error::kNoSuchObject;
      reply.setDescriptor(Four("----"), Descriptor::Text(document->source));
      return 0;
    }
    return reply_error::kNoSuchObject;
  }
  if (name == "core/save") return save(direct);
  if (name == "sWRD/1420") return exportPDF(event);
  return reply_error::kEventNotHandled;
}

std::int32_t WordProcessor::open(const Event& event) {
  const Descriptor* direct = event.paramDescriptorForKeyword(Four("----"));
  const auto url = direct != nullptr ? direct->fileURLValue() : std::nullopt;
  const auto path = url ? FilePathFromURL(*url) : std::nullopt;
  if (!path || !IsFalse(event.paramDescriptorForKeyword(Four("5241"))) ||
      !IsFalse(event.paramDescriptorForKeyword(Four("5462")))) {
    return reply_error::kDescriptorNotFound;
  }
  // O_NONBLOCK keeps the open from waiting on a pipe without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The check for a regular file follows on the opened
  // descriptor, so it concerns the very file that is copied.
  const int source = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (source < 0) return ErrorOf(errno);
  struct stat info {};
  const bool regular = ::fstat(source, &info) == 0 && S_ISREG(info.st_mode);

  // The engine only ever sees a private copy, and only once its bytes are known to be a document.
  const std::string folder = work_ + "/" + std::to_string(++opened_);
  const std::string incoming = folder + "/incoming";
  // Starts as a failure, so a source that is not a regular file, or a folder that cannot be made,
  // skips recognition and takes the same path as an unknown format.
  int copied = ENOENT;
  if (regular && ::mkdir(folder.c_str(), 0700) == 0) {
    const int out = ::open(incoming.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    copied = out < 0 ? errno : CopyAll(source, out);
  }
  ::close(source);
  std::optional<DocumentFormat> format;
  if (copied == 0) {
    // Opened again because CopyAll has closed the descriptor it wrote to.
    const int in = ::open(incoming.c_str(), O_RDONLY | O_CLOEXEC);
    const auto ends = in >= 0 ? ReadFileEnds(in) : std::nullopt;
    if (in >= 0) ::close(in);
    if (ends) format = RecognizeDocument(*ends);
  }
  // A document that does not open is answered like one that opened and is simply not listed: the
  // runner then reports that its copy was not opened. Nothing of it is ever saved.
  if (!format) {
    std::fprintf(stderr, "korvane-word: %s is no document of a known format\n", path->c_str());
    return 0;
  }
  // The extension comes from the recognized bytes, not from the name of the source, so a
  // misleading source name does not reach the engine.
  const std::string workingCopy = folder + "/document." + std::string(ExtensionOf(*format));
  if (::rename(incoming.c_str(), workingCopy.c_str()) != 0) return ErrorOf(errno);
  auto document = engine_.load(workingCopy);
  if (!document) {
    std::fprintf(stderr, "korvane-word: %s did not open: %s\n", path->c_str(), document.error().c_str());
    return 0;
  }
  if (!(*document)->isText()) {
    std::fprintf(stderr, "korvane-word: %s is no text document\n", path->c_str());
    return 0;
  }
  // Entries are only ever appended, so a position already handed out by list keeps naming the same
  // document. Opening one path twice gives two entries with separate working copies.
  documents_.push_back(OpenDocument{*path, workingCopy, *format, std::move(*document)});
  return 0;
}

std::int32_t WordProcessor::list(Descriptor& reply) const {
  Descriptor list = Descriptor::List();
  // Positions count from 1, as documentOf expects: with two documents open, the specifiers carry 1
  // and 2, which map to elements 0 and 1.
  for (std::size_t i = 1; i <= documents_.size(); ++i) {
    Descriptor specifier = Descriptor::Record();
    specifier.setDescriptor(Four("want"), Descriptor::TypeCode(Four("docu")));
    specifier.setDescriptor(Four("form"), Descriptor::Enumerated(Four("indx")));
    specifier.setDescriptor(Four("seld"), Descriptor::Int32(static_cast<std::int32_t>(i)));
    specifier.setDescriptor(Four("from"), Descriptor::Null());
    list.append(*specifier.coerceToObjectSpecifier());
  }
  reply.setDescriptor(Four("----"), std::move(list));
  return 0;
}

// The pointer leads into documents_ and holds only until open appends again, so use it within the
// current event and do not store it.
WordProcessor::OpenDocument* WordProcessor::documentOf(const Descriptor* specifier) {
  if (!IsSpecifier(specifier, "docu", "indx") || !IsApplication(specifier->descriptorForKeyword(Four("from")))) {
    return nullptr;
  }
  const auto index = specifier->descriptorForKeyword(Four("seld"))->int32Value();
  if (!index || *index < 1 || static_cast<std::size_t>(*index) > documents_.size()) return nullptr;
  return &documents_[static_cast<std::size_t>(*index) - 1];
}

std::int32_t WordProcessor::save(const Descriptor* direct) {
  OpenDocument* document = documentOf(direct);
  if (document == nullptr) return reply_error::kNoSuchObject;
  // The engine overwrites its own working copy, in the format the document was recognized as; if
  // that fails, the source has not been touched.
  if (!document->document->saveAs(document->workingCopy, std::string(SaveFormatOf(document->format)))) {
    return reply_error::kIO;
  }
  return ReplaceFile(janitor_, document->workingCopy, document->source);
}

std::int32_t WordProcessor::exportPDF(const Event& event) {
  OpenDocument* document = documentOf(event.paramDescriptorForKeyword(Four("----")));
  const Descriptor* pdf = event.paramDescriptorForKeyword(Four("5015"));
  const Descriptor* format = event.paramDescriptorForKeyword(Four("5238"));
  // The target must be an absolute path, which also gives FolderOf the slash it needs.
  if (document == nullptr || pdf == nullptr || !pdf->stringValue() || !pdf->stringValue()->starts_with('/') ||
      format == nullptr || format->type() != type::kEnumerated || format->codeValue() != kPDFFormat ||
      !IsFalse(event.paramDescriptorForKeyword(Four("5241")))) {
    return reply_error::kDescriptorNotFound;
  }
  // Each document has its own numbered folder, so this fixed name cannot clash with another
  // document's export.
  const std::string exported = FolderOf(document->workingCopy) + "/export.pdf";
  if (!document->document->saveAs(exported, "pdf")) return reply_error::kIO;
  return ReplaceFile(janitor_, exported, *pdf->stringValue());
}

}  // namespace wordexport::office
