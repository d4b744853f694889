/*
 * Value types: the ready-made descriptors, their type functions and the
 * heaped descriptors that callers build.
 */
#include "vu_type.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <type_traits>

#include "vu_handle.h"
#include "vu_string.h"
#include "vu_time.h"
#include "vu_type_record.h"

// Supplies the functions that hash, match, order, store, hand out and release pointer-sized items,
// and binds them into descriptor records. Hash functions read a key in caller form, comparison and
// out functions read what in has stored, and a match function gets one of each. The narrow
// integers share templates that pack the value into the word, while Int64 works on heap copies.
// Ready-made records are static and the others allocated; the heaped flag decides whether a clone
// copies and whether a free deletes. The layout check keeps the address of a record equal to that
// of its type word.
static_assert(std::is_standard_layout_v<typeSpec>, "the type word must lead the record");

namespace {

/* The signed value in a stored word, cut to the width of T. */
template <class T>
T wordValue(const void *word) {
  // The cast keeps the low bits, which undoes valueWord: an int8_t of -1 is stored as a word with
  // all bits set and reads back as -1.
  return static_cast<T>(reinterpret_cast<intptr_t>(word));
}

template <class T>
void *valueWord(T value) {
  // Zero becomes a null word, so for these types a null stored item is the number 0 and not a
  // missing item.
  return reinterpret_cast<void *>(static_cast<intptr_t>(value));
}

// Compares instead of subtracting, because a difference such as INT32_MIN - 1 would overflow.
// order(3, 7) gives -1 and order(7, 7) gives 0.
template <class T>
int32_t order(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

/* The integer read through a caller-form address, sign-extended. */
template <class T>
vu_uint hashAt(const void *key) {
  // Going through int64_t gives a negative key the same hash at each width: -1 read as int8_t or
  // as int32_t ends up as one number.
  return static_cast<vu_uint>(static_cast<int64_t>(*static_cast<const T *>(key)));
}

// The arguments differ in form: the test key is an address to read, the existing key is the value
// itself. Swapping them would follow a stored number as if it were a pointer.
template <class T>
bool matchAt(const void *testKey, const void *existingKey) {
  return testKey != nullptr && *static_cast<const T *>(testKey) == wordValue<T>(existingKey);
}

// Both sides are stored words, so neither is dereferenced; passing a caller-form address here
// would order by address bits.
template <class T>
int32_t compWords(const void *test, const void *existing) {
  return order(wordValue<T>(test), wordValue<T>(existing));
}

template <class T>
void *inFrom(const void *item) {
  return valueWord(*static_cast<const T *>(item));
}

// The item is the value, not its address, so a null item writes 0. Exactly sizeof(T) bytes of the
// destination change, which must therefore be a variable of that width.
template <class T>
int32_t outTo(const void *item, void *dest) {
  if (dest == nullptr) return VXEC_PARAMETER_NOT_SET;
  *static_cast<T *>(dest) = wordValue<T>(item);
  return VXEC_OK;
}

// Adapts vuStrDup to the signature of an in function. The copy belongs to the container, which is
// why strDupSpec pairs this with vuClear.
void *strDupIn(const void *item) { return vuStrDup(static_cast<const char *>(item)); }

// Being constexpr with only function addresses as arguments, it lets the records below be
// initialised before any dynamic initialiser runs. The false marks them as not heaped, so
// vuTypeFree leaves them alone.
constexpr typeSpec readyMade(vuHashFunc hash, vuMatchFunc match, vuCompFunc comp, vuClearFunc free,
                             vuCloneFunc in, vuPtr2TypeFunc out) {
  return typeSpec{VU_TYPE_TYPE_SPEC, false, hash, match, comp, free, in, out};
}

/* Process-wide and never changed; non-const only because handles are. */
typeSpec int64Spec = readyMade(vuInt64Hash, vuInt64Match, vuInt64Comp, vuClear, vuInt64, vuRefPtrInt64);
// From here to boolSpec the word holds the value itself, so there is no free function: releasing
// such a word would treat a number as a heap address.
typeSpec longSpec = readyMade(vuLongHash, vuLongMatch, vuLongComp, nullptr, vuLongRefPtr, vuRefPtrLong);
typeSpec int32Spec = readyMade(vuInt32Hash, vuInt32Match, vuInt32Comp, nullptr, vuInt32RefPtr, vuRefPtrInt32);
typeSpec int16Spec = readyMade(vuInt16Hash, vuInt16Match, vuInt16Comp, nullptr, vuInt16RefPtr, vuRefPtrInt16);
typeSpec int8Spec = readyMade(vuInt8Hash, vuInt8Match, vuInt8Comp, nullptr, vuInt8RefPtr, vuRefPtrInt8);
typeSpec boolSpec = readyMade(vuBoolHash, vuBoolMatch, vuBoolComp, nullptr, vuBoolRefPtr, vuRefPtrBool);
// With neither in nor out, the pointer passed by the caller is both what is stored and what is
// handed out.
typeSpec ptrSpec = readyMade(vuPtrHash, vuPtrMatch, vuPtrComp, nullptr, nullptr, nullptr);
typeSpec strRefSpec = readyMade(vuStrHash, vuStrMatch, vuStrComp, nullptr, nullptr, nullptr);
typeSpec strDupSpec = readyMade(vuStrHash, vuStrMatch, vuStrComp, vuClear, strDupIn, nullptr);
// Differs from strDupSpec only in having no in: the caller's own string is stored and later passed
// to vuClear, so the caller must not free it as well.
typeSpec strFreeSpec = readyMade(vuStrHash, vuStrMatch, vuStrComp, vuClear, nullptr, nullptr);
typeSpec ptrFreeSpec = readyMade(nullptr, nullptr, nullptr, vuClear, nullptr, nullptr);

// Sets the flag itself, whatever the source record says, so that vuTypeFree will delete the
// result. The caller owns the returned record.
vuType heaped(const typeSpec &from) {
  auto spec = std::make_unique<typeSpec>(from);
  spec->type = VU_TYPE_TYPE_SPEC;
  spec->heaped = true;
  return spec.release();
}

}  // namespace

namespace vu {

typeSpec *typeSpecGet(vuType type, int32_t *code) {
  return handleGet<typeSpec>(type, VU_TYPE_TYPE_SPEC, code);
}

// Recognises the functions by address. A new in function that reads through the caller's address
// has to be added here, or a NULL item would not be known as unreadable.
bool typeInReadsItem(vuCloneFunc in) {
  return in == vuInt64 || in == vuLongRefPtr || in == vuInt32RefPtr || in == vuInt16RefPtr ||
         in == vuInt8RefPtr || in == vuBoolRefPtr;
}

}  // namespace vu

vuType vuTypeNew(vuHashFunc hash, vuMatchFunc match, vuCompFunc comp, vuClearFunc free,
                 vuCloneFunc in, vuPtr2TypeFunc out) {
  return heaped(typeSpec{VU_TYPE_TYPE_SPEC, true, hash, match, comp, free, in, out});
}

vuType vuTypePtr(vuClearFunc free) {
  return heaped(typeSpec{VU_TYPE_TYPE_SPEC, true, vuPtrHash, vuPtrMatch, vuPtrComp, free, nullptr, nullptr});
}

vuType vuTypeClone(vuType type) {
  typeSpec *spec = vu::typeSpecGet(type);
  if (spec == nullptr) return nullptr;
  // A ready-made record is returned as it is, which costs nothing and needs no release; only a
  // heaped one has a single owner and must be copied.
  return spec->heaped ? heaped(*spec) : spec;
}

vuType vuTypeFree(vuType type) {
  typeSpec *spec = vu::typeSpecGet(type);
  // The flag check keeps static records away from delete. Returning null lets a caller write type
  // = vuTypeFree(type) and keep no stale handle.
  if (spec != nullptr && spec->heaped) {
    std::unique_ptr<typeSpec> owned(spec);
    owned->type = 0;
  }
  return nullptr;
}

vuType vuTypeInt64(void) { return &int64Spec; }
vuType vuTypeLong(void) { return &longSpec; }
vuType vuTypeInt32(void) { return &int32Spec; }
vuType vuTypeInt16(void) { return &int16Spec; }
vuType vuTypeInt8(void) { return &int8Spec; }
vuType vuTypeBool(void) { return &boolSpec; }
vuType vuTypeIntPtr(void) { return &ptrSpec; }
vuType vuTypeStrRef(void) { return &strRefSpec; }
vuType vuTypeStrDup(void) { return &strDupSpec; }
vuType vuTypeStrFree(void) { return &strFreeSpec; }
vuType vuTypePtrFree(void) { return &ptrFreeSpec; }

/* Int64: the stored form is the address of an 8-byte heap copy. */

vu_uint vuInt64Hash(const void *key) { return static_cast<vu_uint>(*static_cast<const int64_t *>(key)); }

bool vuInt64Match(const void *testKey, const void *existingKey) {
  // With a null on either side the pointers themselves are compared, so two nulls match and a null
  // never matches a value.
  if (testKey == nullptr || existingKey == nullptr) return testKey == existingKey;
  return *static_cast<const int64_t *>(testKey) == *static_cast<const int64_t *>(existingKey);
}

int32_t vuInt64Comp(const void *test, const void *existing) {
  // Orders by presence first: null against a value is order(false, true), which is -1, and two
  // nulls give 0.
  if (test == nullptr || existing == nullptr) return order(test != nullptr, existing != nullptr);
  return order(*static_cast<const int64_t *>(test), *static_cast<const int64_t *>(existing));
}

void *vuInt64(const void *item) { return vuMemDup(item, sizeof(int64_t)); }

int32_t vuRefPtrInt64(const void *item, void *dest) {
  if (dest == nullptr) return VXEC_PARAMETER_NOT_SET;
  *static_cast<int64_t *>(dest) = item == nullptr ? 0 : *static_cast<const int64_t *>(item);
  return VXEC_OK;
}

/* Long, Int32, Int16, Int8: the value sign-extended inside the pointer word. */

vu_uint vuLongHash(const void *key) { return hashAt<long>(key); }
bool vuLongMatch(const void *testKey, const void *existingKey) { return matchAt<long>(testKey, existingKey); }
int32_t vuLongComp(const void *test, const void *existing) { return compWords<long>(test, existing); }
void *vuLongRefPtr(const void *item) { return inFrom<long>(item); }
int32_t vuRefPtrLong(const void *item, void *dest) { return outTo<long>(item, dest); }

vu_uint vuInt32Hash(const void *key) { return hashAt<int32_t>(key); }
bool vuInt32Match(const void *testKey, const void *existingKey) { return matchAt<int32_t>(testKey, existingKey); }
int32_t vuInt32Comp(const void *test, const void *existing) { return compWords<int32_t>(test, existing); }
void *vuInt32RefPtr(const void *item) { return inFrom<int32_t>(item); }
int32_t vuRefPtrInt32(const void *item, void *dest) { return outTo<int32_t>(item, dest); }

vu_uint vuInt16Hash(const void *key) { return hashAt<int16_t>(key); }
bool vuInt16Match(const void *testKey, const void *existingKey) { return matchAt<int16_t>(testKey, existingKey); }
int32_t vuInt16Comp(const void *test, const void *existing) { return compWords<int16_t>(test, existing); }
void *vuInt16RefPtr(const void *item) { return inFrom<int16_t>(item); }
int32_t vuRefPtrInt16(const void *item, void *dest) { return outTo<int16_t>(item, dest); }

vu_uint vuInt8Hash(const void *key) { return hashAt<int8_t>(key); }
bool vuInt8Match(const void *testKey, const void *existingKey) { return matchAt<int8_t>(testKey, existingKey); }
int32_t vuInt8Comp(const void *test, const void *existing) { return compWords<int8_t>(test, existing); }
void *vuInt8RefPtr(const void *item) { return inFrom<int8_t>(item); }
int32_t vuRefPtrInt8(const void *item, void *dest) { return outTo<int8_t>(item, dest); }

/* Bool: the caller's byte, zero-extended into the pointer word; any non-zero
 * word is true. */

vu_uint vuBoolHash(const void *key) { return *static_cast<const unsigned char *>(key); }

bool vuBoolMatch(const void *testKey, const void *existingKey) {
  return testKey != nullptr && *static_cast<const unsigned char *>(testKey) == (existingKey != nullptr ? 1 : 0);
}

int32_t vuBoolComp(const void *test, const void *existing) { return order(test != nullptr, existing != nullptr); }

void *vuBoolRefPtr(const void *item) {
  // Reading an unsigned byte keeps the word free of sign extension: 1 becomes the word 1, and 0
  // becomes a null word, which vuRefPtrBool hands out as false.
  return reinterpret_cast<void *>(static_cast<uintptr_t>(*static_cast<const unsigned char *>(item)));
}

int32_t vuRefPtrBool(const void *item, void *dest) {
  if (dest == nullptr) return VXEC_PARAMETER_NOT_SET;
  *static_cast<bool *>(dest) = item != nullptr;
  return VXEC_OK;
}

/* IntPtr: the pointer value itself. */

vu_uint vuPtrHash(const void *key) { return reinterpret_cast<vu_uint>(key); }
bool vuPtrMatch(const void *testKey, const void *existingKey) { return testKey == existingKey; }

int32_t vuPtrComp(const void *test, const void *existing) {
  return order(reinterpret_cast<intptr_t>(test), reinterpret_cast<intptr_t>(existing));
}

/* Strings. */

vu_uint vuStrHash(const void *key) {
  uint32_t h = 0;
  for (const auto *b = static_cast<const unsigned char *>(key); *b != 0; ++b) {
    // h stays below 2^28 after each round, so the shift by 4 loses no bits. For "abc" the rounds
    // give 97, 97 * 16 + 98 = 1650 and 1650 * 16 + 99 = 26499.
    const uint32_t a = (h << 4) + *b;
    const uint32_t g = a & 0xF0000000u;
    // Clears the top four bits and folds them back in at bits 4 to 7, so early characters of a
    // long string still affect the result.
    h = g != 0 ? ((a & 0x0FFFFFFFu) ^ (g >> 24)) : a;
  }
  return h;
}

bool vuStrMatch(const void *testKey, const void *existingKey) {
  return vuStrEquals(static_cast<const char *>(testKey), static_cast<const char *>(existingKey));
}

int32_t vuStrComp(const void *test, const void *existing) {
  return vuStrCmp(static_cast<const char *>(test), static_cast<const char *>(existing));
}
