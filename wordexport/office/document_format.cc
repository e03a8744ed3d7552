/*
 * Tells a document's format from the first and last bytes of its file. ReadFileEnds collects both
 * ends, and RecognizeDocument looks at the leading signature first. A compound file or rich text
 * is settled by that alone; a ZIP package must also have a central directory that PackageNames can
 * walk from end to end, and the names found there decide its kind. Any check that fails gives no
 * format rather than a guess.
 */
#include "document_format.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

namespace wordexport::office {
namespace {

constexpr std::string_view kLocalHeader = "PK\x03\x04";
constexpr std::string_view kCentralHeader = "PK\x01\x02";
constexpr std::string_view kEndOfDirectory = "PK\x05\x06";
constexpr std::size_t kEndOfDirectorySize = 22;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::string_view kCompoundFileMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr std::string_view kOpenDocumentTextType = "application/vnd.oasis.opendocument.text";

// Reads a little-endian number of at most 4 bytes, last byte first: 16 00 in hex gives 0x0016 =
// 22. Nothing is checked here, so the caller must know that at + width lies inside bytes.
std::uint32_t Little(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The names in a package's central directory; nothing when the directory is missing, damaged or
// lies (even partly) outside the file, as in a file cut short.
std::optional<std::set<std::string>> PackageNames(const FileEnds& file) {
  const std::string_view tail = file.tail;
  if (tail.size() < kEndOfDirectorySize) return std::nullopt;
  // The record is the last thing in the file, followed only by its comment.
  std::size_t end = tail.size() - kEndOfDirectorySize;
  // The comment's length is a 16-bit field, so the record starts at most 65535 bytes before the
  // last place it fits.
  const std::size_t lowest = end > 0xFFFF ? end - 0xFFFF : 0;
  for (;; --end) {
    // The signature alone could also occur inside the comment, so the comment length must reach
    // exactly to the end of the file as well.
    if (tail.substr(end, 4) == kEndOfDirectory &&
        end + kEndOfDirectorySize + Little(tail, end + 20, 2) == tail.size()) {
      break;
    }
    if (end == lowest) return std::nullopt;
  }
  // Offsets in the record count from the start of the file, those in tail from tailStart. In a
  // file of 3145728 bytes with a tail of 1048576, tailStart is 2097152, and a directory at 3000000
  // is found at 902848 in tail.
  const std::uint64_t tailStart = file.size - tail.size();
  const std::uint32_t entries = Little(tail, end + 10, 2);
  const std::uint32_t directorySize = Little(tail, end + 12, 4);
  // The directory has to start within the tail and stop exactly where the end record begins; the
  // sum is made in 64 bits so that it cannot wrap.
  const std::uint32_t directoryOffset = Little(tail, end + 16, 4);
  // Multi-disk and 64-bit archives are no documents of ours.
  if (Little(tail, end + 4, 2) != 0 || Little(tail, end + 8, 2) != entries || entries == 0 ||
      directoryOffset == 0xFFFFFFFF || directoryOffset < tailStart ||
      std::uint64_t{directoryOffset} + directorySize != tailStart + end) {
    return std::nullopt;
  }
  std::set<std::string> names;
  std::size_t at = directoryOffset - tailStart;
  for (std::uint32_t i = 0; i < entries; ++i) {
    if (at + kCentralHeaderSize > end || tail.substr(at, 4) != kCentralHeader) return std::nullopt;
    const std::size_t nameLength = Little(tail, at + 28, 2);
    const std::size_t next = at + kCentralHeaderSize + nameLength + Little(tail, at + 30, 2) +
                             Little(tail, at + 32, 2);
    // The variable parts must end before the end record, and the entry's local header must lie
    // before the directory, as its data does.
    if (next > end || Little(tail, at + 42, 4) >= directoryOffset) return std::nullopt;
    names.emplace(tail.substr(at + kCentralHeaderSize, nameLength));
    at = next;
  }
  if (at != end) return std::nullopt;
  return names;
}

// An OpenDocument package begins with its "mimetype" entry, stored uncompressed.
bool IsOpenDocumentText(std::string_view head) {
  constexpr std::string_view kName = "mimetype";
  if (head.size() < kLocalHeaderSize || head.substr(0, 4) != kLocalHeader) return false;
  const std::size_t nameLength = Little(head, 26, 2);
  const std::size_t content = kLocalHeaderSize + nameLength + Little(head, 28, 2);
  // The size is compared too because the text comparison sees only a prefix: a longer type such as
  // the one for text templates begins with the same 39 characters.
  return Little(head, 8, 2) == 0 && nameLength == kName.size() &&
         head.substr(kLocalHeaderSize, nameLength) == kName &&
         Little(head, 18, 4) == kOpenDocumentTextType.size() &&
         head.substr(content, kOpenDocumentTextType.size()) == kOpenDocumentTextType;
}

}  // namespace

std::optional<DocumentFormat> RecognizeDocument(const FileEnds& file) {
  const std::string_view head = file.head;
  if (head.starts_with(kCompoundFileMagic)) return DocumentFormat::kCompoundFile;
  if (head.starts_with("{\\rtf")) return DocumentFormat::kRichText;
  if (!head.starts_with(kLocalHeader)) return std::nullopt;
  const auto names = PackageNames(file);
  if (!names) return std::nullopt;
  // A package that declares itself OpenDocument is decided here and never tried as Office Open
  // XML.
  if (IsOpenDocumentText(head)) {
    if (names->contains("content.xml")) return DocumentFormat::kOpenDocumentText;
    return std::nullopt;
  }
  if (names->contains("[Content_Types].xml") && names->contains("word/document.xml")) {
    return names->contains("word/vbaProject.bin") ? DocumentFormat::kWordprocessingMLWithMacros
                                                  : DocumentFormat::kWordprocessingML;
  }
  return std::nullopt;
}

std::string_view ExtensionOf(DocumentFormat format) {
  switch (format) {
    case DocumentFormat::kWordprocessingML: return "docx";
    case DocumentFormat::kWordprocessingMLWithMacros: return "docm";
    case DocumentFormat::kOpenDocumentText: return "odt";
    case DocumentFormat::kCompoundFile: return "doc";
    case DocumentFormat::kRichText: return "rtf";
  }
  return "";
}

std::string_view SaveFormatOf(DocumentFormat format) { return ExtensionOf(format); }

std::optional<FileEnds> ReadFileEnds(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  FileEnds file;
  file.size = static_cast<std::uint64_t>(info.st_size);
  // pread may deliver less than asked, so the loop continues from done; end of file before length,
  // as when the file shrank after fstat, counts as failure.
  const auto readAt = [fd](std::string& into, std::size_t length, std::uint64_t offset) {
    into.resize(length);
    std::size_t done = 0;
    while (done < length) {
      const ssize_t got = ::pread(fd, into.data() + done, length - done,
                                  static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  };
  // A file of 1000 bytes puts all of them in both head and tail; an empty one succeeds with both
  // empty and is then not recognised.
  const std::size_t headLength = static_cast<std::size_t>(std::min<std::uint64_t>(file.size, kHeadBytes));
  const std::size_t tailLength = static_cast<std::size_t>(std::min<std::uint64_t>(file.size, kTailBytes));
  if (!readAt(file.head, headLength, 0) || !readAt(file.tail, tailLength, file.size - tailLength)) {
    return std::nullopt;
  }
  return file;
}

}  // namespace wordexport::office
