/*
 * Turns one export into a fixed run of blocking events to a single Word process. The specifier
 * builders say what an event acts on, Send delivers it and turns a send error or an error number
 * in the reply into a thrown failure, and Export strings the calls together. An event goes out
 * only after the one before it has succeeded, so a failure leaves the remaining steps undone.
 */
#include "word_events.h"

#include <string>

#include "failure.h"

namespace wordexport {
namespace {

constexpr std::uint32_t kWordPropertyBeforeOpen1 = 0x021A0000;  // value of property "2942"
constexpr std::int32_t kWordPropertyBeforeOpen2 = 3;            // value of property "1179"
constexpr std::uint32_t kWordPDFFormat = 0x02310011;            // parameter "5238"

// Send errors and errors reported in a reply share this text; code -50 ends it with "(-50).".
std::string FailedMessage(std::int64_t code) {
  return std::string("Word-Hintergrundexport fehlgeschlagen (").append(std::to_string(code)) + ").";
}

}  // namespace

// Specifiers nest through "from": a property of a document carries the whole document specifier
// there.
Descriptor Object(std::string_view wantedClass, std::string_view keyForm, Descriptor keyData,
                  const std::optional<Descriptor>& container) {
  Descriptor record = Descriptor::Record();
  record.setDescriptor(Four("want"), Descriptor::TypeCode(Four(wantedClass)));
  record.setDescriptor(Four("form"), Descriptor::Enumerated(Four(keyForm)));
  record.setDescriptor(Four("seld"), std::move(keyData));
  record.setDescriptor(Four("from"), container ? *container : Descriptor::Null());
  return *record.coerceToObjectSpecifier();
}

// Class and key form are both "prop"; the code of the property itself travels as the key data.
Descriptor Property(std::string_view property, const std::optional<Descriptor>& container) {
  return Object("prop", "prop", Descriptor::TypeCode(Four(property)), container);
}

// The index form takes the enumerator "all " in place of a number; its trailing space makes up the
// four characters.
Descriptor All(std::string_view elementClass) {
  return Object(elementClass, "indx", Descriptor::Enumerated(Four("all ")), std::nullopt);
}

std::optional<Descriptor> Send(Platform& platform, const RunningApplication& word,
                               std::string_view eventClass, std::string_view eventID,
                               const Parameters& parameters) {
  // The event is addressed by pid alone, and once Word has ended that pid may belong to another
  // process.
  if (word.isTerminated()) Fail("Der Word-Hintergrundprozess wurde beendet.");

  Event event;
  event.eventClass = Four(eventClass);
  event.eventID = Four(eventID);
  event.target = Descriptor::ProcessIdentifier(word.processIdentifier());
  event.returnID = kAutoGenerateReturnID;
  event.transactionID = kAnyTransactionID;
  for (const auto& [keyword, value] : parameters) event.setParamDescriptor(keyword, value);

  const auto reply = platform.sendEvent(event, kWordSendOptions, kWordSendTimeout);
  if (!reply) Fail(FailedMessage(reply.error()));

  std::int32_t errorNumber = 0;
  // No "errn", or one that does not convert to a 32-bit integer, counts as 0 and so as success.
  if (const Descriptor* errn = reply->paramDescriptorForKeyword(Four("errn"))) {
    errorNumber = errn->int32Value().value_or(0);
  }
  if (errorNumber != 0) {
    Fail(FailedMessage(errorNumber));
  }
  // A reply without a direct object is no error here; the caller decides what its absence means.
  if (const Descriptor* direct = reply->paramDescriptorForKeyword(Four("----"))) return *direct;
  return std::nullopt;
}

// Only the returned value is dropped; an error in the reply still throws from Send.
void Set(Platform& platform, const RunningApplication& word, const Descriptor& specifier,
         Descriptor value) {
  Send(platform, word, "core", "setd",
       Parameters{{Four("----"), specifier}, {Four("data"), std::move(value)}});
}

void Export(Platform& platform, const RunningApplication& word, const std::string& sourcePath,
            const std::string& pdfPath) {
  Set(platform, word, Property("2942", std::nullopt),
      Descriptor::Enumerated(kWordPropertyBeforeOpen1));
  Set(platform, word, Property("1179", std::nullopt),
      Descriptor::Int32(kWordPropertyBeforeOpen2));
  Send(platform, word, "aevt", "odoc",
       Parameters{{Four("----"), Descriptor::FileURL(sourcePath)},
                  {Four("5241"), Descriptor::Boolean(false)},
                  {Four("5462"), Descriptor::Boolean(false)}});

  // The document is looked up by path instead of being taken from the reply to the open event. A
  // reply without a list gives a count of 0 and ends in the failure below.
  const auto documents = Send(platform, word, "core", "getd", Parameters{{Four("----"), All("docu")}});
  std::optional<Descriptor> matched;
  const std::size_t count = documents ? documents->numberOfItems() : 0;
  // Descriptor lists count from 1, so the last index is `count` itself.
  for (std::size_t index = 1; index <= count; ++index) {
    const Descriptor& document = *documents->descriptorAtIndex(index);
    // Costs one more round trip per open document. The comparison is exact, so `sourcePath` must
    // be spelled as Word reports it; RunCommand therefore passes an absolute path.
    const auto path =
        Send(platform, word, "core", "getd", Parameters{{Four("----"), Property("1500", document)}});
    // The last matching document wins; the walk always runs to the end of the list.
    if (path && path->stringValue() == sourcePath) matched = document;
  }
  if (!matched) Fail("Die eigene Word-Exportkopie wurde nicht geöffnet.");

  Set(platform, word, Property("pvis", All("cwin")), Descriptor::Boolean(false));
  Send(platform, word, "core", "save", Parameters{{Four("----"), *matched}});
  // Names the matched document, as the save before it does, so another document open in Word is
  // neither saved nor exported.
  Send(platform, word, "sWRD", "1420",
       Parameters{{Four("----"), *matched},
                  {Four("5015"), Descriptor::Text(pdfPath)},
                  {Four("5238"), Descriptor::Enumerated(kWordPDFFormat)},
                  {Four("5241"), Descriptor::Boolean(false)}});
}

}  // namespace wordexport
