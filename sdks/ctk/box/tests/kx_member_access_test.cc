/*
 * What a member may still do on the provider after the owner changed its
 * role or revoked it: the owner's engine records the change (updateUser,
 * revokeUser), its push cycle posts the event, and the provider emulator
 * carries it out on the member's record. The member's own requests are then
 * sent as its engine sends them and answered as a provider answers them: a
 * reader pulls but posts no content, a revoked member is refused with 10.
 */

#include <gtest/gtest.h>

#include "kx_boxops.h"
#include "kx_members.h"
#include "kx_post.h"
#include "kx_proto.h"
#include "kx_proto_fixture.h"
#include "kx_push.h"

namespace {

constexpr char kBob[] = "bob@vxpeers.test";
constexpr char kBobCode[] = "AC-bob-0042";

class MemberAccessTest : public kxtest::BoxEndpointTest {
 protected:
  void SetUp() override {
    BoxEndpointTest::SetUp();
    if (HasFatalFailure()) return;
    bobId_ = emu_->AddBoxMember(serverId_, kBob, kBobCode, 4);
    /* The owner's row is acknowledged (the push thread posts only for an
     * acknowledged author); bob's row is the provider's. */
    kx::dbExec(kx::threadDb(ctx_), {"update users set serverId = 1, nodeId = 1 where boxId = 1"});
    kx::insertUser(ctx_, 1, 1, 1, bobId_, 4, kBob, "Bob", "", "");
  }

  std::string bobRole() {
    return storeText("select roleId from users where box = " + std::to_string(serverId_) + " and email = '" + kBob +
                     "'");
  }

  /* Bob's request `fields` (after the common ones) with `code`: the
   * provider's answer, untouched by any failure handling. */
  int32_t asBob(const std::string &fields, const char *code = kBobCode) {
    const std::string request = "{\"op\":" + fields.substr(0, fields.find(',')) +
                                ",\"clientOs\":\"osx\",\"clientVersion\":\"t\",\"boxId\":" + std::to_string(serverId_) +
                                ",\"email\":\"" + kBob + "\",\"accessCode\":\"" + code + "\"" +
                                fields.substr(fields.find(',')) + "}";
    return kx::postToBoxPlain(ctx_, urlSl_.c_str(), request.c_str(), nullptr);
  }

  /* The codes of bob's pull, new file, file event and member event. */
  std::vector<int32_t> bobAnswers(const char *code = kBobCode) {
    return {asBob("\"pull\",\"users\":[0],\"files\":[0],\"versions\":[0],\"events\":[0]", code),
            asBob("\"push\",\"dataType\":\"newFile\",\"name\":\"\",\"cipher\":\"cbc-aes-256|"
                  "00112233445566778899AABBCCDDEEFF\",\"perms\":16384,\"folderNodeId\":0,\"folderId\":0",
                  code),
            asBob("\"push\",\"dataType\":\"event\",\"type\":1,\"subjectNodeId\":1,\"subjectId\":1001,\"detail1\":\"\","
                  "\"detail2\":\"\"",
                  code),
            asBob("\"push\",\"dataType\":\"event\",\"type\":16,\"subjectNodeId\":1,\"subjectId\":" +
                      std::to_string(bobId_) + ",\"detail1\":\"4\",\"detail2\":\"1\"",
                  code)};
  }

  long long bobId_ = 0;
};

TEST_F(MemberAccessTest, RoleChangeAndRevocationReachTheProviderAndLimitTheMember) {
  using Codes = std::vector<int32_t>;
  /* A writer posts content, not member changes. */
  EXPECT_EQ(bobAnswers(), (Codes{VXEC_OK, VXEC_OK, VXEC_OK, VXEC_INSUFFICIENT_PERMS}));

  /* Made a reader: still pulls, posts nothing. */
  bool dirty = false;
  ASSERT_EQ(kx::updateUser(ctx_, uids_[1].c_str(), kBob, kx::KX_USER_ROLE, "3", &dirty), VXEC_OK);
  ASSERT_TRUE(dirty);
  kx::pushCycle(ctx_);
  EXPECT_EQ(dbText("select count(*) from events where serverId = 0"), "0");
  EXPECT_EQ(bobRole(), "3");
  EXPECT_EQ(bobAnswers(), (Codes{VXEC_OK, VXEC_INSUFFICIENT_PERMS, VXEC_INSUFFICIENT_PERMS, VXEC_INSUFFICIENT_PERMS}));

  /* Revoked: every request is refused with the code on which a client
   * drops the box; the owner goes on. */
  ASSERT_EQ(kx::revokeUser(ctx_, uids_[1].c_str(), kBob), VXEC_OK);
  EXPECT_TRUE(ctx_->e->pushRequest.load());
  kx::pushCycle(ctx_);
  EXPECT_EQ(bobRole(), "0");
  EXPECT_EQ(bobAnswers(), (Codes(4, VXEC_INVALID_CREDENTIALS)));
  EXPECT_EQ(bobAnswers("AC-wrong"), (Codes(4, VXEC_INSUFFICIENT_PERMS)));
  EXPECT_EQ(emu_->Counter("box_auth_revoked"), 4);
  EXPECT_EQ(kx::postEvent(ctx_, creds().get(), kx::ActivityFileDeleted, 1, 1001, nullptr, nullptr), VXEC_OK);

  /* Invited again, bob is a member with the new role and code. */
  const std::string file = tmp_ / "bob.kxbx";
  ASSERT_EQ(kx::postUser(ctx_, creds().get(), 3, kBob, "Bob", "", "", "Back", nullptr, file.c_str()), VXEC_OK);
  EXPECT_EQ(bobRole(), "3");
  EXPECT_EQ(bobAnswers()[0], VXEC_INSUFFICIENT_PERMS); /* the old code is gone */
}

TEST_F(MemberAccessTest, MemberEventsTheProviderRefuses) {
  const long long ownerId =
      std::stoll(storeText("select id from users where box = " + std::to_string(serverId_) + " and roleId = 5"));
  struct Case {
    const char *what;
    int32_t type;
    long long subject;
    const char *role;
    int32_t code;
  } cases[] = {
      {"the owner's role", kx::ActivityUserRole, ownerId, "4", VXEC_PROTOCOL_ERROR},
      {"the owner revoked", kx::ActivityUserRevoke, ownerId, nullptr, VXEC_PROTOCOL_ERROR},
      {"role 5 given", kx::ActivityUserRole, bobId_, "5", VXEC_INVALID_PARAMETER},
      {"role 2 given", kx::ActivityUserRole, bobId_, "2", VXEC_INVALID_PARAMETER},
      {"no role given", kx::ActivityUserRole, bobId_, "", VXEC_INVALID_PARAMETER},
      {"an unknown member", kx::ActivityUserRevoke, bobId_ + 100, nullptr, VXEC_FILE_NOT_FOUND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kx::postEvent(ctx_, creds().get(), c.type, 1, c.subject, "4", c.role), c.code);
  }
  EXPECT_EQ(bobRole(), "4");
  EXPECT_EQ(storeText("select roleId from users where id = " + std::to_string(ownerId)), "5");
  /* None of them was stored. */
  EXPECT_EQ(storeText("select count(*) from events where box = " + std::to_string(serverId_)),
            "0");
}

}  // namespace
