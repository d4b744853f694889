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
 * change the handle.
 */
#include "vu_json.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <yajl/yajl_gen.h>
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

static_assert(std::is_standard_layout_v<json>, "the type word must lead the record");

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

int32_t genResult(yajl_gen_status status) { return status == yajl_gen_status_ok ? VXEC_OK : VXEC_INVALID_PARAMETER; }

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

/* The kind a lookup asks for: a yajl type, or any. */
bool ofKind(yajl_val v, yajl_type kind) { return kind == yajl_t_any || v->type == kind; }

/* The value under `key` of kind `kind` in the map `ref`; NULL with 60 when it
 * is absent or of another kind, 77 when ref is not a map. */
yajl_val jsonKey(vuJson ref, const char *key, yajl_type kind, int32_t *status) {
  int32_t code = VXEC_OK;
  yajl_val map = refValue(ref, &code);
  if (map != nullptr && key == nullptr) code = VXEC_PARAMETER_NOT_SET;
  if (code != VXEC_OK) {
    setStatus(status, code);
    return nullptr;
  }
  if (YAJL_IS_OBJECT(map)) {
    for (size_t i = 0; i < map->u.object.len; ++i) {
      if (strcmp(map->u.object.keys[i], key) != 0) continue;
      yajl_val v = map->u.object.values[i];
      if (!ofKind(v, kind)) break;
      if (vuDoesLog(VU_LOG_VERB)) VU_LOG(VU_LOG_VERB, "returning key '%s'", key);
      setStatus(status, VXEC_OK);
      return v;
    }
  }
  VU_LOG(VU_LOG_VERB, "key '%s' not specified or wrong type", key);
  setStatus(status, VXEC_FILE_NOT_FOUND);
  return nullptr;
}

/* The element `index` of kind `kind` of the array `ref`: 77 when ref is not an
 * array, 71 past the end, 60 for another kind. */
yajl_val jsonIdx(vuJson ref, vusize index, yajl_type kind, int32_t *status) {
  int32_t code = VXEC_OK;
  yajl_val array = refValue(ref, &code);
  if (array != nullptr && !YAJL_IS_ARRAY(array)) code = VXEC_INVALID_PARAMETER;
  if (code == VXEC_OK && index >= array->u.array.len) code = VXEC_WRONG_PARAMETER_LENGTH;
  if (code != VXEC_OK) {
    setStatus(status, code);
    return nullptr;
  }
  yajl_val v = array->u.array.values[index];
  if (!ofKind(v, kind)) {
    VU_LOG(VU_LOG_VERB, "index %ld is of invalid type", static_cast<long>(index));
    setStatus(status, VXEC_FILE_NOT_FOUND);
    return nullptr;
  }
  setStatus(status, VXEC_OK);
  return v;
}

/* The reference's own value as a lookup of kind `kind`: 60 for another kind. */
yajl_val jsonSelf(vuJson ref, yajl_type kind, int32_t *status) {
  int32_t code = VXEC_OK;
  yajl_val v = refValue(ref, &code);
  if (v != nullptr && !ofKind(v, kind)) code = VXEC_FILE_NOT_FOUND;
  setStatus(status, code);
  return code == VXEC_OK ? v : nullptr;
}

/* The conversions below take a value found by a lookup (or NULL after a failed
 * one, whose status stands) and set the status of their own outcome. */

perm_chars nodeStr(yajl_val v) {
  if (v == nullptr) return nullptr;
  VU_LOG(VU_LOG_VERB, "returning string '%s'", v->u.string);
  return v->u.string;
}

alloc_chars nodeStrDup(yajl_val v) { return v == nullptr ? nullptr : vuStrDup(v->u.string); }

int64_t nodeInt(yajl_val v, int32_t *status) {
  if (v == nullptr) return 0;
  if (!YAJL_IS_INTEGER(v)) {
    setStatus(status, VXEC_INVALID_PARAMETER);
    return 0;
  }
  VU_LOG(VU_LOG_VERB, "returning %lld", v->u.number.i);
  return v->u.number.i;
}

