/*
 * Tests the provider lookup at two levels: parsePlsLookup on single replies, then the whole lookup
 * against an emulator with three hosts. A reply decides one of three ways: take the URL, stop, or
 * ask the next host. LookupTest sets faults on the emulator, runs the lookup from a chosen host
 * and reads back which hosts were asked, in order. The log test also checks that the password
 * verifier stays masked.
 */
#include "tk_pls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lnuvacor.h"
#include "tk_net_fixture.h"
#include "tk_provider_fixture.h"
#include "tk_proto.h"

namespace {

TEST(ParsePlsLookup, RepliesAndRetryDecision) {
  // Another host is asked only when the reply is readable JSON and its status is neither OK nor
  // INVALID, so a missing status counts as retry. An OK without a URL and a reply that is not JSON
  // both end as protocol errors. The parser keeps a trailing slash; the lookup removes it later.
  struct Case {
    const char *reply;
    int32_t code;
    bool retry;
    const char *url;
  } cases[] = {
      {R"({"status":"OK","providerUrl":"https://p.example/"})", VXEC_OK, false, "https://p.example/"},
      {R"({"status":"OK","code":3,"providerUrl":"https://p.example"})", VXEC_OK, false, "https://p.example"},
      {R"({"status":"OK"})", VXEC_PROTOCOL_ERROR, false, nullptr},
      {R"({"status":"INVALID","code":10})", VXEC_INVALID_CREDENTIALS, false, nullptr},
      {R"({"status":"INVALID","code":2})", VXEC_INVALID_CREDENTIALS, false, nullptr},
      {R"({"status":"ERROR","code":58})", VXEC_INVALID_CREDENTIALS, true, nullptr},
      {R"({"status":"ERROR"})", VXEC_INVALID_CREDENTIALS, true, nullptr},
      {R"({"desc":"no status"})", VXEC_INVALID_CREDENTIALS, true, nullptr},
      {"502 Bad Gateway", VXEC_PROTOCOL_ERROR, false, nullptr},
  };
  for (const auto &c : cases) {
    char *url = nullptr;
    // Starts at the opposite of the expected value, so a parser that forgets to write it fails the
    // case.
    bool retry = !c.retry;
    EXPECT_EQ(parsePlsLookup(c.reply, &url, &retry), c.code) << c.reply;
    EXPECT_EQ(retry, c.retry) << c.reply;
    EXPECT_EQ(tknet::take(url), c.url == nullptr ? std::nullopt : std::optional<std::string>(c.url)) << c.reply;
  }
}

TEST(ParsePlsLookup, ErrorAfterAnInvalidReplyStillRetries) {
  char *url = nullptr;
  bool retry = true;
  ASSERT_EQ(parsePlsLookup(R"({"status":"INVALID","code":10})", &url, &retry), VXEC_INVALID_CREDENTIALS);
  EXPECT_FALSE(retry);
  // INVALID leaves 1 in lastStatus, and the ERROR reply below does not overwrite it. A retry
  // decision based on lastStatus would therefore wrongly stop here.
  ASSERT_EQ(lastStatus, 1);
  ASSERT_EQ(parsePlsLookup(R"({"status":"ERROR","code":99})", &url, &retry), VXEC_INVALID_CREDENTIALS);
  EXPECT_TRUE(retry) << "decided by this reply, not by the status an earlier reply left";
  EXPECT_EQ(lastStatus, 1);
}

TEST(ParsePlsLookup, MissingArguments) {
  char *url = nullptr;
  bool retry = false;
  EXPECT_EQ(parsePlsLookup(nullptr, &url, &retry), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(parsePlsLookup("{}", nullptr, &retry), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(parsePlsLookup("{}", &url, nullptr), VXEC_PARAMETER_NOT_SET);
}

}  // namespace

/* --- Against the provider emulator ------------------------------------------- */

namespace {

class LookupTest : public tkprovider::ProviderTest {
 protected:
  std::vector<int> hostsSince(size_t before) {
    std::vector<int> hosts = emu_->View().LookupHosts();
    // The emulator's list only grows within a test, so before is a count taken earlier. The clamp
    // keeps the start from passing the end when fewer lookups were recorded.
    return std::vector<int>(hosts.begin() + static_cast<long>(std::min(before, hosts.size())), hosts.end());
  }
};

TEST_F(LookupTest, FoundProviderIsSetAndStoredWithoutTrailingSlash) {
  emu_->SetFaults(R"({"lookup_provider_url": "http://provider.invalid/base/"})");
  ASSERT_EQ(tkProviderLookupFrom(ctx_, 2), VXEC_OK) << ytkLastError();
  // The URL lands both in the account and in the settings store, each time without the slash the
  // emulator sent.
  EXPECT_EQ(tkAccountCopy(ctx_).providerUrl, "http://provider.invalid/base");
  EXPECT_EQ(map_.values["providerUrl"], "http://provider.invalid/base");
  EXPECT_EQ(hostsSince(0), std::vector<int>{2});
}

TEST_F(LookupTest, HostOrderWrapsAround) {
  emu_->SetFaults(R"({"lookup_status": "ERROR"})");
  // Hosts are numbered 1 to 3 and each is asked once: starting at 2 gives 2, 3 and then 1.
  struct Case {
    int first;
    std::vector<int> hosts;
  } cases[] = {{1, {1, 2, 3}}, {2, {2, 3, 1}}, {3, {3, 1, 2}}};
  for (const auto &c : cases) {
    const size_t before = emu_->View().lookups.size();
    EXPECT_EQ(tkProviderLookupFrom(ctx_, c.first), VXEC_INVALID_CREDENTIALS);
    EXPECT_EQ(hostsSince(before), c.hosts) << c.first;
  }
  // No failed round may leave a provider URL behind.
  EXPECT_EQ(tkAccountCopy(ctx_).providerUrl, "");
}

TEST_F(LookupTest, FailureOnOneHostMovesToTheNext) {
  // Only host 3 fails, so the lookup wraps to host 1, whose answer is the emulator's own address.
  emu_->SetFaults(R"({"lookup_status_3": "ERROR_NO_CODE"})");
  ASSERT_EQ(tkProviderLookupFrom(ctx_, 3), VXEC_OK);
  EXPECT_EQ(hostsSince(0), (std::vector<int>{3, 1}));
  EXPECT_EQ(tkAccountCopy(ctx_).providerUrl, emu_->url());
}

TEST_F(LookupTest, InvalidEndsTheLookupAndLeavesNoStaleStatus) {
  emu_->SetFaults(R"({"lookup_status": "INVALID"})");
  EXPECT_EQ(tkProviderLookupFrom(ctx_, 1), VXEC_INVALID_CREDENTIALS);
  EXPECT_EQ(hostsSince(0), std::vector<int>{1});
  ASSERT_EQ(lastStatus, 1);
  /* The next lookup on this thread meets "ERROR" replies, which leave the
   * thread's status at the earlier INVALID: it must still try every host. */
  emu_->SetFaults(R"({"lookup_status": "ERROR"})");
  EXPECT_EQ(tkProviderLookupFrom(ctx_, 1), VXEC_INVALID_CREDENTIALS);
  // Skips the single lookup that ended with INVALID.
  EXPECT_EQ(hostsSince(1), (std::vector<int>{1, 2, 3}));
}

TEST_F(LookupTest, TransportFailureEndsTheLookup) {
  // A dropped connection is no reply at all: its transport error is returned as it is and, unlike
  // an ERROR reply, does not lead to the next host.
  emu_->SetFaults(R"({"drop_lookup_2": 1})");
  const int32_t rc = tkProviderLookupFrom(ctx_, 2);
  EXPECT_NE(rc, VXEC_OK);
  EXPECT_NE(rc, VXEC_INVALID_CREDENTIALS);
  EXPECT_EQ(hostsSince(0), std::vector<int>{2});
}

TEST_F(LookupTest, DigestsAndTheRequestNeverReachTheLog) {
  emu_->SetFaults(R"({"lookup_status": "ERROR"})");
  captureLog(VU_LOG_DBUG);
  EXPECT_EQ(tkProviderLookupFrom(ctx_, 1), VXEC_INVALID_CREDENTIALS);
  const std::string log = logged();
  const auto view = emu_->View();
  // With ERROR from every host there is one lookup for each of the three, so three verifiers must
  // be missing from the log.
  ASSERT_EQ(view.lookups.size(), 3u);
  tknet::Text emailHash(tkSHA256(emu_->options().user.c_str()));
  tknet::Text passSha1(tkSha1(emu_->options().password.c_str(), CC_ENC_HEX));
  for (const auto &lookup : view.lookups) {
    EXPECT_EQ(lookup.email_hash, emailHash.get()) << "the same user gives the same emailHash";
    // The verifier is the SHA-256 of salt, colon and the upper-case hex SHA-1 of the password. It
    // is rebuilt here from the salt that the emulator received.
    tknet::Text verifier(tkSHA256((lookup.salt + ":" + passSha1.get()).c_str()));
    EXPECT_EQ(log.find(verifier.get()), std::string::npos) << "the password verifier is masked";
  }
  // Each request draws its own salt, so each verifier differs and has to be masked anew.
  EXPECT_NE(view.lookups[0].salt, view.lookups[1].salt);
  /* Only the transfer trace (the most detailed level) shows the body, with
   * the verifier masked. */
  for (const auto &line : log_.lines) {
    // Lines without the request's method name are not part of the body and are passed over.
    if (line.find("lookupProvider") == std::string::npos) continue;
    EXPECT_NE(line.find("CURL DATA OUT"), std::string::npos) << line;
    EXPECT_NE(line.find("\"passHashHash\":\"^^^passHashHash^^^\""), std::string::npos) << line;
  }
  EXPECT_NE(log.find("Initiating a PLS call to"), std::string::npos);
}

TEST_F(LookupTest, NeedsUserAndPassword) {
  setAccount(emu_->options().user, "");
  EXPECT_EQ(providerLookup(ctx_), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(providerLookup(nullptr), VXEC_PARAMETER_NOT_SET);
  // The missing password is noticed before anything is sent.
  EXPECT_TRUE(emu_->View().lookups.empty());
}

}  // namespace
