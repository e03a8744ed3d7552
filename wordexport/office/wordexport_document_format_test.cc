// Recognition of documents by their content: packages are judged by their central directory, so a
// file cut short is no document, and bytes of any other kind are never handed to the engine.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "document_format.h"

namespace wordexport::office {
namespace {

// Builds small zip archives and other byte strings in memory and checks which document format, if
// any, is recognized from them. Little writes the number fields, Package assembles local entries,
// central directory and end record from them, and Recognize passes the first and last bytes of the
// result to RecognizeDocument. The broken inputs are cut or altered copies of two well-formed
// packages, so that each differs from a recognized file only in its damage.
std::string Little(std::uint32_t value, int width) {
  std::string bytes;
  for (int i = 0; i < width; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

// A package of stored entries, laid out as zip tools write it.
std::string Package(const std::vector<std::pair<std::string, std::string>>& entries, const std::string& comment = "") {
  // The checksum field is left zero although most entries have content, so the expectations hold
  // only while recognition does not verify checksums.
  std::string file;
  std::string directory;
  for (const auto& [name, content] : entries) {
    // Taken before the local header is appended, because the directory must record where that
    // header begins.
    const std::uint32_t offset = static_cast<std::uint32_t>(file.size());
    const std::string sizes = Little(0, 4) + Little(static_cast<std::uint32_t>(content.size()), 4) +
                              Little(static_cast<std::uint32_t>(content.size()), 4);  // crc, sizes
    file += "PK\x03\x04" + Little(20, 2) + Little(0, 2) + Little(0, 2) + Little(0, 4) + sizes +
            Little(static_cast<std::uint32_t>(name.size()), 2) + Little(0, 2) + name + content;
    directory += "PK\x01\x02" + Little(20, 2) + Little(20, 2) + Little(0, 2) + Little(0, 2) + Little(0, 4) +
                 sizes + Little(static_cast<std::uint32_t>(name.size()), 2) + Little(0, 2) + Little(0, 2) +
                 Little(0, 2) + Little(0, 2) + Little(0, 4) + Little(offset, 4) + name;
  }
  const auto count = static_cast<std::uint32_t>(entries.size());
  // The end record has 22 fixed bytes, then the comment. The directory starts right after the
  // entries, so file.size() is its offset.
  return file + directory + "PK\x05\x06" + Little(0, 2) + Little(0, 2) + Little(count, 2) + Little(count, 2) +
         Little(static_cast<std::uint32_t>(directory.size()), 4) + Little(static_cast<std::uint32_t>(file.size()), 4) +
         Little(static_cast<std::uint32_t>(comment.size()), 2) + comment;
}

// Mirrors a caller that reads only both ends of a file. For input no longer than kTailBytes the
// tail is the whole input, so head and tail overlap.
std::optional<DocumentFormat> Recognize(const std::string& bytes) {
  FileEnds ends;
  ends.size = bytes.size();
  ends.head = bytes.substr(0, kHeadBytes);
  ends.tail = bytes.size() > kTailBytes ? bytes.substr(bytes.size() - kTailBytes) : bytes;
  return RecognizeDocument(ends);
}

const std::string kDocx = Package({{"[Content_Types].xml", "<Types/>"}, {"_rels/.rels", "<Relationships/>"},
                                   {"word/document.xml", "<w:document/>"}});
// The mimetype entry comes first and is stored, as OpenDocument packages require: its content
// begins at byte 38, after a 30-byte header and the 8-byte name.
const std::string kOdt = Package({{"mimetype", "application/vnd.oasis.opendocument.text"},
                                  {"content.xml", "<office:document-content/>"}});

TEST(wordexport_document_format, DocumentsAndWhatIsNone) {
  // Holds the end record's signature with 21 bytes after it, enough for the fixed fields. The
  // comment length would read 0x2074, or 8308, with just 3 bytes left.
  const std::string random = "\x93\x01\xFE\x17PK\x05\x06 not a package at all";
  // The odt cut at 100 bytes keeps its complete 77-byte mimetype entry but no directory. The
  // appended "trailing" follows an end record that declares an empty comment, so the record no
  // longer reaches the end of the file.
  const struct {
    const char* name;
    std::string bytes;
    std::optional<DocumentFormat> expected;
  } cases[] = {
      {"docx", kDocx, DocumentFormat::kWordprocessingML},
      {"docx with an archive comment", Package({{"[Content_Types].xml", ""}, {"word/document.xml", ""}}, "comment"),
       DocumentFormat::kWordprocessingML},
      {"docm", Package({{"[Content_Types].xml", ""}, {"word/document.xml", ""}, {"word/vbaProject.bin", "x"}}),
       DocumentFormat::kWordprocessingMLWithMacros},
      {"odt", kOdt, DocumentFormat::kOpenDocumentText},
      {"doc", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0'), DocumentFormat::kCompoundFile},
      {"rtf", "{\\rtf1\\ansi Hallo}", DocumentFormat::kRichText},
      {"plain text", "Hallo Welt\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"random bytes", random, std::nullopt},
      {"a spreadsheet package",
       Package({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", ""}}), std::nullopt},
      {"an odt without content", Package({{"mimetype", "application/vnd.oasis.opendocument.text"}}), std::nullopt},
      {"a package without a document part", Package({{"[Content_Types].xml", ""}, {"xl/workbook.xml", ""}}),
       std::nullopt},
      {"a docx cut short by one byte", kDocx.substr(0, kDocx.size() - 1), std::nullopt},
      {"a docx cut in half", kDocx.substr(0, kDocx.size() / 2), std::nullopt},
      {"an odt cut before its directory", kOdt.substr(0, 100), std::nullopt},
      {"a docx with bytes appended", kDocx + "trailing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Recognize(c.bytes), c.expected);
  }
}

TEST(wordexport_document_format, ADirectoryThatPointsOutsideTheFileIsNoDocument) {
  // The end record claims a directory offset past its own position, as in a package whose middle
  // is missing.
  std::string bytes = kDocx;
  // kDocx has no archive comment, so its end record is the last 22 bytes, with the directory
  // offset 16 bytes in.
  const std::size_t offsetField = bytes.size() - 22 + 16;
  // The offset goes from 174 to 181 without a carry into the next byte. With the directory's 185
  // bytes it now ends at 366, past the end record's start at 359.
  bytes[offsetField] = static_cast<char>(bytes[offsetField] + 7);
  EXPECT_EQ(Recognize(bytes), std::nullopt);
}

}  // namespace
}  // namespace wordexport::office
