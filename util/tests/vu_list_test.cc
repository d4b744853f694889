/*
 * Covers the list both as a plain container and as a queue between threads. A walk starts at the
 * head, an element without an item, and each advance steps to the next element before reading it;
 * a null element marks the end. The bounded tests start writers on their own threads, wait until
 * the list's counters show them blocked, and then pop, unbind or free to see who goes on and with
 * what result. That wait fixes the order of events, without which the outcome would depend on
 * scheduling.
 */
#include "vu_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "vu_list_record.h"
#include "vu_string.h"

namespace {

using Clock = std::chrono::steady_clock;

/* The items of a string list, NULL as "(null)". */
std::vector<std::string> items(vuList list) {
  std::vector<std::string> out;
  vuListElmt e = vuListHead(list, nullptr);
  // A null item is legal in these lists, so the loop ends on the element and not on the item.
  for (void *item = vuListNextData(&e, nullptr); e != nullptr; item = vuListNextData(&e, nullptr)) {
    out.emplace_back(item != nullptr ? static_cast<const char *>(item) : "(null)");
  }
  return out;
}

using Strings = std::vector<std::string>;

/* A StrRef list of one-letter items. */
vuList lettersList(const char *letters) {
  // The list stores bare pointers to these strings, so they have to outlive it; static literals
  // do.
  static const char *const kLetters[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
  vuList list = vuListNew(vuTypeStrRef());
  // Accepts the letters a to h: 'c' minus 'a' is 2, which picks "c".
  for (const char *l = letters; *l != '\0'; ++l) vuListAppendPtr(list, kLetters[*l - 'a']);
  return list;
}

/* The element of the item at `index`. */
vuListElmt elementAt(vuList list, int index) {
  vuListElmt e = vuListHead(list, nullptr);
  // The head comes before item 0, so index 0 takes one step and index 2 takes three.
  for (int i = 0; i <= index; ++i) e = vuListNextElmt(e, nullptr);
  return e;
}

TEST(Lists, EmptyListHasOnlyItsHead) {
  vuList list = vuListNew(vuTypeStrRef());
  int32_t code = -1;
  vuListElmt tail = vuListTail(list, &code);
  EXPECT_EQ(tail, vuListHead(list, nullptr));
  EXPECT_TRUE(vuListElmtIsHead(tail, &code));
  EXPECT_EQ(code, VXEC_OK);
  EXPECT_TRUE(vuListElmtIsTail(tail, nullptr));
  // Three refusals on an empty list carry three codes: nothing to pop, an index out of range, and
  // the removal of an element when there are none. The tail passed to the last one is the head
  // itself.
  EXPECT_EQ(vuListPop(list, &code), nullptr);
  EXPECT_EQ(code, VXEC_FILE_NOT_FOUND);
  EXPECT_EQ(vuListRemoveIdx(list, 0, &code), nullptr);
  EXPECT_EQ(code, VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vuListRemove(list, &tail, &code), nullptr);
  EXPECT_EQ(code, VXEC_INVALID_STATE);

  const auto start = Clock::now();
  EXPECT_EQ(vuListTryPop(list, 0, &code), nullptr);
  EXPECT_EQ(code, VXEC_FILE_NOT_FOUND);
  // A limit of zero must not wait at all; half a second leaves room for a busy machine.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));

  alloc_chars joined = vuListJoin(list, ",", &code);
  // Joining nothing still gives an allocated string, which the caller frees.
  EXPECT_STREQ(joined, "");
  free(joined);
  EXPECT_EQ(vuListFree(list), nullptr);
}

TEST(Lists, BadHandles) {
  // Null and an impossible small address get different codes, and neither may be dereferenced.
  auto *small = reinterpret_cast<vuList>(1);
  int32_t code = -1;
  EXPECT_EQ(vuListAppendPtr(nullptr, "a"), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(vuListAppendPtr(small, "a"), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vuListSize(small, &code), 0u);
  EXPECT_EQ(code, VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vuListHead(nullptr, &code), nullptr);
  EXPECT_EQ(code, VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(vuListFree(small), nullptr);
  EXPECT_EQ(vuListNextData(nullptr, &code), nullptr);
  EXPECT_EQ(code, VXEC_PARAMETER_NOT_SET);
  // A null element inside a valid variable is refused like a missing variable; this is also the
  // state of a walk that has ended.
  vuListElmt none = nullptr;
  EXPECT_EQ(vuListNextData(&none, &code), nullptr);
  EXPECT_EQ(code, VXEC_PARAMETER_NOT_SET);
  vuListElmt bad = reinterpret_cast<vuListElmt>(2);
  EXPECT_EQ(vuListNextDataTo(&bad, nullptr), VXEC_INVALID_PARAMETER);

  // An element of another list is refused.
  vuList one = lettersList("ab");
  vuList other = lettersList("c");
  vuListElmt foreign = elementAt(other, 0);
  // Linking or unlinking through another list's element would corrupt both chains, so membership
  // is checked first. The items compared below show that the refusals changed nothing.
  EXPECT_EQ(vuListInsertAfter(one, foreign, "x"), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vuListRemoveDataTo(one, &foreign, nullptr), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vuListRemoveDataTo(one, nullptr, nullptr), VXEC_PARAMETER_NOT_SET);
  vuListElmt head = vuListHead(one, nullptr);
  EXPECT_EQ(vuListRemoveDataTo(one, &head, nullptr), VXEC_INVALID_PARAMETER);  // the head
  EXPECT_EQ(items(one), (Strings{"a", "b"}));
  vuListFree(one);
  vuListFree(other);
}

TEST(ListsDeathTest, AnInvalidValueTypeEndsTheProcess) {
  // vuListNew reports no code, so a bad value type ends the process, and the text is matched
  // against its error output.
  EXPECT_DEATH(vuListNew(reinterpret_cast<vuType>(1)), "Failed list creation");
}

TEST(ListIndexes, ReadAndRemoveIndexes) {
  // Indexes from 0 count from the front and negative ones from the back: -1 is the last item, and
  // -3 becomes 3 - 3 = 0, the first. INT32_MIN is included because negating it overflows.
  struct Case {
    int32_t index;
    const char *item; /* NULL: out of range */
  } cases[] = {{0, "a"},  {1, "b"},  {2, "c"},       {-1, "c"},      {-2, "b"},
               {-3, "a"}, {3, nullptr}, {-4, nullptr}, {INT32_MAX, nullptr}, {INT32_MIN, nullptr}};
  vuList list = lettersList("abc");
  for (const Case &c : cases) {
    int32_t code = -1;
    void *item = vuListIdxData(list, c.index, &code);
    if (c.item == nullptr) {
      EXPECT_EQ(code, VXEC_INVALID_PARAMETER) << c.index;
      // A refused removal leaves the list as it was, so one list serves this whole loop.
      EXPECT_EQ(vuListRemoveIdxDataTo(list, c.index, nullptr), VXEC_INVALID_PARAMETER) << c.index;
    } else {
      EXPECT_EQ(code, VXEC_OK) << c.index;
      EXPECT_STREQ(static_cast<const char *>(item), c.item) << c.index;
    }
  }
  // Reading needs a destination, while a removal may go without one and then drops the item.
  EXPECT_EQ(vuListIdxDataTo(list, 0, nullptr), VXEC_PARAMETER_NOT_SET);
  vuListFree(list);

  for (const Case &c : cases) {
    if (c.item == nullptr) continue;
    // Each successful removal shifts the indexes, so every case starts from a new list.
    vuList fresh = lettersList("abc");
    int32_t code = -1;
    EXPECT_STREQ(static_cast<const char *>(vuListRemoveIdx(fresh, c.index, &code)), c.item);
    EXPECT_EQ(code, VXEC_OK);
    EXPECT_EQ(vuListSize(fresh, nullptr), 2u);
    vuListFree(fresh);
  }
}

TEST(ListIndexes, InsertInFrontOfTheDesignatedItem) {
  // Unlike reading, inserting accepts an index out of range and appends. With three items, -1
  // means 3 - 1 = 2, in front of "c", while -4 and 5 both land at the end.
  struct Case {
    int32_t index;
    Strings expected;
  } cases[] = {
      {0, {"x", "a", "b", "c"}},  {1, {"a", "x", "b", "c"}},  {2, {"a", "b", "x", "c"}},
      {3, {"a", "b", "c", "x"}},  {5, {"a", "b", "c", "x"}},  {-1, {"a", "b", "x", "c"}},
      {-3, {"x", "a", "b", "c"}}, {-4, {"a", "b", "c", "x"}}, {INT32_MIN, {"a", "b", "c", "x"}},
  };
  for (const auto &c : cases) {
    vuList list = lettersList("abc");
    EXPECT_EQ(vuListInsertIdx(list, c.index, "x"), VXEC_OK);
    EXPECT_EQ(items(list), c.expected) << c.index;
    vuListFree(list);
  }
  vuList empty = vuListNew(vuTypeStrRef());
  EXPECT_EQ(vuListInsertIdx(empty, 0, "x"), VXEC_OK);
  EXPECT_EQ(items(empty), (Strings{"x"}));
  vuListFree(empty);
}

TEST(ListInserts, BeforeAndAfterAnElement) {
  // A null element and the head both stand for the front, whether the insert goes before or after.
  struct Case {
    bool before;
    int at; /* -1: NULL, -2: the head */
    Strings expected;
  } cases[] = {
      {true, -1, {"x", "a", "b", "c"}}, {false, -1, {"x", "a", "b", "c"}}, {true, -2, {"x", "a", "b", "c"}},
      {false, -2, {"x", "a", "b", "c"}}, {true, 1, {"a", "x", "b", "c"}},  {false, 1, {"a", "b", "x", "c"}},
      {false, 2, {"a", "b", "c", "x"}},  {true, 0, {"x", "a", "b", "c"}},
  };
  for (const auto &c : cases) {
    vuList list = lettersList("abc");
    vuListElmt e = c.at == -1 ? nullptr : c.at == -2 ? vuListHead(list, nullptr) : elementAt(list, c.at);
    const int32_t rc = c.before ? vuListInsertBefore(list, e, "x") : vuListInsertAfter(list, e, "x");
    EXPECT_EQ(rc, VXEC_OK);
    EXPECT_EQ(items(list), c.expected) << c.before << " " << c.at;
    // Index -1 asks for the end of the list, which must agree with the forward walk once "x" has
    // become the last item.
    EXPECT_STREQ(static_cast<const char *>(vuListIdxData(list, -1, nullptr)), c.expected.back().c_str());
    vuListFree(list);
  }
}

TEST(ListWalks, RemovingDuringAWalkContinuesWithTheNextItem) {
  vuList list = lettersList("abcde");
  Strings seen;
  vuListElmt e = vuListHead(list, nullptr);
  for (void *item = vuListNextData(&e, nullptr); e != nullptr; item = vuListNextData(&e, nullptr)) {
    const std::string text = static_cast<const char *>(item);
    seen.push_back(text);
    // Picks the first, a middle and the last item, the places where the links to head and tail
    // differ.
    if (text == "a" || text == "c" || text == "e") {
      int32_t code = -1;
      // The removal adjusts e so that the following advance yields the item after the removed one;
      // without that the walk would read a released element.
      EXPECT_EQ(vuListRemove(list, &e, &code), item);
      EXPECT_EQ(code, VXEC_OK);
    }
  }
  EXPECT_EQ(seen, (Strings{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(items(list), (Strings{"b", "d"}));
  EXPECT_STREQ(static_cast<const char *>(vuListIdxData(list, -1, nullptr)), "d");  // the tail moved back
  EXPECT_TRUE(vuListElmtIsTail(vuListTail(list, nullptr), nullptr));

  // Removing every item through the walk empties the list.
  e = vuListHead(list, nullptr);
  for (vuListNextData(&e, nullptr); e != nullptr; vuListNextData(&e, nullptr)) vuListRemoveDataTo(list, &e, nullptr);
  EXPECT_EQ(vuListSize(list, nullptr), 0u);
  // With the last item gone the tail must fall back to the head, as in a new list.
  EXPECT_EQ(vuListTail(list, nullptr), vuListHead(list, nullptr));
  vuListFree(list);
}

TEST(ListOwnership, StrDupItemsGoToTheCallerOnlyThroughADestination) {
  vuList list = vuListNew(vuTypeStrDup());
  char text[] = "one";
  vuListAppendPtr(list, text);
  text[0] = 'X';  // the list holds its own copy
  vuListAppendPtr(list, "two");
  vuListAppendPtr(list, "three");
  int32_t code = -1;
  // The returned copy now belongs to the caller. "two" and "three" remain, so index 0 below is
  // "two".
  auto *popped = static_cast<char *>(vuListPop(list, &code));
  EXPECT_STREQ(popped, "one");
  free(popped);  // the caller's now

  EXPECT_EQ(vuListRemoveIdxDataTo(list, 0, nullptr), VXEC_OK);  // released by the list
  EXPECT_EQ(items(list), (Strings{"three"}));
  EXPECT_EQ(vuListClear(list), VXEC_OK);
  EXPECT_EQ(vuListSize(list, nullptr), 0u);
  vuListAppendPtr(list, "left for the release");
  vuListFree(list);
}

TEST(ListOwnership, Int64ItemsComeOutAsIntegers) {
  vuList list = vuListNew(vuTypeInt64());
  // The list copies the integer behind the address, so the loop variable may be reused at once.
  for (int64_t v : {INT64_MIN, int64_t{0}, INT64_MAX}) EXPECT_EQ(vuListAppendPtr(list, &v), VXEC_OK);

  std::vector<int64_t> walked;
  vuListElmt e = vuListHead(list, nullptr);
  int64_t value = 0;
  while (vuListNextDataTo(&e, &value) == VXEC_OK && e != nullptr) walked.push_back(value);
  EXPECT_EQ(walked, (std::vector<int64_t>{INT64_MIN, 0, INT64_MAX}));

  value = 1;
  EXPECT_EQ(vuListPopDataTo(list, &value), VXEC_OK);  // the heap copy is released
  EXPECT_EQ(value, INT64_MIN);
  int32_t code = -1;
  // The pointer's bits carry the integer itself here, which takes a 64-bit pointer to hold
  // INT64_MAX.
  EXPECT_EQ(reinterpret_cast<intptr_t>(vuListIdxData(list, -1, &code)), INT64_MAX);
  EXPECT_EQ(code, VXEC_OK);
  vuListFree(list);
}

TEST(ListOwnership, Int32ItemsLiveInTheWord) {
  vuList list = vuListNew(vuTypeInt32());
  // A negative value shows that the sign survives being stored in a pointer-sized word.
  int32_t minusOne = -1;
  vuListAppendPtr(list, &minusOne);
  int32_t out = 0;
  EXPECT_EQ(vuListIdxDataTo(list, 0, &out), VXEC_OK);
  EXPECT_EQ(out, -1);
  EXPECT_EQ(vuListPopDataTo(list, nullptr), VXEC_OK);  // nothing to release
  vuListFree(list);
}

TEST(ListJoin, NullItemsKeepTheirDelimiter) {
  vuList list = vuListNew(vuTypeStrRef());
  vuListAppendPtr(list, "a");
  vuListAppendPtr(list, nullptr);
  vuListAppendPtr(list, "b");
  int32_t code = -1;
  alloc_chars joined = vuListJoin(list, ",", &code);
  // The null item adds no text but both commas stay. Without a delimiter the texts are simply run
  // together.
  EXPECT_STREQ(joined, "a,,b");
  EXPECT_EQ(code, VXEC_OK);
  free(joined);
  joined = vuListJoin(list, nullptr, nullptr);
  EXPECT_STREQ(joined, "ab");
  free(joined);
  vuListFree(list);
}

TEST(ListSort, IsStableAndAscending) {
  vuList list = vuListNew(vuTypeStrRef());
  const char *b1 = "b";
  // An array is needed, since two equal literals may share one address and the check for stability
  // could not tell them apart.
  char b2[] = "b";  // equal text at another address
  const char *in[] = {b1, "a", b2, "c"};
  for (const char *s : in) vuListAppendPtr(list, s);
  // Taken before the sort. Sorting moves items between elements, so this handle stays valid while
  // its item changes; advancing from it reaches index 1, a "b".
  vuListElmt first = elementAt(list, 0);
  EXPECT_EQ(vuListSort(list), VXEC_OK);
  EXPECT_EQ(items(list), (Strings{"a", "b", "b", "c"}));
  EXPECT_EQ(vuListIdxData(list, 1, nullptr), b1);
  EXPECT_EQ(vuListIdxData(list, 2, nullptr), static_cast<void *>(b2));
  // The elements stayed; the first one now holds the smallest item.
  EXPECT_STREQ(static_cast<const char *>(vuListNextData(&first, nullptr)), "b");
  vuListFree(list);

  vuList unsorted = vuListNew(vuTypePtrFree());
  // This value type has no comparison, and sorting refuses instead of guessing an order.
  EXPECT_EQ(vuListSort(unsorted), VXEC_PARAMETER_NOT_SET);
  vuListFree(unsorted);
}

/* Sort keys in the high bits, arrival order in the low bits: comparing by
 * key alone, a stable sort leaves the low bits ascending within each key. */
int32_t compareHighBits(const void *a, const void *b) {
  const auto ka = reinterpret_cast<uintptr_t>(a) >> 16;
  const auto kb = reinterpret_cast<uintptr_t>(b) >> 16;
  // Comparing avoids a subtraction, whose unsigned result could wrap and lose its sign when
  // narrowed to 32 bits.
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

TEST(ListSort, KeepsArrivalOrderOfEqualItemsInALargeList) {
  vuList list = vuListNew(vuTypeNew(nullptr, nullptr, compareHighBits, nullptr, nullptr, nullptr));
  unsigned seed = 12345;
  // Counting from 1 keeps the very first item above the initial previous of 0. The highest number,
  // 5000, fits in the low 16 bits and so never spills into the key.
  for (uintptr_t i = 1; i <= 5000; ++i) {
    seed = seed * 1103515245u + 12345u;
    // With 37 keys for 5000 items about 135 share each key, so an unstable sort would almost
    // certainly show. The fixed seed repeats the same sequence on every run.
    const uintptr_t key = (seed >> 8) % 37;
    vuListAppendPtr(list, reinterpret_cast<void *>((key << 16) | i));
  }
  ASSERT_EQ(vuListSort(list), VXEC_OK);
  uintptr_t previous = 0;
  vuListElmt e = vuListHead(list, nullptr);
  for (void *item = vuListNextData(&e, nullptr); e != nullptr; item = vuListNextData(&e, nullptr)) {
    const auto current = reinterpret_cast<uintptr_t>(item);
    ASSERT_LT(previous, current);  // by key, then by arrival
    previous = current;
  }
  EXPECT_EQ(vuListSize(list, nullptr), 5000u);
  vuListFree(list);
}

/* --- Queues ---------------------------------------------------------------- */

TEST(TimedPops, WaitForAnItemOrTheLimit) {
  vuList list = vuListNew(vuTypeStrRef());
  auto start = Clock::now();
  int32_t code = -1;
  EXPECT_EQ(vuListTryPop(list, 200, &code), nullptr);
  EXPECT_EQ(code, VXEC_FILE_NOT_FOUND);
  // Five milliseconds less than the limit allow for rounding between clocks.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(195));

  std::atomic<int32_t> readCode{-1};
  std::atomic<const char *> read{nullptr};
  std::thread reader([&] {
    int32_t rc = -1;
    // Adding this limit to the current time would overflow; the pop must wait all the same and not
    // return at once.
    read.store(static_cast<const char *>(vuListTryPop(list, INT64_MAX, &rc)));  // no limit to speak of
    readCode.store(rc);
  });
  // Makes sure the reader is really waiting, so that the append has to wake it.
  ASSERT_TRUE(vxtest::Eventually([&] { return list->readers.load() == 1; }));
  start = Clock::now();
  EXPECT_EQ(vuListAppendPtr(list, "item"), VXEC_OK);
  reader.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(readCode.load(), VXEC_OK);
  EXPECT_STREQ(read.load(), "item");
  vuListFree(list);
}

/* Appends on its own thread and reports the result. */
struct Writer {
  // Stays at -1 until the insert returns, which lets a test tell a blocked writer from a finished
  // one. It is declared before the thread because members are initialised in that order and the
  // thread stores into it.
  std::atomic<int32_t> rc{-1};
  std::thread thread;

  template <class Insert>
  explicit Writer(Insert insert) : thread([this, insert] { rc.store(insert()); }) {}
  // Joining here means an insert that is still blocked would hang the test, so tests let their
  // writers go before the scope ends.
  ~Writer() {
    if (thread.joinable()) thread.join();
  }
};

TEST(BoundedLists, OrderedWritersGoOnInArrivalOrder) {
  vuList list = vuListNewBound(vuTypeStrRef(), 2, true);
  vuListAppendPtr(list, "x");
  vuListAppendPtr(list, "y");
  const char *const names[] = {"w1", "w2", "w3", "w4"};
  // A Writer's thread holds its address, so it must not move when the vector grows; the pointers
  // keep it in place.
  std::vector<std::unique_ptr<Writer>> writers;
  for (int i = 0; i < 4; ++i) {
    writers.push_back(std::make_unique<Writer>([list, &names, i] { return vuListAppendPtr(list, names[i]); }));
    // The next writer starts after this one is counted as waiting, which makes arrival order
    // certain.
    ASSERT_TRUE(vxtest::Eventually([&] { return list->waiters.load() == i + 1; }));  // waiting, in this order
  }
  Strings popped;
  // Popping "x" lets w1 in, "y" lets w2 in, and so on, so the list is back at two items before
  // each of the first five pops. From the fifth on no writer is left and it drains.
  for (int i = 0; i < 6; ++i) {
    int32_t code = -1;
    // Each pop lets exactly the earliest waiting writer in.
    ASSERT_TRUE(vxtest::Eventually([&] { return vuListSize(list, nullptr) == 2 || i >= 4; }));
    auto *item = static_cast<const char *>(vuListPop(list, &code));
    ASSERT_EQ(code, VXEC_OK);
    popped.emplace_back(item);
    if (i < 4) {
      ASSERT_TRUE(vxtest::Eventually([&] { return writers[i]->rc.load() == VXEC_OK; }));
    }
  }
  EXPECT_EQ(popped, (Strings{"x", "y", "w1", "w2", "w3", "w4"}));
  EXPECT_EQ(list->waiters.load(), 0);
  vuListFree(list);
}

TEST(BoundedLists, UnbindingReleasesWaitingWritersAndBindingRestoresTheLimit) {
  vuList list = vuListNewBound(vuTypeStrRef(), 1, true);
  vuListAppendPtr(list, "x");
  Writer first([list] { return vuListAppendPtr(list, "a"); });
  Writer second([list] { return vuListAppendPtr(list, "b"); });
  ASSERT_TRUE(vxtest::Eventually([&] { return list->waiters.load() == 2; }));
  // Lifting the limit must wake both writers, not just one, and leaves three items in a list
  // bounded to 1.
  EXPECT_EQ(vuListBind(list, false), VXEC_OK);
  ASSERT_TRUE(vxtest::Eventually([&] { return first.rc.load() == VXEC_OK && second.rc.load() == VXEC_OK; }));
  EXPECT_EQ(vuListSize(list, nullptr), 3u);
  /* A writer that comes to the list while it is over its limit and unbound
   * passes as well, though no removal ever makes room. */
  Writer late([list] { return vuListAppendPtr(list, "late"); });
  ASSERT_TRUE(vxtest::Eventually([&] { return late.rc.load() == VXEC_OK; }));
  EXPECT_EQ(vuListSize(list, nullptr), 4u);

  EXPECT_EQ(vuListBind(list, true), VXEC_OK);
  Writer third([list] { return vuListAppendPtr(list, "c"); });
  ASSERT_TRUE(vxtest::Eventually([&] { return list->waiters.load() == 1; }));
  // Four items against a limit of 1: room appears when the list is empty, so "c" needs all four
  // pops.
  for (int i = 0; i < 4; ++i) vuListPop(list, nullptr);
  ASSERT_TRUE(vxtest::Eventually([&] { return third.rc.load() == VXEC_OK; }));

  vuList unbounded = vuListNew(nullptr);
  // A list created without a limit has none to switch.
  EXPECT_EQ(vuListBind(unbounded, false), VXEC_INVALID_STATE);
  vuListFree(unbounded);
  vuListFree(list);
}

TEST(BoundedLists, ReleasingTheListEndsEveryWaitWith98) {
  vuList list = vuListNewBound(vuTypeStrDup(), 1, true);
  vuListAppendPtr(list, "x");
  Writer w1([list] { return vuListAppendPtr(list, "a"); });
  Writer w2([list] { return vuListInsertIdx(list, 0, "b"); });
  // Both writers must be inside their wait before the list is released; one arriving later would
  // use freed memory.
  ASSERT_TRUE(vxtest::Eventually([&] { return list->waiters.load() == 2; }));

  vuList queue = vuListNew(vuTypeStrDup());
  Writer reader([queue] { return vuListTryPopDataTo(queue, 60000, nullptr); });
  ASSERT_TRUE(vxtest::Eventually([&] { return queue->readers.load() == 1; }));

  const auto start = Clock::now();
  EXPECT_EQ(vuListFree(list), nullptr);
  EXPECT_EQ(vuListFree(queue), nullptr);
  // The reader was prepared to wait a minute, so ending within seconds shows that the release woke
  // it.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  w1.thread.join();
  w2.thread.join();
  reader.thread.join();
  EXPECT_EQ(w1.rc.load(), VXEC_USER_ABORT);
  EXPECT_EQ(w2.rc.load(), VXEC_USER_ABORT);
  EXPECT_EQ(reader.rc.load(), VXEC_USER_ABORT);
}

/* A writer waiting to insert next to an element that another thread removes
 * inserts where the element stood. */
TEST(BoundedLists, WaitingInsertFollowsItsRemovedElement) {
  struct Case {
    const char *letters;
    int at;
    bool before;
    Strings expected;
  } cases[] = {
      {"abc", 1, false, {"a", "x", "c"}},  // after b: after a
      {"abc", 1, true, {"a", "x", "c"}},   // before b: before c
      {"abc", 2, true, {"a", "b", "x"}},   // before the last: appended
      {"abc", 0, false, {"x", "b", "c"}},  // after the first: first
  };
  for (const auto &c : cases) {
    // Three items fill the list, so the insert has to wait until the removal makes room.
    vuList list = vuListNewBound(vuTypeStrRef(), 3, false);
    static const char *const kLetters[] = {"a", "b", "c"};
    for (const char *l = c.letters; *l != '\0'; ++l) vuListAppendPtr(list, kLetters[*l - 'a']);
    vuListElmt e = elementAt(list, c.at);
    // Captures by reference, so c, list and e must stay alive until the join below.
    Writer writer([&] { return c.before ? vuListInsertBefore(list, e, "x") : vuListInsertAfter(list, e, "x"); });
    ASSERT_TRUE(vxtest::Eventually([&] { return list->waiters.load() == 1; }));
    // One removal does two things: it frees a place and takes away the element the writer refers
    // to. For "abc" at 1, b goes, and "x" lands between a and c.
    EXPECT_EQ(vuListRemoveIdxDataTo(list, c.at, nullptr), VXEC_OK);
    ASSERT_TRUE(vxtest::Eventually([&] { return writer.rc.load() == VXEC_OK; }));
    EXPECT_EQ(items(list), c.expected) << c.at << " " << c.before;
    writer.thread.join();
    vuListFree(list);
  }
}

/* Producers hand items to one consumer through a small ordered queue:
 * nothing is lost and each producer's items arrive in its order. */
TEST(BoundedLists, ProducersAndAConsumerLoseNothing) {
  constexpr int kProducers = 4;
  constexpr int kItems = 500;
  vuList queue = vuListNewBound(vuTypeLong(), 4, true);
  std::vector<std::thread> producers;
  for (long p = 0; p < kProducers; ++p) {
    producers.emplace_back([queue, p] {
      for (long i = 0; i < kItems; ++i) {
        // Packs producer and sequence number into one value: producer 2, item 7 is 200007, which
        // divides back into 2 and 7. Sequence numbers must stay below 100000.
        const long item = p * 100000 + i;
        ASSERT_EQ(vuListAppendPtr(queue, &item), VXEC_OK);
      }
    });
  }
  // Starts below 0 so that each producer's first item counts as an advance.
  std::vector<long> last(kProducers, -1);
  int received = 0;
  while (received < kProducers * kItems) {
    long item = 0;
    // The limit turns a lost item into a failed assertion instead of an endless wait.
    const int32_t rc = vuListTryPopDataTo(queue, 5000, &item);
    ASSERT_EQ(rc, VXEC_OK);
    const long p = item / 100000;
    // Strictly rising numbers together with the total of 2000 leave no room for a gap or a
    // duplicate.
    ASSERT_LT(last[p], item % 100000);
    last[p] = item % 100000;
    ++received;
  }
  for (auto &t : producers) t.join();
  EXPECT_EQ(vuListSize(queue, nullptr), 0u);
  vuListFree(queue);
}

}  // namespace
