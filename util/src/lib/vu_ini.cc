/*
 * INI documents: a line parser shared by the file reader and the in-memory
 * parser, a document of two maps (keys before any section, and sections to
 * their own key maps), and a writer that builds the whole text and hands it
 * to the atomic whole-file replacement.
 *
 * The format has no quoting, so what the writer can put down is what the
 * parser reads back unchanged; vuIniSet refuses the rest (see
 * writableKey/writableValue/writableSection) rather than let a later write
 * save a changed value.
 */
#include "vu_ini.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "vu_file.h"
#include "vu_handle.h"
#include "vu_list.h"
#include "vu_log.h"
#include "vu_map.h"
#include "vu_string.h"
#include "vu_type.h"

struct Ini {
  vu_uint type;   /* VU_TYPE_INI */
  vuMap keys;     /* keys before any section: text to text (or NULL) */
  vuMap sections; /* section name to its own key map, owned here */
};

static_assert(std::is_standard_layout_v<Ini>, "the type word must lead the record");

namespace {

constexpr const char kBom[] = "\xEF\xBB\xBF";

struct FileClose {
  void operator()(FILE *f) const { fclose(f); }
};

Ini *IniGet(vuIni ini, int32_t *code) { return vu::handleGet<Ini>(ini, VU_TYPE_INI, code); }

/* The POSIX locale's white-space class. */
bool isWhite(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char *lskip(char *s) {
  while (*s != '\0' && isWhite(*s)) ++s;
  return s;
}

char *rstrip(char *s) {
  char *end = s + strlen(s);
  while (end > s && isWhite(end[-1])) *--end = '\0';
  return s;
}

/* The first of `chars` (none when NULL) or the start of an inline comment: a
 * ";" right after white space; the terminator when neither comes. */
char *findCharsOrComment(char *s, const char *chars) {
  bool wasSpace = false;
  while (*s != '\0' && (chars == nullptr || strchr(chars, *s) == nullptr) && !(wasSpace && *s == ';')) {
    wasSpace = isWhite(*s);
    ++s;
  }
  return s;
}

void cutComment(char *s) { *findCharsOrComment(s, nullptr) = '\0'; }

/* Steps through INI lines piece by piece; `handler(section, key, value, line)`
 * is called for headers (key NULL) and values, and its false marks an error
 * line. The first error line is kept. */
template <class Handler>
class LineParser {
 public:
  explicit LineParser(Handler handler) : handler_(handler) {}

  void feed(char *piece) {
    ++line_;
    char *text = piece;
    if (line_ == 1 && strncmp(text, kBom, 3) == 0) text += 3;
    rstrip(text);
    char *start = lskip(text);
    const bool indented = start > text;
    if (*start == '\0' || *start == ';' || *start == '#') return;

    if (prevKey_ && indented) {
      cutComment(start);
      rstrip(start);
      call(prevKey_->c_str(), start);
      return;
    }
    if (*start == '[') {
      char *end = findCharsOrComment(start + 1, "]");
      /* A carriage return inside the name would end the line for other
       * readers, and no section of that name could be written back. */
      if (*end != ']' || memchr(start + 1, '\r', static_cast<size_t>(end - start - 1)) != nullptr) {
        markError();
        return;
      }
      *end = '\0';
      section_ = std::string(start + 1);
      prevKey_.reset();
      call(nullptr, nullptr);
      return;
    }
    char *end = findCharsOrComment(start, "=:");
    if (*end == '=' || *end == ':') {
      *end = '\0';
      char *value = end + 1;
      cutComment(value);
      value = rstrip(lskip(value));
      prevKey_ = std::string(rstrip(start));
      call(prevKey_->c_str(), value);
    } else if (error_ == 0) {
      *end = '\0';
      prevKey_ = std::string(rstrip(start));
      call(prevKey_->c_str(), nullptr);
    }
  }

  int error() const { return error_; }

 private:
  void markError() {
    if (error_ == 0) error_ = line_;
  }

  void call(const char *key, const char *value) {
    if (!handler_(section_ ? section_->c_str() : nullptr, key, value, line_)) markError();
  }

  Handler handler_;
  std::optional<std::string> section_;
  std::optional<std::string> prevKey_;
  int line_ = 0;
  int error_ = 0;
};

/* --- Document ------------------------------------------------------------------ */

void *freeKeyMap(void *map) { return vuMapFree(static_cast<vuMap>(map)); }

vuMap newKeyMap() { return vuMapNew(vuTypeStrDup(), vuTypeStrDup()); }

/* The key map of a section (NULL: the keys before any section), or nullptr
 * when it does not exist and `create` is false. */
vuMap getIniMap(Ini *rec, const char *section, bool create) {
  if (section == nullptr) return rec->keys;
  void *map = nullptr;
  if (vuMapGetValue(rec->sections, section, &map) == VXEC_OK) return static_cast<vuMap>(map);
  if (!create) return nullptr;
  vuMap fresh = newKeyMap();
  vuMapPutData(rec->sections, section, fresh, nullptr);
  return fresh;
}

/* Stores one parsed value: a repeated key gets the old and new values joined,
 * a missing value counting as empty; an empty result is no value. The empty
 * key keeps the empty value instead: without a value it would be a blank
 * line, which no writer can put down and no reader read back. */
void iniParseCb(Ini *rec, const char *section, const char *key, const char *value) {
  vuMap map = getIniMap(rec, section, true);
  if (key == nullptr) return;
  const char *old = nullptr;
  if (vuMapGetValue(map, key, &old) != VXEC_OK) {
    vuMapPutData(map, key, value, nullptr);
    return;
  }
  if (old == nullptr && value == nullptr) return;
  std::string joined = std::string(old != nullptr ? old : "") + (value != nullptr ? value : "");
  const bool noValue = joined.empty() && *key != '\0';
  vuMapPutData(map, key, noValue ? nullptr : joined.c_str(), nullptr);
}

Ini *newDocument() {
  auto rec = std::make_unique<Ini>();
  rec->type = VU_TYPE_INI;
  rec->keys = newKeyMap();
  rec->sections = vuMapNew(vuTypeStrDup(), vuTypePtr(freeKeyMap));
  return rec.release();
}

bool hasLineBreak(const char *text) { return text != nullptr && strpbrk(text, "\r\n") != nullptr; }

/* A ";" after white space would be read as the start of a comment. */
bool hasCommentStart(std::string_view text) {
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == ';' && isWhite(text[i - 1])) return true;
  }
  return false;
}

