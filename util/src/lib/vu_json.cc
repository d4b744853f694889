/*
 * JSON writer and reader on yajl's generator and tree parser.
 *
 * yajl's generator does not check that a close matches the innermost
 * container, writes a separator before it refuses a container that is nested
 * too deep, and corrupts its state on a close with nothing open. So every
 * writer keeps its own picture of the open containers and refuses such steps
 * before yajl sees them; every step that reaches yajl is then one that yajl
 * either takes whole or refuses without writing.
 *
 * The reader hands out nodes of the parsed tree as small records of their
 * own, made once per map and array when the text is parsed, so that a node
 * carries the type word and is checked like any handle, and readers never
 * change the handle. Before the tree parser runs, yajl's event parser counts
 * the nesting of the text, so that no tree too deep to free is ever built.
 *
 * Failures are decided in one place each: a writer step that yajl or the
 * writer refuses sets the last error and writes its one CRIT line in
 * refuse(); a getter's lookup and conversion record their outcome in a
 * Getter, which sets the status and writes the call's one VERB line.
 */
#include "vu_json.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <yajl/yajl_gen.h>
#include <yajl/yajl_parse.h>
#include <yajl/yajl_tree.h>

#include "vu_handle.h"
#include "vu_list.h"
#include "vu_log.h"
#include "vu_string.h"
#include "vu_type.h"

namespace {

/* yajl's generator refuses a 128th nested container; this writer refuses it
 * before yajl is asked. */
constexpr uint32_t kMaxDepth = 127;

/* What an open container expects next. */
enum class Level : uint8_t { MapKey, MapValue, Array };

struct JsonSide;

}  // namespace

/* The record behind a vuJson handle, and behind each node handed out by the
 * reader (then `owner` is the parsed handle and nothing else is set). */
struct json {
  vu_uint type;    /* VU_TYPE_JSON */
  yajl_val node;   /* root of a parsed tree, the value of a node; NULL for writers */
  yajl_gen g;      /* the generator of a writer; NULL otherwise */
  char *indent;    /* the writer's copy of its indent text */
  yajl_type open;  /* top container opened by vuJsonStart: map, array or 0 */
  json *owner;     /* for a node: the parsed handle it belongs to */
  std::unique_ptr<JsonSide> side;
};

/* clang with libstdc++ counts no record holding a std::unique_ptr as standard
 * layout; gcc's check stands for both. */
#ifndef __clang__
static_assert(std::is_standard_layout_v<json>, "the type word must lead the record");
#endif

