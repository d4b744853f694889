/*
 * Tests the login to a provider, from parsing a connect reply to sessions shared between threads.
 * tkGetSession registers a user of the context's shared session and logs in when there is none
 * yet; tkReleaseSession counts down in susers and logs out with the last user. tkLogin and
 * tkLogout work on a session the caller holds and leave the shared one alone. The emulator plays
 * the provider: faults set on it alter its replies, and its counters show which requests really
 * arrived.
 */
#include "tk_login.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_standin.h"
#include "tk_config.h"
#include "tk_http.h"
#include "tk_misc.h"
#include "tk_pool.h"
#include "tk_session.h"
#include "tk_provider_fixture.h"
#include "vu_string.h"

namespace {

/* p - 1 and p of the agreement group. */
const std::string kPMinus1 =
    "87A8E61DB4B6663CFFBBD19C651959998CEEF608660DD0F25D2CEED4435E3B00E00DF8F1D61957D4FAF7DF4561B2AA3016C3D91134096FAA"
    "3BF4296D830E9A7C209E0C6497517ABD5A8A9D306BCF67ED91F9E6725B4758C022E0B1EF4275BF7B6C5BFC11D45F9088B941F54EB1E59BB8"
    "BC39A0BF12307F5C4FDB70C581B23F76B63ACAE1CAA6B7902D52526735488A0EF13C6D9A51BFA4AB3AD8347796524D8EF6A167B5A41825D9"
    "67E144E5140564251CCACB83E6B486F6B3CA3F7971506026C0B857F689962856DED4010ABD0BE621C3A3960A54E710C375F26375D7014103"
    "A4B54330C198AF126116D2276E11715F693877FAD7EF09CADB094AE91E1A1596";

// The cipher goes in without quotes, as a JSON number, and the remainder as a string. The
// signature "AB" is a mere filler, since parseConnect hands it out without verifying it.
std::string connectReply(const std::string &remainder, const std::string &cipher = "1") {
  return R"({"status":"OK","remainder":")" + remainder + R"(","chosenCipher":)" + cipher +
         R"(,"providerSig":"AB","providerVersion":"1.0","webSessionId":"s1"})";
}

// The accepted range is 2 to p - 2, as 0, 1, p - 1 and p would make the shared secret predictable
// or are no proper group values. Leading zeros do not change the value: "0002" passes and "0001"
// fails.
TEST(ParseConnect, ThePublicValueMustBeAHexNumberInsideTheGroup) {
  // p - 1 ends in the digit 6, so changing just the last digit to 5 gives p - 2, the largest value
  // allowed, and 7 gives p itself.
  std::string pMinus2 = kPMinus1;
  pMinus2.back() = '5';
  std::string p = kPMinus1;
  p.back() = '7';
  struct Case {
    std::string remainder;
    int32_t code;
  } cases[] = {
      {"02", VXEC_OK},
      {"0002", VXEC_OK},
      {pMinus2, VXEC_OK},
      {"00" + pMinus2, VXEC_OK},
      {"1A2b", VXEC_OK},
      {"", VXEC_PROTOCOL_ERROR},
      {"00", VXEC_PROTOCOL_ERROR},
      {"01", VXEC_PROTOCOL_ERROR},
      {"0001", VXEC_PROTOCOL_ERROR},
      {kPMinus1, VXEC_PROTOCOL_ERROR},
      {p, VXEC_PROTOCOL_ERROR},
      {"1" + kPMinus1, VXEC_PROTOCOL_ERROR},
      {"12G4", VXEC_PROTOCOL_ERROR},
      {"-05", VXEC_PROTOCOL_ERROR},
      {"12 34", VXEC_PROTOCOL_ERROR},
  };
  for (const auto &c : cases) {
    // All outputs start as null, so they can be freed after a failed parse too, where free does
    // nothing with a null pointer.
    char *rem = nullptr, *sig = nullptr, *version = nullptr, *id = nullptr;
    int32_t cipher = 0;
    EXPECT_EQ(parseConnect(connectReply(c.remainder).c_str(), &rem, &cipher, &sig, &version, &id), c.code)
        << c.remainder;
    EXPECT_EQ(rem != nullptr, c.code == VXEC_OK) << "handed out only on success";
    if (c.code == VXEC_OK) {
      // The text is handed out as it was received, with its leading zeros and mixed case.
      EXPECT_EQ(std::string(rem), c.remainder);
      EXPECT_EQ(cipher, 1);
      EXPECT_STREQ(id, "s1");
    }
    for (char *text : {rem, sig, version, id}) free(text);
  }
}

// Of the ciphers tried, 1 is the one accepted. A missing member and one of the wrong type, such as
// the cipher as the string "1", both give VXEC_FILE_NOT_FOUND, while a status other than OK passes
// on the provider's own code, here 17.
TEST(ParseConnect, CiphersMembersAndStatus) {
  struct Case {
    std::string reply;
    int32_t code;
  } cases[] = {
      {connectReply("05", "0"), VXEC_PROTOCOL_ERROR},
      {connectReply("05", "2"), VXEC_PROTOCOL_ERROR},
      {connectReply("05", "-1"), VXEC_PROTOCOL_ERROR},
      {R"({"status":"OK","chosenCipher":1,"providerSig":"AB","providerVersion":"1","webSessionId":"s"})",
       VXEC_FILE_NOT_FOUND},
      {R"({"status":"OK","remainder":"05","chosenCipher":"1","providerSig":"AB","providerVersion":"1",)"
       R"("webSessionId":"s"})",
       VXEC_FILE_NOT_FOUND},
      {R"({"status":"OK","remainder":"05","chosenCipher":1,"providerSig":"AB","providerVersion":"1"})",
       VXEC_FILE_NOT_FOUND},
      {R"({"status":"ERROR","code":17,"desc":"busy"})", 17},
      {"not json", VXEC_PROTOCOL_ERROR},
  };
  for (const auto &c : cases) {
    char *rem = nullptr, *sig = nullptr, *version = nullptr, *id = nullptr;
    int32_t cipher = 0;
    EXPECT_EQ(parseConnect(c.reply.c_str(), &rem, &cipher, &sig, &version, &id), c.code) << c.reply;
    for (char *text : {rem, sig, version, id}) free(text);
  }
}

TEST(MemberFlags, WordsGiveTheirBits) {
  // The two known words give 32 + 1 = 33, and the unknown "zzz" adds nothing.
  EXPECT_EQ(tkMemberFlags("private+koravel+zzz"), 33);
  EXPECT_EQ(tkMemberFlags(""), 0);
  EXPECT_EQ(tkMemberFlags(nullptr), 0);
  EXPECT_EQ(tkMemberFlags("private+mass+dunmaro+felcast+upload+koravel+share+sdksuperuser"), 255);
  // "Private" differs in case, "koravelx" merely begins with a known word and the double plus
  // leaves an empty piece, so the bit for "share" is the one that remains.
  EXPECT_EQ(tkMemberFlags("Private+koravelx++share"), TK_MI_SHARE) << "whole words, case kept";
}

class LoginTest : public tkprovider::ProviderTest {
 protected:
  // With the URL set up front, logins go straight to the emulator without a lookup. A test that
  // wants the lookup sets the URL back to null.
  void SetUp() override {
    ProviderTest::SetUp();
    setProvider(ctx_, emu_->url().c_str(), false);
  }
  void TearDown() override {
    EXPECT_EQ(ctx_->susers, 0) << "every registration released";
    ProviderTest::TearDown();
  }
  /* A further account on the emulator, used by this context. */
  void useAccount(const std::string &user, const std::string &password, const std::string &memberInfo) {
    // The password becomes part of a JSON text, so p"a has to be written as p\"a there. The
    // context gets the raw password, and the login succeeds only if both sides mean the same one.
    std::string escaped;
    for (char c : password) {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    emu_->Configure(R"({"accounts": {")" + user + R"(": {"password": ")" + escaped + R"(", "memberInfo": ")" +
                    memberInfo + R"(", "realName": "Rita Real"}}})");
    setAccount(user, password);
  }
};

