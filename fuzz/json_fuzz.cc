/*
 * The JSON reader: any text either is refused or gives a tree that every
 * getter can walk. A tree the writer can express (containers, strings,
 * numbers, null; no booleans, since the writer has none) is written, read
 * and written again: the two texts must be the same.
 */
#include <math.h>
#include <stdlib.h>

#include <string>

#include "fuzz_input.h"
#include "vu_json.h"
#include "vu_list.h"

namespace {

bool emitChildren(vuJson out, vuJson node, bool map, int depth);

/* Writes the value at key (map) or index (array) of `parent`; false when
 * the value has no form the writer takes. Every getter is run on the way. */
bool emitValue(vuJson out, vuJson parent, bool inMap, const char *key, vusize index, int depth) {
  int32_t rc = 0;
  /* Lenient getters, for what they do with every kind of value. */
  if (inMap) {
    free(vuJsonKeyToStr(parent, key, &rc));
    free(vuJsonKeyStrDup(parent, key, &rc));
    (void)vuJsonKeyParseInt(parent, key, &rc);
    (void)vuJsonKeyParseBool(parent, key, &rc);
  } else {
    free(vuJsonIdxStrDup(parent, index, &rc));
    (void)vuJsonIdxParseInt(parent, index, &rc);
    (void)vuJsonIdxParseBool(parent, index, &rc);
  }
  vuJson child = inMap ? vuJsonKeyMap(parent, key, &rc) : vuJsonIdxMap(parent, index, &rc);
  if (rc == 0 && child != nullptr) {
    if ((inMap ? vuJsonStartKeyMap(out, key) : vuJsonStartMap(out)) != 0) return false;
    return emitChildren(out, child, true, depth + 1) && vuJsonEndMap(out) == 0;
  }
  child = inMap ? vuJsonKeyArray(parent, key, &rc) : vuJsonIdxArray(parent, index, &rc);
  if (rc == 0 && child != nullptr) {
    if ((inMap ? vuJsonStartKeyArray(out, key) : vuJsonStartArray(out)) != 0) return false;
    return emitChildren(out, child, false, depth + 1) && vuJsonEndArray(out) == 0;
  }
  const char *text = inMap ? vuJsonKeyStr(parent, key, &rc) : vuJsonIdxStr(parent, index, &rc);
  if (rc == 0 && text != nullptr) return (inMap ? vuJsonSetKeyStr(out, key, text) : vuJsonSetStr(out, text)) == 0;
  (void)(inMap ? vuJsonKeyBool(parent, key, &rc) : vuJsonIdxBool(parent, index, &rc));
  if (rc == 0) return false;
  const int64_t number = inMap ? vuJsonKeyInt(parent, key, &rc) : vuJsonIdxInt(parent, index, &rc);
  if (rc == 0) return (inMap ? vuJsonSetKeyInt(out, key, number) : vuJsonSetInt(out, number)) == 0;
  const double real = inMap ? vuJsonKeyDouble(parent, key, &rc) : vuJsonIdxDouble(parent, index, &rc);
  if (rc == 0) {
    if (!isfinite(real)) return false;
    return (inMap ? vuJsonSetKeyDouble(out, key, real) : vuJsonSetDouble(out, real)) == 0;
  }
  char *scalar = inMap ? vuJsonKeyToStr(parent, key, &rc) : nullptr;
  free(scalar);
  if (inMap && rc == 0 && scalar == nullptr) return vuJsonSetKeyStr(out, key, nullptr) == 0;
  if (!inMap) {
    /* null in an array: no string, bool or number reading, and no map. */
    (void)vuJsonIdxStr(parent, index, &rc);
    if (rc == 60) return vuJsonSetStr(out, nullptr) == 0;
  }
  return false;
}

bool emitChildren(vuJson out, vuJson node, bool map, int depth) {
  if (depth > 200) return false;
  int32_t rc = 0;
  if (map) {
    vuList keys = vuJsonKeys(node, &rc);
    if (keys == nullptr) fuzz::fail("a map node has no key list");
    const std::vector<std::string> names = fuzz::texts(keys);
    vuListFree(keys);
    for (const std::string &key : names) {
      if (!emitValue(out, node, true, key.c_str(), 0, depth)) return false;
    }
    return true;
  }
  const vusize len = vuJsonArrayLen(node, &rc);
  if (rc != 0) fuzz::fail("an array node has no length");
  for (vusize i = 0; i < len; ++i) {
    if (!emitValue(out, node, false, nullptr, i, depth)) return false;
  }
  int32_t past = 0;
  (void)vuJsonIdxStr(node, len, &past);
  FUZZ_CHECK(past == 71, "index past the end gave " + std::to_string(past));
  return true;
}

/* The writer's text of a parsed document whose root is a container; empty
 * when the writer cannot express it. */
std::string rewrite(vuJson doc) {
  int32_t rc = 0;
  bool map = true;
  vuList keys = vuJsonKeys(doc, &rc);
  if (keys != nullptr) {
    vuListFree(keys);
  } else {
    (void)vuJsonArrayLen(doc, &rc);
    if (rc != 0) return {};
    map = false;
  }
  vu::UniqueJson out(vuJsonNew(0, nullptr));
  if ((map ? vuJsonStartMap(out.get()) : vuJsonStartArray(out.get())) != 0) return {};
  if (!emitChildren(out.get(), doc, map, 0)) return {};
  if ((map ? vuJsonEndMap(out.get()) : vuJsonEndArray(out.get())) != 0) return {};
  const char *text = nullptr;
  if (vuJsonWrite(out.get(), &text) != 0 || text == nullptr) return {};
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  int32_t rc = 0;
  vu::UniqueJson doc(vuJsonParse(text.c_str(), &rc));
  if (doc == nullptr) {
    FUZZ_CHECK(rc == 77, "refused with " + std::to_string(rc));
    return 0;
  }
  /* Getters on the root itself. */
  (void)vuJsonStr(doc.get(), &rc);
  (void)vuJsonInt(doc.get(), &rc);
  (void)vuJsonParseInt(doc.get(), &rc);
  (void)vuJsonBool(doc.get(), &rc);
  (void)vuJsonParseBool(doc.get(), &rc);

  const std::string first = rewrite(doc.get());
  if (first.empty()) return 0;
  vu::UniqueJson again(vuJsonParse(first.c_str(), &rc));
  FUZZ_CHECK(again != nullptr, "the writer's text does not read: " + fuzz::shown(first));
  const std::string second = rewrite(again.get());
  FUZZ_CHECK(first == second, fuzz::shown(first) + " became " + fuzz::shown(second));
  return 0;
}
