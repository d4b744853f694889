/*
 * The per-thread error JSON, message texts in the configured language, and
 * the toolkit's text helpers as the engine calls them with an instance.
 */
#include <string.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_services.h"
#include "errors.h"
#include "kx_db.h"
#include "kx_events.h"
#include "kx_fixture.h"
#include "kx_record.h"
#include "kx_settings.h"
#include "kx_strings.h"
#include "lnuvacor.h"
#include "tk_misc.h"
#include "vu_base.h"
#include "vu_cleaner.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_string.h"
#include "vxec.h"

namespace {

using kxtest::Instance;
using kxtest::LogCapture;
using kxtest::TempDir;

// Copies the text at once, so a result taken inside a thread can still be compared after that
// thread has ended. Null becomes nullopt, which keeps "no JSON" apart from an empty string.
std::optional<std::string> text(const char *value) {
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Runs a line through the cleaner that vuGetCleaner hands out, to show whether a secret is
// registered there: a registered one comes back as its label between "^^^" marks. The result is
// copied before the vuString is freed.
std::string cleaned(const std::string &line) {
  vuString out = nullptr;
  vuCleanToString(vuGetCleaner(), line.c_str(), 0, &out);
  std::string result = vuStringGetCString(out);
  vuStringFree(out, false);
  return result;
}

class KxStrings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(inst_.rc(), VXEC_OK);
    // The error JSON belongs to the thread, not to the instance, and the tests run one after
    // another on the same thread. Freeing it before and after each test keeps one test's object
    // out of the next.
    kx::eJsnFree();
  }
  void TearDown() override { kx::eJsnFree(); }
  settings *ctx() { return inst_.get(); }

  TempDir tmp_;
  // Has to stay below tmp_: members are built in order of declaration and destroyed in reverse, so
  // the folder exists before the instance opens it and outlives it.
  Instance inst_{tmp_.path()};
};

TEST_F(KxStrings, ErrorJsonIsNullWhereNoneWasStarted) {
  EXPECT_EQ(kxErrorJson(), nullptr);
  // Starts with a value the thread cannot produce, so nullopt at the end proves that the thread
  // ran and read null.
  std::optional<std::string> seen = "unset";
  std::thread([&seen] { seen = text(kxErrorJson()); }).join();
  EXPECT_EQ(seen, std::nullopt);
}

TEST_F(KxStrings, ErrorJsonKeepsCallOrderAndIsReadOnce) {
  kx::eJsnNew();
  EXPECT_EQ(kx::eJsnStr(ctx(), "file", "Holidays/a \"b\".txt"), VXEC_OK);
  EXPECT_EQ(kx::eJsnStr(ctx(), "boxname", nullptr), VXEC_OK);
  EXPECT_EQ(kx::eJsnStr(ctx(), "author", "Zoë"), VXEC_OK);
  EXPECT_EQ(text(kxErrorJson()), R"({"file":"Holidays/a \"b\".txt","boxname":null,"author":"Zoë"})");
  EXPECT_EQ(kxErrorJson(), nullptr) << "closed by the first read";
  // An object closed by reading refuses further members with a code. That differs from having no
  // object at all, which is a fatal stop in AddingToAnUnstartedErrorJsonIsAFatalStop.
  EXPECT_EQ(kx::eJsnStr(ctx(), "late", "x"), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(kxErrorJson(), nullptr);

  kx::eJsnNew();
  EXPECT_EQ(text(kx::eJsnOut()), "{}") << "a new object starts empty";
  kx::eJsnNew();
  kx::eJsnStr(ctx(), "email", "a@b.example");
  kx::eJsnFree();
  EXPECT_EQ(kxErrorJson(), nullptr) << "freed";
}

TEST_F(KxStrings, ErrorJsonSubstitutesMalformedUtf8AndKeepsTheLastError) {
  kx::eJsnNew();
  vuSetError("the caller's reason");
  // The byte e9 opens a three-byte UTF-8 sequence, but "." follows instead of a continuation byte.
  // That one byte becomes U+FFFD (ef bf bd) and the rest of the name is kept.
  EXPECT_EQ(kx::eJsnStr(ctx(), "name", "Box/caf\xe9.txt"), VXEC_OK);
  EXPECT_STREQ(vuLastError(), "the caller's reason");
  EXPECT_EQ(kx::eJsnStr(ctx(), "file", "ok"), VXEC_OK);
  EXPECT_EQ(text(kxErrorJson()), "{\"name\":\"Box/caf\xef\xbf\xbd.txt\",\"file\":\"ok\"}");
  EXPECT_STREQ(vuLastError(), "the caller's reason");
  // Cleared first, so that any error text found after the second read could only come from that
  // read.
  vuClearError();
  EXPECT_EQ(kxErrorJson(), nullptr);
  EXPECT_STREQ(vuLastError(), "") << "a second read sets no error";
}