TEST_F(LoginTest, TwoThreadsRegisteringAtOnceShareOneLogin) {
  bool registered[2] = {false, false};
  int32_t codes[2] = {-1, -1};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value, because the loop changes it while the threads run. Each
    // thread writes its own array elements, which are read after the joins.
    threads.emplace_back([&, i] { codes[i] = tkGetSession(ctx_, &registered[i]); });
  }
  for (auto &t : threads) t.join();
  ASSERT_EQ(codes[0], VXEC_OK) << ytkLastError();
  ASSERT_EQ(codes[1], VXEC_OK);
  EXPECT_TRUE(registered[0] && registered[1]);
  EXPECT_EQ(ctx_->susers, 2);
  EXPECT_EQ(emu_->Counter("login_ok"), 1);
  EXPECT_EQ(emu_->Counter("connect_ok"), 1);
  ASSERT_TRUE(tkSessionConnected(ctx_->sess));
  EXPECT_EQ(ctx_->hasAuth, 1);

  // The first release takes susers from 2 to 1 and must leave the session open for the other user;
  // the second takes it to 0 and disconnects.
  EXPECT_EQ(tkReleaseSession(ctx_), VXEC_OK);
  EXPECT_EQ(ctx_->susers, 1);
  EXPECT_NE(ctx_->sess, nullptr);
  EXPECT_EQ(emu_->Counter("disconnect"), 0);
  EXPECT_EQ(tkReleaseSession(ctx_), VXEC_OK);
  EXPECT_EQ(ctx_->sess, nullptr);
  EXPECT_EQ(emu_->Counter("disconnect"), 1) << "the last user logs out";
}

