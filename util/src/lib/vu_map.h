/*
 * Hash maps and sets: the keyed container of all native code.
 *
 * A vuMap is a chained hash table from keys to values, each side typed by a
 * value type (vu_type.h), guarded by one mutex that every operation holds
 * for its whole work, and carrying one built-in iterator. A vuSet is a map
 * without a value type, used through the vuSet* operations.
 *
 * Keys and values are passed in caller form: for the integer and boolean
 * types the ADDRESS of the value, for strings the string, for raw pointers
 * the pointer. A NULL key is refused with 64, and so is a NULL value of an
 * integer or boolean value type. Values and keys handed out in stored form
 * are borrowed from the map: a replacement or removal of that entry, on any
 * thread, releases them.
 *
 * The table starts with 16 buckets and doubles once it holds 5 entries per
 * bucket on average; it never shrinks.
 *
 * Iteration: vuMapFirstSet, then vuMapNextSet until 60. The iterator is one
 * per map and shared by all threads: any put, removal or remove-all ends it
 * (the next step gives 325), and vuMapKeyList runs it to its end. A walk
 * visits the buckets in index order, within a bucket the newest entry first.
 *
 * Results: 0 success; 60 no (further) entry; 64 missing map, key,
 * destination or list address; 77 bad handle; 98 the map is being released;
 * 99 key absent (get, remove); 324 put of a present key with existingVal;
 * 325 next step without an active iteration. Codes of a value type's `out`
 * pass through.
 *
 * No thread may call into a map while or after it is released.
 */
#ifndef VU_MAP_H
#define VU_MAP_H

#include <stdbool.h>

#include "vu_base.h"
#include "vu_list.h"
#include "vu_type.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Map *vuMap;
typedef struct Map *vuSet;

/* A new map. It takes over both descriptors. A key type without hash or
 * match (or not a value type) gives NULL, a CRIT log line, and both
 * descriptors released; a value type handle that is not a value type ends
 * the process. valueType may be NULL: values are stored as they are. */
vuMap vuMapNew(vuType keyType, vuType valueType);
/* Releases the map, its entries and its descriptors; ignores anything that
 * is not a map. Returns NULL. */
vuMap vuMapFree(vuMap map);

/* Puts the key with the value. A present key: with existingVal given, its
 * stored value goes there and the result is 324 with nothing changed;
 * without, the entry takes the new key and value and releases the old ones. */
int32_t vuMapPutData(vuMap map, const void *key, const void *value, void **existingVal);
/* Removes the key (99 when absent), releasing it; the value goes to `dest`
 * as a list removal hands an item out (through `out` and then released, or
 * the stored value itself, now the caller's), or is released without one. */
int32_t vuMapRemoveData(vuMap map, const void *key, void *dest);
/* True when the key is present; false with code 0 when absent. */
bool vuMapHasKey(vuMap map, const void *key, int32_t *code);
/* Writes the key's value into `dest` (through `out`, else the stored value,
 * borrowed); 99 when the key is absent. */
int32_t vuMapGetValue(vuMap map, const void *key, void *dest);
/* Restarts the iterator and hands out the first entry into the given
 * destinations (at least one); 60 for an empty map. */
int32_t vuMapFirstSet(vuMap map, void *keyDest, void *valDest);
/* The next entry; 60 at the end (the destinations are emptied), 325 when no
 * iteration is active. */
int32_t vuMapNextSet(vuMap map, void *keyDest, void *valDest);
/* A new list of the keys in iteration order at *list (the caller releases
 * it); ends a walk in progress. Keys that the list can copy (strings of
 * StrDup, integers, booleans) are copies; other keys are the map's own
 * pointers, borrowed: valid while their entries stay, never freed by the
 * list. */
int32_t vuMapKeyList(vuMap map, vuList *list);
/* Removes and releases every entry; the bucket count stays. */
int32_t vuMapRemoveAll(vuMap map);
/* The number of entries; 0 with the code for a bad or released map. */
uint32_t vuMapSize(vuMap map, int32_t *code);

/* Sets: a map whose keys are the items and which has no values. */
vuSet vuSetNew(vuType keyType);
vuSet vuSetFree(vuSet set);
/* An item already present is replaced by the new one. */
int32_t vuSetPutItem(vuSet set, const void *item);
/* 99 when absent. */
int32_t vuSetRemoveItem(vuSet set, const void *item);
bool vuSetHasItem(vuSet set, const void *item, int32_t *code);
/* Iteration as for maps; the item destination is required. */
int32_t vuSetFirstSet(vuSet set, void *itemDest);
int32_t vuSetNextSet(vuSet set, void *itemDest);
int32_t vuSetItemList(vuSet set, vuList *list);
int32_t vuSetRemoveAll(vuSet set);
uint32_t vuSetSize(vuSet set, int32_t *code);

#ifdef __cplusplus
}
#endif

#endif