TEST_F(KxStrings, EachThreadHasItsOwnErrorJson) {
  // This thread's object is open before the others start and is read after they are joined; an
  // object shared between threads would show their names here or lose "main".
  kx::eJsnNew();
  kx::eJsnStr(ctx(), "boxname", "main");
  // Sized before the threads start: each one writes only its own element and the vector does not
  // reallocate, so no lock is needed.
  std::vector<std::optional<std::string>> seen(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([this, &seen, i] {
      kx::eJsnNew();
      const std::string name = "t" + std::to_string(i);
      kx::eJsnStr(ctx(), "boxname", name.c_str());
      seen[i] = text(kxErrorJson());
      /* Ended without eJsnFree: the thread's owner releases it. */
    });
  }
  for (auto &thread : threads) thread.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(seen[i], "{\"boxname\":\"t" + std::to_string(i) + "\"}");
  EXPECT_EQ(text(kxErrorJson()), R"({"boxname":"main"})");
}

TEST_F(KxStrings, ThreadEndClearsTheErrorJson) {
  std::optional<std::string> after = "unset";
  std::thread([&] {
    kx::threadDb(ctx());
    kx::eJsnNew();
    kx::eJsnStr(ctx(), "file", "x");
    kx::freeThreadCtx(ctx());
    // Read on the same thread after freeThreadCtx, so null shows that this call dropped the
    // object, not the end of the thread.
    after = text(kxErrorJson());
  }).join();
  EXPECT_EQ(after, std::nullopt);
}

TEST_F(KxStrings, AddingToAnUnstartedErrorJsonIsAFatalStop) {
  kxtest::Recorder events;
  kxSetEventCallback(ctx(), kxtest::Recorder::callback, &events);
  ASSERT_EQ(kxStart(ctx()), VXEC_OK);
  // With the guard in place the fatal stop reaches the test as a FatalExit exception, so the
  // checks below can still run.
  kxtest::FatalGuard guard(ctx());
  testing::internal::CaptureStderr();
  EXPECT_THROW(kx::eJsnStr(ctx(), "file", "Holidays/x"), kxtest::FatalExit);
  const std::string message = "Error JSON for k: 'file' v: 'Holidays/x' not started";
  EXPECT_NE(testing::internal::GetCapturedStderr().find(message), std::string::npos);
  // Ensures that at least one shutdown event is there; without it the loop below could pass
  // without comparing anything.
  ASSERT_TRUE(events.waitFor(kx::kEventShutdown));
  for (const kxtest::Event &ev : events.events()) {
    if (ev.type == kx::kEventShutdown) {
      EXPECT_EQ(ev.stuff, VXEC_DB_ERROR);
      EXPECT_EQ(ev.text, message);
    }
  }
}

TEST_F(KxStrings, MessagesFollowTheLocaleOption) {
  EXPECT_EQ(text(kx::getErrorMsg(ctx(), VXEC_BOX_CORRUPTED)), text(errorMsg_en(VXEC_BOX_CORRUPTED)));
  // Without an instance there is no locale option to read, and the English text is returned.
  EXPECT_EQ(text(kx::getErrorMsg(nullptr, VXEC_BOX_CORRUPTED)), text(errorMsg_en(VXEC_BOX_CORRUPTED)));
  ASSERT_EQ(kx::setConfig(ctx(), kx::confField(KXB_conf_Locale), "de", nullptr), VXEC_OK);
  EXPECT_EQ(text(kx::getErrorMsg(ctx(), VXEC_BOX_CORRUPTED)), text(errorMsg_de(VXEC_BOX_CORRUPTED)));
  EXPECT_EQ(text(kx::getErrorDesc(ctx(), VXEC_GENERAL)), text(errorDesc_de(VXEC_GENERAL)));
  // Two nulls would compare equal in the line above, so this rules out that the German description
  // is simply absent.
  EXPECT_NE(kx::getErrorDesc(ctx(), VXEC_GENERAL), nullptr);
  EXPECT_EQ(kx::getErrorDesc(ctx(), VXEC_BOX_NOT_FOUND), nullptr) << "a code without a description";
  EXPECT_EQ(kx::getErrorMsg(ctx(), 123456), nullptr);
}

