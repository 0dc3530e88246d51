/*
 * Reads and writes key=value settings in an INI-style text file, going to the disk on every call.
 * Each operation reads the whole file, splits it into lines that keep their own line ends, and
 * locates section and key by case-insensitive name through Parse and Find. Reads return the
 * unquoted value or the caller's default. A write changes one line or adds a key or section,
 * leaves comments, blank lines and line ends as they were, and replaces the file atomically
 * through a temporary file and a rename.
 */
#include "platform/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/exception.h"

namespace plix {

namespace {

struct Line {
  std::string text;  // without its line end
  std::string eol;   // "\r\n", "\n" or "" (last line without one)
};

enum class Kind { kOther, kSection, kKey };

struct Parsed {
  Kind kind = Kind::kOther;
  std::string_view name;   // section or key name, trimmed
  // This is an offset into the untrimmed line text, so a write can keep the key, the '=' and the
  // blanks after it as they are.
  size_t value_start = 0;  // kKey: offset of the value's first non-blank
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Case folding covers ASCII only: "Key" matches "KEY", while every other byte must be equal.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

Parsed Parse(const std::string& text) {
  Parsed p;
  std::string_view t = Trim(text);
  if (t.substr(0, 3) == "\xEF\xBB\xBF") t = Trim(t.substr(3));  // a UTF-8 byte order mark
  if (t.empty() || t.front() == ';' || t.front() == '#') return p;
  if (t.front() == '[') {
    // A header without ']' takes the rest of the line as its name; "[Main] x" gives close 5 and
    // the name "Main".
    size_t close = t.find(']');
    p.kind = Kind::kSection;
    p.name = Trim(t.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    return p;
  }
  // The split uses the first '=' in the untrimmed text, so value_start indexes into it: for "  key
  // = v" eq is 6 and value_start ends at 8.
  size_t eq = text.find('=');
  if (eq == std::string::npos) return p;
  std::string_view key = Trim(std::string_view(text).substr(0, eq));
  if (key.empty()) return p;
  p.kind = Kind::kKey;
  p.name = key;
  p.value_start = eq + 1;
  while (p.value_start < text.size() && IsBlank(text[p.value_start])) ++p.value_start;
  return p;
}

std::vector<Line> SplitLines(const std::string& content) {
  std::vector<Line> lines;
  size_t pos = 0;
  // Empty content yields no lines, and a final "\n" adds no empty line after it.
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    if (nl == std::string::npos) {
      lines.push_back({content.substr(pos), ""});
      break;
    }
    size_t end = (nl > pos && content[nl - 1] == '\r') ? nl - 1 : nl;
    lines.push_back({content.substr(pos, end - pos), content.substr(end, nl + 1 - end)});
    pos = nl + 1;
  }
  return lines;
}

// Reads the whole file; nullopt with errno set when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      errno = saved;
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

// Where a key of section lives: the header line, the key line, and the last
// key line of the section (or the header when it holds none).
struct Location {
  std::optional<size_t> section;
  std::optional<size_t> key;
  size_t last_in_section = 0;
};

Location Find(const std::vector<Line>& lines, std::string_view section, std::string_view key) {
  Location loc;
  for (size_t i = 0; i < lines.size(); ++i) {
    Parsed p = Parse(lines[i].text);
    // Only the first header with a matching name opens the search, and the next header of any name
    // ends it, so a repeated section further down is never searched.
    if (!loc.section) {
      if (p.kind == Kind::kSection && SameName(p.name, section)) {
        loc.section = i;
        loc.last_in_section = i;
      }
      continue;
    }
    if (p.kind == Kind::kSection) break;
    if (p.kind != Kind::kKey) continue;
    // Blank and comment lines do not move last_in_section: for "[A]", "x=1", "", "[B]" it stays 1,
    // so a new key goes right after x=1; the first matching key wins.
    loc.last_in_section = i;
    if (SameName(p.name, key)) {
      loc.key = i;
      break;
    }
  }
  return loc;
}

std::string Unquote(std::string_view value) {
  value = Trim(value);
  // One pair of matching quotes is stripped: 'x' gives x, while "x' and a lone quote stay as they
  // are.
  if (value.size() >= 2 && value.front() == value.back() &&
      (value.front() == '"' || value.front() == '\''))
    value = value.substr(1, value.size() - 2);
  return std::string(value);
}

[[noreturn]] void Fail(const std::string& path, const char* what, int err) {
  throw Exception("Cannot " + std::string(what) + " configuration file \"" + path +
                  "\": " + std::strerror(err));
}

bool HasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// These bans keep the written line parseable: a ']' would end the header early, an '=' would split
// the key, a leading '[', ';' or '#' would turn the line into a header or comment, and a line
// break would split it. A value may hold '=' because parsing splits at the first one.
void CheckNames(std::string_view section, std::string_view key, std::string_view value) {
  if (section.empty() || HasLineBreak(section) || section.find(']') != std::string_view::npos)
    throw Exception("Invalid INI section name \"" + std::string(section) + "\"");
  if (key.empty() || HasLineBreak(key) || key.find('=') != std::string_view::npos ||
      key.front() == '[' || key.front() == ';' || key.front() == '#')
    throw Exception("Invalid INI key name \"" + std::string(key) + "\"");
  if (HasLineBreak(value))
    throw Exception("Invalid INI value for key \"" + std::string(key) + "\": line breaks are not allowed");
}

// The file a write replaces: the target of a symbolic link, so that the link
// itself survives the rename.
std::string WriteTarget(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    // When realpath fails the link's own path is returned, and the rename then replaces the link.
    if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  }
  return path;
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Replaces path by content atomically: a new file beside it, synced, then renamed.
void ReplaceFile(const std::string& path, const std::string& content, const struct stat* old) {
  static std::atomic<unsigned> counter{0};
  std::string temp;
  int fd = -1;
  // O_EXCL with a name built from the process id and a counter keeps writers from sharing a
  // temporary file; only EEXIST leads to another name, for at most 100 tries.
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = path + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(counter++);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) Fail(path, "write", errno);
  }
  if (fd < 0) Fail(path, "write", EEXIST);
  bool ok = WriteAll(fd, content) &&
            (old == nullptr || ::fchmod(fd, old->st_mode & 07777) == 0) && ::fsync(fd) == 0;
  int err = errno;
  // A close failure counts only when every earlier step succeeded, so the first error is the one
  // reported.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    Fail(path, "write", err);
  }
  size_t slash = path.rfind('/');
  // "/a.ini" gives "/", "a.ini" gives "." and "cfg/a.ini" gives "cfg".
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  // Syncing the directory makes the rename durable; a failure here is ignored because the new
  // content is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

TIniFile::TIniFile(std::string file_name) : file_name_(std::move(file_name)) {}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& default_value) const {
  // A missing or unreadable file gives the default.
  std::optional<std::string> content = ReadWholeFile(file_name_);
  if (!content) return default_value;
  std::vector<Line> lines = SplitLines(*content);
  Location loc = Find(lines, Trim(section), Trim(key));
  if (!loc.key) return default_value;
  const std::string& text = lines[*loc.key].text;
  // The value runs from its first non-blank to the line end; Unquote then drops trailing blanks
  // and one pair of quotes.
  return Unquote(std::string_view(text).substr(Parse(text).value_start));
}

