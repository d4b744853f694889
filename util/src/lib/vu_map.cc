/*
 * Hash maps and sets.
 *
 * Each bucket is a singly linked chain of entry records, newest first, all
 * under the map's one mutex. An entry keeps the hash of its key, so growth
 * relinks the entries into the doubled table without hashing again; the
 * old buckets are emptied in index order, each from its front, which fixes
 * the order of a later walk.
 */
#include "vu_map.h"

#include <memory>
#include <mutex>
#include <vector>

#include "vu_handle.h"
#include "vu_log.h"
#include "vu_map_record.h"
#include "vu_time.h"
#include "vu_type_record.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(Map, type) == 0, "the type word must lead the record");
#pragma GCC diagnostic pop

namespace {

using Lock = std::unique_lock<std::mutex>;

Map *MapGet(vuMap map, int32_t *code = nullptr) { return vu::handleGet<Map>(map, VU_TYPE_MAP, code); }

void setCode(int32_t *code, int32_t value) {
  if (code != nullptr) *code = value;
}

/* The quit check: 98 before taking the mutex and again right after. */
int32_t lockUnlessQuitting(Map *m, Lock &lock) {
  if (m->doQuit.load()) return VXEC_USER_ABORT;
  lock = Lock(m->mux);
  return m->doQuit.load() ? VXEC_USER_ABORT : VXEC_OK;
}

/* Releases an entry's key and value through the map's types, then the
 * entry. */
void kvFree(kv *entry) {
  std::unique_ptr<kv> owned(entry);
  if (Map *m = owned->mp) {
    if (owned->key != nullptr && m->keyFree != nullptr) m->keyFree(owned->key);
    if (owned->value != nullptr && m->valFree != nullptr) m->valFree(owned->value);
  }
  *owned = kv{};
}

uint32_t bucketOf(vu_uint hash, uint32_t buckets) {
  return static_cast<uint32_t>(static_cast<uint64_t>(hash) % buckets);
}

/* The link that points at the key's entry (the entry is *link), or at the
 * end of its bucket when the key is absent. */
kv **findLink(Map *m, const void *key, vu_uint hash) {
  kv **link = &m->table[bucketOf(hash, m->buckets)];
  while (*link != nullptr && !m->keySpec->match(key, (*link)->key)) link = &(*link)->next;
  return link;
}

void grow(Map *m) {
  const uint32_t buckets = m->buckets * 2;
  std::vector<kv *> table(buckets, nullptr);
  for (kv *&first : m->table) {
    while (kv *e = first) {
      first = e->next;
      kv *&target = table[bucketOf(e->hash, buckets)];
      e->next = target;
      target = e;
    }
  }
  m->table = std::move(table);
  m->buckets = buckets;
}

void removeAllEntries(Map *m) {
  for (kv *&first : m->table) {
    while (kv *e = first) {
      first = e->next;
      kvFree(e);
    }
  }
  m->size = 0;
}

/* Writes a stored item into a destination, through `out` when the type has
 * one. */
int32_t handOut(vuPtr2TypeFunc out, void *stored, void *dest) {
  if (dest == nullptr) return VXEC_OK;
  if (out != nullptr) return out(stored, dest);
  *static_cast<void **>(dest) = stored;
  return VXEC_OK;
}

/* One step of the built-in iterator, with the mutex held. */
int32_t iterStep(Map *m, void *keyDest, void *valDest) {
  if (!m->iterActive) return VXEC_INVALID_STATE;
  while (m->iterElmt == nullptr && m->iterBucket < m->buckets) m->iterElmt = m->table[m->iterBucket++];
  kv *e = m->iterElmt;
  if (e == nullptr) {
    handOut(m->keyOut, nullptr, keyDest);
    handOut(m->valOut, nullptr, valDest);
    return VXEC_FILE_NOT_FOUND;
  }
  m->iterElmt = e->next;
  const int32_t rc = handOut(m->keyOut, e->key, keyDest);
  const int32_t vrc = handOut(m->valOut, e->value, valDest);
  return rc != VXEC_OK ? rc : vrc;
}

/* The value type of a key list: the key type itself when the list can own
 * what it gets (copies made by `in`, or keys that own nothing), else the
 * key type without `free`, so that the list borrows the map's keys. */
vuType keyListType(Map *m) {
  typeSpec *k = m->keySpec;
  if (k->free != nullptr && k->in == nullptr) return vuTypeNew(k->hash, k->match, k->comp, nullptr, nullptr, k->out);
  return vuTypeClone(k);
}

}  // namespace

