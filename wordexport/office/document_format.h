#pragma once
// Recognises the document formats korvane-word opens by their content, never by their name. The
// office engine would open anything, random bytes as plain text, and then save that text back over
// the source: only what is recognised here is ever handed to it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wordexport::office {

enum class DocumentFormat {
  kWordprocessingML,  // .docx: an Office Open XML package whose main part is a document
  kWordprocessingMLWithMacros,  // .docm: the same with a macro project (kept, never run)
  kOpenDocumentText,  // .odt: an OpenDocument package of mimetype application/vnd.oasis.opendocument.text
  kCompoundFile,      // .doc: a compound file (the binary format; also an encrypted .docx)
  kRichText,          // .rtf
};

// The leading and trailing bytes of a file, all that recognition needs: a package is told by its
// central directory, which lies at the end.
struct FileEnds {
  std::string head;  // the first kHeadBytes (or the whole file)
  std::string tail;  // the last kTailBytes (or the whole file)
  std::uint64_t size = 0;
};
inline constexpr std::size_t kHeadBytes = 4096;
// The end-of-central-directory record with the largest comment, and room for a large directory.
inline constexpr std::size_t kTailBytes = 1024 * 1024;

// Nothing when the bytes are no document of a known format, also when a package is cut short
// (its central directory is missing or does not fit the file) or lacks its main part.
std::optional<DocumentFormat> RecognizeDocument(const FileEnds& file);

// The file name extension and the office engine's short format name for saving in this format.
std::string_view ExtensionOf(DocumentFormat format);
std::string_view SaveFormatOf(DocumentFormat format);

// Reads the ends of the open file `fd`; nothing when it cannot be read.
std::optional<FileEnds> ReadFileEnds(int fd);

}  // namespace wordexport::office