namespace {

struct JsonSide {
  /* Writers: the open containers, innermost last, and every text handed out
   * by vuJsonWrite (each stays valid until the handle is freed). */
  std::vector<Level> levels;
  std::vector<std::string> texts;
  /* Parsed handles: one record per map and array of the tree, ordered by the
   * address of its value. */
  std::vector<json> nodes;
};

void setStatus(int32_t *status, int32_t code) {
  if (status != nullptr) *status = code;
}

/* --- Writer ----------------------------------------------------------------- */

/* The writer behind a handle: 64, or 77 for anything but a live writer. */
json *jsonGet(vuJson handle, int32_t *code) {
  json *rec = vu::handleGet<json>(handle, VU_TYPE_JSON, code);
  if (rec != nullptr && (rec->g == nullptr || rec->owner != nullptr)) {
    *code = VXEC_INVALID_PARAMETER;
    return nullptr;
  }
  return rec;
}

/* UTF-8 as yajl's generator validates it: lead bytes followed by the right
 * number of continuation bytes. */
bool validUtf8(const char *text, size_t len) {
  const auto *s = reinterpret_cast<const unsigned char *>(text);
  for (size_t i = 0; i < len; ++i) {
    size_t more = 0;
    if (s[i] <= 0x7f) more = 0;
    else if ((s[i] >> 5) == 0x6) more = 1;
    else if ((s[i] >> 4) == 0xe) more = 2;
    else if ((s[i] >> 3) == 0x1e) more = 3;
    else return false;
    for (; more > 0; --more) {
      if (++i >= len || (s[i] >> 6) != 0x2) return false;
    }
  }
  return true;
}

bool keyDue(const json *rec) { return !rec->side->levels.empty() && rec->side->levels.back() == Level::MapKey; }

/* Moves the innermost container on after a complete value, or after a string
 * that stood as a key. */
void valueDone(json *rec) {
  auto &levels = rec->side->levels;
  if (levels.empty()) return;
  if (levels.back() == Level::MapKey) levels.back() = Level::MapValue;
  else if (levels.back() == Level::MapValue) levels.back() = Level::MapKey;
}

yajl_gen_status genString(json *rec, const char *val) {
  if (val == nullptr) return yajl_gen_null(rec->g);
  return yajl_gen_string(rec->g, reinterpret_cast<const unsigned char *>(val), strlen(val));
}

/* Opens a container after the checks that keep yajl's state sound. */
yajl_gen_status openContainer(json *rec, bool map) {
  if (rec->side->levels.size() >= kMaxDepth) return yajl_max_depth_exceeded;
  const yajl_gen_status status = map ? yajl_gen_map_open(rec->g) : yajl_gen_array_open(rec->g);
  if (status == yajl_gen_status_ok) rec->side->levels.push_back(map ? Level::MapKey : Level::Array);
  return status;
}

/* Closes the innermost container when it is of the kind asked for and, for a
 * map, not waiting for the value of a key. */
yajl_gen_status closeContainer(json *rec, bool map) {
  auto &levels = rec->side->levels;
  if (levels.empty() || levels.back() != (map ? Level::MapKey : Level::Array)) return yajl_gen_in_error_state;
  const yajl_gen_status status = map ? yajl_gen_map_close(rec->g) : yajl_gen_array_close(rec->g);
  if (status == yajl_gen_status_ok) {
    levels.pop_back();
    valueDone(rec);
  }
  return status;
}

/* The key of a keyed step, written only when the value will be taken too:
 * `valueOk` tells whether yajl would take the value after it. */
yajl_gen_status genKey(json *rec, const char *key, bool valueOk) {
  if (!keyDue(rec) || !valueOk) return yajl_gen_keys_must_be_strings;
  const yajl_gen_status status = genString(rec, key);
  if (status == yajl_gen_status_ok) valueDone(rec);
  return status;
}

bool stringOk(const char *val) { return val == nullptr || validUtf8(val, strlen(val)); }

/* A string value as the log shows it: its size, never its text. */
std::string describe(const char *val) {
  return val == nullptr ? std::string("null") : std::to_string(strlen(val)) + " bytes";
}

/* A failed writer step: the thread's last error and the one log line carry
 * the same text. Gives `code`. */
__attribute__((format(printf, 3, 0))) int32_t refuseV(const char *function, int32_t code, const char *format,
                                                     va_list args) {
  char text[512];
  vsnprintf(text, sizeof text, format, args);
  vuSetError("%s", text);
  if (vuDoesLog(VU_LOG_CRIT)) vuDoLog(VU_LOG_CRIT, __FILE__, function, __LINE__, "%s", text);
  return code;
}

__attribute__((format(printf, 3, 4))) int32_t refuseWith(const char *function, int32_t code, const char *format, ...) {
  va_list args;
  va_start(args, format);
  refuseV(function, code, format, args);
  va_end(args);
  return code;
}

/* The same for a refused step, which gives 77. */
__attribute__((format(printf, 2, 3))) int32_t refuse(const char *function, const char *format, ...) {
  va_list args;
  va_start(args, format);
  refuseV(function, VXEC_INVALID_PARAMETER, format, args);
  va_end(args);
  return VXEC_INVALID_PARAMETER;
}

/* --- Reader --------------------------------------------------------------------- */

/* The value a getter works on: the root of a parsed handle or a node's value.
 * 64 for NULL, 77 for anything else (a writer, a foreign pointer). */
yajl_val refValue(vuJson ref, int32_t *code) {
  json *rec = vu::handleGet<json>(ref, VU_TYPE_JSON, code);
  if (rec == nullptr) return nullptr;
  if (rec->node == nullptr) {
    *code = VXEC_INVALID_PARAMETER;
    return nullptr;
  }
  return rec->node;
}

/* The handle that owns the nodes of the tree `ref` belongs to. */
json *treeOwner(vuJson ref) { return ref->owner != nullptr ? ref->owner : ref; }

/* The node record of a map or array value of the tree. */
vuJson nodeOf(vuJson ref, yajl_val value) {
  auto &nodes = treeOwner(ref)->side->nodes;
  auto it = std::lower_bound(nodes.begin(), nodes.end(), value,
                             [](const json &n, yajl_val v) { return std::less<yajl_val>()(n.node, v); });
  return (it != nodes.end() && it->node == value) ? &*it : nullptr;
}

/* Records every map and array below the root, without recursion. */
void collectNodes(json *handle) {
  std::vector<json> &nodes = handle->side->nodes;
  std::vector<yajl_val> pending{handle->node};
  while (!pending.empty()) {
    yajl_val v = pending.back();
    pending.pop_back();
    yajl_val *children = nullptr;
    size_t count = 0;
    if (YAJL_IS_OBJECT(v)) {
      children = v->u.object.values;
      count = v->u.object.len;
    } else if (YAJL_IS_ARRAY(v)) {
      children = v->u.array.values;
      count = v->u.array.len;
    }
    for (size_t i = 0; i < count; ++i) {
      yajl_val child = children[i];
      if (!YAJL_IS_OBJECT(child) && !YAJL_IS_ARRAY(child)) continue;
      json &node = nodes.emplace_back();
      node.type = VU_TYPE_JSON;
      node.node = child;
      node.owner = handle;
      pending.push_back(child);
    }
  }
  std::sort(nodes.begin(), nodes.end(),
            [](const json &a, const json &b) { return std::less<yajl_val>()(a.node, b.node); });
}

/* Counts the nesting of a text with yajl's event parser, which reads it as
 * the tree parser will (comments included), and stops at the first
 * container beyond the limit: yajl frees its trees recursively, so a tree
 * that deep must never be built. */
struct DepthCount {
  uint32_t depth = 0;
  bool tooDeep = false;
};

int depthOpen(void *ctx) {
  auto *count = static_cast<DepthCount *>(ctx);
  if (++count->depth <= VU_JSON_MAX_DEPTH) return 1;
  count->tooDeep = true;
  return 0;
}

int depthClose(void *ctx) {
  --static_cast<DepthCount *>(ctx)->depth;
  return 1;
}

bool nestedTooDeep(const char *text, size_t length) {
  static const yajl_callbacks callbacks = {nullptr, nullptr, nullptr,   nullptr,   nullptr, nullptr,
                                           depthOpen, nullptr, depthClose, depthOpen, depthClose};
  DepthCount count;
  std::unique_ptr<struct yajl_handle_t, void (*)(yajl_handle)> parser(yajl_alloc(&callbacks, nullptr, &count),
                                                                       yajl_free);
  yajl_config(parser.get(), yajl_allow_comments, 1);
  if (yajl_parse(parser.get(), reinterpret_cast<const unsigned char *>(text), length) == yajl_status_ok) {
    yajl_complete_parse(parser.get());
  }
  return count.tooDeep;
}

/* The kind a lookup asks for: a yajl type, or any. */
bool ofKind(yajl_val v, yajl_type kind) { return kind == yajl_t_any || v->type == kind; }

/* One getter call: the lookup and the conversion record what they decide
 * here, and the getter's status and its one log line are written when the
 * call ends. The line names the key or index and what was returned, never a
 * value: a document's strings may hold secrets that the cleaner does not
 * know yet. */
class Getter {
 public:
  Getter(const char *function, int32_t *status) : function_(function), status_(status) {}
  ~Getter() {
    setStatus(status_, code_);
    if (vuDoesLog(VU_LOG_VERB)) writeLine();
  }
  Getter(const Getter &) = delete;
  Getter &operator=(const Getter &) = delete;

