/*
 * Turns one event into a single line and writes it to standard error, or to the stream given to
 * setSink. The printf-style forms format their text in vline, which passes it to line; line adds
 * the priority prefix, the program's name and a missing newline. The prefix and the sink are
 * process-wide atomics, so any thread can log without a lock.
 */
#include "log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <string>

namespace korvane::daemon::log {
namespace {

// Whether standard error is the stream systemd gave the service ("<device>:<inode>" of it).
bool stderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  unsigned long long device = 0, inode = 0;
  // The variable is inherited, so it may still be set when standard error was redirected
  // elsewhere; only a matching device and inode prove that the stream is the journal's.
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  return device == st.st_dev && inode == st.st_ino;
}

std::atomic<int> prefix{-1};  // -1: not looked at yet
std::atomic<std::FILE*> sink{nullptr};

[[gnu::format(printf, 2, 0)]] void vline(Level level, const char* format, std::va_list args) {
  char buffer[2048];
  std::va_list copy;
  // Formatting uses up a va_list, and a long text needs a second pass over the same arguments: the
  // first pass gets the copy.
  va_copy(copy, args);
  const int length = std::vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  if (length < 0) return;
  // The length leaves out the closing NUL, so 2047 characters still fit the buffer and 2048 take
  // the second pass.
  if (static_cast<std::size_t>(length) < sizeof buffer) return line(level, std::string_view(buffer, static_cast<std::size_t>(length)));
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.pop_back();
  line(level, text);
}

}  // namespace

void line(Level level, std::string_view text) {
  int journal = prefix.load(std::memory_order_relaxed);
  // Threads that get here together may each look, but they find the same answer.
  if (journal < 0) {
    journal = stderrIsJournal() ? 1 : 0;
    prefix.store(journal, std::memory_order_relaxed);
  }
  std::string out;
  out.reserve(text.size() + 32);
  if (journal == 1) {
    out += '<';
    out += static_cast<char>('0' + static_cast<int>(level));
    out += '>';
  }
  out += "korvane-fileproviderd: ";
  out += text;
  // The program's name is already in the text, so back() is valid even for an empty event.
  if (out.back() != '\n') out += '\n';
  if (std::FILE* to = sink.load(std::memory_order_relaxed); to != nullptr) {
    std::fwrite(out.data(), 1, out.size(), to);
    std::fflush(to);
    return;
  }
  // One write: lines of threads that log at once stay whole.
  for (std::size_t done = 0; done < out.size();) {
    const ssize_t n = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
    if (n <= 0) return;  // nowhere left to say it
    done += static_cast<std::size_t>(n);
  }
}

#define KORVANE_LOG_FORM(name, level)     \
  void name(const char* format, ...) {    \
    std::va_list args;                    \
    va_start(args, format);               \
    vline(level, format, args);           \
    va_end(args);                         \
  }
KORVANE_LOG_FORM(error, Level::kError)
KORVANE_LOG_FORM(warning, Level::kWarning)
KORVANE_LOG_FORM(notice, Level::kNotice)
KORVANE_LOG_FORM(info, Level::kInfo)
#undef KORVANE_LOG_FORM

void setJournalPrefix(bool on) { prefix.store(on ? 1 : 0, std::memory_order_relaxed); }
void setSink(std::FILE* to) { sink.store(to, std::memory_order_relaxed); }

}  // namespace korvane::daemon::log