bool hasWhiteEdge(std::string_view text) { return !text.empty() && (isWhite(text.front()) || isWhite(text.back())); }

/* Whether a key reads back as written: the parser trims it, ends it at "=" or
 * ":", and takes a line starting with "[", ";" or "#" for something else. A
 * key starting with a byte-order mark and the empty key are written so that
 * they read back (see appendKeys). */
bool writableKey(std::string_view key) {
  if (key.empty()) return true;
  return !hasWhiteEdge(key) && !hasCommentStart(key) && key.find_first_of("=:") == std::string_view::npos &&
         key.front() != '[' && key.front() != ';' && key.front() != '#';
}

/* The parser trims a value and cuts it at a comment; a value starting with
 * ";" is written right after the "=" (see appendKeys). */
bool writableValue(std::string_view value) { return !hasWhiteEdge(value) && !hasCommentStart(value); }

/* A header ends at the first "]" and must not hold a comment before it. */
bool writableSection(std::string_view section) {
  return section.find(']') == std::string_view::npos && !hasCommentStart(section);
}

/* Appends the key lines of a map ("key = value", or "key" alone); true when
 * it wrote any. The empty key loses the blank before "=", which would make
 * its line a continuation, and a value starting with ";" follows the "="
 * directly, where it cannot start a comment. False in *writable when the map
 * holds something that would not read back. */
bool appendKeys(std::string &out, vuMap map, bool *writable) {
  bool wrote = false;
  const char *key = nullptr;
  const char *value = nullptr;
  for (int32_t rc = vuMapFirstSet(map, &key, &value); rc == VXEC_OK; rc = vuMapNextSet(map, &key, &value)) {
    if (!writableKey(key) || (value != nullptr && !writableValue(value)) || (value == nullptr && *key == '\0')) {
      *writable = false;
    }
    out += key;
    if (value != nullptr) {
      if (*key != '\0') out += ' ';
      out += '=';
      if (*value != ';') out += ' ';
      out += value;
    }
    out += '\n';
    wrote = true;
  }
  return wrote;
}