double nodeDouble(yajl_val v, int32_t *status) {
  if (v == nullptr) return 0;
  if (!YAJL_IS_DOUBLE(v)) {
    setStatus(status, VXEC_INVALID_PARAMETER);
    return 0;
  }
  VU_LOG(VU_LOG_VERB, "returning %0.6f", v->u.number.d);
  return v->u.number.d;
}

bool nodeBool(yajl_val v, int32_t *status) {
  if (v == nullptr) return false;
  if (!YAJL_IS_TRUE(v) && !YAJL_IS_FALSE(v)) {
    VU_LOG(VU_LOG_VERB, "got invalid type %d", v->type);
    setStatus(status, VXEC_INVALID_PARAMETER);
    return false;
  }
  VU_LOG(VU_LOG_VERB, "returning %d", YAJL_IS_TRUE(v) ? 1 : 0);
  return YAJL_IS_TRUE(v);
}

/* An integer from a number's integer reading or from a string's leading
 * decimal digits. A number without an integer reading gives 0 with 77. */
int64_t parseNum(yajl_val v, int32_t *status) {
  if (v == nullptr) return 0;
  if (YAJL_IS_STRING(v)) {
    const int64_t n = vuStrToInt64(v->u.string);
    VU_LOG(VU_LOG_VERB, "parsed '%s' to %lld", v->u.string, static_cast<long long>(n));
    return n;
  }
  if (YAJL_IS_NUMBER(v)) {
    if (!YAJL_IS_INTEGER(v)) {
      VU_LOG(VU_LOG_VERB, "got invalid number %s", v->u.number.r);
      setStatus(status, VXEC_INVALID_PARAMETER);
      return 0;
    }
    VU_LOG(VU_LOG_VERB, "parsed %lld", v->u.number.i);
    return v->u.number.i;
  }
  VU_LOG(VU_LOG_VERB, "got invalid type %d", v->type);
  setStatus(status, VXEC_FILE_NOT_FOUND);
  return 0;
}

bool parseBool(yajl_val v, int32_t *status) {
  if (v == nullptr) return false;
  if (YAJL_IS_TRUE(v) || YAJL_IS_FALSE(v)) return nodeBool(v, status);
  if (YAJL_IS_STRING(v)) {
    bool value = false;
    if (vuIsBool(v->u.string, &value)) {
      VU_LOG(VU_LOG_VERB, "returning %d from parsed string", value ? 1 : 0);
      return value;
    }
    VU_LOG(VU_LOG_VERB, "got invalid string %s", v->u.string);
  } else if (YAJL_IS_INTEGER(v) && (v->u.number.i == 0 || v->u.number.i == 1)) {
    VU_LOG(VU_LOG_VERB, "returning %d from parsed number", static_cast<int>(v->u.number.i));
    return v->u.number.i == 1;
  } else if (YAJL_IS_NUMBER(v)) {
    VU_LOG(VU_LOG_VERB, "got invalid number %s", v->u.number.r);
  } else {
    VU_LOG(VU_LOG_VERB, "got invalid type %d", v->type);
  }
  setStatus(status, VXEC_FILE_NOT_FOUND);
  return false;
}

