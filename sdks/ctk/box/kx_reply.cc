/*
 * Box-endpoint replies read in parts (kx_reply.h).
 *
 * The walk learns where containers begin and end from yajl itself: the
 * whole text goes to one yajl_parse call, and while a callback runs,
 * yajl_get_bytes_consumed is the offset just past the token that caused it
 * (the lexer counts every byte it takes, and gives back the one it reads
 * past a number). So a "{" or "[" begins one byte before that offset, and a
 * "}" or "]" ends at it.
 *
 * Depths: the reply object is depth 1, the value of one of its members at
 * depth 2 when it is a container, an element of the walked array at depth
 * 3, a container inside an element deeper still.
 */
#include "kx_reply.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

#include <memory>

#include <yajl/yajl_parse.h>

#include "tk_misc.h"
#include "vu_string.h"
#include "vxec.h"

namespace kx {

namespace {

/* A text as the tree's getters see it: up to its first NUL. */
std::string_view cText(const unsigned char *text, size_t len) {
  const auto *nul = static_cast<const unsigned char *>(memchr(text, 0, len));
  return std::string_view(reinterpret_cast<const char *>(text), nul == nullptr ? len : static_cast<size_t>(nul - text));
}

struct Walk {
  yajl_handle h = nullptr;
  std::string_view text;
  std::string_view arrayKey;
  std::string *head = nullptr;
  size_t maxHead = 0;
  const std::vector<std::string> *keys = nullptr;
  const ElementSink *sink = nullptr;

  int depth = 0;
  bool started = false;
  /* Why the walk stopped itself (0: it did not). */
  int32_t stop = VXEC_OK;
  const char *why = "";

  /* The member whose value comes next is named arrayKey; it is the first
   * such member. */
  bool nextIsArrayKey = false, nextIsFirst = false;
  bool arrayKeySeen = false;
  /* Inside an array cut from the head, from cutStart; inside the walked
   * one (collecting). */
  bool cutting = false, collecting = false;
  size_t cutStart = 0;
  /* Head text emitted up to here. */
  size_t copied = 0;

  /* The element under way (depth 3 and below). */
  size_t elements = 0;
  size_t elemStart = 0;
  bool elemObject = false;
  std::vector<NotedValue> values;
  int keyIndex = -1; /* the key just read at depth 3, as an index of keys */

  size_t pos() const { return yajl_get_bytes_consumed(h); }

  bool fail(int32_t code, const char *reason) {
    stop = code;
    why = reason;
    return false;
  }

  bool appendHead(size_t end) {
    if (head == nullptr) return true;
    if (end > text.size() || end < copied) return fail(VXEC_INVALID_PARAMETER, "offsets out of order");
    if (head->size() + (end - copied) + 2 > maxHead) return fail(VXEC_LIMIT_REACHED_OR_EXCEEDED, "head too long");
    head->append(text.substr(copied, end - copied));
    return true;
  }

  void emit(size_t offset, size_t length) {
    if (sink != nullptr && *sink) {
      ReplyElement element;
      element.index = elements;
      element.offset = offset;
      element.length = length;
      element.values = &values;
      (*sink)(element);
    }
    ++elements;
  }

  void startElement(bool object, size_t at) {
    elemObject = object;
    elemStart = at;
    keyIndex = -1;
    values.assign(keys == nullptr ? 0 : keys->size(), NotedValue());
  }

  /* A value at the current depth (before a container's depth is raised). */
  void noteValue(NotedValue::Kind kind, std::string_view value) {
    if (depth == 1) {
      /* A member of the reply: an arrayKey member that is no array still
       * counts as the first one. */
      nextIsArrayKey = nextIsFirst = false;
      return;
    }
    if (!collecting) return;
    if (depth == 2) {
      /* A scalar element. */
      startElement(false, 0);
      emit(0, 0);
      return;
    }
    if (depth == 3 && elemObject && keyIndex >= 0) {
      NotedValue &slot = values[static_cast<size_t>(keyIndex)];
      slot.kind = kind;
      slot.text.assign(value);
      keyIndex = -1;
    }
  }

