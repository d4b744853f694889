/*
 * Pins down the function tables by which lists and maps hash, match, order, store, read back and
 * release their items. The first tests take handles: ready-made ones are shared, heaped ones are
 * copied and released one by one, and bad ones are refused. The others mostly call the functions
 * behind a handle: `in` turns an item into the stored pointer word, `out` reads it back, `comp`
 * takes two stored words, and `match` an item and a stored word. The last test passes NULL items
 * through real containers.
 */
#include "vu_type.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vu_list.h"
#include "vu_map.h"
#include "vu_time.h"
#include "vu_type_record.h"

namespace {

// Gives the stored form of a small integer: its value as pointer bits, not an address to read.
// word(-1) has every bit set.
void *word(intptr_t value) { return reinterpret_cast<void *>(value); }

TEST(TypeDescriptors, ReadyMadeOnesAreSharedAndNeverReleased) {
  vuType readyMade[] = {vuTypeInt64(), vuTypeLong(),   vuTypeInt32(),  vuTypeInt16(),
                        vuTypeInt8(),  vuTypeBool(),   vuTypeIntPtr(), vuTypeStrRef(),
                        vuTypeStrDup(), vuTypeStrFree(), vuTypePtrFree()};
  for (vuType type : readyMade) {
    EXPECT_EQ(vuTypeClone(type), type);
    EXPECT_EQ(vuTypeFree(type), nullptr);
    int32_t code = -1;
    EXPECT_EQ(vu::typeSpecGet(type, &code), type);  // still valid after the release
    EXPECT_EQ(code, VXEC_OK);
  }
  EXPECT_EQ(vuTypeClone(nullptr), nullptr);
  EXPECT_EQ(vuTypeClone(reinterpret_cast<vuType>(1)), nullptr);
  EXPECT_EQ(vuTypeFree(reinterpret_cast<vuType>(1)), nullptr);
  // Readable memory on the stack, so it can be told from a descriptor only by its contents.
  // Passing it on to the allocator would be an invalid free.
  uint64_t notADescriptor[4] = {2305, 0, 0, 0};
  EXPECT_EQ(vuTypeFree(reinterpret_cast<vuType>(notADescriptor)), nullptr);
}

TEST(TypeDescriptors, HandleCheckGives64And77) {
  int32_t code = -1;
  EXPECT_EQ(vu::typeSpecGet(nullptr, &code), nullptr);
  EXPECT_EQ(code, VXEC_PARAMETER_NOT_SET);
  // An address this low is refused with the same code as a readable block that holds something
  // else, while nullptr has a code of its own.
  EXPECT_EQ(vu::typeSpecGet(reinterpret_cast<vuType>(0xFFFE), &code), nullptr);
  EXPECT_EQ(code, VXEC_INVALID_PARAMETER);
  uint64_t otherWord[4] = {2305, 0, 0, 0};
  EXPECT_EQ(vu::typeSpecGet(reinterpret_cast<vuType>(otherWord), &code), nullptr);
  EXPECT_EQ(code, VXEC_INVALID_PARAMETER);
}

TEST(TypeDescriptors, HeapedOnesAreCopiedByCloneAndReleased) {
  vuType type = vuTypeNew(vuStrHash, vuStrMatch, vuStrComp, nullptr, nullptr, nullptr);
  typeSpec *spec = vu::typeSpecGet(type);
  ASSERT_NE(spec, nullptr);
  EXPECT_TRUE(spec->heaped);
  EXPECT_EQ(spec->hash, vuStrHash);
  EXPECT_EQ(spec->free, nullptr);

  vuType clone = vuTypeClone(type);
  ASSERT_NE(clone, type);
  typeSpec *copy = vu::typeSpecGet(clone);
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->heaped);
  EXPECT_EQ(copy->match, vuStrMatch);
  EXPECT_EQ(copy->comp, vuStrComp);
  // The clone is a separate heap copy, so both handles need their own release.
  EXPECT_EQ(vuTypeFree(type), nullptr);
  EXPECT_EQ(vuTypeFree(clone), nullptr);

  vuType pointers = vuTypePtr(vuClear);
  typeSpec *ptrSpec = vu::typeSpecGet(pointers);
  ASSERT_NE(ptrSpec, nullptr);
  EXPECT_EQ(ptrSpec->hash, vuPtrHash);
  EXPECT_EQ(ptrSpec->match, vuPtrMatch);
  EXPECT_EQ(ptrSpec->comp, vuPtrComp);
  EXPECT_EQ(ptrSpec->free, vuClear);
  EXPECT_EQ(ptrSpec->in, nullptr);
  EXPECT_EQ(ptrSpec->out, nullptr);
  vuTypeFree(pointers);
}

/* Each integer width: the stored word is the value sign-extended, the hash
 * is that word, and `out` cuts it back to the width. */