alloc_chars nodeToStr(yajl_val v, int32_t *status) {
  if (v == nullptr) return nullptr;
  switch (v->type) {
    case yajl_t_string:
      VU_LOG(VU_LOG_VERB, "returning string '%s'", v->u.string);
      return vuStrDup(v->u.string);
    case yajl_t_number: {
      alloc_chars text = YAJL_IS_INTEGER(v) ? vuDupPrintf("%ld", static_cast<long>(v->u.number.i))
                                            : vuDupPrintf("%f", v->u.number.d);
      VU_LOG(VU_LOG_VERB, YAJL_IS_INTEGER(v) ? "returning integer '%s'" : "returning float '%s'", text);
      return text;
    }
    case yajl_t_true:
    case yajl_t_false: {
      alloc_chars text = vuStrDup(YAJL_IS_TRUE(v) ? "true" : "false");
      VU_LOG(VU_LOG_VERB, "returning boolean '%s'", text);
      return text;
    }
    case yajl_t_null:
      VU_LOG(VU_LOG_VERB, "returning NULL");
      return nullptr;
    default:
      VU_LOG(VU_LOG_VERB, "returning nothing for complex types");
      setStatus(status, VXEC_INVALID_PARAMETER);
      return nullptr;
  }
}

vuJson nodeContainer(vuJson ref, yajl_val v) { return v == nullptr ? nullptr : nodeOf(ref, v); }

}  // namespace

/* --- Writer ------------------------------------------------------------------ */

vuJson vuJsonNew(int32_t flags, trans_chars indent) {
  auto rec = std::make_unique<json>();
  rec->type = VU_TYPE_JSON;
  rec->side = std::make_unique<JsonSide>();
  rec->g = yajl_gen_alloc(nullptr);
  if (rec->g == nullptr) {
    VU_LOG(VU_LOG_CRIT, "Failed to allocate yail generator: ec:%d", VXEC_OUT_OF_MEMORY);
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
    VU_LOG(VU_LOG_CRIT, "Failed to configure %s", refused);
    return vuJsonFree(rec.release());
  }
  return rec.release();
}

vuJson vuJsonStart(bool map) {
  vuJson handle = vuJsonNew(0, nullptr);
  if (handle == nullptr) return nullptr;
  const yajl_gen_status status = openContainer(handle, map);
  if (status != yajl_gen_status_ok) {
    VU_LOG(VU_LOG_CRIT, "Failed to open yail container json ec: %d", status);
    return vuJsonFree(handle);
  }
  handle->open = map ? yajl_t_object : yajl_t_array;
  return handle;
}

int32_t vuJsonStartMap(vuJson handle) {
  int32_t code = VXEC_OK;
  json *rec = jsonGet(handle, &code);
  if (rec == nullptr) return code;
  const yajl_gen_status status = openContainer(rec, true);
  if (status != yajl_gen_status_ok) VU_LOG(VU_LOG_CRIT, "Failed to generate map json ec: %d", status);
  return genResult(status);
}

int32_t vuJsonEndMap(vuJson handle) {
  int32_t code = VXEC_OK;
  json *rec = jsonGet(handle, &code);
  if (rec == nullptr) return code;
  const yajl_gen_status status = closeContainer(rec, true);
  if (status != yajl_gen_status_ok) VU_LOG(VU_LOG_CRIT, "Failed to close map json ec: %d", status);
  return genResult(status);
}

int32_t vuJsonStartArray(vuJson handle) {
  int32_t code = VXEC_OK;
  json *rec = jsonGet(handle, &code);
  if (rec == nullptr) return code;
  const yajl_gen_status status = openContainer(rec, false);
  if (status != yajl_gen_status_ok) VU_LOG(VU_LOG_CRIT, "Failed to generate array json ec: %d", status);
  return genResult(status);
}

int32_t vuJsonEndArray(vuJson handle) {
  int32_t code = VXEC_OK;
  json *rec = jsonGet(handle, &code);
  if (rec == nullptr) return code;
  const yajl_gen_status status = closeContainer(rec, false);
  if (status != yajl_gen_status_ok) VU_LOG(VU_LOG_CRIT, "Failed to generate array json ec: %d", status);
  return genResult(status);
}

int32_t vuJsonSetInt(vuJson handle, int64_t val) {
  int32_t code = VXEC_OK;
  json *rec = jsonGet(handle, &code);
  if (rec == nullptr) return code;
  const yajl_gen_status status = yajl_gen_integer(rec->g, val);
  if (status == yajl_gen_status_ok) valueDone(rec);
  else VU_LOG(VU_LOG_CRIT, "Failed to generate value [%lld] json ec: %d", static_cast<long long>(val), status);
  return genResult(status);
}

