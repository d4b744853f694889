/*
 * Requests an identity file with an unlock code from the provider emulator and follows it through
 * storage, parsing and the next login. The context needs the provider's URL before a request,
 * since the request itself logs in. Each registration has to be released again, so the fixture
 * checks that susers is zero before its base tears down.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tk_identity.h"
#include "tk_login.h"
#include "tk_provider_fixture.h"

namespace {

class IdentityRequestTest : public tkprovider::ProviderTest {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    setProvider(ctx_, emu_->url().c_str(), false);
  }
  void TearDown() override {
    EXPECT_EQ(ctx_->susers, 0);
    ProviderTest::TearDown();
  }
};

// Blanks, dashes, slashes and line ends in the code do not count, so "ABCD EFGH/IJKL-MNOP\t" is
// taken as the same sixteen letters. Lower case is refused and leaves the store without an entry.
TEST_F(IdentityRequestTest, TheIssuedIdentityIsStoredAndSignsTheNextLogin) {
  ASSERT_EQ(requestIdentityFile(ctx_, " abcd-EFGH / ijkl\\MNOP\n"), VXEC_WRONG_UNLOCK_CODE) << "case counts";
  EXPECT_EQ(map_.values.count("identity.wdq"), 0u);

  ASSERT_EQ(requestIdentityFile(ctx_, "ABCD EFGH/IJKL-MNOP\t"), VXEC_OK) << ytkLastError();
  ASSERT_NE(ctx_->identity, nullptr);
  const int32_t userId = ctx_->identity->userId;
  EXPECT_GT(userId, 1);
  EXPECT_EQ(ctx_->identity->authLevel, 3);
  ASSERT_EQ(map_.values.count("identity.wdq"), 1u);
  EXPECT_EQ(map_.values["identity.wdq"].find("UserID"), std::string::npos) << "stored encrypted";
  EXPECT_FALSE(ctx_->useDefault);
  EXPECT_EQ(emu_->View().login_key_id, 1) << "the request's login used the default identity";

  bool registered = false;
  // A fresh login is needed here, because the emulator's view has so far shown the request's own
  // login with key 1.
  ASSERT_EQ(tkGetSession(ctx_, &registered), VXEC_OK) << ytkLastError();
  tkReleaseSession(ctx_);
  const vxpeers::ProviderView view = emu_->View();
  EXPECT_EQ(view.login_key_id, userId);
  EXPECT_EQ(view.login_identity_hash, std::string(ctx_->identity->identityHash));
}

TEST_F(IdentityRequestTest, RepliesThatFailTheChecks) {
  struct Case {
    const char *faults;
    int32_t code;
  } cases[] = {
      {R"({"reply_requestIdentity": {"status": "OK", "iv": "00", "sig": "AB"}})", VXEC_PROTOCOL_ERROR},
      {R"({"reply_requestIdentity": {"status": "OK", "identityFile": "00", "iv": "00", "sig": "AB"}})",
       VXEC_INVALID_HMAC},
      {R"({"reply_requestIdentity": {"status": "ERROR", "code": 17}})", 17},
  };
  // The cases share one fault name, so each reply takes the place of the one before. A missing
  // identityFile is reported ahead of the bad signature, and a provider's error code is passed on
  // unchanged.
  for (const auto &c : cases) {
    emu_->SetFaults(c.faults);
    EXPECT_EQ(requestIdentityFile(ctx_, "ABCD-EFGH-IJKL-MNOP"), c.code) << c.faults;
    EXPECT_EQ(map_.values.count("identity.wdq"), 0u);
  }
  EXPECT_EQ(requestIdentityFile(nullptr, "x"), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(requestIdentityFile(ctx_, nullptr), VXEC_PARAMETER_NOT_SET);
}

}  // namespace