TEST_F(LoginTest, LoginFillsSessionContextAndEngineOptions) {
  useAccount("flags@vxpeers.test", "pw", "private+koravel+zzz");
  emu_->SetFaults(R"({"provider_version": "2.5.0"})");
  bool registered = false;
  ASSERT_EQ(tkGetSession(ctx_, &registered), VXEC_OK) << ytkLastError();
  const tkSession *sess = ctx_->sess;
  EXPECT_EQ(sess->miFlags, 33);
  EXPECT_EQ(ctx_->doesKoravel, 1);
  EXPECT_STREQ(sess->cipher, "cbc-aes-256");
  // A 256-bit key is 32 bytes, which makes 64 hexadecimal digits.
  EXPECT_EQ(strlen(sess->key), 64u);
  // Searching backwards from position 0 can match at the very start alone, so this tests for a
  // prefix.
  EXPECT_EQ(std::string(sess->url).rfind(emu_->protoUrl() + "?", 0), 0u);
  EXPECT_STREQ(sess->providerName, "vxpeers provider");
  EXPECT_EQ(sess->providerId, 4711);
  EXPECT_STREQ(sess->userLogin, "flags@vxpeers.test");
  EXPECT_STREQ(sess->mainEmail, "flags@vxpeers.test");
  EXPECT_STREQ(sess->confChkSum, "CHK-1");
  EXPECT_STREQ(ctx_->userRealname, "Rita Real");
  EXPECT_EQ(std::string(getConfig(ctx_, 109, nullptr)), "Rita Real");
  EXPECT_EQ(std::string(getConfig(ctx_, 106, nullptr)), "flags@vxpeers.test");
  EXPECT_EQ(map_.values["chkSum"], "CHK-1");
  EXPECT_STREQ(ctx_->provider->version, "2.5.0");
  // The engine's record of provider versions is keyed by the URL with a slash at its end, unlike
  // the URL the emulator reports.
  EXPECT_EQ(standinProviderVersions()[emu_->url() + "/"], "2.5.0");
  const vxpeers::ProviderView view = emu_->View();
  EXPECT_TRUE(view.has_login);
  EXPECT_EQ(view.login_key_id, 1) << "the default identity";
  EXPECT_TRUE(view.login_identity_hash.empty() || view.login_identity_hash == "-");
  tkReleaseSession(ctx_);

  // The release above ended the first session, so this account gets a login of its own. Its empty
  // memberInfo has to reset doesKoravel, which would otherwise keep the 1 of the account before.
  useAccount("plain@vxpeers.test", "pw", "");
  ASSERT_EQ(tkGetSession(ctx_, &registered), VXEC_OK) << ytkLastError();
  EXPECT_EQ(ctx_->sess->miFlags, 0);
  EXPECT_EQ(ctx_->doesKoravel, 0);
  tkReleaseSession(ctx_);
}