/* Reads lines of any length from a file, one getline buffer reused. */
class LineReader {
 public:
  explicit LineReader(FILE *file) : file_(file) {}
  LineReader(const LineReader &) = delete;
  LineReader &operator=(const LineReader &) = delete;
  ~LineReader() { free(buffer_); }
  /* The next line with its line feed, or nullptr at the end or on an error. */
  char *next() {
    if (getline(&buffer_, &size_, file_) >= 0) return buffer_;
    error_ = feof(file_) ? 0 : errno;
    return nullptr;
  }
  /* The system error that ended the reading before the end; 0 at the end. */
  int error() const { return error_; }

 private:
  FILE *file_;
  int error_ = 0;
  char *buffer_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

vuIni vuIniNew(void) { return newDocument(); }

vuIni vuIniFree(vuIni ini) {
  Ini *rec = IniGet(ini, nullptr);
  if (rec == nullptr) return nullptr;
  std::unique_ptr<Ini> owned(rec);
  vuMapFree(rec->keys);
  vuMapFree(rec->sections);
  rec->type = 0;
  return nullptr;
}

int32_t vuIniRead(trans_chars filename, vuIni *iniOb) {
  if (filename == nullptr || iniOb == nullptr) return VXEC_PARAMETER_NOT_SET;
  *iniOb = nullptr;
  int32_t code = VXEC_OK;
  std::unique_ptr<FILE, FileClose> file(vuFOpen(filename, "r", &code));
  if (file == nullptr) return code;

  std::unique_ptr<Ini, decltype(&vuIniFree)> doc(newDocument(), vuIniFree);
  auto store = [rec = doc.get()](const char *section, const char *key, const char *value, int) {
    iniParseCb(rec, section, key, value);
    return true;
  };
  LineParser<decltype(store)> parser(store);
  LineReader lines(file.get());
  for (char *line; (line = lines.next()) != nullptr;) parser.feed(line);
  if (const int err = lines.error(); err != 0) {
    vuSetError("Failed to read ini file '%s' errno: %d - %s", filename, err, strerror(err));
    return VXEC_CANT_OPEN_FILE;
  }
  if (parser.error() != 0) {
    vuSetError("Failed parsing ini file '%s' error on line %d", filename, parser.error());
    return VXEC_GENERAL;
  }
  *iniOb = doc.release();
  return VXEC_OK;
}

int32_t iniParseString(trans_chars text, vuIniCallback handler, ptr user) {
  vuClearError();
  if (text == nullptr || handler == nullptr) return VXEC_PARAMETER_NOT_SET;
  auto forward = [handler, user](const char *section, const char *key, const char *value, int line) {
    return handler(user, section, key, value, line);
  };
  LineParser<decltype(forward)> parser(forward);
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    const size_t n = lf == std::string_view::npos ? rest.size() : lf + 1;
    std::string line(rest.substr(0, n));
    rest.remove_prefix(n);
    parser.feed(line.data());
  }
  if (parser.error() != 0) {
    vuSetError("Failed parsing ini file content, error on line %d", parser.error());
    return VXEC_GENERAL;
  }
  return VXEC_OK;
}

