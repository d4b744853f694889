/*
 * Pins down what callers of the map, set and key-list calls may rely on: result codes, ownership
 * of keys and values, table growth and what ends a walk. The type descriptors given at creation
 * settle how keys and values are handled, so the tests vary them and watch the effect. A walk
 * keeps its position in the map itself: vuMapFirstSet starts it and vuMapNextSet goes on. Two
 * tests read buckets and table directly, so they also depend on the internal record.
 */
#include "vu_map.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vu_map_record.h"
#include "vu_string.h"

namespace {

using Strings = std::vector<std::string>;

/* The keys of a walk with vuMapFirstSet / vuMapNextSet. */
Strings walkKeys(vuMap map) {
  Strings keys;
  const char *key = nullptr;
  // Any code but VXEC_OK ends the loop, so a failed walk looks like a finished one.
  for (int32_t rc = vuMapFirstSet(map, &key, nullptr); rc == VXEC_OK; rc = vuMapNextSet(map, &key, nullptr)) {
    keys.emplace_back(key);
  }
  return keys;
}

/* The items of a string list. */
Strings listItems(vuList list) {
  Strings out;
  vuListElmt e = vuListHead(list, nullptr);
  // The element marks the end, not the item: vuListHead stands before the first item, each call
  // moves e on, and e turns null when the items are used up.
  for (void *item = vuListNextData(&e, nullptr); e != nullptr; item = vuListNextData(&e, nullptr)) {
    out.emplace_back(static_cast<const char *>(item));
  }
  return out;
}

TEST(Maps, PutAndGetWithStringKeysAndLongValues) {
  vuMap map = vuMapNew(vuTypeStrDup(), vuTypeLong());
  ASSERT_NE(map, nullptr);
  long five = 5;
  char key[] = "a";
  EXPECT_EQ(vuMapPutData(map, key, &five, nullptr), VXEC_OK);
  key[0] = 'z';  // the map copied the key
  long value = 0;
  EXPECT_EQ(vuMapGetValue(map, "a", &value), VXEC_OK);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(vuMapGetValue(map, "b", &value), VXEC_GENERAL);
  // An absent key is a normal answer for vuMapHasKey, hence VXEC_OK, while vuMapGetValue reports
  // VXEC_GENERAL for it.
  int32_t code = -1;
  EXPECT_FALSE(vuMapHasKey(map, "b", &code));
  EXPECT_EQ(code, VXEC_OK);
  EXPECT_TRUE(vuMapHasKey(map, "a", &code));

  // A present key with existingVal: 324, the stored value, nothing changed.
  long six = 6;
  void *existing = nullptr;
  EXPECT_EQ(vuMapPutData(map, "a", &six, &existing), VXEC_FILE_EXISTS);
  // An integer value comes back in the pointer itself: existing holds the number 5 and must not be
  // dereferenced.
  EXPECT_EQ(reinterpret_cast<intptr_t>(existing), 5);
  // Without it the value is replaced (and the old key copy released).
  EXPECT_EQ(vuMapPutData(map, "a", &six, nullptr), VXEC_OK);
  EXPECT_EQ(vuMapGetValue(map, "a", &value), VXEC_OK);
  EXPECT_EQ(value, 6);
  EXPECT_EQ(vuMapSize(map, &code), 1u);

  EXPECT_EQ(vuMapPutData(map, nullptr, &six, nullptr), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(vuMapGetValue(map, "a", nullptr), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(vuMapFree(map), nullptr);
}

TEST(Maps, BadHandlesAndKeyTypes) {
  int32_t code = -1;
  // A handle that is neither null nor a map: null gives VXEC_PARAMETER_NOT_SET, this one
  // VXEC_INVALID_PARAMETER.
  auto *small = reinterpret_cast<vuMap>(1);
  EXPECT_EQ(vuMapSize(nullptr, &code), 0u);
  EXPECT_EQ(code, VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(vuMapPutData(small, "a", nullptr, nullptr), VXEC_INVALID_PARAMETER);
  EXPECT_FALSE(vuMapHasKey(small, "a", &code));
  EXPECT_EQ(code, VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vuMapFree(small), nullptr);

  // No hash and match: no map, and both (heaped) descriptors are released.
  EXPECT_EQ(vuMapNew(vuTypePtrFree(), vuTypeStrDup()), nullptr);
  EXPECT_EQ(vuMapNew(vuTypeNew(nullptr, vuStrMatch, nullptr, nullptr, nullptr, nullptr), vuTypePtr(nullptr)),
            nullptr);
  EXPECT_EQ(vuMapNew(nullptr, nullptr), nullptr);
}

TEST(MapsDeathTest, AnInvalidValueTypeEndsTheProcess) {
  // EXPECT_DEATH runs the call in a child process and matches its stderr. The key type is valid,
  // so only the value type can be at fault.
  EXPECT_DEATH(vuMapNew(vuTypeStrRef(), reinterpret_cast<vuType>(1)),
               "Failed map creation due an invalid valSpec parameter");
}

TEST(MapGrowth, TheTableDoublesAtTheEightiethEntryAndAWalkSeesEveryEntryOnce) {
  vuMap map = vuMapNew(vuTypeStrDup(), vuTypeInt32());
  std::set<std::string> expected;
  // 79 entries stay below 16 * 5 = 80, so the table keeps 16 buckets. The 80th put doubles it to
  // 32, and the next doubling comes at 32 * 5 = 160.
  for (int32_t i = 0; i < 79; ++i) {
    const std::string key = "key-" + std::to_string(i);
    ASSERT_EQ(vuMapPutData(map, key.c_str(), &i, nullptr), VXEC_OK);
    expected.insert(key);
  }
  EXPECT_EQ(map->buckets, 16u);
  int32_t eightieth = 79;
  ASSERT_EQ(vuMapPutData(map, "key-79", &eightieth, nullptr), VXEC_OK);
  expected.insert("key-79");
  EXPECT_EQ(map->buckets, 32u);
  for (int32_t i = 80; i < 170; ++i) {
    ASSERT_EQ(vuMapPutData(map, ("key-" + std::to_string(i)).c_str(), &i, nullptr), VXEC_OK);
    expected.insert("key-" + std::to_string(i));
  }
  EXPECT_EQ(map->buckets, 64u);  // 160 entries made 64

  // A multiset keeps repeats, so an entry visited twice shows up just as a missed one does.
  std::multiset<std::string> seen;
  const char *key = nullptr;
  int32_t value = -1;
  for (int32_t rc = vuMapFirstSet(map, &key, &value); rc == VXEC_OK; rc = vuMapNextSet(map, &key, &value)) {
    // Number i was stored under "key-i", so this proves that key and value come from the same
    // entry.
    EXPECT_EQ("key-" + std::to_string(value), key);
    seen.insert(key);
  }
  EXPECT_EQ(seen, std::multiset<std::string>(expected.begin(), expected.end()));
  for (const auto &k : expected) {
    int32_t v = -1;
    ASSERT_EQ(vuMapGetValue(map, k.c_str(), &v), VXEC_OK);
    EXPECT_EQ("key-" + std::to_string(v), k);
  }
  vuMapFree(map);
}

TEST(MapIteration, EmptyMapEmptiesTheDestinations) {
  vuMap map = vuMapNew(vuTypeInt64(), vuTypeStrRef());
  int64_t key = 99;
  const char *value = "garbage";
  EXPECT_EQ(vuMapFirstSet(map, &key, &value), VXEC_FILE_NOT_FOUND);
  EXPECT_EQ(key, 0);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(vuMapFirstSet(map, nullptr, nullptr), VXEC_PARAMETER_NOT_SET);
  vuMapFree(map);
}

TEST(MapIteration, PutsRemovalsAndRemoveAllEndTheWalk) {
  using Change = void (*)(vuMap);
  // Lambdas without captures convert to the plain function pointer Change. Removing an absent key
  // is included: it takes nothing out, yet it ends the walk.
  const Change changes[] = {
      [](vuMap m) { vuMapPutData(m, "new", nullptr, nullptr); },
      [](vuMap m) {
        void *old = nullptr;
        vuMapPutData(m, "a", nullptr, &old);  // even a put that changes nothing
      },
      [](vuMap m) { vuMapRemoveData(m, "a", nullptr); },
      [](vuMap m) { vuMapRemoveData(m, "absent", nullptr); },
      [](vuMap m) { vuMapRemoveAll(m); },
  };
  for (Change change : changes) {
    // A new map for each change, so that no earlier change can have ended the walk already.
    vuMap map = vuMapNew(vuTypeStrDup(), nullptr);
    const char *key = nullptr;
    EXPECT_EQ(vuMapNextSet(map, &key, nullptr), VXEC_INVALID_STATE);  // never started
    vuMapPutData(map, "a", nullptr, nullptr);
    vuMapPutData(map, "b", nullptr, nullptr);
    ASSERT_EQ(vuMapFirstSet(map, &key, nullptr), VXEC_OK);
    change(map);
    // Only one of the two keys has been read, so without the change this call would still have a
    // key to give.
    EXPECT_EQ(vuMapNextSet(map, &key, nullptr), VXEC_INVALID_STATE);
    vuMapFree(map);
  }
}

TEST(MapIteration, TheEndStaysTheEnd) {
  vuMap map = vuMapNew(vuTypeStrRef(), nullptr);
  vuMapPutData(map, "only", nullptr, nullptr);
  const char *key = nullptr;
  EXPECT_EQ(vuMapFirstSet(map, &key, nullptr), VXEC_OK);
  EXPECT_STREQ(key, "only");
  // The end has its own code and may be asked for again; VXEC_INVALID_STATE is for a walk that was
  // never started or was broken off.
  EXPECT_EQ(vuMapNextSet(map, &key, nullptr), VXEC_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(vuMapNextSet(map, &key, nullptr), VXEC_FILE_NOT_FOUND);
  vuMapFree(map);
}

TEST(MapRemoval, AStrDupValueGoesToTheCallerOnlyThroughADestination) {
  vuMap map = vuMapNew(vuTypeStrDup(), vuTypeStrDup());
  vuMapPutData(map, "k1", "v1", nullptr);
  vuMapPutData(map, "k2", "v2", nullptr);
  char *value = nullptr;
  // With a destination the map gives up its copy of "v1", and the caller must free it. Without
  // one, as for "k2" below, the map releases the copy itself.
  EXPECT_EQ(vuMapRemoveData(map, "k1", &value), VXEC_OK);
  EXPECT_STREQ(value, "v1");
  free(value);
  EXPECT_EQ(vuMapRemoveData(map, "k2", nullptr), VXEC_OK);
  EXPECT_EQ(vuMapRemoveData(map, "k2", nullptr), VXEC_GENERAL);
  EXPECT_EQ(vuMapSize(map, nullptr), 0u);

  vuMapPutData(map, "k3", "v3", nullptr);
  const char *borrowed = nullptr;
  // Unlike a removal, a get only lends the pointer: the map still owns "v3" and releases it in
  // vuMapFree, so it must not be freed here.
  EXPECT_EQ(vuMapGetValue(map, "k3", &borrowed), VXEC_OK);
  EXPECT_STREQ(borrowed, "v3");
  vuMapFree(map);
}

TEST(MapRemoval, Int64ValuesComeOutAsIntegers) {
  vuMap map = vuMapNew(vuTypeInt64(), vuTypeInt64());
  int64_t key = -7;
  int64_t value = INT64_MAX;
  vuMapPutData(map, &key, &value, nullptr);
  int64_t out = 0;
  EXPECT_EQ(vuMapGetValue(map, &key, &out), VXEC_OK);
  EXPECT_EQ(out, INT64_MAX);
  // Cleared so that the check after the removal cannot pass on what the get left behind.
  out = 0;
  EXPECT_EQ(vuMapRemoveData(map, &key, &out), VXEC_OK);  // written, then the copy released
  EXPECT_EQ(out, INT64_MAX);
  vuMapFree(map);
}

TEST(MapBuckets, NegativeIntegerKeysLandByTheirBitPattern) {
  vuMap map = vuMapNew(vuTypeInt32(), nullptr);
  int32_t minusOne = -1;
  vuMapPutData(map, &minusOne, nullptr, nullptr);
  // Widening -1 with its sign gives 64 one-bits. With 16 buckets the low four bits choose the
  // slot, which is 15.
  ASSERT_NE(map->table[15], nullptr);
  EXPECT_EQ(map->table[15]->hash, UINT64_MAX);
  EXPECT_TRUE(vuMapHasKey(map, &minusOne, nullptr));
  int32_t key = 0;
  EXPECT_EQ(vuMapFirstSet(map, &key, nullptr), VXEC_OK);
  EXPECT_EQ(key, -1);
  vuMapFree(map);
}

TEST(MapKeyLists, CopyableKeysAreCopiedAndOthersBorrowed) {
  // Strings of StrDup: the list holds copies that outlive the map.
  vuMap dup = vuMapNew(vuTypeStrDup(), nullptr);
  vuMapPutData(dup, "one", nullptr, nullptr);
  vuMapPutData(dup, "two", nullptr, nullptr);
  // Bucket order need not be the order of the puts, so the expected order is taken from a walk.
  const Strings order = walkKeys(dup);
  vuList keys = nullptr;
  ASSERT_EQ(vuMapKeyList(dup, &keys), VXEC_OK);
  const char *key = nullptr;
  // vuMapKeyList uses the map's own walk position, so calling it in the middle of a walk loses the
  // caller's place.
  EXPECT_EQ(vuMapNextSet(dup, &key, nullptr), VXEC_FILE_NOT_FOUND);  // the walk ran to its end
  // Freed before the list is read, since borrowed keys would dangle here.
  vuMapFree(dup);
  EXPECT_EQ(listItems(keys), order);
  vuListFree(keys);

  // Strings the map owns (StrFree): borrowed, released once, by the map.
  vuMap owned = vuMapNew(vuTypeStrFree(), nullptr);
  // The map takes over the string from vuStrDup, so the test must not free it.
  vuMapPutData(owned, vuStrDup("mine"), nullptr, nullptr);
  ASSERT_EQ(vuMapKeyList(owned, &keys), VXEC_OK);
  EXPECT_EQ(listItems(keys), (Strings{"mine"}));
  vuListFree(keys);
  EXPECT_TRUE(vuMapHasKey(owned, "mine", nullptr));
  vuMapFree(owned);

  EXPECT_EQ(vuMapKeyList(nullptr, &keys), VXEC_PARAMETER_NOT_SET);
  vuMap empty = vuMapNew(vuTypeStrRef(), nullptr);
  EXPECT_EQ(vuMapKeyList(empty, nullptr), VXEC_PARAMETER_NOT_SET);
  vuMapFree(empty);
}

// Puts the values as keys, lists them and reads the list after the map is gone. The values must be
// distinct: a duplicate would merge into one key but still count twice in the expected multiset.
template <class T>
void checkIntegerKeyList(vuType type, std::vector<T> values) {
  vuMap map = vuMapNew(type, nullptr);
  for (const T value : values) {
    T v = value;  // the map reads the caller's variable
    ASSERT_EQ(vuMapPutData(map, &v, nullptr, nullptr), VXEC_OK);
  }
  vuList keys = nullptr;
  ASSERT_EQ(vuMapKeyList(map, &keys), VXEC_OK);
  vuMapFree(map);
  std::multiset<T> listed;
  vuListElmt e = vuListHead(keys, nullptr);
  T key{};
  while (vuListNextDataTo(&e, &key) == VXEC_OK && e != nullptr) listed.insert(key);
  EXPECT_EQ(listed, std::multiset<T>(values.begin(), values.end()));
  vuListFree(keys);
}

TEST(MapKeyLists, IntegerAndBooleanKeysAreListedByValue) {
  checkIntegerKeyList<int64_t>(vuTypeInt64(), {INT64_MIN, -1, 0, 42});
  // 1L << 40 needs a long wider than 32 bits; cut to 32 bits it would become 0 and collide with
  // the key before it.
  checkIntegerKeyList<long>(vuTypeLong(), {-5, 0, 1L << 40});
  checkIntegerKeyList<int32_t>(vuTypeInt32(), {INT32_MIN, -1, 7});
  // 300 and -300 do not fit in 8 bits, so narrowing them would show.
  checkIntegerKeyList<int16_t>(vuTypeInt16(), {-300, 300});
  checkIntegerKeyList<int8_t>(vuTypeInt8(), {-128, 127});
  checkIntegerKeyList<bool>(vuTypeBool(), {false, true});
}

TEST(Sets, ItemsAreUniqueAndRemovalOfAnAbsentItemGives99) {
  vuSet set = vuSetNew(vuTypeStrDup());
  EXPECT_EQ(vuSetPutItem(set, "x"), VXEC_OK);
  // Unlike a map put with existingVal, putting an equal item again reports VXEC_OK; only the size
  // shows that nothing was added.
  EXPECT_EQ(vuSetPutItem(set, "x"), VXEC_OK);
  EXPECT_EQ(vuSetSize(set, nullptr), 1u);
  EXPECT_EQ(vuSetRemoveItem(set, "y"), VXEC_GENERAL);
  EXPECT_TRUE(vuSetHasItem(set, "x", nullptr));
  vuSetPutItem(set, "z");

  std::set<std::string> seen;
  const char *item = nullptr;
  for (int32_t rc = vuSetFirstSet(set, &item); rc == VXEC_OK; rc = vuSetNextSet(set, &item)) seen.insert(item);
  EXPECT_EQ(seen, (std::set<std::string>{"x", "z"}));
  EXPECT_EQ(vuSetFirstSet(set, nullptr), VXEC_PARAMETER_NOT_SET);

  vuList items = nullptr;
  EXPECT_EQ(vuSetItemList(set, &items), VXEC_OK);
  EXPECT_EQ(vuListSize(items, nullptr), 2u);
  vuListFree(items);
  // Empties the set but leaves the handle alive, so vuSetFree still has to follow.
  EXPECT_EQ(vuSetRemoveAll(set), VXEC_OK);
  EXPECT_EQ(vuSetSize(set, nullptr), 0u);
  EXPECT_EQ(vuSetFree(set), nullptr);
}

TEST(Sets, PuttingTheStoredPointerAgainKeepsIt) {
  vuSet set = vuSetNew(vuTypeStrFree());
  char *item = vuStrDup("held");
  EXPECT_EQ(vuSetPutItem(set, item), VXEC_OK);
  EXPECT_EQ(vuSetPutItem(set, item), VXEC_OK);  // must not release what it keeps
  EXPECT_TRUE(vuSetHasItem(set, "held", nullptr));
  char *other = vuStrDup("held");
  EXPECT_EQ(vuSetPutItem(set, other), VXEC_OK);  // an equal item replaces (and releases) the old one
  const char *stored = nullptr;
  EXPECT_EQ(vuSetFirstSet(set, &stored), VXEC_OK);
  // Compares addresses, because both strings read "held". The old item has been released by now
  // and must not be touched.
  EXPECT_EQ(stored, other);
  vuSetFree(set);
}

TEST(Maps, ThreadsPuttingAndRemovingDistinctKeys) {
  vuMap map = vuMapNew(vuTypeLong(), vuTypeLong());
  std::vector<std::thread> threads;
  for (long t = 0; t < 4; ++t) {
    threads.emplace_back([map, t] {
      for (long i = 0; i < 1000; ++i) {
        // Thread t owns the keys from t * 10000 to t * 10000 + 999, so no two threads meet on a
        // key and each result code is predictable.
        const long key = t * 10000 + i;
        ASSERT_EQ(vuMapPutData(map, &key, &i, nullptr), VXEC_OK);
        if (i % 2 == 1) {
          ASSERT_EQ(vuMapRemoveData(map, &key, nullptr), VXEC_OK);
        }
      }
    });
  }
  for (auto &t : threads) t.join();
  // Each thread removes its 500 odd numbers and keeps 500, and 4 * 500 = 2000.
  EXPECT_EQ(vuMapSize(map, nullptr), 2000u);
  // 30998 is thread 3 with i = 998, an even number and therefore still present.
  long key = 30998;
  long value = 0;
  EXPECT_EQ(vuMapGetValue(map, &key, &value), VXEC_OK);
  EXPECT_EQ(value, 998);
  vuMapFree(map);
}

}  // namespace
