/*
 * The user's e-mail list over the provider emulator's user data: fetched
 * once an hour, lower case, an entry that is no text skipped, shown joined
 * as the Emails option, and the check of an address as the user's own
 * (the login address needs no fetch; a failed fetch is returned).
 */
#include <stdlib.h>

#include <mutex>
#include <string>

#include "kx_clock.h"
#include "kx_emails.h"
#include "kx_proto.h"
#include "kx_proto_fixture.h"
#include "kx_settings.h"
#include "tk_context.h"
#include "vu_string.h"
#include "vxec.h"

using kxtest::BoxEndpointTest;

namespace {

class KxEmails : public BoxEndpointTest {
 protected:
  void SetUp() override {
    BoxEndpointTest::SetUp();
    emu_->Configure(R"({"accounts": {")" + email_ +
                    R"(": {"emails": ["Alice@VXPeers.test", "Zweite@Example.COM", 7, "ÉLÈVE@example.org"]}}})");
  }
  long long fetches() { return emu_->Counter("op_getuserdata"); }
};

TEST_F(KxEmails, TheListIsFetchedOnceAnHourAndComparedIgnoringCase) {
  const msec_t start = 1'800'000'000'000;
  kx::setTestClock(ctx_, start);
  ASSERT_EQ(kx::getUserEmails(ctx_), VXEC_OK);
  EXPECT_EQ(fetches(), 1);
  int32_t rc = VXEC_OK;
  EXPECT_STREQ(kx::getConfig(ctx_, KXB_conf_Emails, &rc), "alice@vxpeers.test,zweite@example.com,élève@example.org")
      << "lower case, the number skipped";
  EXPECT_EQ(kx::haveEmail(ctx_, "ZWEITE@example.com"), VXEC_OK);
  EXPECT_EQ(kx::haveEmail(ctx_, "nobody@example.com"), VXEC_DUBIOUS_RECIPIENT);
  EXPECT_EQ(kx::haveEmail(ctx_, ""), VXEC_OK);
  EXPECT_EQ(fetches(), 1);

  kx::setTestClock(ctx_, start + (kx::kEmailListSeconds - 1) * 1000);
  EXPECT_EQ(kx::haveEmail(ctx_, "alice@vxpeers.test"), VXEC_OK);
  EXPECT_EQ(fetches(), 1) << "fresh for an hour";
  emu_->Configure(R"({"accounts": {")" + email_ + R"(": {"emails": ["new@example.com"]}}})");
  kx::setTestClock(ctx_, start + kx::kEmailListSeconds * 1000);
  EXPECT_EQ(kx::haveEmail(ctx_, "zweite@example.com"), VXEC_DUBIOUS_RECIPIENT);
  EXPECT_EQ(kx::haveEmail(ctx_, "New@Example.com"), VXEC_OK);
  EXPECT_EQ(fetches(), 2);
  EXPECT_STREQ(kx::getConfig(ctx_, KXB_conf_Emails, &rc), "new@example.com");
}

TEST_F(KxEmails, TheLoginAddressNeedsNoFetchAndAFailedFetchIsReturned) {
  bool changed = false;
  ASSERT_EQ(kx::setConfig(ctx_, kx::confField(KXB_conf_Email), "boss@example.com", &changed), VXEC_OK);
  EXPECT_EQ(kx::haveEmail(ctx_, "Boss@Example.COM"), VXEC_OK);
  EXPECT_EQ(fetches(), 0);

  {
    std::lock_guard lock(*ctx_->tk.amux);
    free(ctx_->tk.password);
    ctx_->tk.password = vuStrDup("wrong password");
  }
  const int32_t rc = kx::haveEmail(ctx_, "someone@example.com");
  EXPECT_NE(rc, VXEC_OK);
  EXPECT_NE(rc, VXEC_DUBIOUS_RECIPIENT);
}

}  // namespace
