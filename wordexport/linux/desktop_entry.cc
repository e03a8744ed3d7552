/*
 * Maps a bundle identifier to the program its desktop entry starts, and an executable back to its
 * identifier. The data folders are kept in order of precedence: a lookup takes the first folder
 * that has the entry's file, reads the command from it and resolves the command's first word to a
 * real path. The reverse search walks the same folders in the same order and lets earlier entries
 * hide later ones, so both directions agree on which entry counts. Nothing is cached; entries are
 * read anew on each call.
 */
#include "desktop_entry.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string_view>
#include <utility>

namespace wordexport {
namespace {

// Keeps absolute folders in list order and skips empty and relative ones: "/a::b:/c" adds /a and
// /c.
void AddFolders(std::vector<std::string>& folders, std::string_view list) {
  while (!list.empty()) {
    const auto colon = list.find(':');
    const std::string_view folder = list.substr(0, colon);
    if (!folder.empty() && folder.front() == '/') folders.emplace_back(folder);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
}

// Returns a view into the caller's text, which must outlive it. A trailing \r goes too, so files
// with CRLF line ends parse alike.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// The string-type escapes of a value: \s \n \t \r \\.
std::string UnescapeValue(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      // An unknown escape keeps its backslash, because SplitExec runs afterwards and needs to see
      // \" and \$ inside quotes. A lone backslash at the end is kept as well.
      default: out += '\\'; out += value[i]; break;
    }
  }
  return out;
}

// Splits an Exec value into words: spaces separate, double quotes group, and inside quotes a
// backslash escapes ", `, $ and \. Field codes are dropped. Nothing on an unterminated quote.
std::optional<std::vector<std::string>> SplitExec(const std::string& exec) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word.empty(), so that "" in quotes still counts as a word, though an empty
  // one.
  bool inWord = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(std::exchange(word, {}));
      inWord = false;
      continue;
    }
    inWord = true;
    // A quoted part joins the text around it: a"b c"d is the single word ab cd.
    if (c == '"') {
      bool closed = false;
      for (++i; i < exec.size(); ++i) {
        if (exec[i] == '"') {
          closed = true;
          break;
        }
        if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
        word += exec[i];
      }
      if (!closed) return std::nullopt;
      continue;
    }
    word += c;
  }
  if (inWord) words.push_back(word);

  std::vector<std::string> command;
  for (std::string& w : words) {
    // Drops the whole word instead of passing an empty argument: `app --name=%c %U` becomes `app`
    // and `--name=`. The word %% is left for the loop below, which turns it into %.
    if (w.size() == 2 && w[0] == '%' && w[1] != '%') continue;  // a field code on its own
    std::string expanded;
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (w[i] == '%' && i + 1 < w.size()) {
        if (w[i + 1] == '%') expanded += '%';
        ++i;  // other field codes inside a word expand to nothing
        continue;
      }
      expanded += w[i];
    }
    command.push_back(std::move(expanded));
  }
  return command;
}

// With a null buffer realpath allocates the result, which has to be freed here. Nullopt when the
// path does not resolve, for example because it does not exist.
std::optional<std::string> RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string result(resolved);
  std::free(resolved);
  return result;
}

