#include "cc_conventions.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cryptopp/osrng.h>

#include <string>
#include <thread>

#include "cc_encoding.h"

namespace {

TEST(CcVersion, IsTheLibraryVersionText) { EXPECT_STREQ(ccVersion(), "8.7.0.3-713"); }

TEST(CcThreadError, IsASpaceOnAThreadThatNeverFailed) {
  std::string seen;
  std::thread([&] { seen = ccGetError(); }).join();
  EXPECT_EQ(seen, " ");
}

TEST(CcThreadError, EachThreadReadsItsOwnFailure) {
  std::string first, second;
  std::thread a([&] {
    EXPECT_EQ(ccEncodedSize(10, 30), 0u);
    first = ccGetError();
  });
  std::thread b([&] {
    EXPECT_EQ(ccDecodedSize(10, 31), 0u);
    second = ccGetError();
  });
  a.join();
  b.join();
  EXPECT_EQ(first, "invalid encoding [30]");
  EXPECT_EQ(second, "invalid encoding [31]");
}

TEST(CcThreadError, ClearingLeavesTheNextReadAtASpace) {
  ASSERT_EQ(ccEncodedSize(1, 99), 0u);
  EXPECT_STREQ(ccGetError(), "invalid encoding [99]");
  ASSERT_EQ(ccEncodedSize(1, CC_ENC_HEX), 3u);
  EXPECT_STREQ(ccGetError(), " ");
}

TEST(CcThreadError, IsCutAt510Characters) {
  nuvacor::setError("%s", std::string(2000, 'x').c_str());
  EXPECT_EQ(std::string(ccGetError()), std::string(510, 'x'));
}

// Crypto++ throws from its own library (its random source cannot open the
// system's when the process has no descriptor left); the reason becomes the
// thread's error text, in a build with the undefined-behaviour checks too.
[[noreturn]] void failInsideCryptoppWithoutDescriptors() {
  rlimit none = {};
  setrlimit(RLIMIT_NOFILE, &none);
  try {
    CryptoPP::byte block[8];
    CryptoPP::OS_GenerateRandomBlock(false, block, sizeof block);
  } catch (const std::exception &failure) {
    nuvacor::setErrorFrom(failure, "random: ", "unknown failure");
  }
  std::_Exit(std::string(ccGetError()).rfind("random: ", 0) == 0 ? 7 : 1);
}

TEST(CcThreadError, TakesTheReasonOfAFailureThrownInsideCryptopp) {
  EXPECT_EXIT(failInsideCryptoppWithoutDescriptors(), ::testing::ExitedWithCode(7), "");
}

}  // namespace
