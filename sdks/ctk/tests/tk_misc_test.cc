#include "tk_misc.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine_standin.h"
#include "lnuvacor.h"
#include "tk_machine.h"
#include "vu_cleaner.h"
#include "vu_file.h"
#include "vu_memory.h"

namespace {

using vu::FreeDeleter;

// Gives an optional, which keeps a null result apart from an empty text.
const auto take = vu::takeText;

// Shows a text as the shared cleaner would rewrite it, with registered secrets replaced by their
// masks. The result is copied before the vuString that holds it is freed.
std::string cleaned(const std::string &text) {
  vuString out = nullptr;
  vuCleanToString(vuGetCleaner(), text.c_str(), 0, &out);
  std::string result = vuStringGetCString(out);
  vuStringFree(out, false);
  return result;
}

class MiscTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standinReset();
    tkSetMachineSourceForTest("test-machine", "");
    ASSERT_EQ(newContext(&ctx_, nullptr, nullptr, nullptr, nullptr), VXEC_OK);
    tkSetEngineServices(ctx_, standinServices());
  }
  void TearDown() override {
    vuStopLogger();
    freeContext(ctx_);
  }
  tkctx *ctx_ = nullptr;
};

TEST(Misc, XorHexStringsTable) {
  // The result replaces the second text in place, in upper case, and only as far as the first one
  // reaches: "1" into "abc" changes a to B and leaves "bc". A character that is no hex digit
  // counts as zero, so "zz" only turns "0f" into "0F".
  struct Case {
    const char *first;
    const char *second;
    const char *expected;
  } cases[] = {{"12", "ab", "B9"}, {"zz", "0f", "0F"}, {"1", "abc", "Bbc"}, {"ff", "0F0F", "F00F"}, {"", "ab", "ab"}};
  for (const auto &c : cases) {
    std::string second = c.second;
    EXPECT_EQ(XorHexStrings(c.first, second.data()), VXEC_OK);
    EXPECT_EQ(second, c.expected) << c.first << " into " << c.second;
  }
  EXPECT_EQ(XorHexStrings(nullptr, nullptr), VXEC_PARAMETER_NOT_SET);
}

