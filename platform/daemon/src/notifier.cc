/*
 * Shows German desktop notifications and announces changed file states on the user's session bus.
 * The public methods only store their event under mutex_ and wake the worker; run() takes it out
 * and talks to the bus with the lock released, so callers never wait for a bus call. Within one
 * window at most limit_ notifications are admitted, and events beyond that are counted and later
 * shown as one summary. Without a bus no worker exists and events are dropped on arrival; after
 * the connection breaks, run() drops them as it takes them out.
 */
#include "notifier.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "log.h"

namespace korvane::daemon {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr std::uint8_t kUrgencyNormal = 1;
constexpr std::size_t kShownDomains = 3;  // a summary names at most this many domains
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// `text` as well-formed UTF-8 without NUL, which is what a bus string must be: each byte that does
// not start a well-formed sequence (RFC 3629: no overlong forms, surrogates or code points past
// U+10FFFF) becomes U+FFFD, and so does NUL.
std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead != 0 && lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t point = 0;
    // C0 and C1 could only start overlong forms and F5 and above only code points past U+10FFFF,
    // so they keep length 0 like a stray continuation byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, point = lead & 0x07;
    }
    // The length is checked before the following bytes are read, so a sequence cut off at the end
    // of the text is never read past it.
    bool good = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; good && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      good = (next & 0xC0) == 0x80;
      point = (point << 6) | (next & 0x3F);
    }
    // Two bytes from C2 on cannot be overlong, so only longer forms need a range check: ED A0 80
    // gives 0xD800, a surrogate, and is refused.
    if (good && length == 3) good = point >= 0x800 && (point < 0xD800 || point > 0xDFFF);
    if (good && length == 4) good = point >= 0x10000 && point <= 0x10FFFF;
    if (good) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += kReplacement;
      // Only the lead byte is skipped, so what follows gets its own chance: E2 followed by 41
      // becomes U+FFFD and "A".
      ++i;
    }
  }
  return out;
}

// Plain text for a body that the service reads as markup.
std::string escapeMarkup(std::string_view text) {
  // One pass over the input, so the ampersands it writes are not escaped again: "a<b&c" becomes
  // "a&lt;b&amp;c".
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string quoted(std::string_view name) {
  std::string out = "\xE2\x80\x9E";  // „
  out += name;
  out += "\xE2\x80\x9C";  // “
  return out;
}

// "„A“", "„A“ und „B“", "„A“, „B“ und „C“"; `more` adds "und weitere" for names left out.
std::string germanList(const std::vector<std::string>& names, bool more) {
  std::string out;
  for (std::size_t k = 0; k < names.size(); ++k) {
    // With names left out, "und weitere" closes the list, so the last name also gets a comma: „A“,
    // „B“, „C“ und weitere.
    if (k > 0) out += (k + 1 == names.size() && !more) ? " und " : ", ";
    out += quoted(names[k]);
  }
  if (more) out += " und weitere";
  return out;
}

std::string callError(int result, const sd_bus_error& error) {
  if (error.message != nullptr) return error.message;
  if (error.name != nullptr) return error.name;
  return std::strerror(-result);
}

}  // namespace

// Never returns null: without a session bus the caller gets a Notifier that ignores its events.
std::unique_ptr<Notifier> Notifier::connect(std::string appName, std::size_t limit,
                                            std::chrono::steady_clock::duration window) {
  sd_bus* bus = nullptr;
  const int result = sd_bus_open_user(&bus);
  if (result < 0) {
    // Once per process: a daemon without a desktop session says it once, not per domain.
    static std::atomic<bool> logged = false;
    if (!logged.exchange(true)) {
      log::notice("no session bus (%s); desktop notifications are off\n",
                   std::strerror(-result));
    }
    bus = nullptr;
  } else {
    // sd-bus counts this timeout in microseconds. It bounds how long a silent service can hold up
    // the worker, and with it the destructor's join.
    sd_bus_set_method_call_timeout(bus, static_cast<std::uint64_t>(kCallTimeout.count()));
  }
  return std::unique_ptr<Notifier>(new Notifier(std::move(appName), bus, limit, window));
}