int32_t vuJsonSetDouble(vuJson handle, double val) {
  int32_t code = VXEC_OK;
  json *rec = jsonGet(handle, &code);
  if (rec == nullptr) return code;
  const yajl_gen_status status = yajl_gen_double(rec->g, val);
  if (status == yajl_gen_status_ok) valueDone(rec);
  else VU_LOG(VU_LOG_CRIT, "Failed to generate value [%f] json ec: %d", val, status);
  return genResult(status);
}

int32_t vuJsonSetStr(vuJson handle, trans_chars val) {
  int32_t code = VXEC_OK;
  json *rec = jsonGet(handle, &code);
  if (rec == nullptr) return code;
  /* A NULL where a key is due would be a null key: yajl refuses that itself. */
  const yajl_gen_status status = genString(rec, val);
  if (status == yajl_gen_status_ok) valueDone(rec);
  else VU_LOG(VU_LOG_CRIT, "Failed to generate value [%s] json ec: %d", val != nullptr ? val : "(null)", status);
  return genResult(status);
}

int32_t vuJsonSetKeyStr(vuJson handle, trans_chars key, trans_chars val) {
  int32_t code = VXEC_OK;
  json *rec = jsonGet(handle, &code);
  if (rec == nullptr) return code;
  if (key == nullptr) return VXEC_PARAMETER_NOT_SET;
  yajl_gen_status status = genKey(rec, key, stringOk(val));
  if (status != yajl_gen_status_ok) {
    VU_LOG(VU_LOG_CRIT, "Failed to generate key [%s] json ec: %d", key, status);
    return VXEC_INVALID_PARAMETER;
  }
  status = genString(rec, val);
  if (status == yajl_gen_status_ok) valueDone(rec);
  else VU_LOG(VU_LOG_CRIT, "Failed to generate value [%s] for key [%s] json ec: %d", val, key, status);
  return genResult(status);
}

int32_t vuJsonSetKeyInt(vuJson handle, trans_chars key, int64_t val) {
  int32_t code = VXEC_OK;
  json *rec = jsonGet(handle, &code);
  if (rec == nullptr) return code;
  if (key == nullptr) return VXEC_PARAMETER_NOT_SET;
  yajl_gen_status status = genKey(rec, key, true);
  if (status != yajl_gen_status_ok) {
    VU_LOG(VU_LOG_CRIT, "Failed to generate key [%s] json ec: %d", key, status);
    return VXEC_INVALID_PARAMETER;
  }
  status = yajl_gen_integer(rec->g, val);
  if (status == yajl_gen_status_ok) valueDone(rec);
  else
    VU_LOG(VU_LOG_CRIT, "Failed to generate value [%lld] for key [%s] json ec: %d", static_cast<long long>(val), key,
           status);
  return genResult(status);
}

int32_t vuJsonSetKeyDouble(vuJson handle, trans_chars key, double val) {
  int32_t code = VXEC_OK;
  json *rec = jsonGet(handle, &code);
  if (rec == nullptr) return code;
  if (key == nullptr) return VXEC_PARAMETER_NOT_SET;
  yajl_gen_status status = genKey(rec, key, isfinite(val));
  if (status != yajl_gen_status_ok) {
    VU_LOG(VU_LOG_CRIT, "Failed to generate key [%s] json ec: %d", key, status);
    return VXEC_INVALID_PARAMETER;
  }
  status = yajl_gen_double(rec->g, val);
  if (status == yajl_gen_status_ok) valueDone(rec);
  else VU_LOG(VU_LOG_CRIT, "Failed to generate value [%f] for key [%s] json ec: %d", val, key, status);
  return genResult(status);
}