  bool open(bool map) {
    if (!started) {
      started = true;
      if (!map) return fail(VXEC_INVALID_PARAMETER, "the reply is no object");
    }
    const size_t at = pos() - 1;
    if (depth == 1) {
      const bool cut = nextIsArrayKey && !map;
      collecting = cut && nextIsFirst;
      nextIsArrayKey = nextIsFirst = false;
      if (cut) {
        cutting = true;
        cutStart = at;
      }
    } else if (depth == 2 && collecting) {
      startElement(map, at);
    } else if (depth == 3 && collecting && elemObject && keyIndex >= 0) {
      values[static_cast<size_t>(keyIndex)].kind = NotedValue::kOther;
      keyIndex = -1;
    }
    if (++depth > VU_JSON_MAX_DEPTH) return fail(VXEC_INVALID_PARAMETER, "containers nested too deep");
    return true;
  }

  bool close() {
    --depth;
    const size_t end = pos();
    if (depth == 2 && collecting) {
      emit(elemStart, elemObject ? end - elemStart : 0);
    } else if (depth == 1 && cutting) {
      if (!appendHead(cutStart)) return false;
      if (head != nullptr) head->append("[]");
      copied = end;
      cutting = collecting = false;
    } else if (depth == 0) {
      if (!appendHead(end)) return false;
      copied = end;
    }
    return true;
  }

  bool key(const unsigned char *text, size_t len) {
    const std::string_view name = cText(text, len);
    if (depth == 1) {
      nextIsArrayKey = name == arrayKey;
      nextIsFirst = nextIsArrayKey && !arrayKeySeen;
      if (nextIsArrayKey) arrayKeySeen = true;
    } else if (depth == 3 && collecting && elemObject && keys != nullptr) {
      keyIndex = -1;
      for (size_t i = 0; i < keys->size(); ++i) {
        if ((*keys)[i] == name) {
          if (values[i].kind == NotedValue::kAbsent) keyIndex = static_cast<int>(i);
          break;
        }
      }
    }
    return true;
  }

  bool scalar(NotedValue::Kind kind, std::string_view value) {
    if (!started) return fail(VXEC_INVALID_PARAMETER, "the reply is no object");
    noteValue(kind, value);
    return true;
  }
};

/* The yajl callback table of a walker type: each callback hands its token
 * to the walker (scalar, open, close, key); a false return cancels the
 * parse. Numbers come as their text (yajl_number), so that no number is
 * refused for its size. */
template <class Walker>
struct Callbacks {
  static Walker *of(void *ctx) { return static_cast<Walker *>(ctx); }
  static int null(void *ctx) { return of(ctx)->scalar(NotedValue::kNull, {}) ? 1 : 0; }
  static int boolean(void *ctx, int) { return of(ctx)->scalar(NotedValue::kOther, {}) ? 1 : 0; }
  static int number(void *ctx, const char *text, size_t len) {
    return of(ctx)->scalar(NotedValue::kNumber, std::string_view(text, len)) ? 1 : 0;
  }
  static int string(void *ctx, const unsigned char *text, size_t len) {
    return of(ctx)->scalar(NotedValue::kString, cText(text, len)) ? 1 : 0;
  }
  static int startMap(void *ctx) { return of(ctx)->open(true) ? 1 : 0; }
  static int mapKey(void *ctx, const unsigned char *text, size_t len) { return of(ctx)->key(text, len) ? 1 : 0; }
  static int endMap(void *ctx) { return of(ctx)->close() ? 1 : 0; }
  static int startArray(void *ctx) { return of(ctx)->open(false) ? 1 : 0; }
  static int endArray(void *ctx) { return of(ctx)->close() ? 1 : 0; }
  static constexpr yajl_callbacks kTable = {null,     boolean, nullptr, nullptr,    number,  string,
                                            startMap, mapKey,  endMap,  startArray, endArray};
};

struct YajlFree {
  void operator()(yajl_handle h) const { yajl_free(h); }
};

/* The members of one object, noted as its parse goes by (noteElement):
 * the object is depth 1, its members' containers deeper. */
struct Notes {
  const std::vector<std::string> *keys = nullptr;
  std::vector<NotedValue> *values = nullptr;
  int depth = 0;
  bool started = false;
  int keyIndex = -1; /* the member just named, as an index of keys */