  /* The value under `key` of kind `kind` in the map `ref`; NULL with 60 when
   * it is absent or of another kind, 77 when ref is not a map. */
  yajl_val byKey(vuJson ref, const char *key, yajl_type kind) {
    key_ = key;
    yajl_val map = reference(ref);
    if (map == nullptr) return nullptr;
    if (key == nullptr) return decide(VXEC_PARAMETER_NOT_SET, "no key given");
    if (YAJL_IS_OBJECT(map)) {
      for (size_t i = 0; i < map->u.object.len; ++i) {
        if (strcmp(map->u.object.keys[i], key) != 0) continue;
        yajl_val v = map->u.object.values[i];
        if (!ofKind(v, kind)) break;
        return v;
      }
    }
    return decide(VXEC_FILE_NOT_FOUND, "not specified or wrong type");
  }

  /* The element `index` of kind `kind` of the array `ref`: 77 when ref is
   * not an array, 71 past the end, 60 for another kind. */
  yajl_val byIndex(vuJson ref, vusize index, yajl_type kind) {
    index_ = index;
    byIndex_ = true;
    yajl_val array = reference(ref);
    if (array == nullptr) return nullptr;
    if (!YAJL_IS_ARRAY(array)) return decide(VXEC_INVALID_PARAMETER, "reference is not an array");
    if (index >= array->u.array.len) return decide(VXEC_WRONG_PARAMETER_LENGTH, "past the end");
    yajl_val v = array->u.array.values[index];
    if (!ofKind(v, kind)) return decide(VXEC_FILE_NOT_FOUND, "is of invalid type");
    return v;
  }

  /* The reference's own value as a lookup of kind `kind`: 60 for another
   * kind. */
  yajl_val self(vuJson ref, yajl_type kind) {
    yajl_val v = reference(ref);
    if (v != nullptr && !ofKind(v, kind)) return decide(VXEC_FILE_NOT_FOUND, "of invalid type");
    return v;
  }

  /* The map or array value of `ref` itself, for the list and length getters. */
  yajl_val container(vuJson ref, yajl_type kind) {
    yajl_val v = reference(ref);
    if (v != nullptr && v->type != kind) {
      return decide(VXEC_INVALID_PARAMETER, kind == yajl_t_object ? "reference is not a map" : "reference is not an array");
    }
    return v;
  }

  /* What was returned, with the size of a text. */
  void returned(const char *what, size_t bytes = kNoSize) {
    what_ = what;
    bytes_ = bytes;
  }

