/*
 * Value types: how a container treats the pointer-sized items it holds.
 *
 * Every list item and every map key or value is one pointer-sized word. A
 * value type (`vuType`) tells the container how to hash a key and match it
 * against a stored key, how to order two stored items, how to turn the
 * caller's item into the stored item on the way in (`in`), how to hand a
 * stored item out into the caller's variable (`out`), and how to release a
 * stored item when the container drops it (`free`).
 *
 * An item has three forms:
 *  - the caller form, passed to inserts, puts and lookups: for the integer and
 *    boolean types the ADDRESS of a value, for strings the string, for raw
 *    pointers the pointer itself;
 *  - the stored form, made by `in` from the caller form (the caller form
 *    itself when the type has no `in`);
 *  - the destination, a caller's variable that `out` writes the item into
 *    (without `out` the container writes the stored form into a pointer-sized
 *    destination).
 *
 * Eleven ready-made descriptors are static and shared; vuTypeNew, vuTypePtr
 * and vuTypeClone make descriptors on the heap. A container takes over the
 * descriptor it is created with: releasing a ready-made one does nothing, so
 * they may be passed to any number of containers, while a heaped descriptor
 * serves one container and a second container gets a vuTypeClone of it.
 * Descriptors never change after they are made; every type function is
 * reentrant.
 */
#ifndef VU_TYPE_H
#define VU_TYPE_H

#include <stdbool.h>

#include "vu_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct typeSpec *vuType;

/* Hash of a key in caller form. */
typedef vu_uint (*vuHashFunc)(const void *key);
/* Equality of a test key in caller form and an existing key in stored form. */
typedef bool (*vuMatchFunc)(const void *testKey, const void *existingKey);
/* Order of two stored items: negative, 0 or positive when `test` orders
 * before, with or after `existing`. */
typedef int32_t (*vuCompFunc)(const void *test, const void *existing);
/* Releases a stored item; returns NULL. */
typedef void *(*vuClearFunc)(void *item);
/* The stored form of an item in caller form. */
typedef void *(*vuCloneFunc)(const void *item);
/* Writes a stored item into the caller's destination: 64 for a NULL
 * destination, else 0. */
typedef int32_t (*vuPtr2TypeFunc)(const void *item, void *dest);

/* A new heaped descriptor with these functions, each may be NULL. */
vuType vuTypeNew(vuHashFunc hash, vuMatchFunc match, vuCompFunc comp, vuClearFunc free,
                 vuCloneFunc in, vuPtr2TypeFunc out);
/* A new heaped descriptor for opaque pointers compared by address, released
 * with `free` (may be NULL). */
vuType vuTypePtr(vuClearFunc free);
/* A ready-made descriptor itself, a copy of a heaped one, NULL for anything
 * that is not a descriptor. */
vuType vuTypeClone(vuType type);
/* Releases a heaped descriptor; leaves ready-made ones, NULL and non-
 * descriptors alone. Always NULL. */
vuType vuTypeFree(vuType type);

/* The ready-made descriptors:
 *   Int64  64-bit integers; each stored item is an 8-byte heap copy.
 *   Long, Int32, Int16, Int8  signed integers of that width, stored inside the
 *          pointer word (sign-extended); nothing is allocated.
 *   Bool   one-byte booleans, stored inside the pointer word.
 *   IntPtr raw pointers, compared by address, not owned.
 *   StrRef strings, not owned (the caller keeps them alive).
 *   StrDup strings, copied on the way in and freed by the container.
 *   StrFree strings the container takes over and frees.
 *   PtrFree pointers the container takes over and frees (no hash, match or
 *          comparison: lists only). */
vuType vuTypeInt64(void);
vuType vuTypeLong(void);
vuType vuTypeInt32(void);
vuType vuTypeInt16(void);
vuType vuTypeInt8(void);
vuType vuTypeBool(void);
vuType vuTypeIntPtr(void);
vuType vuTypeStrRef(void);
vuType vuTypeStrDup(void);
vuType vuTypeStrFree(void);
vuType vuTypePtrFree(void);

/* The type functions behind the ready-made descriptors, for callers that
 * build their own descriptors from them. The integer and boolean hash, match
 * and `in` functions read through the caller form, which must not be NULL
 * (the containers refuse a NULL item of these types with 64). */
vu_uint vuInt64Hash(const void *key);
bool vuInt64Match(const void *testKey, const void *existingKey);
int32_t vuInt64Comp(const void *test, const void *existing);
void *vuInt64(const void *item);
int32_t vuRefPtrInt64(const void *item, void *dest);

vu_uint vuLongHash(const void *key);
bool vuLongMatch(const void *testKey, const void *existingKey);
int32_t vuLongComp(const void *test, const void *existing);
void *vuLongRefPtr(const void *item);
int32_t vuRefPtrLong(const void *item, void *dest);

vu_uint vuInt32Hash(const void *key);
bool vuInt32Match(const void *testKey, const void *existingKey);
int32_t vuInt32Comp(const void *test, const void *existing);
void *vuInt32RefPtr(const void *item);
int32_t vuRefPtrInt32(const void *item, void *dest);

vu_uint vuInt16Hash(const void *key);
bool vuInt16Match(const void *testKey, const void *existingKey);
int32_t vuInt16Comp(const void *test, const void *existing);
void *vuInt16RefPtr(const void *item);
int32_t vuRefPtrInt16(const void *item, void *dest);

vu_uint vuInt8Hash(const void *key);
bool vuInt8Match(const void *testKey, const void *existingKey);
int32_t vuInt8Comp(const void *test, const void *existing);
void *vuInt8RefPtr(const void *item);
int32_t vuRefPtrInt8(const void *item, void *dest);

vu_uint vuBoolHash(const void *key);
bool vuBoolMatch(const void *testKey, const void *existingKey);
int32_t vuBoolComp(const void *test, const void *existing);
void *vuBoolRefPtr(const void *item);
int32_t vuRefPtrBool(const void *item, void *dest);

vu_uint vuPtrHash(const void *key);
bool vuPtrMatch(const void *testKey, const void *existingKey);
int32_t vuPtrComp(const void *test, const void *existing);

/* The ELF symbol-table hash of a zero-terminated string ("abc" is 26499). */
vu_uint vuStrHash(const void *key);
/* Same pointer, or both set with equal bytes. */
bool vuStrMatch(const void *testKey, const void *existingKey);
/* vuStrCmp: NULL before any string, else the byte-wise order. */
int32_t vuStrComp(const void *test, const void *existing);

#ifdef __cplusplus
}

namespace vu {

/* The record behind a descriptor handle, or nullptr; writes 0, 64 or 77. */
struct typeSpec *typeSpecGet(vuType type, int32_t *code = nullptr);

/* True when `in` is one of the integer and boolean `in` functions, which read
 * the caller form through its address: a container refuses a NULL item for
 * it, and their `out` writes at most 8 bytes, so out(stored, &word) followed
 * by in(&word) gives the stored value back. */
bool typeInReadsItem(vuCloneFunc in);

}  // namespace vu
#endif

#endif
