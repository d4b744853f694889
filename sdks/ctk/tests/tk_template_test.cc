/*
 * Checks how getFilledTemplate fills sender placeholders, going through its states in one test
 * because each step builds on the last. The fixture puts a Koravel message with a sender on
 * NetTest's context. The test then registers the message, removes and restores the real name, and
 * watches tokRepl, the replacer kept on the message between calls.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include "tk_net_fixture.h"
#include "tk_template.h"
#include "vu_memory.h"

namespace {

using Text = vu::UniqueText;

class TemplateTest : public tknet::NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    ASSERT_EQ(newMsg(ctx_, &msg_, YTK_KORAVEL), VXEC_OK);
    ASSERT_EQ(tkMsgSet(msg_, YTK_SENDER, "Anna@Example.org"), VXEC_OK);
  }
  void TearDown() override {
    freeMsg(msg_);
    NetTest::TearDown();
  }
  tkMessage *msg_ = nullptr;
};

TEST_F(TemplateTest, SenderPlaceholdersAreFilledOnRegisteredMessagesOnly) {
  char *out = nullptr;
  EXPECT_EQ(getFilledTemplate(msg_, "@SENDERNAME@", &out), VXEC_INVALID_STATE);
  EXPECT_EQ(out, nullptr);
  msg_->registered = true;

  // No real name in the context: no replacer is made.
  free(ctx_->userRealname);
  ctx_->userRealname = nullptr;
  EXPECT_EQ(getFilledTemplate(msg_, "@SENDERNAME@", &out), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(msg_->tokRepl, nullptr);

  ctx_->userRealname = vuStrDup("Anna <A&B>");
  // Values go in as they are, so <, & and > are not escaped. Adjacent placeholders both count, and
  // the unfinished @SENDER stays as text.
  ASSERT_EQ(getFilledTemplate(msg_, "From @SENDERNAME@ (@SENDERADDRESS@), @SENDERNAME@@SENDERNAME@ @SENDER", &out),
            VXEC_OK);
  Text filled(out);
  EXPECT_STREQ(filled.get(), "From Anna <A&B> (anna@example.org), Anna <A&B>Anna <A&B> @SENDER");
  vuCleaner first = msg_->tokRepl;
  ASSERT_NE(first, nullptr);

  // A second call reuses the replacer made by the first.
  free(msg_->sender);
  // The old address in the next result shows that values are taken when the replacer is made.
  msg_->sender = vuStrDup("other@example.org");
  out = nullptr;
  ASSERT_EQ(getFilledTemplate(msg_, "@SENDERADDRESS@", &out), VXEC_OK);
  filled.reset(out);
  EXPECT_STREQ(filled.get(), "anna@example.org");
  EXPECT_EQ(msg_->tokRepl, first);
  out = nullptr;
  ASSERT_EQ(getFilledTemplate(msg_, "", &out), VXEC_OK);
  filled.reset(out);
  EXPECT_STREQ(filled.get(), "");
  EXPECT_EQ(getFilledTemplate(msg_, nullptr, &out), VXEC_PARAMETER_NOT_SET);
}

}  // namespace