  /* Nothing is returned, for this reason: `code` replaces the status. */
  std::nullptr_t decide(int32_t code, const char *why) {
    code_ = code;
    what_ = why;
    return nullptr;
  }

  /* A conversion refused a value of yajl type `type`. */
  void refusedType(int32_t code, int type) {
    decide(code, "got invalid type");
    type_ = type;
  }

 private:
  static constexpr size_t kNoSize = static_cast<size_t>(-1);

  yajl_val reference(vuJson ref) {
    int32_t code = VXEC_OK;
    yajl_val v = refValue(ref, &code);
    if (v == nullptr) decide(code, "invalid reference");
    return v;
  }

  void writeLine() const {
    std::string where = "value";
    /* Built by appending: GCC 12 misreads `" " + std::to_string(...)` in a
     * release build as an overlapping copy (-Wrestrict). */
    if (byIndex_) where = "index " + std::to_string(index_);
    else if (key_ != nullptr) where = std::string("key '").append(key_).append("'");
    std::string what = what_ != nullptr ? what_ : "returning";
    if (type_ >= 0) what.append(" ").append(std::to_string(type_));
    if (bytes_ != kNoSize) what.append(" of ").append(std::to_string(bytes_)).append(" bytes");
    vuDoLog(VU_LOG_VERB, __FILE__, function_, __LINE__, "%s: %s", where.c_str(), what.c_str());
  }

  const char *function_;
  int32_t *status_;
  int32_t code_ = VXEC_OK;
  const char *key_ = nullptr;
  vusize index_ = 0;
  bool byIndex_ = false;
  const char *what_ = nullptr;
  int type_ = -1;
  size_t bytes_ = kNoSize;
};

/* The conversions below take a value found by a lookup (or NULL after a
 * failed one, whose outcome stands) and record their own outcome. */

perm_chars nodeStr(Getter &g, yajl_val v) {
  if (v == nullptr) return nullptr;
  g.returned("returning string", strlen(v->u.string));
  return v->u.string;
}

alloc_chars nodeStrDup(Getter &g, yajl_val v) {
  if (v == nullptr) return nullptr;
  g.returned("returning a copy of a string", strlen(v->u.string));
  return vuStrDup(v->u.string);
}

int64_t nodeInt(Getter &g, yajl_val v) {
  if (v == nullptr) return 0;
  if (!YAJL_IS_INTEGER(v)) {
    g.decide(VXEC_INVALID_PARAMETER, "got a number without an integer reading");
    return 0;
  }
  g.returned("returning integer");
  return v->u.number.i;
}

double nodeDouble(Getter &g, yajl_val v) {
  if (v == nullptr) return 0;
  if (!YAJL_IS_DOUBLE(v)) {
    g.decide(VXEC_INVALID_PARAMETER, "got a number without a floating reading");
    return 0;
  }
  g.returned("returning float");
  return v->u.number.d;
}

bool nodeBool(Getter &g, yajl_val v) {
  if (v == nullptr) return false;
  if (!YAJL_IS_TRUE(v) && !YAJL_IS_FALSE(v)) {
    g.refusedType(VXEC_INVALID_PARAMETER, v->type);
    return false;
  }
  g.returned("returning boolean");
  return YAJL_IS_TRUE(v);
}

/* An integer from a number's integer reading or from a string's leading
 * decimal digits. A number without an integer reading gives 0 with 77. */
int64_t parseNum(Getter &g, yajl_val v) {
  if (v == nullptr) return 0;
  if (YAJL_IS_STRING(v)) {
    g.returned("parsed a string to an integer", strlen(v->u.string));
    return vuStrToInt64(v->u.string);
  }
  if (YAJL_IS_NUMBER(v)) {
    if (!YAJL_IS_INTEGER(v)) {
      g.decide(VXEC_INVALID_PARAMETER, "got invalid number");
      return 0;
    }
    g.returned("parsed an integer");
    return v->u.number.i;
  }
  g.refusedType(VXEC_FILE_NOT_FOUND, v->type);
  return 0;
}

bool parseBool(Getter &g, yajl_val v) {
  if (v == nullptr) return false;
  if (YAJL_IS_TRUE(v) || YAJL_IS_FALSE(v)) return nodeBool(g, v);
  if (YAJL_IS_STRING(v)) {
    bool value = false;
    if (vuIsBool(v->u.string, &value)) {
      g.returned("returning boolean from parsed string");
      return value;
    }
    g.decide(VXEC_FILE_NOT_FOUND, "got invalid string");
  } else if (YAJL_IS_INTEGER(v) && (v->u.number.i == 0 || v->u.number.i == 1)) {
    g.returned("returning boolean from parsed number");
    return v->u.number.i == 1;
  } else if (YAJL_IS_NUMBER(v)) {
    g.decide(VXEC_FILE_NOT_FOUND, "got invalid number");
  } else {
    g.refusedType(VXEC_FILE_NOT_FOUND, v->type);
  }
  return false;
}

alloc_chars nodeToStr(Getter &g, yajl_val v) {
  if (v == nullptr) return nullptr;
  alloc_chars text = nullptr;
  switch (v->type) {
    case yajl_t_string:
      text = vuStrDup(v->u.string);
      g.returned("returning string", strlen(text));
      return text;
    case yajl_t_number:
      text = YAJL_IS_INTEGER(v) ? vuDupPrintf("%ld", static_cast<long>(v->u.number.i)) : vuDupPrintf("%f", v->u.number.d);
      g.returned(YAJL_IS_INTEGER(v) ? "returning integer" : "returning float");
      return text;
    case yajl_t_true:
    case yajl_t_false:
      g.returned("returning boolean");
      return vuStrDup(YAJL_IS_TRUE(v) ? "true" : "false");
    case yajl_t_null:
      g.returned("returning NULL");
      return nullptr;
    default:
      g.decide(VXEC_INVALID_PARAMETER, "returning nothing for complex types");
      return nullptr;
  }
}

vuJson nodeContainer(Getter &g, vuJson ref, yajl_val v) {
  if (v == nullptr) return nullptr;
  g.returned(YAJL_IS_OBJECT(v) ? "returning map" : "returning array");
  return nodeOf(ref, v);
}

}  // namespace