TEST(KxStringsText, EscapeRoundTripsDescriptionsWithBackslashes) {
  // "back" is separate because the round trip is not exact: a carriage return is dropped, so
  // "\r\n" returns as "\n". A quote turns into \q, and a backslash is doubled so that the "\n" in
  // "C:\new" is not read back as a line break.
  struct Case {
    const char *description;
    const char *escaped;
    const char *back;
  } cases[] = {
      {"Photos\r\n\"2024\"\tall", "Photos\\n\\q2024\\q\\tall", "Photos\n\"2024\"\tall"},
      {"C:\\new\\tab", "C:\\\\new\\\\tab", "C:\\new\\tab"},
      {"ends in \\", "ends in \\\\", "ends in \\"},
      {"\\\\n", "\\\\\\\\n", "\\\\n"},
      {"", "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.description);
    vu::UniqueText escaped(escape(c.description));
    ASSERT_NE(escaped, nullptr);
    EXPECT_STREQ(escaped.get(), c.escaped);
    // Works in place on the buffer that escape returned, which is why the same pointer is compared
    // before and after.
    unescape(escaped.get());
    EXPECT_STREQ(escaped.get(), c.back);
  }
  EXPECT_EQ(escape(nullptr), nullptr);
}

TEST_F(KxStrings, RecodeBetweenEncodings) {
  int32_t code = -1;
  EXPECT_EQ(vu::takeText(recodeString(&ctx()->tk, "00", CC_ENC_HEX, CC_ENC_HEX_LOWER, &code)), "00");
  EXPECT_EQ(code, VXEC_OK);
  EXPECT_EQ(vu::takeText(recodeString(&ctx()->tk, "CAFE", CC_ENC_HEX, CC_ENC_HEX_LOWER, &code)), "cafe");
  struct Bad {
    settings *instance;
    const char *text;
    int in;
    int out;
    int32_t expected;
  } bad[] = {
      {nullptr, "00", CC_ENC_HEX, CC_ENC_HEX_LOWER, VXEC_PARAMETER_NOT_SET},
      {ctx(), nullptr, CC_ENC_HEX, CC_ENC_HEX_LOWER, VXEC_PARAMETER_NOT_SET},
      {ctx(), "00", 0, CC_ENC_HEX_LOWER, VXEC_PARAMETER_NOT_SET},
      {ctx(), "00", CC_ENC_HEX, 0, VXEC_PARAMETER_NOT_SET},
  };
  for (const Bad &b : bad) {
    // Reset for each case, so that a code left by the case before cannot satisfy the check.
    code = -1;
    // A null instance is passed on as a null toolkit pointer, since taking the address of its tk
    // member would go through the null pointer.
    EXPECT_EQ(recodeString(b.instance == nullptr ? nullptr : &b.instance->tk, b.text, b.in, b.out, &code), nullptr);
    EXPECT_EQ(code, b.expected);
  }
  /* The decoder skips characters outside the alphabet, so "0G" carries no
   * whole byte, and the encoder refuses to encode nothing: its code. */
  char out[8];
  size_t outLength = sizeof out;
  const int32_t libraryCode = ccEncodeBytes("", 0, CC_ENC_HEX_LOWER, out, &outLength);
  // The expected code is asked of the library instead of being spelled out; it must be a failure,
  // or the comparison below would accept a null result reported as success.
  ASSERT_NE(libraryCode, VXEC_OK);
  EXPECT_EQ(recodeString(&ctx()->tk, "0G", CC_ENC_HEX, CC_ENC_HEX_LOWER, &code), nullptr);
  EXPECT_EQ(code, libraryCode);
}

TEST_F(KxStrings, DecryptedSecretIsRegisteredAndNeverLogged) {
  // 64 hex digits give the 32 bytes an AES-256 key needs, and the 32 digits of the iv give one
  // 16-byte block.
  const char *key = "000102030405060708090A0B0C0D0E0F000102030405060708090A0B0C0D0E0F";
  const char *iv = "00112233445566778899AABBCCDDEEFF";
  char *cipher = nullptr;
  ASSERT_EQ(tkEncryptString("cbc-aes-256", "strings-secret-7731", key, iv, &cipher), VXEC_OK);
  // Takes ownership before the next call stores another pointer in the same variable.
  vu::UniqueText secretCipher(cipher);
  ASSERT_EQ(tkEncryptString("cbc-aes-256", "https://provider.example/", key, iv, &cipher), VXEC_OK);
  vu::UniqueText urlCipher(cipher);

  LogCapture log(VU_LOG_DBUG);
  int32_t code = -1;
  // The flag true treats the result as a secret: it is registered with the cleaner under the given
  // label and its value stays out of the log. With false, as for providerUrl below, the value is
  // logged in plain.
  EXPECT_EQ(vu::takeText(decryptString(&ctx()->tk, secretCipher.get(), key, "cbc-aes-256", iv, true,
                                       "Holidays-accessCode", &code)),
            "strings-secret-7731");
  EXPECT_EQ(code, VXEC_OK);
  EXPECT_EQ(cleaned("code strings-secret-7731"), "code ^^^Holidays-accessCode^^^");
  EXPECT_EQ(vu::takeText(decryptString(&ctx()->tk, urlCipher.get(), key, "cbc-aes-256", iv, false, "providerUrl",
                                       &code)),
            "https://provider.example/");
  // "00112233" is a key of only 4 bytes, so decryption fails, returns null and sets a code.
  EXPECT_EQ(decryptString(&ctx()->tk, urlCipher.get(), "00112233", "cbc-aes-256", iv, false, "providerUrl", &code),
            nullptr);
  EXPECT_NE(code, VXEC_OK);

  const std::string lines = log.text();
  EXPECT_EQ(lines.find("strings-secret-7731"), std::string::npos) << lines;
  EXPECT_NE(lines.find("decrypted providerUrl is: https://provider.example/"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Failed to decrypt providerUrl. Ec: "), std::string::npos) << lines;
  // The cleaner is not tied to this instance, so the secret is taken out again to keep it from
  // altering lines of later tests.
  vuCleanRemove(vuGetCleaner(), "strings-secret-7731");
}

}  // namespace