  bool scalar(NotedValue::Kind kind, std::string_view value) {
    if (!started || depth == 0) return false;
    if (depth == 1 && keyIndex >= 0) {
      NotedValue &slot = (*values)[static_cast<size_t>(keyIndex)];
      slot.kind = kind;
      slot.text.assign(value);
    }
    if (depth == 1) keyIndex = -1;
    return true;
  }
  bool open(bool map) {
    if (!started) {
      started = true;
      if (!map) return false;
    } else if (depth == 0) {
      return false; /* a second value: the parser takes several in turn */
    } else if (depth == 1 && keyIndex >= 0) {
      (*values)[static_cast<size_t>(keyIndex)].kind = NotedValue::kOther;
      keyIndex = -1;
    }
    return ++depth <= VU_JSON_MAX_DEPTH;
  }
  bool close() {
    --depth;
    return true;
  }
  bool key(const unsigned char *text, size_t len) {
    if (depth != 1) return true;
    const std::string_view name = cText(text, len);
    keyIndex = -1;
    for (size_t i = 0; i < keys->size(); ++i) {
      if ((*keys)[i] == name) {
        if ((*values)[i].kind == NotedValue::kAbsent) keyIndex = static_cast<int>(i);
        break;
      }
    }
    return true;
  }
};

}  // namespace

int64_t notedInt(const NotedValue &value) {
  if (value.kind == NotedValue::kString) return vuStrToInt64(value.text.c_str());
  if (value.kind != NotedValue::kNumber || value.text.empty()) return 0;
  /* As yajl's tree reads an integer: an optional "-" and digits, within
   * 64 bits (the most negative value included only as yajl takes it: not). */
  size_t at = 0;
  const bool negative = value.text[0] == '-';
  if (negative) ++at;
  if (at == value.text.size()) return 0;
  int64_t result = 0;
  for (; at < value.text.size(); ++at) {
    const char c = value.text[at];
    if (c < '0' || c > '9') return 0;
    if (result > (LLONG_MAX - (c - '0')) / 10) return 0;
    result = result * 10 + (c - '0');
  }
  return negative ? -result : result;
}

std::string notedText(const NotedValue &value) {
  return value.kind == NotedValue::kString ? value.text : std::string();
}

int32_t walkReply(std::string_view text, const char *arrayKey, std::string *head, size_t maxHead,
                  const std::vector<std::string> &keys, const ElementSink &sink, size_t *count) {
  if (count != nullptr) *count = 0;
  if (head != nullptr) head->clear();
  if (arrayKey == nullptr) return VXEC_PARAMETER_NOT_SET;
  Walk w;
  w.text = text;
  w.arrayKey = arrayKey;
  w.head = head;
  w.maxHead = maxHead;
  w.keys = &keys;
  w.sink = &sink;
  std::unique_ptr<yajl_handle_t, YajlFree> h(yajl_alloc(&Callbacks<Walk>::kTable, nullptr, &w));
  if (h == nullptr) return VXEC_GENERAL;
  w.h = h.get();
  yajl_config(w.h, yajl_allow_comments, 1);
  yajl_status st = yajl_parse(w.h, reinterpret_cast<const unsigned char *>(text.data()), text.size());
  if (st == yajl_status_ok) st = yajl_complete_parse(w.h);
  int32_t rc = VXEC_OK;
  if (st == yajl_status_client_canceled) {
    rc = w.stop == VXEC_OK ? VXEC_INVALID_PARAMETER : w.stop;
    tkSetErrorText("reply refused: %s", w.why);
  } else if (st != yajl_status_ok) {
    unsigned char *error = yajl_get_error(w.h, 0, nullptr, 0);
    tkSetErrorText("reply refused: %s", error == nullptr ? "no JSON" : reinterpret_cast<const char *>(error));
    if (error != nullptr) yajl_free_error(w.h, error);
    rc = VXEC_INVALID_PARAMETER;
  } else if (!w.started) {
    tkSetErrorText("reply refused: no JSON value");
    rc = VXEC_INVALID_PARAMETER;
  } else if (head != nullptr && w.copied < text.size()) {
    /* White space and comments behind the object. */
    if (!w.appendHead(text.size())) {
      tkSetErrorText("reply refused: %s", w.why);
      rc = w.stop;
    }
  }
  if (rc != VXEC_OK) {
    if (head != nullptr) head->clear();
    return rc;
  }
  if (count != nullptr) *count = w.elements;
  return VXEC_OK;
}

vu::UniqueJson parseElement(std::string_view text, size_t offset, size_t length, size_t maxBytes, int32_t *code) {
  int32_t rc = VXEC_OK;
  vu::UniqueJson tree;
  if (offset > text.size() || length > text.size() - offset) {
    rc = VXEC_INVALID_PARAMETER;
  } else if (length > maxBytes) {
    tkSetErrorText("a record of %zu bytes is longer than the %zu taken", length, maxBytes);
    rc = VXEC_LIMIT_REACHED_OR_EXCEEDED;
  } else {
    const std::string copy(text.substr(offset, length));
    tree.reset(vuJsonParseLimited(copy.c_str(), maxBytes, &rc));
    if (tree == nullptr && rc == VXEC_OK) rc = VXEC_INVALID_PARAMETER;
  }
  if (code != nullptr) *code = rc;
  return tree;
}

/* One yajl handle that takes value after value (yajl_allow_multiple_values),
 * each one complete: after yajl_complete_parse of an object the handle waits
 * for the next value. */
struct ElementNotes::Parser {
  Notes notes;
  std::unique_ptr<yajl_handle_t, YajlFree> h;
};

ElementNotes::ElementNotes() : parser_(std::make_unique<Parser>()) {}
ElementNotes::~ElementNotes() = default;

int32_t ElementNotes::note(std::string_view text, size_t offset, size_t length, size_t maxBytes,
                           const std::vector<std::string> &keys, std::vector<NotedValue> *values) {
  if (values == nullptr) return VXEC_PARAMETER_NOT_SET;
  values->assign(keys.size(), NotedValue());
  if (offset > text.size() || length > text.size() - offset) return VXEC_INVALID_PARAMETER;
  if (length > maxBytes) {
    tkSetErrorText("a record of %zu bytes is longer than the %zu taken", length, maxBytes);
    return VXEC_LIMIT_REACHED_OR_EXCEEDED;
  }
  Notes &n = parser_->notes;
  n = Notes();
  n.keys = &keys;
  n.values = values;
  if (parser_->h == nullptr) {
    parser_->h.reset(yajl_alloc(&Callbacks<Notes>::kTable, nullptr, &n));
    if (parser_->h == nullptr) return VXEC_GENERAL;
    yajl_config(parser_->h.get(), yajl_allow_comments, 1);
    yajl_config(parser_->h.get(), yajl_allow_multiple_values, 1);
  }
  yajl_handle h = parser_->h.get();
  yajl_status st = yajl_parse(h, reinterpret_cast<const unsigned char *>(text.data() + offset), length);
  if (st == yajl_status_ok) st = yajl_complete_parse(h);
  if (st != yajl_status_ok || !n.started || n.depth != 0) {
    /* The handle is left in the fault's state, or inside a value. */
    parser_->h.reset();
    values->assign(keys.size(), NotedValue());
    tkSetErrorText("record refused: no JSON object");
    return VXEC_INVALID_PARAMETER;
  }
  return VXEC_OK;
}

int32_t noteElement(std::string_view text, size_t offset, size_t length, size_t maxBytes,
                    const std::vector<std::string> &keys, std::vector<NotedValue> *values) {
  ElementNotes notes;
  return notes.note(text, offset, length, maxBytes, keys, values);
}

}  // namespace kx