/* --- Writer ------------------------------------------------------------------ */

vuJson vuJsonNew(int32_t flags, trans_chars indent) {
  auto rec = std::make_unique<json>();
  rec->type = VU_TYPE_JSON;
  rec->side = std::make_unique<JsonSide>();
  rec->g = yajl_gen_alloc(nullptr);
  if (rec->g == nullptr) {
    refuseWith(__func__, VXEC_OUT_OF_MEMORY, "Failed to allocate yail generator: ec:%d", VXEC_OUT_OF_MEMORY);
    return nullptr;
  }
  const char *refused = nullptr;
  if (!yajl_gen_config(rec->g, yajl_gen_validate_utf8, 1)) {
    refused = "yajl_gen_validate_utf8";
  } else if ((flags & VU_JSON_ESCAPE_SOLIDUS) != 0 && !yajl_gen_config(rec->g, yajl_gen_escape_solidus, 1)) {
    refused = "yajl_gen_escape_solidus";
  } else if ((flags & VU_JSON_BEAUTIFY) != 0) {
    if (!yajl_gen_config(rec->g, yajl_gen_beautify, 1)) {
      refused = "yajl_gen_beautify";
    } else if (indent != nullptr) {
      rec->indent = vuStrDup(indent);
      if (!yajl_gen_config(rec->g, yajl_gen_indent_string, rec->indent)) refused = "yajl_gen_indent_string";
    }
  }
  if (refused != nullptr) {
    refuse(__func__, "Failed to configure %s", refused);
    return vuJsonFree(rec.release());
  }
  return rec.release();
}

vuJson vuJsonStart(bool map) {
  vuJson handle = vuJsonNew(0, nullptr);
  if (handle == nullptr) return nullptr;
  const yajl_gen_status status = openContainer(handle, map);
  if (status != yajl_gen_status_ok) {
    refuse(__func__, "Failed to open yail container json ec: %d", status);
    return vuJsonFree(handle);
  }
  handle->open = map ? yajl_t_object : yajl_t_array;
  return handle;
}

namespace {

/* Opens or closes a map or an array for the exported call `function`. */
int32_t container(const char *function, vuJson handle, bool map, bool open) {
  int32_t code = VXEC_OK;
  json *rec = jsonGet(handle, &code);
  if (rec == nullptr) return code;
  const yajl_gen_status status = open ? openContainer(rec, map) : closeContainer(rec, map);
  if (status != yajl_gen_status_ok) {
    return refuse(function, "Failed to %s %s json ec: %d", open ? "generate" : "close", map ? "map" : "array", status);
  }
  return VXEC_OK;
}

}  // namespace

int32_t vuJsonStartMap(vuJson handle) { return container(__func__, handle, true, true); }

int32_t vuJsonEndMap(vuJson handle) { return container(__func__, handle, true, false); }

int32_t vuJsonStartArray(vuJson handle) { return container(__func__, handle, false, true); }

int32_t vuJsonEndArray(vuJson handle) { return container(__func__, handle, false, false); }

int32_t vuJsonSetInt(vuJson handle, int64_t val) {
  int32_t code = VXEC_OK;
  json *rec = jsonGet(handle, &code);
  if (rec == nullptr) return code;
  const yajl_gen_status status = yajl_gen_integer(rec->g, val);
  if (status != yajl_gen_status_ok) {
    return refuse(__func__, "Failed to generate value [%lld] json ec: %d", static_cast<long long>(val), status);
  }
  valueDone(rec);
  return VXEC_OK;
}

