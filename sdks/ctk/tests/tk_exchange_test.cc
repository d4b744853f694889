#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "engine_standin.h"
#include "tk_config.h"
#include "tk_login.h"
#include "tk_proto.h"
#include "tk_provider_fixture.h"

namespace {

/* Requests on a session the test holds a registration of. */
class ExchangeTest : public tkprovider::ProviderTest {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    setProvider(ctx_, emu_->url().c_str(), false);
    ASSERT_EQ(tkGetSession(ctx_, &registered_), VXEC_OK) << ytkLastError();
  }
  void TearDown() override {
    if (registered_) tkReleaseSession(ctx_);
    EXPECT_EQ(ctx_->susers, 0);
    EXPECT_TRUE(standinEvents().empty()) << "no internal failure reported";
    ProviderTest::TearDown();
  }
  bool registered_ = false;
};

TEST_F(ExchangeTest, SessionRequestsRunEndToEnd) {
  emu_->Configure(R"({"accounts": {"alice@vxpeers.test": {"metrics": {"boxes": 3}, "vxnList": ["v1"]}}})");
  char *text = nullptr;
  ASSERT_EQ(loadUserDataJson(ctx_, &text), VXEC_OK) << ytkLastError();
  const std::string userData = tknet::take(text).value_or("");
  EXPECT_NE(userData.find(R"("emails")"), std::string::npos) << userData;
  text = nullptr;
  ASSERT_EQ(loadMetricsJson(ctx_, &text), VXEC_OK);
  EXPECT_NE(tknet::take(text).value_or("").find(R"("boxes": 3)"), std::string::npos);
  text = nullptr;
  ASSERT_EQ(loadVxnListJson(ctx_, &text), VXEC_OK);
  EXPECT_EQ(tknet::take(text).value_or(""), R"(["v1"])");
  EXPECT_EQ(emu_->Counter("login_ok"), 1) << "all on the one session";
  EXPECT_EQ(ctx_->susers, 1) << "each request released its registration";
}