int32_t vuJsonStartKeyMap(vuJson handle, trans_chars key) {
  int32_t code = VXEC_OK;
  json *rec = jsonGet(handle, &code);
  if (rec == nullptr) return code;
  if (key == nullptr) return VXEC_PARAMETER_NOT_SET;
  yajl_gen_status status = genKey(rec, key, rec->side->levels.size() < kMaxDepth);
  if (status != yajl_gen_status_ok) {
    VU_LOG(VU_LOG_CRIT, "Failed to generate key [%s] json ec: %d", key, status);
    return VXEC_INVALID_PARAMETER;
  }
  status = openContainer(rec, true);
  if (status != yajl_gen_status_ok) VU_LOG(VU_LOG_CRIT, "Failed to generate map for key [%s] json ec: %d", key, status);
  return genResult(status);
}

int32_t vuJsonStartKeyArray(vuJson handle, trans_chars key) {
  int32_t code = VXEC_OK;
  json *rec = jsonGet(handle, &code);
  if (rec == nullptr) return code;
  if (key == nullptr) return VXEC_PARAMETER_NOT_SET;
  yajl_gen_status status = genKey(rec, key, rec->side->levels.size() < kMaxDepth);
  if (status != yajl_gen_status_ok) {
    VU_LOG(VU_LOG_CRIT, "Failed to generate key [%s] json ec: %d", key, status);
    return VXEC_INVALID_PARAMETER;
  }
  status = openContainer(rec, false);
  if (status != yajl_gen_status_ok) VU_LOG(VU_LOG_CRIT, "Failed to generate array for key [%s] json ec: %d", key, status);
  return genResult(status);
}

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
    if (status != yajl_gen_status_ok) {
      VU_LOG(VU_LOG_CRIT, "Failed to close yail container json ec: %d", status);
      return VXEC_INVALID_PARAMETER;
    }
  }
  const unsigned char *buf = nullptr;
  size_t len = 0;
  const yajl_gen_status status = yajl_gen_get_buf(rec->g, &buf, &len);
  if (status != yajl_gen_status_ok) {
    VU_LOG(VU_LOG_CRIT, "Failed to get encoded string. json ec: %d", status);
    return VXEC_GENERAL;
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

vuJson vuJsonParse(trans_chars jsonStr, int32_t *status) {
  vuClearError();
  if (jsonStr == nullptr) {
    setStatus(status, VXEC_PARAMETER_NOT_SET);
    return nullptr;
  }
  char error[1024] = "";
  yajl_val root = yajl_tree_parse(jsonStr, error, sizeof error);
  if (root == nullptr) {
    if (error[0] != '\0') vuSetError("parse_error: '%s' Content: '%s'", error, jsonStr);
    else vuSetError("parse_error: 'unknown' Content: '%s'", jsonStr);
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

vuList vuJsonKeys(vuJson ref, int32_t *status) {
  int32_t code = VXEC_OK;
  yajl_val map = refValue(ref, &code);
  if (map != nullptr && !YAJL_IS_OBJECT(map)) code = VXEC_INVALID_PARAMETER;
  setStatus(status, code);
  if (code != VXEC_OK) return nullptr;
  vuList keys = vuListNew(vuTypeStrRef());
  for (size_t i = 0; i < map->u.object.len; ++i) vuListAppendPtr(keys, map->u.object.keys[i]);
  return keys;
}

vusize vuJsonArrayLen(vuJson ref, int32_t *status) {
  int32_t code = VXEC_OK;
  yajl_val array = refValue(ref, &code);
  if (array != nullptr && !YAJL_IS_ARRAY(array)) code = VXEC_INVALID_PARAMETER;
  setStatus(status, code);
  return code == VXEC_OK ? array->u.array.len : 0;
}

perm_chars vuJsonStr(vuJson ref, int32_t *status) { return nodeStr(jsonSelf(ref, yajl_t_string, status)); }
int64_t vuJsonInt(vuJson ref, int32_t *status) { return nodeInt(jsonSelf(ref, yajl_t_number, status), status); }
int64_t vuJsonParseInt(vuJson ref, int32_t *status) { return parseNum(jsonSelf(ref, yajl_t_any, status), status); }
bool vuJsonBool(vuJson ref, int32_t *status) { return nodeBool(jsonSelf(ref, yajl_t_any, status), status); }
bool vuJsonParseBool(vuJson ref, int32_t *status) { return parseBool(jsonSelf(ref, yajl_t_any, status), status); }

perm_chars vuJsonKeyStr(vuJson ref, trans_chars key, int32_t *status) {
  return nodeStr(jsonKey(ref, key, yajl_t_string, status));
}
perm_chars vuJsonIdxStr(vuJson ref, vusize index, int32_t *status) {
  return nodeStr(jsonIdx(ref, index, yajl_t_string, status));
}
alloc_chars vuJsonKeyStrDup(vuJson ref, trans_chars key, int32_t *status) {
  return nodeStrDup(jsonKey(ref, key, yajl_t_string, status));
}
alloc_chars vuJsonIdxStrDup(vuJson ref, vusize index, int32_t *status) {
  return nodeStrDup(jsonIdx(ref, index, yajl_t_string, status));
}
alloc_chars vuJsonKeyToStr(vuJson ref, trans_chars key, int32_t *status) {
  return nodeToStr(jsonKey(ref, key, yajl_t_any, status), status);
}
int64_t vuJsonKeyInt(vuJson ref, trans_chars key, int32_t *status) {
  return nodeInt(jsonKey(ref, key, yajl_t_number, status), status);
}
int64_t vuJsonIdxInt(vuJson ref, vusize index, int32_t *status) {
  return nodeInt(jsonIdx(ref, index, yajl_t_number, status), status);
}
int64_t vuJsonKeyParseInt(vuJson ref, trans_chars key, int32_t *status) {
  return parseNum(jsonKey(ref, key, yajl_t_any, status), status);
}
int64_t vuJsonIdxParseInt(vuJson ref, vusize index, int32_t *status) {
  return parseNum(jsonIdx(ref, index, yajl_t_any, status), status);
}
double vuJsonKeyDouble(vuJson ref, trans_chars key, int32_t *status) {
  return nodeDouble(jsonKey(ref, key, yajl_t_number, status), status);
}
double vuJsonIdxDouble(vuJson ref, vusize index, int32_t *status) {
  return nodeDouble(jsonIdx(ref, index, yajl_t_number, status), status);
}
bool vuJsonKeyBool(vuJson ref, trans_chars key, int32_t *status) {
  return nodeBool(jsonKey(ref, key, yajl_t_any, status), status);
}
bool vuJsonIdxBool(vuJson ref, vusize index, int32_t *status) {
  return nodeBool(jsonIdx(ref, index, yajl_t_any, status), status);
}
bool vuJsonKeyParseBool(vuJson ref, trans_chars key, int32_t *status) {
  return parseBool(jsonKey(ref, key, yajl_t_any, status), status);
}
bool vuJsonIdxParseBool(vuJson ref, vusize index, int32_t *status) {
  return parseBool(jsonIdx(ref, index, yajl_t_any, status), status);
}
vuJson vuJsonKeyMap(vuJson ref, trans_chars key, int32_t *status) {
  return nodeContainer(ref, jsonKey(ref, key, yajl_t_object, status));
}
vuJson vuJsonIdxMap(vuJson ref, vusize index, int32_t *status) {
  return nodeContainer(ref, jsonIdx(ref, index, yajl_t_object, status));
}
vuJson vuJsonKeyArray(vuJson ref, trans_chars key, int32_t *status) {
  return nodeContainer(ref, jsonKey(ref, key, yajl_t_array, status));
}
vuJson vuJsonIdxArray(vuJson ref, vusize index, int32_t *status) {
  return nodeContainer(ref, jsonIdx(ref, index, yajl_t_array, status));
}
