/*
 * The GUI settings file: a small INI reader and writer kept to the forms the
 * shell and the pages write, and the atomic replacement of the file.
 *
 * Syntax read: an optional UTF-8 byte-order mark; lines trimmed of blanks;
 * blank lines and lines starting with ";" or "#" are comments; "[name]"
 * starts a section; "key = value" (the key runs to the first "=") sets a key,
 * a value wrapped in double quotes loses them. Keys before the first section
 * belong to the unnamed section "". Anything else (a line without "=", an
 * unclosed "[", an empty key, a NUL byte, text that is no UTF-8) makes the
 * file unparsable. Written: sections in the order read, keys in the order
 * read or added, "key = value" without indentation; a value with blanks at
 * either end or wrapped in quotes already is wrapped in double quotes so that
 * it reads back as given. Line breaks cannot be stored: such a key or value
 * is refused.
 */
#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "shell.h"
#include "utils.h"
#include "vu_file.h"
#include "vu_string.h"
#include "vu_unicode.h"

namespace shell {

namespace {


struct Section {
  std::string name;
  std::vector<std::pair<std::string, std::string>> keys;
};

struct Document {
  std::vector<Section> sections;

  const std::string *Find(std::string_view section, std::string_view key) const {
    for (const auto &s : sections) {
      if (s.name != section) continue;
      for (const auto &kv : s.keys)
        if (kv.first == key) return &kv.second;
    }
    return nullptr;
  }

  void Set(std::string_view section, std::string_view key, std::string_view value) {
    Section *target = nullptr;
    for (auto &s : sections)
      if (s.name == section) {
        target = &s;
        break;
      }
    if (target == nullptr) {
      sections.push_back(Section{std::string(section), {}});
      target = &sections.back();
    }
    for (auto &kv : target->keys)
      if (kv.first == key) {
        kv.second = std::string(value);
        return;
      }
    target->keys.emplace_back(std::string(key), std::string(value));
  }
};

/* A settings file that cannot be parsed, and why. */
Status Unparsable(std::string why) { return {VXEC_INVALID_PARAMETER, std::move(why)}; }

/* Parses `text` into `doc`; fails when it is no settings file. */
Status Parse(std::string_view text, Document &doc) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (text.find('\0') != std::string_view::npos) return Unparsable("the file holds NUL bytes");
  if (!vu::wellFormedUtf8(text)) return Unparsable("the file is no UTF-8 text");
  std::string current;
  int lineNo = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = vu::trimmed(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++lineNo;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.back() != ']') return Unparsable("unclosed section header on line " + std::to_string(lineNo));
      current = std::string(vu::trimmed(line.substr(1, line.size() - 2)));
      bool known = false;
      for (const auto &s : doc.sections) known = known || s.name == current;
      if (!known) doc.sections.push_back(Section{current, {}});
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Unparsable("no key=value on line " + std::to_string(lineNo));
    std::string_view key = vu::trimmed(line.substr(0, eq));
    std::string_view value = vu::trimmed(line.substr(eq + 1));
    if (key.empty()) return Unparsable("empty key on line " + std::to_string(lineNo));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    doc.Set(current, key, value);
  }
  return {};
}

std::string Serialize(const Document &doc) {
  std::string out;
  bool first = true;
  for (const auto &s : doc.sections) {
    if (s.name.empty() && s.keys.empty()) continue;
    if (!s.name.empty()) {
      if (!first) out += '\n';
      out += '[' + s.name + "]\n";
    }
    first = false;
    for (const auto &[key, value] : s.keys) {
      bool quote = !value.empty() && (value != vu::trimmed(value) ||
                                      (value.size() >= 2 && value.front() == '"' && value.back() == '"'));
      out += key;
      out += " = ";
      if (quote) out += '"';
      out += value;
      if (quote) out += '"';
      out += '\n';
    }
  }
  return out;
}

/* The failed step `what` with errno `err`. */
Status IoFailure(const std::string &what, int err) { return {errno2vxec(err), what + ": " + std::strerror(err)}; }

/* Reads the whole file of `path` into `out`; a missing file is read as
 * empty with `missing` set. */