std::vector<std::string> EntryNames(const std::string& folder) {
  std::vector<std::string> names;
  DIR* directory = ::opendir(folder.c_str());
  if (directory == nullptr) return names;
  while (const dirent* item = ::readdir(directory)) {
    std::string_view name = item->d_name;
    // ".desktop" has 8 characters; a file with just that name is left out, as its identifier would
    // be empty.
    if (name.size() > 8 && name.ends_with(".desktop")) names.emplace_back(name);
  }
  ::closedir(directory);
  // readdir has no fixed order; sorting makes the reverse search give the same answer each time.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

DataDirectories DataDirectories::FromEnvironment() {
  DataDirectories result;
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (dataHome != nullptr && dataHome[0] == '/') {
    result.folders.emplace_back(dataHome);
  } else if (home != nullptr && home[0] == '/') {
    result.folders.push_back(std::string(home) + "/.local/share");
  }
  const char* dataDirs = std::getenv("XDG_DATA_DIRS");
  // An empty XDG_DATA_DIRS counts as unset. These folders come after the user's own, which
  // therefore takes precedence.
  AddFolders(result.folders, dataDirs != nullptr && dataDirs[0] != '\0'
                                 ? std::string_view(dataDirs)
                                 : std::string_view("/usr/local/share/:/usr/share/"));
  return result;
}

std::optional<DesktopEntry> ReadDesktopEntry(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::string line;
  bool inMainGroup = false;
  std::optional<std::string> exec;
  bool hidden = false;
  while (std::getline(file, line)) {
    const std::string_view text = Trim(line);
    if (text.empty() || text.front() == '#') continue;
    if (text.front() == '[') {
      // Other groups, such as those of additional actions, can have an Exec of their own that must
      // not be taken.
      inMainGroup = text == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) continue;
    // Splits at the first equals sign, so a value may contain more of them.
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = Trim(text.substr(0, equals));
    const std::string_view value = Trim(text.substr(equals + 1));
    // The first Exec counts. It is copied because `value` points into `line`, which the next
    // getline overwrites.
    if (key == "Exec" && !exec) exec = UnescapeValue(value);
    if (key == "Hidden") hidden = value == "true";
  }
  if (hidden || !exec) return std::nullopt;
  auto command = SplitExec(*exec);
  // Guarantees a non-empty first word, which ResolveProgram relies on.
  if (!command || command->empty() || command->front().empty()) return std::nullopt;
  return DesktopEntry{path, std::move(*command)};
}

std::optional<DesktopEntry> FindDesktopEntry(const DataDirectories& directories,
                                             const std::string& bundleIdentifier) {
  // A slash would let the identifier lead out of the applications folder.
  if (bundleIdentifier.empty() || bundleIdentifier.find('/') != std::string::npos) {
    return std::nullopt;
  }
  for (const std::string& folder : directories.folders) {
    const std::string path = folder + "/applications/" + bundleIdentifier + ".desktop";
    // The first file found decides, even if it is hidden or has no usable command; later folders
    // are not tried then. A user's entry with Hidden=true thus switches off the system's.
    if (::access(path.c_str(), F_OK) == 0) return ReadDesktopEntry(path);
  }
  return std::nullopt;
}

std::optional<std::string> ResolveProgram(const DesktopEntry& entry) {
  const std::string& program = entry.command.front();
  // A program given with a slash is not searched in PATH.
  if (program.find('/') != std::string::npos) return RealPath(program);
  const char* searchPath = std::getenv("PATH");
  std::string_view list = searchPath != nullptr ? searchPath : "/usr/local/bin:/usr/bin:/bin";
  while (!list.empty()) {
    const auto colon = list.find(':');
    const std::string_view folder = list.substr(0, colon);
    if (!folder.empty()) {
      const std::string candidate = std::string(folder) + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) return RealPath(candidate);
    }
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// `executable` must be a real path without symbolic links, as ResolveProgram returns, or the
// comparison fails. Among several matching entries the earliest folder wins, then the first name
// in sorted order.
std::optional<std::string> BundleForExecutable(const DataDirectories& directories,
                                               const std::string& executable) {
  std::set<std::string> seen;  // an entry hides same-named entries of later folders
  for (const std::string& folder : directories.folders) {
    for (const std::string& name : EntryNames(folder + "/applications")) {
      // The name is noted before the entry is read, so a hidden or unusable entry still hides its
      // namesakes.
      if (!seen.insert(name).second) continue;
      const auto entry = ReadDesktopEntry(folder + "/applications/" + name);
      if (!entry) continue;
      if (ResolveProgram(*entry) == executable) return name.substr(0, name.size() - 8);
    }
  }
  return std::nullopt;
}

}  // namespace wordexport
