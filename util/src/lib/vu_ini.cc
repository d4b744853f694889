/*
 * INI documents: a line parser shared by the file reader and the in-memory
 * parser, a document of two maps (keys before any section, and sections to
 * their own key maps), and a writer that builds the whole text and hands it
 * to the atomic whole-file replacement.
 */
#include "vu_ini.h"

#include <errno.h>
#include <stdio.h>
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

/* Lines are read in pieces of at most this many bytes. */
constexpr size_t kPiece = 8191;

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
    if (line_ == 1 && strncmp(text, "\xEF\xBB\xBF", 3) == 0) text += 3;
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
      if (*end != ']') {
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
 * a missing value counting as empty; an empty result is no value. */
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
  vuMapPutData(map, key, joined.empty() ? nullptr : joined.c_str(), nullptr);
}

Ini *newDocument() {
  auto rec = std::make_unique<Ini>();
  rec->type = VU_TYPE_INI;
  rec->keys = newKeyMap();
  rec->sections = vuMapNew(vuTypeStrDup(), vuTypePtr(freeKeyMap));
  return rec.release();
}

bool hasLineBreak(const char *text) { return text != nullptr && strpbrk(text, "\r\n") != nullptr; }

/* Appends the key lines of a map; true when it wrote any. */
bool appendKeys(std::string &out, vuMap map) {
  bool wrote = false;
  const char *key = nullptr;
  const char *value = nullptr;
  for (int32_t rc = vuMapFirstSet(map, &key, &value); rc == VXEC_OK; rc = vuMapNextSet(map, &key, &value)) {
    out += key;
    if (value != nullptr) out.append(" = ").append(value);
    out += '\n';
    wrote = true;
  }
  return wrote;
}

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
  char piece[kPiece + 1];
  while (fgets(piece, sizeof piece, file.get()) != nullptr) parser.feed(piece);
  if (ferror(file.get())) {
    const int err = errno;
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
  char piece[kPiece + 1];
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t n = std::min(rest.size(), kPiece);
    const size_t lf = rest.substr(0, n).find('\n');
    if (lf != std::string_view::npos) n = lf + 1;
    memcpy(piece, rest.data(), n);
    piece[n] = '\0';
    rest.remove_prefix(n);
    parser.feed(piece);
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
  bool wroteKey = appendKeys(out, rec->keys);
  const char *section = nullptr;
  void *map = nullptr;
  for (int32_t rc = vuMapFirstSet(rec->sections, &section, &map); rc == VXEC_OK;
       rc = vuMapNextSet(rec->sections, &section, &map)) {
    if (wroteKey) out += '\n';
    out.append("[").append(section).append("]\n");
    wroteKey = appendKeys(out, static_cast<vuMap>(map)) || wroteKey;
  }
  /* The replacement is a new file: give it the permissions of the one it
   * replaces, which the user may have narrowed (the file holds secrets). */
  return vuFileSetContents(filename, out.data(), out.size());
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
  return vuMapKeyList(getIniMap(rec, section, true), keys);
}

int32_t vuIniSections(vuIni ini, vuList *sections) {
  int32_t code = VXEC_OK;
  Ini *rec = IniGet(ini, &code);
  if (rec == nullptr) return code;
  if (sections == nullptr) return VXEC_PARAMETER_NOT_SET;
  return vuMapKeyList(rec->sections, sections);
}