int32_t vuJsonSetDouble(vuJson handle, double val) {
  int32_t code = VXEC_OK;
  json *rec = jsonGet(handle, &code);
  if (rec == nullptr) return code;
  const yajl_gen_status status = yajl_gen_double(rec->g, val);
  if (status != yajl_gen_status_ok) return refuse(__func__, "Failed to generate value [%f] json ec: %d", val, status);
  valueDone(rec);
  return VXEC_OK;
}

int32_t vuJsonSetStr(vuJson handle, trans_chars val) {
  int32_t code = VXEC_OK;
  json *rec = jsonGet(handle, &code);
  if (rec == nullptr) return code;
  /* A NULL where a key is due would be a null key: yajl refuses that itself. */
  const yajl_gen_status status = genString(rec, val);
  if (status != yajl_gen_status_ok) {
    return refuse(__func__, "Failed to generate value [%s] json ec: %d", describe(val).c_str(), status);
  }
  valueDone(rec);
  return VXEC_OK;
}

int32_t vuJsonSetKeyStr(vuJson handle, trans_chars key, trans_chars val) {
  int32_t code = VXEC_OK;
  json *rec = jsonGet(handle, &code);
  if (rec == nullptr) return code;
  if (key == nullptr) return VXEC_PARAMETER_NOT_SET;
  yajl_gen_status status = genKey(rec, key, stringOk(val));
  if (status != yajl_gen_status_ok) return refuse(__func__, "Failed to generate key [%s] json ec: %d", key, status);
  status = genString(rec, val);
  if (status != yajl_gen_status_ok) {
    return refuse(__func__, "Failed to generate value [%s] for key [%s] json ec: %d", describe(val).c_str(), key,
                  status);
  }
  valueDone(rec);
  return VXEC_OK;
}

int32_t vuJsonSetKeyInt(vuJson handle, trans_chars key, int64_t val) {
  int32_t code = VXEC_OK;
  json *rec = jsonGet(handle, &code);
  if (rec == nullptr) return code;
  if (key == nullptr) return VXEC_PARAMETER_NOT_SET;
  yajl_gen_status status = genKey(rec, key, true);
  if (status != yajl_gen_status_ok) return refuse(__func__, "Failed to generate key [%s] json ec: %d", key, status);
  status = yajl_gen_integer(rec->g, val);
  if (status != yajl_gen_status_ok) {
    return refuse(__func__, "Failed to generate value [%lld] for key [%s] json ec: %d", static_cast<long long>(val),
                  key, status);
  }
  valueDone(rec);
  return VXEC_OK;
}

int32_t vuJsonSetKeyDouble(vuJson handle, trans_chars key, double val) {
  int32_t code = VXEC_OK;
  json *rec = jsonGet(handle, &code);
  if (rec == nullptr) return code;
  if (key == nullptr) return VXEC_PARAMETER_NOT_SET;
  yajl_gen_status status = genKey(rec, key, isfinite(val));
  if (status != yajl_gen_status_ok) return refuse(__func__, "Failed to generate key [%s] json ec: %d", key, status);
  status = yajl_gen_double(rec->g, val);
  if (status != yajl_gen_status_ok) {
    return refuse(__func__, "Failed to generate value [%f] for key [%s] json ec: %d", val, key, status);
  }
  valueDone(rec);
  return VXEC_OK;
}

/* Opens a map or an array under `key`. */
int32_t startKeyContainer(const char *function, vuJson handle, trans_chars key, bool map) {
  int32_t code = VXEC_OK;
  json *rec = jsonGet(handle, &code);
  if (rec == nullptr) return code;
  if (key == nullptr) return VXEC_PARAMETER_NOT_SET;
  yajl_gen_status status = genKey(rec, key, rec->side->levels.size() < kMaxDepth);
  if (status != yajl_gen_status_ok) return refuse(function, "Failed to generate key [%s] json ec: %d", key, status);
  status = openContainer(rec, map);
  if (status != yajl_gen_status_ok) {
    return refuse(function, "Failed to generate %s for key [%s] json ec: %d", map ? "map" : "array", key, status);
  }
  return VXEC_OK;
}

int32_t vuJsonStartKeyMap(vuJson handle, trans_chars key) { return startKeyContainer(__func__, handle, key, true); }

int32_t vuJsonStartKeyArray(vuJson handle, trans_chars key) { return startKeyContainer(__func__, handle, key, false); }

