/*
 * Checks the base helpers one by one with fixed inputs: error text, allocation, version order,
 * random range, errno mapping, system queries and handle checks. The tests share no fixture, but
 * the error text belongs to the thread and outlasts a test, so the tests that set it directly also
 * clear it at the end.
 */
#include "vu_base.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <thread>

#include "vu_handle.h"

namespace {

TEST(LastError, IsPerThreadAndStartsEmpty) {
  vuSetError("main %d", 1);
  std::string other = "unset";
  // Joined at once, so `other` is complete before it is read.
  std::thread([&] { other = vuLastError(); }).join();
  EXPECT_EQ(other, "");
  EXPECT_STREQ(vuLastError(), "main 1");
  vuClearError();
  EXPECT_STREQ(vuLastError(), "");
}

TEST(LastError, IsCutAt2047Characters) {
  const std::string longText(5000, 'x');
  vuSetError("%s", longText.c_str());
  EXPECT_EQ(std::string(vuLastError()), std::string(2047, 'x'));
  // A null format clears the text, like vuClearError().
  vuSetError(nullptr);
  EXPECT_STREQ(vuLastError(), "");
}

TEST(Allocation, ZeroCountsGiveNullAndNullBufferIsUntouched) {
  EXPECT_EQ(vuMallocSize(0, 8), nullptr);
  EXPECT_EQ(vuMallocSize(8, 0), nullptr);
  // Unlike realloc, a null buffer is not taken as a request for a new one.
  EXPECT_EQ(vuReallocSize(nullptr, 4, 4), nullptr);
  EXPECT_EQ(vuMemDup(nullptr, 4), nullptr);

  auto *mem = static_cast<unsigned char *>(vuMallocSize(4, 4));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(mem[i], 0);
  // The last of the 4 * 4 bytes; it must survive growing the buffer to 8 * 4.
  mem[15] = 7;
  mem = static_cast<unsigned char *>(vuReallocSize(mem, 8, 4));
  EXPECT_EQ(mem[15], 7);
  free(mem);
}

TEST(AllocationDeathTest, OverflowingProductEndsTheProcess) {
  // SIZE_MAX / 2 times 4 does not fit in size_t. The death runs in a child process, so `mem` below
  // stays valid here.
  EXPECT_DEATH(vuMallocSize(SIZE_MAX / 2, 4), "failed to allocate");
  void *mem = vuMallocSize(1, 1);
  EXPECT_DEATH(vuReallocSize(mem, SIZE_MAX / 2, 4), "failed to reallocate");
  free(mem);
}

// 1.10 is above 1.9 because 10 > 9, where comparing characters would say the opposite. When one
// version is a prefix of the other, the longer is greater, and null sorts below any version.
TEST(VersionComp, ComparesNumberByNumber) {
  struct Case {
    const char *v1, *v2;
    int expected;
  } cases[] = {
      {"1.10", "1.9", 1},          {"2", "2", 0},
      {nullptr, "1", -1},          {"1", nullptr, 1},
      {nullptr, nullptr, 0},       {"1.2", "1.2.0", -1},
      {"1.2.0", "1.2", 1},         {"3.0.1-18440", "3.0.1-18439", 1},
      {"3.0.1-18440", "3.0.1-18440", 0}, {"1.x", "1.0", 1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(vuVersionComp(c.v1, c.v2), c.expected)
        << (c.v1 ? c.v1 : "NULL") << " vs " << (c.v2 ? c.v2 : "NULL");
  }
}

TEST(SemiRandomNumber, StaysInRangeEvenAtTheLargestMaximum) {
  for (int i = 0; i < 100; ++i) {
    // The first argument is the width and the second the start: 2 and 10 give 10 to 12, both ends
    // included.
    const long n = vuSemiRandomNumber(2, 10);
    EXPECT_GE(n, 10);
    EXPECT_LE(n, 12);
  }
  // A width of ULONG_MAX plus one wraps to 0.
  vuSemiRandomNumber(ULONG_MAX, 0);  // must not divide by zero
}

TEST(Errno, MapsToResultCodes) {
  struct Case {
    int err;
    int32_t code;
  } cases[] = {{EPERM, 69}, {EACCES, 69}, {EMFILE, 69}, {ENOENT, 60}, {ENOTDIR, 60},
               {EEXIST, 324}, {EINVAL, 77}, {EROFS, 70}, {ENOSPC, 99}};
  for (const auto &c : cases) EXPECT_EQ(errno2vxec(c.err), c.code) << c.err;
}

TEST(System, FixedTextsHostnameAndEnvironment) {
  EXPECT_STREQ(vuVersion(), "2.0.0-4254");
  EXPECT_STREQ(vuGetOs(), "osx");
  char *host = vuGetHostname();
  ASSERT_NE(host, nullptr);
  EXPECT_GT(std::string(host).size(), 0u);
  // The caller owns the returned name.
  free(host);
  setenv("VU_BASE_TEST_VAR", "value", 1);
  EXPECT_STREQ(vuGetenv("VU_BASE_TEST_VAR"), "value");
  EXPECT_EQ(vuGetenv("VU_BASE_TEST_UNSET_VAR"), nullptr);
  EXPECT_EQ(vuGetenv(nullptr), nullptr);
}

TEST(Handles, NullSmallIntegersAndOtherWordsAreRefused) {
  struct Record {
    vu_uint type;
  } rec{VU_TYPE_STRING};
  // Starts at a value that none of the checks expect, so the first one proves that the code was
  // written.
  int32_t code = -1;
  EXPECT_EQ(vu::handleGet<Record>(nullptr, VU_TYPE_STRING, &code), nullptr);
  EXPECT_EQ(code, VXEC_PARAMETER_NOT_SET);
  /* (void*)1 would crash if it were read. */
  EXPECT_EQ(vu::handleGet<Record>(reinterpret_cast<void *>(1), VU_TYPE_STRING, &code), nullptr);
  EXPECT_EQ(code, VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vu::handleGet<Record>(reinterpret_cast<void *>(0xFFFE), VU_TYPE_STRING, &code), nullptr);
  EXPECT_EQ(code, VXEC_INVALID_PARAMETER);
  // A readable record of another type is refused as well.
  EXPECT_EQ(vu::handleGet<Record>(&rec, VU_TYPE_LIST, &code), nullptr);
  EXPECT_EQ(code, VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vu::handleGet<Record>(&rec, VU_TYPE_STRING, &code), &rec);
  EXPECT_EQ(code, VXEC_OK);
}

}  // namespace