// The limit is at least 1: with 0 nothing would ever be admitted, and run() would read the front
// of an empty admitted_.
Notifier::Notifier(std::string appName, sd_bus* bus, std::size_t limit, std::chrono::steady_clock::duration window)
    : appName_(validUtf8(appName)), bus_(bus), limit_(std::max<std::size_t>(limit, 1)), window_(window) {
  if (bus_ != nullptr) worker_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

// The worker uses bus_ without a lock, so it has to end before the connection is closed. Events
// still queued at that point are not shown.
Notifier::~Notifier() {
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
}

void Notifier::conflictCopyMade(std::string_view domainName, std::string_view fileName, std::string_view copyName) {
  enqueue({Kind::kPlain, std::string(domainName), "Konflikt in " + quoted(domainName),
           quoted(fileName) + " wurde auch anderswo ge\xC3\xA4ndert. Ihre Fassung liegt daneben als " +
               quoted(copyName) + "."});
}

void Notifier::errorEntered(std::string_view domainName, std::string_view text) {
  enqueue({Kind::kErrorEntered, std::string(domainName), quoted(domainName) + " pausiert", std::string(text)});
}

void Notifier::diskFull(std::string_view domainName, std::string_view text) {
  enqueue({Kind::kPlain, std::string(domainName), quoted(domainName) + ": kein Platz mehr", std::string(text)});
}

void Notifier::foundFiles(std::string_view domainName, std::string_view text) {
  // The literal is split because a hex escape takes in every hex digit that follows: unsplit, the
  // "be" of the word would become part of it.
  enqueue({Kind::kPlain, std::string(domainName), quoted(domainName) + ": Dateien \xC3\xBC" "bernommen", std::string(text)});
}

void Notifier::errorLeft(std::string_view domainName) {
  enqueue({Kind::kErrorLeft, std::string(domainName), quoted(domainName) + " synchronisiert wieder",
           "\xC3\x84nderungen werden wieder abgeglichen."});
}

// Not subject to the limit; paths reported again before the worker takes them merge in the set. A
// path that is not valid UTF-8 is left out, since one with replaced bytes would name a different
// item.
void Notifier::statesChanged(std::vector<std::string> paths) {
  if (bus_ == nullptr) return;
  {
    MutexLock lock(mutex_);
    for (auto& path : paths) {
      if (validUtf8(path) == path) changedStates_.insert(std::move(path));
    }
  }
  changed_.notifyAll();
}

void Notifier::enqueue(Message message) {
  if (bus_ == nullptr) return;
  {
    MutexLock lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    prune(now);
    // Once an event has been counted, later ones are counted too, even if the window has room
    // again, until the summary is taken. With a limit of 3, five events at once give three
    // notifications and then "2 weitere Ereignisse".
    if (counted_ == 0 && admitted_.size() < limit_) {
      admitted_.push_back(now);
      queue_.push_back(std::move(message));
    } else {
      ++counted_;
      // Holds up to one domain more than a summary names: the fourth is kept only to tell
      // takeSummary that some were left out.
      if (countedDomains_.size() <= kShownDomains) countedDomains_.insert(std::move(message.domain));
    }
  }
  // Needed for a counted event as well: a worker waiting without a deadline must wake to set one
  // for the summary.
  changed_.notifyAll();
}

// Times are added in order, so the oldest is in front. One exactly window_ old is dropped, which
// frees the place at the very moment run() waits for.
void Notifier::prune(std::chrono::steady_clock::time_point now) {
  while (!admitted_.empty() && admitted_.front() + window_ <= now) admitted_.pop_front();
}

// Called with mutex_ held, after prune() and with a place free in the window. The summary takes
// that place itself, and resetting the count lets enqueue() admit single events again.
Notifier::Message Notifier::takeSummary(std::chrono::steady_clock::time_point now) {
  Message summary;
  summary.summary = counted_ == 1 ? std::string("1 weiteres Ereignis") : std::to_string(counted_) + " weitere Ereignisse";
  std::vector<std::string> names(countedDomains_.begin(), countedDomains_.end());
  const bool more = names.size() > kShownDomains;
  if (more) names.resize(kShownDomains);
  summary.body = "Nicht einzeln gemeldet, um nicht zu st\xC3\xB6ren. Betrifft " + germanList(names, more) + ".";
  admitted_.push_back(now);
  counted_ = 0;
  countedDomains_.clear();
  return summary;
}

// State changes go first, then admitted messages, and a summary only once the queue is empty.
// After each wake-up everything is looked at again, so waking without cause does no harm.
void Notifier::run(std::stop_token stop) {
  while (true) {
    Message message;
    std::vector<std::string> changedStates;
    {
      MutexLock lock(mutex_);
      while (true) {
        // Checked before the queues, so a stop does not wait for them to drain.
        if (stop.stop_requested()) return;
        if (!changedStates_.empty()) {
          changedStates.assign(changedStates_.begin(), changedStates_.end());
          changedStates_.clear();
          break;
        }
        if (!queue_.empty()) {
          message = std::move(queue_.front());
          queue_.pop_front();
          break;
        }
        if (counted_ > 0) {
          const auto now = std::chrono::steady_clock::now();
          prune(now);
          if (admitted_.size() < limit_) {
            message = takeSummary(now);
            break;
          }
          // The limit is reached here and is at least 1, so admitted_ has a front; when that entry
          // leaves the window, the summary may go.
          changed_.waitUntil(mutex_, stop, admitted_.front() + window_);
        } else {
          changed_.wait(mutex_, stop);
        }
      }
    }
    // The event has already been taken out, so a broken connection does not let the queues grow.
    if (broken_) continue;
    if (!changedStates.empty()) {
      announce(changedStates);
    } else {
      send(message);
    }
  }
}

// After the first failure the remaining steps are skipped, but the message is still released.
void Notifier::announce(const std::vector<std::string>& paths) {
  sd_bus_message* signal = nullptr;
  int result = sd_bus_message_new_signal(bus_, &signal, kStatesPath, kStatesInterface, "StatesChanged");
  if (result >= 0) result = sd_bus_message_open_container(signal, 'a', "s");
  for (const auto& path : paths) {
    if (result >= 0) result = sd_bus_message_append(signal, "s", path.c_str());
  }
  if (result >= 0) result = sd_bus_message_close_container(signal);
  if (result >= 0) result = sd_bus_send(bus_, signal, nullptr);
  // Sending may only queue the signal; the flush writes it out now instead of leaving it until the
  // next use of the connection.
  if (result >= 0) result = sd_bus_flush(bus_);
  sd_bus_message_unref(signal);
  if (result < 0) logOnce(loggedSignal_, std::string("cannot announce state changes on the session bus: ") +
                                             std::strerror(-result));
}

// Gives nullopt when the service did not answer or its list could not be read, so that send() asks
// again; false means that it answered without naming body markup.
std::optional<bool> Notifier::queryBodyMarkup() {
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, whose compound literal is not C++
  sd_bus_message* reply = nullptr;
  std::optional<bool> markup;
  if (sd_bus_call_method(bus_, kService, kPath, kInterface, "GetCapabilities", &error, &reply, "") >= 0 &&
      sd_bus_message_enter_container(reply, 'a', "s") > 0) {
    markup = false;
    const char* capability = nullptr;
    int result = 0;
    while ((result = sd_bus_message_read(reply, "s", &capability)) > 0) {
      if (std::strcmp(capability, "body-markup") == 0) markup = true;
    }
    if (result < 0) markup.reset();
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return markup;
}

void Notifier::send(const Message& message) {
  // Asked again until the service answers: it may start after the first notification.
  if (!bodyMarkup_) bodyMarkup_ = queryBodyMarkup();
  std::string body = validUtf8(message.body);
  // Until the service has said that it reads markup the body stays as it is, because a plain-text
  // service would show "&amp;" literally.
  if (bodyMarkup_.value_or(false)) body = escapeMarkup(body);
  const std::string summary = validUtf8(message.summary);

  // 0 asks for a new notification. An error's end replaces the notice of its beginning: if "A
  // pausiert" was given id 7, "A synchronisiert wieder" is sent with 7 and takes its place. The id
  // is forgotten before the call, and only a newly entered error stores one again, so a later
  // error starts afresh.
  std::uint32_t replaces = 0;
  if (message.kind != Kind::kPlain) {
    const auto found = errorIds_.find(message.domain);
    if (found != errorIds_.end()) {
      replaces = found->second;
      errorIds_.erase(found);
    }
  }

  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, whose compound literal is not C++
  int result = sd_bus_message_new_method_call(bus_, &call, kService, kPath, kInterface, "Notify");
  if (result >= 0) {
    result = sd_bus_message_append(call, "susss", appName_.c_str(), replaces, "", summary.c_str(), body.c_str());
  }
  // No actions, one hint for the urgency, and -1, which leaves the time on screen to the service.
  if (result >= 0) result = sd_bus_message_append(call, "as", 0);
  if (result >= 0) result = sd_bus_message_append(call, "a{sv}", 1, "urgency", "y", kUrgencyNormal);
  if (result >= 0) result = sd_bus_message_append(call, "i", -1);
  if (result >= 0) result = sd_bus_call(bus_, call, 0, &error, &reply);
  std::uint32_t id = 0;
  if (result >= 0) result = sd_bus_message_read(reply, "u", &id);

  if (result >= 0) {
    if (message.kind == Kind::kErrorEntered) errorIds_[message.domain] = id;
  } else if (sd_bus_is_open(bus_) <= 0) {
    // Final, as nothing reconnects. A call that fails while the connection is still open costs
    // only this message, and the next one is tried as usual.
    broken_ = true;
    logOnce(loggedBroken_, "the session bus connection broke (" + callError(result, error) +
                               "); desktop notifications are off");
  } else {
    logOnce(loggedCall_, "cannot show a desktop notification: " + callError(result, error));
  }
  // Released only after the failure was logged, since callError() reads the text held by the
  // error.
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_error_free(&error);
}

// Each kind of failure has its own flag, so one that repeats with every event is logged once
// without hiding the others.
void Notifier::logOnce(bool& logged, const std::string& line) {
  if (std::exchange(logged, true)) return;
  log::notice("%s\n", line.c_str());
}

}  // namespace korvane::daemon