vuMap vuMapNew(vuType keyType, vuType valueType) {
  typeSpec *keySpec = vu::typeSpecGet(keyType);
  if (keySpec == nullptr || keySpec->hash == nullptr || keySpec->match == nullptr) {
    VU_LOG(VU_LOG_CRIT, "Failed map creation due an invalid keySpec parameter");
    vuTypeFree(keyType);
    vuTypeFree(valueType);
    return nullptr;
  }
  typeSpec *valSpec = nullptr;
  if (valueType != nullptr && (valSpec = vu::typeSpecGet(valueType)) == nullptr) {
    vuAbortm("Failed map creation due an invalid valSpec parameter");
  }
  auto m = std::make_unique<Map>();
  m->keySpec = keySpec;
  m->keyFree = keySpec->free;
  m->keyIn = keySpec->in;
  m->keyOut = keySpec->out;
  if (valSpec != nullptr) {
    m->valSpec = valSpec;
    m->valFree = valSpec->free;
    m->valIn = valSpec->in;
    m->valOut = valSpec->out;
  }
  m->table.assign(m->buckets, nullptr);
  return m.release();
}

vuMap vuMapFree(vuMap map) {
  Map *m = MapGet(map);
  if (m == nullptr) return nullptr;
  m->doQuit.store(true);
  { Lock wait(m->mux); } /* a thread inside an operation finishes first */
  std::unique_ptr<Map> owned(m);
  removeAllEntries(m);
  vuTypeFree(m->keySpec);
  vuTypeFree(m->valSpec);
  m->type = 0;
  return nullptr;
}