template <class T>
void checkIntegerType(vuType type, T value) {
  typeSpec *spec = vu::typeSpecGet(type);
  ASSERT_NE(spec, nullptr);
  void *stored = spec->in(&value);
  EXPECT_EQ(stored, word(static_cast<intptr_t>(value)));
  // Widening through int64_t first copies the sign: -1 as int32_t hashes to 2^64 - 1, not to 2^32
  // - 1.
  EXPECT_EQ(spec->hash(&value), static_cast<vu_uint>(static_cast<int64_t>(value)));
  EXPECT_TRUE(spec->match(&value, stored));
  // Callers must pass a value below the maximum of T, as one is added here. It also makes `other`
  // the larger one, so comp gives -1 below.
  T other = static_cast<T>(value + 1);
  EXPECT_FALSE(spec->match(&other, stored));
  EXPECT_EQ(spec->comp(stored, spec->in(&other)), value < other ? -1 : 1);
  EXPECT_EQ(spec->comp(stored, stored), 0);

  T out = 0;
  EXPECT_EQ(spec->out(stored, &out), VXEC_OK);
  EXPECT_EQ(out, value);
  EXPECT_EQ(spec->out(stored, nullptr), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(spec->free, nullptr);
}

TEST(TypeFunctions, IntegersLiveInThePointerWord) {
  // Too large for 32 bits, so a cut on the way in or out would show. INT32_MIN below tries the
  // lowest value.
  checkIntegerType<long>(vuTypeLong(), -9000000000L);
  checkIntegerType<long>(vuTypeLong(), 42);
  checkIntegerType<int32_t>(vuTypeInt32(), -1);
  checkIntegerType<int32_t>(vuTypeInt32(), INT32_MIN);
  checkIntegerType<int16_t>(vuTypeInt16(), -300);
  checkIntegerType<int16_t>(vuTypeInt16(), 32000);
  checkIntegerType<int8_t>(vuTypeInt8(), -100);
  checkIntegerType<int8_t>(vuTypeInt8(), 7);
}

TEST(TypeFunctions, Int32MinusOneFillsTheWord) {
  int32_t minusOne = -1;
  EXPECT_EQ(vuInt32RefPtr(&minusOne), word(-1));
  EXPECT_EQ(vuInt32Hash(&minusOne), UINT64_MAX);
  int32_t out = 0;
  EXPECT_EQ(vuRefPtrInt32(word(-1), &out), VXEC_OK);
  EXPECT_EQ(out, -1);
}

TEST(TypeFunctions, Int64IsAHeapCopy) {
  int64_t value = -1234567890123LL;
  void *stored = vuInt64(&value);
  ASSERT_NE(stored, &value);
  EXPECT_EQ(*static_cast<int64_t *>(stored), value);
  EXPECT_EQ(vuInt64Hash(&value), static_cast<vu_uint>(value));
  EXPECT_TRUE(vuInt64Match(&value, stored));

  int64_t out = 99;
  EXPECT_EQ(vuRefPtrInt64(stored, &out), VXEC_OK);
  EXPECT_EQ(out, value);
  EXPECT_EQ(vuRefPtrInt64(nullptr, &out), VXEC_OK);  // a NULL stored item reads 0
  EXPECT_EQ(out, 0);
  EXPECT_EQ(vuRefPtrInt64(stored, nullptr), VXEC_PARAMETER_NOT_SET);

  int64_t bigger = value + 1;
  void *other = vuInt64(&bigger);
  // Ordered by the numbers behind the pointers, as the heap addresses say nothing about the
  // values.
  EXPECT_EQ(vuInt64Comp(stored, other), -1);
  EXPECT_EQ(vuInt64Comp(other, stored), 1);
  EXPECT_EQ(vuInt64Comp(stored, stored), 0);
  // `stored` must not be used after this line; each heap copy is released once through the type's
  // own function.
  EXPECT_EQ(vu::typeSpecGet(vuTypeInt64())->free(stored), nullptr);
  vuClearFunc release = vu::typeSpecGet(vuTypeInt64())->free;
  release(other);
}

TEST(TypeFunctions, BoolsAreOneByteAndAnyNonZeroWordIsTrue) {
  bool yes = true;
  bool no = false;
  EXPECT_EQ(vuBoolRefPtr(&yes), word(1));
  EXPECT_EQ(vuBoolRefPtr(&no), word(0));
  EXPECT_EQ(vuBoolHash(&yes), 1u);
  // The word 2 is matched by its truth, not its bits, so it equals true and, in the comparison
  // below, also 1.
  EXPECT_TRUE(vuBoolMatch(&yes, word(2)));
  EXPECT_FALSE(vuBoolMatch(&no, word(2)));
  EXPECT_TRUE(vuBoolMatch(&no, word(0)));
  EXPECT_EQ(vuBoolComp(word(0), word(1)), -1);
  EXPECT_EQ(vuBoolComp(word(2), word(1)), 0);

  bool out = false;
  EXPECT_EQ(vuRefPtrBool(word(2), &out), VXEC_OK);
  EXPECT_TRUE(out);
  EXPECT_EQ(vuRefPtrBool(word(0), &out), VXEC_OK);
  EXPECT_FALSE(out);
}

TEST(TypeFunctions, PointersCompareAsSignedWords) {
  EXPECT_EQ(vuPtrHash(word(0x1234)), 0x1234u);
  EXPECT_TRUE(vuPtrMatch(word(8), word(8)));
  EXPECT_FALSE(vuPtrMatch(word(8), word(16)));
  // Signed order puts -1 before 1; read as unsigned, the same word would be the largest of all.
  EXPECT_EQ(vuPtrComp(word(-1), word(1)), -1);
  EXPECT_EQ(vuPtrComp(word(16), word(8)), 1);
}

TEST(TypeFunctions, StringHashIsTheElfHash) {
  EXPECT_EQ(vuStrHash(""), 0u);
  // Each step shifts by four bits and adds the byte: 97, then 97 * 16 + 98 = 1650, then 1650 * 16
  // + 99 = 26499.
  EXPECT_EQ(vuStrHash("abc"), 26499u);
  // Long enough that the high nibble folds back: stays within 28 bits.
  EXPECT_LT(vuStrHash("a fairly long key that overflows the nibbles"), 1u << 28);
  EXPECT_EQ(vuStrHash("\xff\xfe"), (0xffu << 4) + 0xfeu);  // bytes are unsigned
}

TEST(TypeFunctions, StringsCompareWithNullFirst) {
  EXPECT_EQ(vuStrComp(nullptr, nullptr), 0);
  EXPECT_TRUE(vuStrMatch(nullptr, nullptr));
  // NULL is a value of its own, sorted before the empty string and not equal to it.
  EXPECT_EQ(vuStrComp(nullptr, ""), -1);
  EXPECT_EQ(vuStrComp("", nullptr), 1);
  EXPECT_FALSE(vuStrMatch(nullptr, ""));
  EXPECT_EQ(vuStrComp("b", "a"), 1);
  EXPECT_EQ(vuStrComp("\x80", "a"), 1);  // unsigned bytes
  char copy[] = "abc";
  EXPECT_TRUE(vuStrMatch("abc", copy));
}

TEST(TypeFunctions, StrDupCopiesAndStrFreeTakesOver) {
  typeSpec *dup = vu::typeSpecGet(vuTypeStrDup());
  char original[] = "text";
  auto *stored = static_cast<char *>(dup->in(original));
  ASSERT_NE(stored, original);
  EXPECT_STREQ(stored, "text");
  EXPECT_EQ(dup->in(nullptr), nullptr);
  EXPECT_EQ(dup->free(stored), nullptr);

  // No `in` means the given pointer is stored as it is. Strings of this type are then released by
  // `free`, while those of the StrRef type below stay with the caller.
  typeSpec *owned = vu::typeSpecGet(vuTypeStrFree());
  EXPECT_EQ(owned->in, nullptr);
  EXPECT_NE(owned->free, nullptr);
  typeSpec *ref = vu::typeSpecGet(vuTypeStrRef());
  EXPECT_EQ(ref->in, nullptr);
  EXPECT_EQ(ref->free, nullptr);
}

/* An integer or boolean item is read through its address, so the
 * containers refuse a NULL one instead of reading through it. */
TEST(TypeFunctions, ContainersRefuseNullIntegerItems) {
  for (vuType type : {vuTypeInt64(), vuTypeLong(), vuTypeInt32(), vuTypeInt16(), vuTypeInt8(), vuTypeBool()}) {
    vuList list = vuListNew(type);
    EXPECT_EQ(vuListAppendPtr(list, nullptr), VXEC_PARAMETER_NOT_SET);
    EXPECT_EQ(vuListInsertIdx(list, 0, nullptr), VXEC_PARAMETER_NOT_SET);
    EXPECT_EQ(vuListSize(list, nullptr), 0u);
    vuListFree(list);

    vuMap map = vuMapNew(vuTypeStrRef(), type);
    // The key is valid, so the refusal comes from the NULL data alone, and the size shows that no
    // entry was left behind.
    EXPECT_EQ(vuMapPutData(map, "key", nullptr, nullptr), VXEC_PARAMETER_NOT_SET);
    EXPECT_EQ(vuMapSize(map, nullptr), 0u);
    vuMapFree(map);
  }
  // Pointer and string types take NULL items as they are.
  vuList strings = vuListNew(vuTypeStrDup());
  EXPECT_EQ(vuListAppendPtr(strings, nullptr), VXEC_OK);
  vuListFree(strings);
}

}  // namespace