/* The registry's two properties are the machine code's two sources. */
TEST(Misc, RegistryEntriesAreTheMachineCodesSources) {
  const std::string longSerial(300, 'S');
  tkSetMachineSourceForTest("uuid-4711", longSerial);
  struct Case {
    const char *property;
    std::optional<std::string> expected;
  } cases[] = {
      {"IOPlatformUUID", "uuid-4711"},
      {"IOPlatformSerialNumber", std::string(255, 'S')}, /* at most 255 bytes survive */
      {"IOPlatformModel", std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(take(getMacRegistryEntry(c.property)), c.expected) << (c.property == nullptr ? "NULL" : c.property);
  }

  tkSetMachineSourceForTest("uuid-4711", "serial-0815");
  const std::string joined = *take(getMacRegistryEntry("IOPlatformUUID")) +
                             *take(getMacRegistryEntry("IOPlatformSerialNumber"));
  // The machine code is the SHA-256 text of both sources joined without a separator, here
  // "uuid-4711serial-0815".
  EXPECT_EQ(std::string(getMaschineCode()), *take(tkSHA256(joined.c_str())));
  // The setter takes no context, so the test values would otherwise outlast this test.
  tkSetMachineSourceForTest(std::nullopt, std::nullopt);
}

TEST(Misc, EmailValidatorTable) {
  struct Case {
    const char *address;
    bool valid;
  } cases[] = {
      {"anna@example.org", true},
      {"first.last+tag@mail.example.co", true},
      {"o'brien@example.org", true},
      {"user@localhost", false},
      {"two..dots@example.org", false},
      {".leading@example.org", false},
      {"trailing.@example.org", false},
      {"no-at.example.org", false},
      {"user@-bad.example", false},
      {"user@example.org\nBcc: x@y.z", false},
      {"", false},
  };
  for (const auto &c : cases) {
    // A refused address is still a completed check: the function returns false but sets VXEC_OK.
    // Starting at -1 proves that the code is written on every call.
    int32_t code = -1;
    EXPECT_EQ(isValidEmail(c.address, &code), c.valid) << c.address;
    EXPECT_EQ(code, VXEC_OK);
  }
  int32_t code = 0;
  // A null address is an error and not a verdict, so here the code differs.
  EXPECT_FALSE(isValidEmail(nullptr, &code));
  EXPECT_EQ(code, VXEC_PARAMETER_NOT_SET);
  /* A long hostile input is refused, not stuck on backtracking. */
  const std::string hostile = "a@" + std::string(20000, 'a') + "-";
  EXPECT_FALSE(isValidEmail(hostile.c_str(), &code));
}

TEST(Misc, ParameterListsKeepOrderAndTypes) {
  tkKvList *list = nullptr;
  ASSERT_EQ(newKvList(&list, "op", "connect"), VXEC_OK);
  // The count 3 keeps only "key" of "keyXX", while -1 takes the whole value.
  EXPECT_EQ(addKvN(list, "keyXX", 3, "value with space", -1), VXEC_OK);
  EXPECT_EQ(addKvFile(list, "file", "/tmp/x.bin", "application/octet-stream"), VXEC_OK);
  char *text = nullptr;
  EXPECT_EQ(kvListToString(list, &text), VXEC_OK);
  // Entries come out in the order they were added. Values are percent-encoded with lower-case hex
  // digits, and a space becomes %20 and not a plus sign.
  EXPECT_EQ(take(text), "op=connect&key=value%20with%20space&file=%2ftmp%2fx.bin");
  // The third entry is the file: its value is the path, and filePath marks it as such.
  EXPECT_TRUE(list->next->next->filePath);
  EXPECT_STREQ(list->next->next->mimeType, "application/octet-stream");
  EXPECT_EQ(addKv(list, nullptr, "x"), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(freeKvList(list), VXEC_OK);

  // A list with a foreign type must be refused before anything is freed or appended; this one
  // lives on the stack, so freeing it would corrupt the heap.
  tkKvList wrong{};
  wrong.type = 2305;
  EXPECT_EQ(freeKvList(&wrong), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(addKv(&wrong, "a", "b"), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(newKvList(nullptr, "a", "b"), VXEC_PARAMETER_NOT_SET);
}

TEST(Misc, Base64AndByteOrderMarks) {
  char *encoded = nullptr;
  ASSERT_EQ(b64Encode("hello", 5, &encoded), VXEC_OK);
  // The encoder ends its text with a newline, which the decoder below does not need.
  EXPECT_EQ(take(encoded), "aGVsbG8=\n");
  EXPECT_EQ(b64Encode("x", 0, &encoded), VXEC_PARAMETER_NOT_SET);
  uint8_t *bytes = nullptr;
  vusize length = 0;
  ASSERT_EQ(b64Decode("aGVsbG8=", &bytes, &length), VXEC_OK);
  EXPECT_EQ(length, 5u);
  // Reading the bytes as text relies on a terminating NUL behind the 5 bytes that length counts.
  EXPECT_EQ(take(reinterpret_cast<char *>(bytes)), "hello");
  // The length pointer is optional, and empty input yields an empty text, not null.
  ASSERT_EQ(b64Decode("", &bytes, nullptr), VXEC_OK);
  EXPECT_EQ(take(reinterpret_cast<char *>(bytes)), "");

  // The text behind a mark must not begin with a hex digit, or the C++ escape before it would
  // swallow that character.
  const char utf8[] = "\xEF\xBB\xBFtext";
  // The result points into the input behind the mark, 3 bytes on for UTF-8 and 2 for the FF FE
  // mark; it is no copy and must not be freed.
  EXPECT_EQ(stripBOM(utf8), utf8 + 3);
  const char le[] = "\xFF\xFEx";
  EXPECT_EQ(stripBOM(le), le + 2);
  // One byte of a three-byte mark is no mark, so the text stays whole.
  const char shortText[] = "\xEF";
  EXPECT_EQ(stripBOM(shortText), shortText);
  EXPECT_EQ(stripBOM(nullptr), nullptr);
}

TEST(Misc, DigestLengths) {
  EXPECT_EQ(take(tkSha1("abc", CC_ENC_HEX)), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  // A SHA-1 digest has 160 bits: 32 characters at 5 bits each, or 40 hex digits at 4 bits each.
  EXPECT_EQ(take(tkSha1("abc", CC_ENC_ZBASE32))->size(), 32u);
  EXPECT_EQ(take(tkSha1("abc", CC_ENC_HEX_LOWER))->size(), 40u);
  // tkSha1Mem writes lower-case digits, unlike tkSha1 with CC_ENC_HEX.
  EXPECT_EQ(take(tkSha1Mem("abc", 3)), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(take(tkSHA256("abc")), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  EXPECT_EQ(take(tkSha1File("/nonexistent/file")), std::nullopt);
}

/* A wait on the quit flag passes its time while the flag stays down (and
 * without a context), and ends through the wake once the flag is raised:
 * the wait asked for is far longer than the test may take, so a lost wake
 * shows as a test that never ends. */
TEST_F(MiscTest, QuitWaitEndsOnTheWakeAfterTheFlag) {
  std::atomic<bool> quit{false};
  // The context only borrows this local flag, so the pointer is cleared before the test returns
  // and TearDown frees the context.
  ctx_->quit = &quit;
  EXPECT_FALSE(tkWaitQuit(ctx_, 1));
  EXPECT_FALSE(tkWaitQuit(nullptr, 1));

  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
  std::thread waiter([&] {
    started.store(true);
    ended.store(tkWaitQuit(ctx_, 3600 * 1000));
  });
  while (!started.load()) std::this_thread::yield();
  /* Not an assertion: gives the waiter time to block, so that the wake and
   * not its first look at the flag ends it (either must end it). */
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The flag goes up before the wake: a waiter woken first would still find it down and could
  // sleep on.
  quit.store(true);
  tkWakeQuitWaiters();
  // Joining first makes sure that the waiter no longer reads the flag through the context when the
  // pointer is cleared.
  waiter.join();
  EXPECT_TRUE(ended.load());
  ctx_->quit = nullptr;
}

/* A file that exists but cannot be read is tried again after a pause; with
 * the quit flag raised the first pause ends the hashing, without a digest
 * and without the further tries. */
TEST_F(MiscTest, Sha1OfAnUnreadableFileStopsAtQuit) {
  /* A regular file whose first bytes (the process's page 0, never mapped)
   * no read can return. */
  const char *unreadable = "/proc/self/mem";
  ASSERT_TRUE(vuIsFile(unreadable));
  std::vector<std::string> lines;
  vuSetLogger(
      [](ptr user, uint32_t, trans_chars text) {
        // The user pointer is the address of lines, given to vuSetLogger below.
        if (text != nullptr) static_cast<std::vector<std::string> *>(user)->emplace_back(text);
      },
      VU_LOG_VERB, &lines, false, false);
  // Raised before the hashing starts, so the first pause finds it at once and the test need not
  // wait through any retries.
  std::atomic<bool> quit{true};
  ctx_->quit = &quit;
  EXPECT_EQ(take(tkSha1FileCtx(ctx_, unreadable)), std::nullopt);
  // The logger holds a pointer to the local lines, so it stops before they are counted and go out
  // of scope.
  vuStopLogger();
  ctx_->quit = nullptr;
  auto count = [&](const char *part) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string &line) { return line.find(part) != std::string::npos; });
  };
  EXPECT_EQ(count("will retry"), 1) << "one try, then the pause";
  EXPECT_EQ(count("the instance quits"), 1);
  EXPECT_EQ(count("giving up"), 0) << "no further tries";
}

TEST(Misc, EscapeRoundTrips) {
  // A quote is written as \q, so an escaped text holds no quote at all. Carriage returns are
  // dropped, so "\r\n" comes back as "\n" only.
  struct Case {
    const char *plain;
    const char *escaped;
  } cases[] = {{"a\tb\nc\"d\\e", "a\\tb\\nc\\qd\\\\e"}, {"line\r\nnext", "line\\nnext"}, {"", ""}};
  for (const auto &c : cases) {
    std::optional<std::string> escaped = take(escape(c.plain));
    EXPECT_EQ(escaped, c.escaped);
    std::string back = *escaped;
    // Unescaping works in place and can only shorten the text, so the string is cut at its new NUL
    // afterwards.
    unescape(back.data());
    back.resize(strlen(back.c_str()));
    std::string plain = c.plain;
    // The round trip is exact except for the carriage returns, which are taken out of the expected
    // text.
    std::erase(plain, '\r');
    EXPECT_EQ(back, plain);
  }
  // An unknown escape and a lone backslash at the end stay as they are.
  std::string unknown = "keep \\x and trailing \\";
  unescape(unknown.data());
  EXPECT_STREQ(unknown.c_str(), "keep \\x and trailing \\");
  EXPECT_EQ(take(escape(nullptr)), std::nullopt);
}

TEST_F(MiscTest, RecodeABoxUidFromHexToZbase32) {
  int32_t code = -1;
  // The uid's 40 hex digits are 20 bytes, or 160 bits, which make 32 zbase32 characters.
  EXPECT_EQ(take(recodeString(ctx_, "CAB0C369F633BD272244AEC778820619D08ABE72", CC_ENC_HEX, CC_ENC_ZBASE32, &code)),
            "3kacg4xsgq61qe1ri5dztyogd8eeixu1");
  EXPECT_EQ(code, VXEC_OK);
  EXPECT_EQ(take(recodeString(ctx_, "not hex", CC_ENC_HEX, CC_ENC_ZBASE32, &code)), std::nullopt);
  EXPECT_NE(code, VXEC_OK);
  EXPECT_EQ(take(recodeString(nullptr, "AB", CC_ENC_HEX, CC_ENC_ZBASE32, &code)), std::nullopt);
  EXPECT_EQ(code, VXEC_PARAMETER_NOT_SET);
}

TEST_F(MiscTest, DecryptedSecretIsMaskedInTheFollowingLine) {
  // AES-256 takes a 32-byte key, hence 64 hex digits; the IV is one 16-byte block.
  const char *key = "000102030405060708090A0B0C0D0E0F000102030405060708090A0B0C0D0E0F";
  const char *iv = "00112233445566778899AABBCCDDEEFF";
  char *cipher = nullptr;
  ASSERT_EQ(tkEncryptString("cbc-aes-256", "access-code-42", key, iv, &cipher), VXEC_OK);
  // Frees the cipher text on every way out, while the raw pointer stays usable for both
  // decryptions.
  std::unique_ptr<char, FreeDeleter> owned(cipher);
  int32_t code = -1;
  std::optional<std::string> plain =
      take(decryptString(ctx_, cipher, key, "cbc-aes-256", iv, true, "Holidays-CODE", &code));
  EXPECT_EQ(plain, "access-code-42");
  // Decrypting registered the plain text with the cleaner under the label passed in, and the mask
  // shows that label.
  EXPECT_EQ(cleaned("the code is access-code-42"), "the code is ^^^Holidays-CODE^^^");
  // Two bytes are too short for this cipher's key, so there is no text and the code reports the
  // failure.
  EXPECT_EQ(take(decryptString(ctx_, cipher, "0011", "cbc-aes-256", iv, true, "x", &code)), std::nullopt);
  EXPECT_NE(code, VXEC_OK);
}

TEST_F(MiscTest, CleanerDelSchedulesOrRemovesAtOnce) {
  // Without a label the mask reads SECRET.
  cleanerAdd(ctx_, "s3cr3t-one", nullptr);
  EXPECT_EQ(cleaned("s3cr3t-one"), "^^^SECRET^^^");
  cleanerDel(ctx_, "s3cr3t-one");
  /* The engine removes it later; until then it stays masked. */
  EXPECT_EQ(cleaned("s3cr3t-one"), "^^^SECRET^^^");
  EXPECT_EQ(standinSecrets().count("s3cr3t-one"), 1u);
  vuCleanRemove(vuGetCleaner(), "s3cr3t-one");

  // After this reset cleanerDel no longer leaves the removal to the engine, and the secret is
  // unmasked as soon as the call returns.
  standinReset(false);
  cleanerAdd(ctx_, "s3cr3t-two", "label");
  EXPECT_EQ(cleaned("s3cr3t-two"), "^^^label^^^");
  cleanerDel(ctx_, "s3cr3t-two");
  EXPECT_EQ(cleaned("s3cr3t-two"), "s3cr3t-two");

  cleanerAdd(ctx_, "s3cr3t-three", "x");
  // Clearing lifts the mask without a cleanerDel for the secret.
  cleanerClear(ctx_);
  EXPECT_EQ(cleaned("s3cr3t-three"), "s3cr3t-three");
}

}  // namespace