TEST_F(ExchangeTest, AnEncodedRequestCarriesItsJsonOnlyInsideEncData) {
  const char *request = R"({"op": "getuserdata", "marker": "M4RK3R"})";
  captureLog(VU_LOG_VERB);
  vuJson tree = nullptr;
  char *payload = nullptr;
  ASSERT_EQ(getEncodedResponse(ctx_, request, "getuserdata", true, true, &tree, &payload, nullptr), VXEC_OK)
      << ytkLastError();
  const std::string log = logged();
  int32_t rc = VXEC_OK;
  EXPECT_STREQ(vuJsonKeyStr(tree, "username", &rc), "alice@vxpeers.test") << "the decrypted payload";
  vuJsonFree(tree);
  EXPECT_NE(tknet::take(payload).value_or("").find("alice@vxpeers.test"), std::string::npos);
  EXPECT_EQ(emu_->Counter("request_bad_signature"), 0);

  const size_t at = log.find("Doing request: ");
  ASSERT_NE(at, std::string::npos);
  const std::string posted = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(posted.find(R"({ "op": "getuserdata", "iv": ")"), std::string::npos) << posted;
  EXPECT_NE(posted.find(R"("encData": ")"), std::string::npos);
  EXPECT_NE(posted.find(R"("sig": ")"), std::string::npos);
  EXPECT_EQ(posted.find("M4RK3R"), std::string::npos) << posted;

  /* Without the flag the text is posted as it is, and being plain it reaches
   * the log only as its size, like the decrypted payload above. */
  EXPECT_EQ(log.find("alice@vxpeers.test"), std::string::npos) << "no plain payload in the log";
  captureLog(VU_LOG_VERB);
  char *raw = nullptr;
  ASSERT_EQ(getEncodedResponse(ctx_, request, "getuserdata", false, false, nullptr, &raw, nullptr), VXEC_OK);
  EXPECT_NE(logged().find("Doing request of " + std::to_string(strlen(request)) + " bytes"), std::string::npos);
  EXPECT_EQ(logged().find("M4RK3R"), std::string::npos) << logged();
  EXPECT_NE(tknet::take(raw).value_or("").find(R"("encData")"), std::string::npos) << "the raw reply";
}

TEST_F(ExchangeTest, ALowerCaseReplySignatureIsRefusedAndKeepsTheSession) {
  emu_->SetFaults(R"({"reply_signature": "lower"})");
  char *text = nullptr;
  EXPECT_EQ(loadUserDataJson(ctx_, &text), VXEC_INVALID_HMAC);
  EXPECT_EQ(text, nullptr);
  vuJson tree = nullptr;
  EXPECT_EQ(getEncodedResponse(ctx_, R"({"op": "getMetrics"})", "getMetrics", false, true, &tree, nullptr, nullptr),
            VXEC_INVALID_HMAC);
  EXPECT_EQ(tree, nullptr);
  EXPECT_TRUE(tkSessionConnected(ctx_->sess));
  EXPECT_EQ(emu_->Counter("login_ok"), 1);
}

TEST_F(ExchangeTest, AnInvalidSessionIsRenewedExactlyOnce) {
  emu_->SetFaults(R"({"kill_session_next": 1})");
  char *text = nullptr;
  ASSERT_EQ(loadUserDataJson(ctx_, &text), VXEC_OK) << ytkLastError();
  free(text);
  EXPECT_EQ(emu_->Counter("login_ok"), 2);
  EXPECT_EQ(emu_->Counter("op_getuserdata"), 2);
  EXPECT_TRUE(tkSessionConnected(ctx_->sess));
  EXPECT_EQ(ctx_->susers, 1);

  emu_->SetFaults(R"({"kill_session_next": 2})");
  text = nullptr;
  EXPECT_EQ(loadUserDataJson(ctx_, &text), VXEC_INVALID_SESSION);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(emu_->Counter("login_ok"), 3) << "one renewal, no second";
  EXPECT_EQ(emu_->Counter("op_getuserdata"), 4);
  EXPECT_FALSE(tkSessionConnected(ctx_->sess)) << "the second refusal voided the new session";
  EXPECT_EQ(ctx_->susers, 1);

  /* The next registration logs in anew while the count stays. */
  bool again = false;
  ASSERT_EQ(tkGetSession(ctx_, &again), VXEC_OK);
  EXPECT_EQ(emu_->Counter("login_ok"), 4);
  EXPECT_EQ(ctx_->susers, 2);
  EXPECT_TRUE(tkSessionConnected(ctx_->sess));
  text = nullptr;
  EXPECT_EQ(loadMetricsJson(ctx_, &text), VXEC_OK);
  free(text);
  tkReleaseSession(ctx_);
}

TEST_F(ExchangeTest, ARefusedRenewalLeavesTheCallersRegistrationMatched) {
  emu_->SetFaults(R"({"kill_session_next": 1, "reply_login": {"status": "INVALID", "code": 10}})");
  char *text = nullptr;
  EXPECT_EQ(loadUserDataJson(ctx_, &text), VXEC_INVALID_CREDENTIALS);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(ctx_->susers, 1) << "the test's own registration only";
  /* TearDown releases it: the count reaches 0, not -1. */
}

TEST_F(ExchangeTest, VoidingCodesOtherThanOneAreNotRetried) {
  emu_->SetFaults(R"({"reply_getMetrics": {"status": "INVALID", "code": 10, "desc": "locked out"}})");
  lastStatus = 0;
  char *text = nullptr;
  EXPECT_EQ(loadMetricsJson(ctx_, &text), VXEC_INVALID_CREDENTIALS);
  EXPECT_EQ(lastStatus, 1);
  EXPECT_STREQ(ytkLastError(), "locked out");
  EXPECT_FALSE(tkSessionConnected(ctx_->sess));
  EXPECT_EQ(emu_->Counter("login_ok"), 1);
  EXPECT_EQ(emu_->Counter("op_getMetrics"), 1);

  emu_->SetFaults(R"({"reply_getMetrics": "not json"})");
  EXPECT_EQ(getEncodedResponse(ctx_, R"({"op": "getMetrics"})", "getMetrics", false, false, nullptr, nullptr, nullptr),
            VXEC_PROTOCOL_ERROR);
}

/* A failure leaves its text and is logged once, by the outermost exported
 * function, with its code: not where it arose, not again where the text is
 * read, not by each exported function it passes through. */
TEST_F(ExchangeTest, AFailedExchangeIsLoggedOnceWithItsTextAndCode) {
  struct Case {
    const char *faults;
    int32_t code;
  };
  const Case cases[] = {
      {R"({"reply_getMetrics": "not json"})", VXEC_PROTOCOL_ERROR},
      {R"({"reply_getMetrics": {"status": "INVALID", "code": 10, "desc": "locked out"}})", VXEC_INVALID_CREDENTIALS},
      {R"({"reply_signature": "lower"})", VXEC_INVALID_HMAC},
      /* The renewal's login fails inside the exchange inside the request. */
      {R"({"kill_session_next": 1, "reply_login": {"status": "INVALID", "code": 10, "desc": "renewal refused"}})",
       VXEC_INVALID_CREDENTIALS},
  };
  for (const Case &c : cases) {
    emu_->SetFaults(c.faults);
    tkClearError();
    captureLog(VU_LOG_INFO);  // the failure lines; the raw replies are logged below it
    char *text = nullptr;
    EXPECT_EQ(loadMetricsJson(ctx_, &text), c.code) << c.faults;
    free(text);
    const std::string error = ytkLastError();
    const std::string log = logged();
    ASSERT_FALSE(error.empty()) << c.faults;
    size_t times = 0;
    for (size_t at = log.find(error); at != std::string::npos; at = log.find(error, at + error.size())) ++times;
    EXPECT_EQ(times, 1u) << c.faults << "\n" << log;
    EXPECT_NE(log.find(error + " (ec: " + std::to_string(c.code) + ")"), std::string::npos) << log;
    /* The next request registers anew where this one voided the session. */
    emu_->Reset();
  }
}

TEST_F(ExchangeTest, ReleasedSessionsOfOtherUsersStayReadable) {
  /* A second user holds the first session while a renewal replaces it. */
  bool second = false;
  ASSERT_EQ(tkGetSession(ctx_, &second), VXEC_OK);
  const tkSession *first = ctx_->sess;
  const std::string firstKey = first->key;
  emu_->SetFaults(R"({"kill_session_next": 1})");
  char *text = nullptr;
  ASSERT_EQ(loadUserDataJson(ctx_, &text), VXEC_OK);
  free(text);
  ASSERT_NE(ctx_->sess, first);
  EXPECT_EQ(std::string(first->key), firstKey) << "the replaced session is still whole";
  tkReleaseSession(ctx_);
}

}  // namespace