TEST_F(LoginTest, AChangedChecksumFetchesTheConfigurationAgain) {
  ASSERT_EQ(getConfiguration(ctx_), VXEC_OK);
  EXPECT_EQ(emu_->Counter("op_getConfiguration"), 1);
  // The login now reports a checksum other than the one kept from the first fetch, so the
  // configuration is requested again and the counter goes from 1 to 2. The new checksum is then
  // kept in the provider and in the store.
  emu_->SetFaults(R"({"config_checksum": "CHK-2"})");
  bool registered = false;
  ASSERT_EQ(tkGetSession(ctx_, &registered), VXEC_OK) << ytkLastError();
  EXPECT_EQ(emu_->Counter("op_getConfiguration"), 2);
  EXPECT_STREQ(ctx_->provider->chkSum, "CHK-2");
  EXPECT_EQ(map_.values["chkSum"], "CHK-2");
  tkReleaseSession(ctx_);

  /* The same checksum again: no further request. */
  ASSERT_EQ(tkGetSession(ctx_, &registered), VXEC_OK);
  EXPECT_EQ(emu_->Counter("op_getConfiguration"), 2);
  tkReleaseSession(ctx_);
}

TEST_F(LoginTest, ConnectRepliesThatFailTheChecks) {
  struct Case {
    const char *faults;
    int32_t code;
  } cases[] = {
      {R"({"connect_cipher": 0})", VXEC_PROTOCOL_ERROR},
      {R"({"connect_cipher": 2})", VXEC_PROTOCOL_ERROR},
      {R"({"connect_sign_salt": true})", VXEC_GENERAL},
  };
  for (const auto &c : cases) {
    // Faults stay in force until they are changed, so those of the previous case are cleared
    // first. Otherwise cipher 2 would still apply in the third case and give VXEC_PROTOCOL_ERROR
    // instead of VXEC_GENERAL.
    emu_->SetFaults(R"({"connect_cipher": null, "connect_sign_salt": null})");
    emu_->SetFaults(c.faults);
    tkSession *sess = nullptr;
    EXPECT_EQ(tkLogin(ctx_, &sess), c.code) << c.faults;
    EXPECT_EQ(sess, nullptr) << "no session without a good connect";
    freeSession(sess);
    bool registered = false;
    // The same failure through the shared session must not count as a user, as no release would
    // follow it and susers would stay above zero.
    EXPECT_EQ(tkGetSession(ctx_, &registered), c.code) << c.faults;
    EXPECT_FALSE(registered);
    EXPECT_EQ(ctx_->susers, 0);
  }
  // The login request carries the credentials, so it must not go out until the connect reply has
  // passed its checks.
  EXPECT_EQ(emu_->Counter("op_login"), 0);
}