Status ReadWhole(const std::string &path, std::string &out, bool &missing) {
  missing = false;
  vu::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) {
      missing = true;
      return {};
    }
    return IoFailure("open " + path, err);
  }
  out.clear();
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return IoFailure("read " + path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return {};
}

/* Renames a broken file aside under a name not yet taken, given in
 * `aside`. */
Status KeepAside(const std::string &path, std::string &aside) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  struct tm tmv {};
  ::localtime_r(&now, &tmv);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tmv);
  int err = EEXIST;
  for (int n = 0; n < 1000 && err == EEXIST; ++n) {
    aside = path + ".broken-" + stamp;
    if (n > 0) {
      aside += '-';
      aside += std::to_string(n);
    }
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return {};
    err = errno;
  }
  return IoFailure("moving '" + path + "' aside", err);
}

}  // namespace

bool SettingIsTrue(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1",  "t",   "T",   "y",   "on",   "On",   "ON",
                                               "yes", "Yes", "YES", "true", "True", "TRUE"};
  for (auto t : kTrue)
    if (text == t) return true;
  return false;
}

int64_t SettingInt(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return 0;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

Settings::Settings(Shell &shell, std::string path) : shell_(shell), path_(std::move(path)) {}

namespace {

/* Loads the settings file of `path`. A missing file is empty; one that
 * cannot be read or parsed is moved aside (logged) and reads empty. */
Document Load(Shell &shell, const std::string &path) {
  std::string text;
  bool missing = false;
  Document doc;
  Status read = ReadWhole(path, text, missing);
  if (missing) return {};
  if (read.ok()) read = Parse(text, doc);
  if (read.ok()) return doc;
  auto log = shell.Log();
  log->Warnf("Failed to read ini file. I will re-create it... (%s)", read.reason);
  std::string aside;
  if (Status kept = KeepAside(path, aside); kept.ok())
    log->Warnf("kept the unreadable settings file as '%s'", aside);
  else
    log->Warnf("could not move the unreadable settings file aside: %s", kept.reason);
  return {};
}

}  // namespace

std::string Settings::Read(std::string_view section, std::string_view key, std::string_view defaultText) {
  Document doc = Load(shell_, path_);
  const std::string *value = doc.Find(section, key);
  return value ? *value : std::string(defaultText);
}

int64_t Settings::ReadInt(std::string_view section, std::string_view key, int64_t defaultValue) {
  Document doc = Load(shell_, path_);
  const std::string *value = doc.Find(section, key);
  return value ? SettingInt(*value) : defaultValue;
}

bool Settings::ReadBool(std::string_view section, std::string_view key, bool defaultValue) {
  Document doc = Load(shell_, path_);
  const std::string *value = doc.Find(section, key);
  return value ? SettingIsTrue(*value) : defaultValue;
}

bool Settings::Write(std::string_view section, std::string_view key, std::string_view value) {
  auto log = shell_.Log();
  auto storable = [](std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos; };
  std::string_view trimmedKey = vu::trimmed(key);
  if (!storable(section) || section.find(']') != section.npos || vu::trimmed(section) != section ||
      !storable(key) || trimmedKey.empty() || trimmedKey != key || key.find('=') != key.npos || key.front() == '[' ||
      key.front() == ';' || key.front() == '#' || !storable(value) || !vu::wellFormedUtf8(section) ||
      !vu::wellFormedUtf8(key) || !vu::wellFormedUtf8(value)) {
    log->Warnf("Failed to save ini file '%s': [%s][%s] cannot be stored", path_, std::string(section),
               std::string(key));
    return false;
  }
  Document doc = Load(shell_, path_);
  doc.Set(section, key, value);
  // Written whole beside the old file, flushed, renamed over it and the
  // folder flushed; a new file is private, an old one keeps its bits.
  if (vu::FileStatus saved = vu::replaceFile(path_, Serialize(doc), VU_FILE_PRIVATE); !saved.ok()) {
    log->Warnf("Failed to save ini file '%s': %s", path_, saved.reason);
    return false;
  }
  log->Verbf("Set setting [%s][%s]: to: '%s'", std::string(section), std::string(key), std::string(value));
  return true;
}

}  // namespace shell