bool TIniFile::ValueExists(const std::string& section, const std::string& key) const {
  std::optional<std::string> content = ReadWholeFile(file_name_);
  if (!content) return false;
  return Find(SplitLines(*content), Trim(section), Trim(key)).key.has_value();
}

void TIniFile::WriteString(const std::string& section_name, const std::string& key_name,
                           const std::string& value) {
  std::string_view section = Trim(section_name);
  std::string_view key = Trim(key_name);
  CheckNames(section, key, value);

  std::string target = WriteTarget(file_name_);
  struct stat st;
  bool exists = ::stat(target.c_str(), &st) == 0;
  std::optional<std::string> content = ReadWholeFile(target);
  if (!content) {
    // Only a file that does not exist starts as empty content; any other read failure raises.
    if (exists || errno != ENOENT) Fail(file_name_, "read", errno);
    content.emplace();
  }

  std::vector<Line> lines = SplitLines(*content);
  // New lines take the first line end found in the file, so a CRLF file stays CRLF; "\n" is used
  // when no line has one.
  std::string eol = "\n";
  for (const Line& line : lines) {
    if (!line.eol.empty()) {
      eol = line.eol;
      break;
    }
  }
  // A line that gets a successor needs a line end of its own.
  auto terminate = [&](size_t i) {
    if (lines[i].eol.empty()) lines[i].eol = eol;
  };

  Location loc = Find(lines, section, key);
  if (loc.key) {
    Line& line = lines[*loc.key];
    // Only the value is replaced: "key = old" becomes "key = new".
    line.text.resize(Parse(line.text).value_start);
    line.text += value;
  } else if (loc.section) {
    size_t at = loc.last_in_section;
    terminate(at);
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at + 1),
                 Line{std::string(key) + "=" + value, eol});
  } else {
    if (!lines.empty()) terminate(lines.size() - 1);
    std::string header = "[";
    header.append(section).append("]");
    lines.push_back({std::move(header), eol});
    lines.push_back({std::string(key) + "=" + value, eol});
  }

  std::string out;
  out.reserve(content->size() + key.size() + value.size() + section.size() + 8);
  for (const Line& line : lines) out += line.text + line.eol;
  // The old stat is passed only when the target existed, so its permission bits carry over.
  ReplaceFile(target, out, exists ? &st : nullptr);
}

}  // namespace plix