int32_t vuIniWrite(vuIni ini, trans_chars filename) {
  int32_t code = VXEC_OK;
  Ini *rec = IniGet(ini, &code);
  if (rec == nullptr) return code;
  if (filename == nullptr) return VXEC_PARAMETER_NOT_SET;

  std::string out;
  bool writable = true;
  bool wroteKey = appendKeys(out, rec->keys, &writable);
  const char *section = nullptr;
  void *map = nullptr;
  for (int32_t rc = vuMapFirstSet(rec->sections, &section, &map); rc == VXEC_OK;
       rc = vuMapNextSet(rec->sections, &section, &map)) {
    if (wroteKey) out += '\n';
    if (!writableSection(section)) writable = false;
    out.append("[").append(section).append("]\n");
    wroteKey = appendKeys(out, static_cast<vuMap>(map), &writable) || wroteKey;
  }
  if (!writable) {
    vuSetError("ini document '%s' holds a name or value that would not read back", filename);
    return VXEC_INVALID_PARAMETER;
  }
  /* The reader skips one byte-order mark at the start; a first key that
   * starts with one keeps it behind a second. */
  if (out.starts_with(kBom)) out.insert(0, kBom);
  /* Settings hold secrets: a new file is private, a replaced one keeps the
   * permissions it had. */
  return vuFileSetContentsMode(filename, out.data(), out.size(), VU_FILE_PRIVATE);
}

int32_t vuIniGet(vuIni ini, trans_chars section, trans_chars key, perm_chars *value) {
  int32_t code = VXEC_OK;
  Ini *rec = IniGet(ini, &code);
  if (rec == nullptr) return code;
  if (key == nullptr || value == nullptr) return VXEC_PARAMETER_NOT_SET;
  *value = nullptr;
  vuMap map = getIniMap(rec, section, false);
  if (map == nullptr) return VXEC_GENERAL;
  const char *found = nullptr;
  if (vuMapGetValue(map, key, &found) != VXEC_OK) return VXEC_GENERAL;
  *value = found;
  return VXEC_OK;
}

perm_chars vuIniGetDef(vuIni ini, trans_chars section, trans_chars key, trans_chars def, int32_t *code) {
  int32_t rc = VXEC_OK;
  Ini *rec = IniGet(ini, &rc);
  if (rec != nullptr && key == nullptr) rc = VXEC_PARAMETER_NOT_SET;
  if (code != nullptr) *code = rc;
  if (rc != VXEC_OK) return nullptr;

  vuMap map = getIniMap(rec, section, false);
  const char *found = nullptr;
  const bool present = map != nullptr && vuMapGetValue(map, key, &found) == VXEC_OK;
  if (def != nullptr && (!present || found == nullptr || *found == '\0')) return def;
  if (!present && code != nullptr) *code = VXEC_GENERAL;
  return found;
}

int32_t vuIniSet(vuIni ini, trans_chars section, trans_chars key, trans_chars value) {
  int32_t code = VXEC_OK;
  Ini *rec = IniGet(ini, &code);
  if (rec == nullptr) return code;
  if (section == nullptr && key == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (hasLineBreak(section) || hasLineBreak(key) || hasLineBreak(value)) {
    vuSetError("A line break is not allowed in an ini section, key or value");
    return VXEC_INVALID_PARAMETER;
  }
  const char *unwritable = nullptr;
  if (section != nullptr && !writableSection(section)) {
    unwritable = "section";
  } else if (key != nullptr && value != nullptr && !writableKey(key)) {
    unwritable = "key";
  } else if (value != nullptr && !writableValue(value)) {
    unwritable = "value";
  }
  if (unwritable != nullptr) {
    vuSetError("This ini %s would not read back as it is written", unwritable);
    return VXEC_INVALID_PARAMETER;
  }
  vuMap map = getIniMap(rec, section, true);
  if (key == nullptr) return VXEC_OK;
  if (value == nullptr) return vuMapRemoveData(map, key, nullptr);
  return vuMapPutData(map, key, value, nullptr);
}

int32_t vuIniKeys(vuIni ini, trans_chars section, vuList *keys) {
  int32_t code = VXEC_OK;
  Ini *rec = IniGet(ini, &code);
  if (rec == nullptr) return code;
  if (keys == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (section != nullptr && (hasLineBreak(section) || !writableSection(section))) return VXEC_INVALID_PARAMETER;
  return vuMapKeyList(getIniMap(rec, section, true), keys);
}

int32_t vuIniSections(vuIni ini, vuList *sections) {
  int32_t code = VXEC_OK;
  Ini *rec = IniGet(ini, &code);
  if (rec == nullptr) return code;
  if (sections == nullptr) return VXEC_PARAMETER_NOT_SET;
  return vuMapKeyList(rec->sections, sections);
}