TEST_F(LoginTest, LoginRepliesThatFailTheChecks) {
  struct Case {
    const char *reply;
    int32_t code;
  } cases[] = {
      {R"({"status": "OK", "iv": "00"})", VXEC_FILE_NOT_FOUND},
      {R"({"status": "OK", "encData": "00112233445566778899AABBCCDDEEFF", "iv": "000102030405060708090A0B0C0D0E0F"})",
       VXEC_PROTOCOL_ERROR},
      {R"({"status": "INVALID", "code": 6, "desc": "locked"})", VXEC_USER_LOCKED},
      {R"("not json")", VXEC_PROTOCOL_ERROR},
  };
  for (const auto &c : cases) {
    // The reply is pasted into a JSON object, which is why the broken one is written as a quoted
    // string: the fault settings themselves have to stay valid.
    emu_->SetFaults(std::string(R"({"reply_login": )") + c.reply + "}");
    tkSession *sess = nullptr;
    EXPECT_EQ(tkLogin(ctx_, &sess), c.code) << c.reply;
    // Unlike a failed connect, a failed login hands out a session, and the caller has to free it
    // in spite of the error code.
    ASSERT_NE(sess, nullptr) << "connected, not logged in";
    EXPECT_FALSE(tkSessionConnected(sess));
    freeSession(sess);
  }
}

TEST_F(LoginTest, WithoutPasswordNothingIsSent) {
  setAccount(emu_->options().user, "");
  tkSession *sess = nullptr;
  EXPECT_EQ(tkLogin(ctx_, &sess), VXEC_INVALID_STATE);
  EXPECT_STREQ(ytkLastError(), "vexano username and password must be set");
  EXPECT_EQ(sess, nullptr);
  // Neither counter can be negative, so a sum of zero means that neither request was sent.
  EXPECT_EQ(emu_->Counter("op_connect") + emu_->Counter("op_getConfiguration"), 0);
}

TEST_F(LoginTest, ALoginAloneLeavesTheSharedSessionAlone) {
  tkSession *sess = nullptr;
  ASSERT_EQ(tkLogin(ctx_, &sess), VXEC_OK) << ytkLastError();
  EXPECT_TRUE(tkSessionConnected(sess));
  EXPECT_EQ(ctx_->sess, nullptr);
  EXPECT_EQ(ctx_->susers, 0);
  EXPECT_EQ(tkLogout(ctx_, sess), nullptr);
  EXPECT_EQ(emu_->Counter("disconnect"), 1);

  /* Wrong credentials: connected to the provider, not logged in. */
  setAccount(emu_->options().user, "wrong");
  // tkLogout has disposed of the session, so the old pointer is dropped before the next login; the
  // check for a session afterwards then speaks for the new call.
  sess = nullptr;
  EXPECT_EQ(tkLogin(ctx_, &sess), VXEC_INVALID_CREDENTIALS);
  ASSERT_NE(sess, nullptr);
  EXPECT_FALSE(tkSessionConnected(sess));
  EXPECT_EQ(tkLogout(ctx_, sess), nullptr);
  EXPECT_EQ(emu_->Counter("disconnect"), 1) << "a session that never logged in is only freed";
}

TEST_F(LoginTest, WithoutProviderUrlTheLookupComesFirst) {
  setProvider(ctx_, nullptr, false);
  bool registered = false;
  ASSERT_EQ(tkGetSession(ctx_, &registered), VXEC_OK) << ytkLastError();
  EXPECT_EQ(emu_->Counter("lookup_ok"), 1);
  // The URL found by the lookup is written back to the account.
  EXPECT_EQ(tkAccountCopy(ctx_).providerUrl, emu_->url());
  tkReleaseSession(ctx_);
}

/* A trustedCertificates setting that cannot serve fails the lookup that
 * comes first without a provider URL; the user is still told which setting
 * to mend, beside the lookup's failure. */