int32_t vuMapPutData(vuMap map, const void *key, const void *value, void **existingVal) {
  int32_t rc = VXEC_OK;
  Map *m = MapGet(map, &rc);
  if (m == nullptr) return rc;
  if (key == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (value == nullptr && vu::typeInReadsItem(m->valIn)) return VXEC_PARAMETER_NOT_SET;
  Lock lock;
  if ((rc = lockUnlessQuitting(m, lock)) != VXEC_OK) return rc;
  m->iterActive = false;

  const vu_uint hash = m->keySpec->hash(key);
  kv **link = findLink(m, key, hash);
  if (kv *e = *link) {
    if (existingVal != nullptr) {
      *existingVal = e->value;
      return VXEC_FILE_EXISTS;
    }
    void *newKey = m->keyIn != nullptr ? m->keyIn(key) : const_cast<void *>(key);
    void *newValue = m->valIn != nullptr ? m->valIn(value) : const_cast<void *>(value);
    /* Putting the very pointer that is stored must not release it. */
    if (e->key != nullptr && e->key != newKey && m->keyFree != nullptr) m->keyFree(e->key);
    if (e->value != nullptr && e->value != newValue && m->valFree != nullptr) m->valFree(e->value);
    e->key = newKey;
    e->hash = hash;
    e->value = newValue;
    return VXEC_OK;
  }

  auto e = std::make_unique<kv>();
  e->key = m->keyIn != nullptr ? m->keyIn(key) : const_cast<void *>(key);
  e->hash = hash;
  e->value = m->valIn != nullptr ? m->valIn(value) : const_cast<void *>(value);
  e->mp = m;
  kv *&first = m->table[bucketOf(hash, m->buckets)];
  e->next = first;
  first = e.release();
  ++m->size;
  if (m->size / m->buckets > vu::kMaxLoad) grow(m);
  return VXEC_OK;
}

int32_t vuMapRemoveData(vuMap map, const void *key, void *dest) {
  int32_t rc = VXEC_OK;
  Map *m = MapGet(map, &rc);
  if (m == nullptr) return rc;
  if (key == nullptr) return VXEC_PARAMETER_NOT_SET;
  Lock lock;
  if ((rc = lockUnlessQuitting(m, lock)) != VXEC_OK) return rc;
  m->iterActive = false;

  kv **link = findLink(m, key, m->keySpec->hash(key));
  kv *e = *link;
  if (e == nullptr) return VXEC_GENERAL;
  *link = e->next;
  --m->size;
  if (dest != nullptr) {
    if (m->valOut != nullptr) {
      rc = m->valOut(e->value, dest);
    } else {
      *static_cast<void **>(dest) = e->value;
      e->value = nullptr; /* the caller owns it now */
    }
  }
  kvFree(e);
  return rc;
}

bool vuMapHasKey(vuMap map, const void *key, int32_t *code) {
  int32_t rc = VXEC_OK;
  Map *m = MapGet(map, &rc);
  if (m != nullptr && key == nullptr) rc = VXEC_PARAMETER_NOT_SET;
  setCode(code, rc);
  if (rc != VXEC_OK) return false;
  Lock lock;
  if (lockUnlessQuitting(m, lock) != VXEC_OK) return false;
  return *findLink(m, key, m->keySpec->hash(key)) != nullptr;
}

int32_t vuMapGetValue(vuMap map, const void *key, void *dest) {
  int32_t rc = VXEC_OK;
  Map *m = MapGet(map, &rc);
  if (m == nullptr) return rc;
  if (key == nullptr || dest == nullptr) return VXEC_PARAMETER_NOT_SET;
  Lock lock;
  if ((rc = lockUnlessQuitting(m, lock)) != VXEC_OK) return rc;
  kv *e = *findLink(m, key, m->keySpec->hash(key));
  if (e == nullptr) return VXEC_GENERAL;
  return handOut(m->valOut, e->value, dest);
}

namespace {

/* One step of the built-in iterator of `map`, begun again at the first
 * entry when `fromStart`. */
int32_t mapStep(vuMap map, void *keyDest, void *valDest, bool fromStart) {
  int32_t rc = VXEC_OK;
  Map *m = MapGet(map, &rc);
  if (m == nullptr) return rc;
  if (keyDest == nullptr && valDest == nullptr) return VXEC_PARAMETER_NOT_SET;
  Lock lock;
  if ((rc = lockUnlessQuitting(m, lock)) != VXEC_OK) return rc;
  if (fromStart) {
    m->iterActive = true;
    m->iterBucket = 0;
    m->iterElmt = nullptr;
  }
  return iterStep(m, keyDest, valDest);
}

}  // namespace

int32_t vuMapFirstSet(vuMap map, void *keyDest, void *valDest) { return mapStep(map, keyDest, valDest, true); }

int32_t vuMapNextSet(vuMap map, void *keyDest, void *valDest) { return mapStep(map, keyDest, valDest, false); }

int32_t vuMapKeyList(vuMap map, vuList *list) {
  int32_t rc = VXEC_OK;
  Map *m = MapGet(map, &rc);
  if (m == nullptr) return rc;
  if (list == nullptr) return VXEC_PARAMETER_NOT_SET;
  Lock lock;
  if ((rc = lockUnlessQuitting(m, lock)) != VXEC_OK) return rc;

  vuList keys = vuListNew(keyListType(m));
  /* Integer and boolean keys are stored as values while the list's `in`
   * reads an address: hand each key out into a word and give its address. */
  const bool throughWord = vu::typeInReadsItem(m->keyIn) && m->keyOut != nullptr;
  for (uint32_t b = 0; b < m->buckets; ++b) {
    for (kv *e = m->table[b]; e != nullptr; e = e->next) {
      if (throughWord) {
        alignas(8) uint64_t word = 0;
        m->keyOut(e->key, &word);
        vuListAppendPtr(keys, &word);
      } else {
        vuListAppendPtr(keys, e->key);
      }
    }
  }
  /* The built-in iterator has run to its end. */
  m->iterActive = true;
  m->iterBucket = m->buckets;
  m->iterElmt = nullptr;
  *list = keys;
  return VXEC_OK;
}

int32_t vuMapRemoveAll(vuMap map) {
  int32_t rc = VXEC_OK;
  Map *m = MapGet(map, &rc);
  if (m == nullptr) return rc;
  Lock lock;
  if ((rc = lockUnlessQuitting(m, lock)) != VXEC_OK) return rc;
  m->iterActive = false;
  removeAllEntries(m);
  return VXEC_OK;
}

uint32_t vuMapSize(vuMap map, int32_t *code) {
  int32_t rc = VXEC_OK;
  Map *m = MapGet(map, &rc);
  if (m == nullptr) {
    setCode(code, rc);
    return 0;
  }
  Lock lock;
  if ((rc = lockUnlessQuitting(m, lock)) != VXEC_OK) {
    setCode(code, rc);
    return 0;
  }
  setCode(code, VXEC_OK);
  return m->size;
}

/* --- Sets ---------------------------------------------------------------- */

vuSet vuSetNew(vuType keyType) { return vuMapNew(keyType, nullptr); }
vuSet vuSetFree(vuSet set) { return vuMapFree(set); }
int32_t vuSetPutItem(vuSet set, const void *item) { return vuMapPutData(set, item, nullptr, nullptr); }
int32_t vuSetRemoveItem(vuSet set, const void *item) { return vuMapRemoveData(set, item, nullptr); }
bool vuSetHasItem(vuSet set, const void *item, int32_t *code) { return vuMapHasKey(set, item, code); }

int32_t vuSetFirstSet(vuSet set, void *itemDest) {
  if (MapGet(set) != nullptr && itemDest == nullptr) return VXEC_PARAMETER_NOT_SET;
  return vuMapFirstSet(set, itemDest, nullptr);
}

int32_t vuSetNextSet(vuSet set, void *itemDest) {
  if (MapGet(set) != nullptr && itemDest == nullptr) return VXEC_PARAMETER_NOT_SET;
  return vuMapNextSet(set, itemDest, nullptr);
}

int32_t vuSetItemList(vuSet set, vuList *list) { return vuMapKeyList(set, list); }
int32_t vuSetRemoveAll(vuSet set) { return vuMapRemoveAll(set); }
uint32_t vuSetSize(vuSet set, int32_t *code) { return vuMapSize(set, code); }