int32_t vuJsonWrite(vuJson handle, perm_chars *output) {
  int32_t code = VXEC_OK;
  json *rec = jsonGet(handle, &code);
  if (rec == nullptr) return code;
  if (output == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (rec->open != 0) {
    /* Only the top container itself may still be open. */
    const bool map = rec->open == yajl_t_object;
    const yajl_gen_status status =
        rec->side->levels.size() == 1 ? closeContainer(rec, map) : yajl_gen_in_error_state;
    if (status != yajl_gen_status_ok) return refuse(__func__, "Failed to close yail container json ec: %d", status);
  }
  const unsigned char *buf = nullptr;
  size_t len = 0;
  const yajl_gen_status status = yajl_gen_get_buf(rec->g, &buf, &len);
  if (status != yajl_gen_status_ok) {
    return refuseWith(__func__, VXEC_GENERAL, "Failed to get encoded string. json ec: %d", status);
  }
  /* yajl's buffer moves as the writer goes on; the copy stays put. */
  *output = rec->side->texts.emplace_back(reinterpret_cast<const char *>(buf), len).c_str();
  return VXEC_OK;
}

vuJson vuJsonFree(vuJson handle) {
  json *rec = vu::handleGet<json>(handle, VU_TYPE_JSON);
  if (rec == nullptr || rec->owner != nullptr) return nullptr;
  std::unique_ptr<json> owned(rec);
  if (rec->g != nullptr) yajl_gen_free(rec->g);
  if (rec->node != nullptr) yajl_tree_free(rec->node);
  free(rec->indent);
  rec->type = 0;
  return nullptr;
}

/* --- Reader ------------------------------------------------------------------ */

vuJson vuJsonParseLimited(trans_chars jsonStr, vusize maxBytes, int32_t *status) {
  vuClearError();
  if (jsonStr == nullptr) {
    setStatus(status, VXEC_PARAMETER_NOT_SET);
    return nullptr;
  }
  /* Never look further than one byte past the limit. */
  const size_t length = strnlen(jsonStr, maxBytes < SIZE_MAX ? maxBytes + 1 : SIZE_MAX);
  if (length > maxBytes) {
    vuSetError("JSON text of more than %zu bytes refused", static_cast<size_t>(maxBytes));
    setStatus(status, VXEC_LIMIT_REACHED_OR_EXCEEDED);
    return nullptr;
  }
  char error[1024] = "";
  yajl_val root = nullptr;
  if (nestedTooDeep(jsonStr, length)) {
    snprintf(error, sizeof error, "containers nested deeper than %d", VU_JSON_MAX_DEPTH);
  } else {
    root = yajl_tree_parse(jsonStr, error, sizeof error);
  }
  if (root == nullptr) {
    vuSetError("parse_error: '%s' Content: '%s'", error[0] != '\0' ? error : "unknown", jsonStr);
    setStatus(status, VXEC_INVALID_PARAMETER);
    return nullptr;
  }
  auto rec = std::make_unique<json>();
  rec->type = VU_TYPE_JSON;
  rec->node = root;
  rec->side = std::make_unique<JsonSide>();
  collectNodes(rec.get());
  setStatus(status, VXEC_OK);
  return rec.release();
}

vuJson vuJsonParse(trans_chars jsonStr, int32_t *status) { return vuJsonParseLimited(jsonStr, SIZE_MAX, status); }

vuList vuJsonKeys(vuJson ref, int32_t *status) {
  Getter g(__func__, status);
  yajl_val map = g.container(ref, yajl_t_object);
  if (map == nullptr) return nullptr;
  g.returned("returning the keys");
  vuList keys = vuListNew(vuTypeStrRef());
  for (size_t i = 0; i < map->u.object.len; ++i) vuListAppendPtr(keys, map->u.object.keys[i]);
  return keys;
}

vusize vuJsonArrayLen(vuJson ref, int32_t *status) {
  Getter g(__func__, status);
  yajl_val array = g.container(ref, yajl_t_array);
  if (array == nullptr) return 0;
  g.returned("returning the length");
  return array->u.array.len;
}

/* Each getter below is one lookup and one conversion under one Getter. */
#define VU_JSON_GETTER(lookup, convert) \
  Getter g(__func__, status);           \
  return convert(g, g.lookup)

perm_chars vuJsonStr(vuJson ref, int32_t *status) { VU_JSON_GETTER(self(ref, yajl_t_string), nodeStr); }
int64_t vuJsonInt(vuJson ref, int32_t *status) { VU_JSON_GETTER(self(ref, yajl_t_number), nodeInt); }
int64_t vuJsonParseInt(vuJson ref, int32_t *status) { VU_JSON_GETTER(self(ref, yajl_t_any), parseNum); }
bool vuJsonBool(vuJson ref, int32_t *status) { VU_JSON_GETTER(self(ref, yajl_t_any), nodeBool); }
bool vuJsonParseBool(vuJson ref, int32_t *status) { VU_JSON_GETTER(self(ref, yajl_t_any), parseBool); }

perm_chars vuJsonKeyStr(vuJson ref, trans_chars key, int32_t *status) {
  VU_JSON_GETTER(byKey(ref, key, yajl_t_string), nodeStr);
}
perm_chars vuJsonIdxStr(vuJson ref, vusize index, int32_t *status) {
  VU_JSON_GETTER(byIndex(ref, index, yajl_t_string), nodeStr);
}
alloc_chars vuJsonKeyStrDup(vuJson ref, trans_chars key, int32_t *status) {
  VU_JSON_GETTER(byKey(ref, key, yajl_t_string), nodeStrDup);
}
alloc_chars vuJsonIdxStrDup(vuJson ref, vusize index, int32_t *status) {
  VU_JSON_GETTER(byIndex(ref, index, yajl_t_string), nodeStrDup);
}
alloc_chars vuJsonKeyToStr(vuJson ref, trans_chars key, int32_t *status) {
  VU_JSON_GETTER(byKey(ref, key, yajl_t_any), nodeToStr);
}
int64_t vuJsonKeyInt(vuJson ref, trans_chars key, int32_t *status) {
  VU_JSON_GETTER(byKey(ref, key, yajl_t_number), nodeInt);
}
int64_t vuJsonIdxInt(vuJson ref, vusize index, int32_t *status) {
  VU_JSON_GETTER(byIndex(ref, index, yajl_t_number), nodeInt);
}
int64_t vuJsonKeyParseInt(vuJson ref, trans_chars key, int32_t *status) {
  VU_JSON_GETTER(byKey(ref, key, yajl_t_any), parseNum);
}
int64_t vuJsonIdxParseInt(vuJson ref, vusize index, int32_t *status) {
  VU_JSON_GETTER(byIndex(ref, index, yajl_t_any), parseNum);
}
double vuJsonKeyDouble(vuJson ref, trans_chars key, int32_t *status) {
  VU_JSON_GETTER(byKey(ref, key, yajl_t_number), nodeDouble);
}
double vuJsonIdxDouble(vuJson ref, vusize index, int32_t *status) {
  VU_JSON_GETTER(byIndex(ref, index, yajl_t_number), nodeDouble);
}
bool vuJsonKeyBool(vuJson ref, trans_chars key, int32_t *status) {
  VU_JSON_GETTER(byKey(ref, key, yajl_t_any), nodeBool);
}
bool vuJsonIdxBool(vuJson ref, vusize index, int32_t *status) {
  VU_JSON_GETTER(byIndex(ref, index, yajl_t_any), nodeBool);
}
bool vuJsonKeyParseBool(vuJson ref, trans_chars key, int32_t *status) {
  VU_JSON_GETTER(byKey(ref, key, yajl_t_any), parseBool);
}
bool vuJsonIdxParseBool(vuJson ref, vusize index, int32_t *status) {
  VU_JSON_GETTER(byIndex(ref, index, yajl_t_any), parseBool);
}
vuJson vuJsonKeyMap(vuJson ref, trans_chars key, int32_t *status) {
  Getter g(__func__, status);
  return nodeContainer(g, ref, g.byKey(ref, key, yajl_t_object));
}
vuJson vuJsonIdxMap(vuJson ref, vusize index, int32_t *status) {
  Getter g(__func__, status);
  return nodeContainer(g, ref, g.byIndex(ref, index, yajl_t_object));
}
vuJson vuJsonKeyArray(vuJson ref, trans_chars key, int32_t *status) {
  Getter g(__func__, status);
  return nodeContainer(g, ref, g.byKey(ref, key, yajl_t_array));
}
vuJson vuJsonIdxArray(vuJson ref, vusize index, int32_t *status) {
  Getter g(__func__, status);
  return nodeContainer(g, ref, g.byIndex(ref, index, yajl_t_array));
}

#undef VU_JSON_GETTER

namespace {

/* The code point at byte `i` of `s`: its length in bytes and its value;
 * none for an invalid sequence, the length then covering its maximal
 * invalid part (as a decoder that replaces it with U+FFFD reads it). */
std::pair<size_t, std::optional<uint32_t>> decodeUtf8(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {1, b0};
  size_t need;
  uint32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, std::nullopt};
  }
  size_t n = 1;
  for (; n <= need; n++) {
    if (i + n >= s.size()) return {n, std::nullopt};
    const auto b = static_cast<unsigned char>(s[i + n]);
    const unsigned char l = n == 1 ? lo : 0x80, h = n == 1 ? hi : 0xBF;
    if (b < l || b > h) return {n, std::nullopt};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {n, cp};
}

}  // namespace

std::string vu::JsonQuoted(std::string_view text, JsonQuoting quoting) {
  static const char kHex[] = "0123456789abcdef";
  const bool page = quoting == JsonQuoting::Page;
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    std::optional<uint32_t> cp = static_cast<unsigned char>(text[i]);
    if (page) std::tie(len, cp) = decodeUtf8(text, i);
    if (!cp) {
      out += "\xEF\xBF\xBD";
    } else if (*cp == '"' || *cp == '\\') {
      out += '\\';
      out += static_cast<char>(*cp);
    } else if (*cp < 0x20 || (page && (*cp == '<' || *cp == '>' || *cp == '&' || *cp == 0x2028 || *cp == 0x2029))) {
      switch (*cp) {
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(*cp >> shift) & 0xF];
      }
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}