TEST_F(LoginTest, AnUnusableTrustSettingIsNamedWhenTheLookupFails) {
  vxpeers::ProviderOptions options;
  options.tls = true;
  vxpeers::ProviderEmulator tls(options);
  setenv(TK_INSTALL_SETTINGS_ENV, tls.installSettingsPath().c_str(), 1);
  tkReloadInstallSettings();
  /* The process's settings are this suite's again afterwards. */
  struct Restore {
    // Runs on any way out of the test, a failed assertion included. As restore is declared after
    // tls, it is destroyed first, so the settings no longer name the second emulator's file when
    // that emulator goes away.
    ~Restore() {
      setenv(TK_INSTALL_SETTINGS_ENV, emu_->installSettingsPath().c_str(), 1);
      tkReloadInstallSettings();
    }
  } restore;
  const std::filesystem::path notes = std::filesystem::path(::testing::TempDir()) / "tk-login-trust.txt";
  // The file exists and can be read but holds no certificate, so the setting fails on its content
  // and not on a missing path.
  std::ofstream(notes) << "no certificate here\n";
  free(ctx_->certPath);
  // The context holds allocated text here, so the old path is freed and the new one is a copy on
  // the heap.
  ctx_->certPath = vuStrDup(notes.c_str());
  setProvider(ctx_, nullptr, false);
  cpClear();  // the trust store is part of a handle's set-up
  tkSession *session = nullptr;
  EXPECT_EQ(tkLogin(ctx_, &session), VXEC_INVALID_CERT);
  const std::string error = ytkLastError() == nullptr ? "" : ytkLastError();
  EXPECT_NE(error.find("PLS lookup to retrieve providerUrl failed"), std::string::npos) << error;
  EXPECT_NE(error.find("trustedCertificates"), std::string::npos) << error;
  EXPECT_NE(error.find(notes.string()), std::string::npos) << error;
  freeSession(session);
  // Handles set up with the unusable trust setting must not remain in the pool for later tests.
  cpClear();
  std::filesystem::remove(notes);
}

TEST_F(LoginTest, TheLoginDataNeverReachTheLog) {
  const std::string password = R"(p"a\ss\"w)";
  useAccount("quoted@vxpeers.test", password, "private");
  captureLog(VU_LOG_DBUG);
  bool registered = false;
  ASSERT_EQ(tkGetSession(ctx_, &registered), VXEC_OK) << ytkLastError();
  tkReleaseSession(ctx_);
  const std::string log = logged();
  // Finding this message shows that the debug log was really captured. Without it, the searches
  // for absent texts below would pass on an empty log.
  EXPECT_NE(log.find("Established session key"), std::string::npos);
  // The password is looked for in both forms, as it stands in the JSON request and as the user
  // typed it, because a log line could contain either.
  EXPECT_EQ(log.find("p\\\"a"), std::string::npos) << "the JSON-escaped password";
  EXPECT_EQ(log.find(password), std::string::npos);
  EXPECT_EQ(log.find("NtUsername"), std::string::npos);
}

TEST_F(LoginTest, TheDeviceNameTravelsEscaped) {
  free(ctx_->deviceName);
  // Quotes and a backslash would break the JSON of the connect request if they went in unescaped,
  // and the emulator would then not count a good connect.
  ctx_->deviceName = vuStrDup("desk \"one\" \\ two");
  bool registered = false;
  ASSERT_EQ(tkGetSession(ctx_, &registered), VXEC_OK) << ytkLastError();
  EXPECT_EQ(emu_->Counter("connect_ok"), 1);
  tkReleaseSession(ctx_);
}

using LoginDeathTest = tknet::NetTest;

TEST_F(LoginDeathTest, AReleaseWithoutRegistrationEndsTheProcess) {
  // In this style the child process runs the test binary afresh instead of going on from a fork,
  // which is the sound choice when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child inherits no wait before it ends, and the usual 1000 is put back afterwards. The
  // count falls from 0 to -1 in the child's memory, so the parent's susers is still 0.
  deathDelay = 0;
  EXPECT_EXIT(tkReleaseSession(ctx_), ::testing::ExitedWithCode(EXIT_FAILURE), "RSN reference count -1 is below 0!");
  deathDelay = 1000;
  EXPECT_EQ(ctx_->susers, 0) << "only the child ended";
}

}  // namespace
