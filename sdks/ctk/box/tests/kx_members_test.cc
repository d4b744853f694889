/*
 * Members and roles against the provider emulator: adding members (posted
 * at once or packed for the push thread), role, name and notes changes as
 * events, revocation, the invitee check and the packed invitation's format.
 */
#include "kx_members.h"

#include <gtest/gtest.h>

#include "kx_proto_fixture.h"
#include "kx_push.h"
#include "kx_strings.h"

namespace {

using kxtest::BoxEndpointTest;

class KxMembers : public BoxEndpointTest {
 protected:
  int64_t count(const std::string &sql) { return std::stoll(dbText(sql)); }
  /* A local box (id 2) not yet on the provider, owned by the user. */
  void addUnpostedBox() {
    kx::dbExec(kx::threadDb(ctx_),
               {"insert into boxes (id, providerUrl, serverId, uid, name, boxKey, email, accessCode, state) values (2, '" +
                    urlSl_ + "', 0, 'unposted-uid-0000000000000000000', 'gamma', '" + kxtest::kBoxKey + "', '" + email_ +
                    "', 'code', 0)",
                "insert into users (boxId, roleId, email, serverId) values (2, 5, '" + email_ + "', -1)"});
  }
};

TEST(KxNoteHack, PacksAndUnpacksByByteLengths) {
  struct Case {
    std::string notes, path, subject, body;
  };
  const Case cases[] = {
      {"hi, there: 12", "", "Sub,ject:", "body, with: 3,4:colons"},
      {"", "", "", ""},
      {"n\xC3\xA4otes", "/tmp/a b,1:c.kxbx", "", ""},
      {"", "", "only subject", ""},
  };
  for (const Case &c : cases) {
    const std::string packed = kx::doNoteHack(c.notes, c.path, c.subject, c.body);
    kx::noteHackRes res;
    ASSERT_EQ(kx::undoNoteHack(packed, &res), VXEC_OK) << packed;
    EXPECT_EQ(res.notes, c.notes);
    EXPECT_EQ(res.hasPath, !c.path.empty());
    EXPECT_EQ(res.path, c.path);
    EXPECT_EQ(res.subject, c.subject);
    EXPECT_EQ(res.body, c.body);
  }
  EXPECT_EQ(kx::doNoteHack("ab", "", "s", "b"), "2,1:absb");
  EXPECT_EQ(kx::doNoteHack("ab", "/p", "s", "b"), "2,2,-1:ab/p");
}

/* A damaged packed value never reads past its text. */
TEST(KxNoteHack, RefusesDamagedValues) {
  for (const char *bad : {"", "abc", "12", "12:abc", "3,", "3,1", "3,1;abcd", "5,1:abc", "1,5:abc", "2,2,-1:abcde",
                          "2,2,-2:abcd", "2,2,-1abcd", "-1,0:", "99999999999999999999,0:x",
                          "9223372036854775807,9223372036854775807:x", "2,2,-1:ab"}) {
    kx::noteHackRes res;
    EXPECT_EQ(kx::undoNoteHack(bad, &res), VXEC_PROTOCOL_ERROR) << bad;
  }
}

TEST_F(KxMembers, ValidatesInvitees) {
  struct Case {
    const char *email;
    int64_t role;
    int32_t rc;
  } const cases[] = {
      {"bob@vxpeers.test", 4, VXEC_OK},
      {"bob@vxpeers.test", 1, VXEC_OK},
      {"bob@vxpeers.test", 3, VXEC_OK},
      {"bob@vxpeers.test", 5, VXEC_INVALID_ROLE},
      {"bob@vxpeers.test", 2, VXEC_INVALID_ROLE},
      {"not an address", 4, VXEC_INVALID_EMAIL},
      {"", 4, VXEC_INVALID_EMAIL},
      {nullptr, 4, VXEC_INVALID_EMAIL},
      {"bob@vxpeers.test\nx@y.z", 4, VXEC_INVALID_EMAIL},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(kx::validateInvitee(ctx_, uids_[1].c_str(), c.email, c.role), c.rc) << (c.email ? c.email : "NULL");
  }
  EXPECT_EQ(kx::validateInvitee(ctx_, uids_[1].c_str(), email_.c_str(), 4), VXEC_IS_BOX_OWNER);
}

TEST_F(KxMembers, AMemberOfABoxNotYetPostedWaitsPackedInItsNotes) {
  addUnpostedBox();
  EXPECT_EQ(kx::newUser(ctx_, 2, 4, "Bob@VXPeers.Test  ", " Bob ", " my notes ", "", "Subj", "Body, 1:2", nullptr,
                        true),
            VXEC_OK);
  EXPECT_EQ(dbText("select email || '|' || name || '|' || serverId || '|' || roleId from users where boxId = 2 and "
                   "roleId = 4"),
            "bob@vxpeers.test|Bob|0|4");
  kx::noteHackRes res;
  ASSERT_EQ(kx::undoNoteHack(dbText("select notes from users where email = 'bob@vxpeers.test'"), &res), VXEC_OK);
  EXPECT_EQ(res.notes, "my notes");
  EXPECT_EQ(res.subject, "Subj");
  EXPECT_EQ(res.body, "Body, 1:2");
  EXPECT_TRUE(emu_->BoxRequests().empty());

  /* Changing the notes keeps the packed subject and body around them. */
  bool dirty = false;
  EXPECT_EQ(kx::updateUser(ctx_, "unposted-uid-0000000000000000000", "bob@vxpeers.test", kx::KX_USER_NOTES, " new ",
                           &dirty),
            VXEC_OK);
  EXPECT_TRUE(dirty);
  ASSERT_EQ(kx::undoNoteHack(dbText("select notes from users where email = 'bob@vxpeers.test'"), &res), VXEC_OK);
  EXPECT_EQ(res.notes, "new");
  EXPECT_EQ(res.subject, "Subj");
  EXPECT_EQ(res.body, "Body, 1:2");
  EXPECT_EQ(dbText("select detail1 || '>' || detail2 from events where type = 64"), "my notes>new");

  /* Revoking a member never posted deletes it and its pending events. */
  EXPECT_EQ(kx::revokeUser(ctx_, "unposted-uid-0000000000000000000", "bob@vxpeers.test"), VXEC_OK);
  EXPECT_EQ(count("select count(*) from users where email = 'bob@vxpeers.test'"), 0);
  EXPECT_EQ(count("select count(*) from events"), 0);
  EXPECT_FALSE(ctx_->e->pushRequest.load());
}

TEST_F(KxMembers, AMemberIsPostedAndItsInvitationWrittenToAFile) {
  const std::string file = tmp_ / "bob.kxbx";
  EXPECT_EQ(kx::newUser(ctx_, 1, 3, "bob@vxpeers.test", "Bob", "", "", nullptr, nullptr, file.c_str(), true), VXEC_OK);
  EXPECT_EQ(dbText("select serverId || '|' || roleId || '|' || notes from users where email = 'bob@vxpeers.test'"),
            "-1|3|");
  const std::string records = emu_->BoxRecords(serverId_);
  EXPECT_NE(records.find("\"email\": \"bob@vxpeers.test\""), std::string::npos) << records;
  EXPECT_NE(kxtest::readFile(file).find("BoxName=alpha\n"), std::string::npos);
}

TEST_F(KxMembers, RefusedPostsAndAddressesLeaveNothingHalfDone) {
  /* An address that is no e-mail is refused before anything is written. */
  EXPECT_EQ(kx::newUser(ctx_, 1, 4, "bob at vxpeers", "Bob", "", "", nullptr, nullptr, nullptr, true),
            VXEC_INVALID_EMAIL);
  EXPECT_EQ(count("select count(*) from users"), 1);

  /* The provider refusing the inviter: the row goes again. */
  emu_->SetBoxFaults(R"({"box_fail_boxInvite": 206})");
  EXPECT_EQ(kx::newUser(ctx_, 1, 4, "bob@vxpeers.test", "Bob", "", "", nullptr, nullptr, (tmp_ / "x.kxbx").c_str(), true),
            VXEC_INSUFFICIENT_PERMS);
  EXPECT_EQ(count("select count(*) from users"), 1);

  /* Any other failure keeps the invitation packed for the push thread. */
  emu_->SetBoxFaults(R"({"box_fail_boxInvite": 99})");
  const std::string file = tmp_ / "carol.kxbx";
  EXPECT_EQ(kx::newUser(ctx_, 1, 4, "carol@vxpeers.test", "Carol", "n", "", nullptr, nullptr, file.c_str(), true),
            VXEC_GENERAL);
  EXPECT_EQ(dbText("select serverId || '|' || notes from users where email = 'carol@vxpeers.test'"),
            "0|1," + std::to_string(file.size()) + ",-1:n" + file);

  /* A reader may not invite. */
  addBox(3, "delta", urlSl_, emu_->AddBox("owner@vxpeers.test", "c", "delta"), 3);
  EXPECT_EQ(kx::newUser(ctx_, 3, 4, "dave@vxpeers.test", "", "", "", nullptr, nullptr, nullptr, true),
            VXEC_INSUFFICIENT_PERMS);
  EXPECT_EQ(kx::newUser(ctx_, 0, 4, "dave@vxpeers.test", "", "", "", nullptr, nullptr, nullptr, true),
            VXEC_INVALID_PARAMETER);
}

/* The provider refusing the invitation's mail with a protocol error (59):
 * no later post gets past that, so the member is settled at once as the
 * push thread would settle it, and the user hears of it once (321 naming the
 * address), not a second time from the push thread. A mail that fails for
 * the time being keeps the invitation packed for the push thread, which
 * sends it once the provider takes it. */
TEST_F(KxMembers, AnInvitationRefusedForGoodIsToldOnceAndLeavesNoMember) {
  emu_->SetFaults(R"({"reply_sendEmail": {"status": "ERROR", "code": 59, "desc": "no mail service"}})");
  EXPECT_EQ(kx::newUser(ctx_, 1, 4, "Carol@VXPeers.Test", "Carol", "", "", "Join", "Hello", nullptr, true),
            VXEC_INVITE_FAILED);
  EXPECT_STREQ(kx::eJsnOut(), R"({"email":"carol@vxpeers.test"})");
  EXPECT_EQ(count("select count(*) from users where email = 'carol@vxpeers.test'"), 0);
  takeEvents();
  kx::pushCycle(ctx_);
  EXPECT_TRUE(takeEvents(kx::kEventError).empty());
  EXPECT_EQ(emu_->Counter("op_sendEmail"), 1);

  emu_->SetFaults(R"({"reply_sendEmail": {"status": "ERROR", "code": 53, "desc": "mail service down"}})");
  EXPECT_EQ(kx::newUser(ctx_, 1, 4, "dave@vxpeers.test", "Dave", "n", "", "Join", "Hello", nullptr, true),
            VXEC_KORAVEL_OFFLINE);
  EXPECT_EQ(dbText("select serverId || '|' || notes from users where email = 'dave@vxpeers.test'"),
            "0|" + kx::doNoteHack("n", "", "Join", "Hello"));
  emu_->SetFaults(R"({"reply_sendEmail": null})");
  kx::pushCycle(ctx_);
  EXPECT_TRUE(takeEvents(kx::kEventError).empty());
  EXPECT_EQ(dbText("select serverId from users where email = 'dave@vxpeers.test'"), "-1");
  EXPECT_EQ(emu_->Counter("sendEmail_sent"), 1);
}

TEST_F(KxMembers, RoleNameAndMetaChangesAreRecordedAsEvents) {
  kx::insertUser(ctx_, 1700000000000000, 1, 1, 501, 4, "bob@vxpeers.test", "Bob", "", "");
  struct Case {
    int32_t field;
    const char *value;
    int32_t rc;
    bool dirty;
  } const cases[] = {
      {kx::KX_USER_ROLE, "3", VXEC_OK, true},
      {kx::KX_USER_ROLE, " 3 ", VXEC_OK, false},
      {kx::KX_USER_ROLE, "2", VXEC_INVALID_PARAMETER, false},
      {kx::KX_USER_ROLE, "x", VXEC_INVALID_PARAMETER, false},
      {kx::KX_USER_ROLE, "5", VXEC_PROTOCOL_ERROR, false},
      {kx::KX_USER_NAME, " Robert ", VXEC_OK, true},
      {kx::KX_USER_NAME, "Robert", VXEC_OK, false},
      {kx::KX_USER_META, "{\"a\":1}", VXEC_OK, true},
      {808, "whatever", VXEC_OK, false},
  };
  for (const Case &c : cases) {
    bool dirty = !c.dirty;
    EXPECT_EQ(kx::updateUser(ctx_, uids_[1].c_str(), "bob@vxpeers.test", c.field, c.value, &dirty), c.rc)
        << c.field << " " << c.value;
    EXPECT_EQ(dirty, c.dirty) << c.field << " " << c.value;
  }
  EXPECT_EQ(dbText("select group_concat(type || ':' || detail1 || '>' || detail2, ' ') from (select * from events "
                   "order by id)"),
            "16:4>3 32:Bob>Robert 2048:>{\"a\":1}");
  EXPECT_EQ(dbText("select roleId || '|' || name || '|' || meta from users where email = 'bob@vxpeers.test'"),
            "3|Robert|{\"a\":1}");
  EXPECT_EQ(kx::updateUser(ctx_, uids_[1].c_str(), email_.c_str(), kx::KX_USER_ROLE, "4", nullptr),
            VXEC_PROTOCOL_ERROR);
  EXPECT_EQ(kx::updateUser(ctx_, uids_[1].c_str(), "nobody@vxpeers.test", kx::KX_USER_NAME, "x", nullptr),
            VXEC_FILE_NOT_FOUND);
  EXPECT_EQ(kx::updateUser(ctx_, nullptr, "bob@vxpeers.test", kx::KX_USER_NAME, "x", nullptr),
            VXEC_PARAMETER_NOT_SET);
}

TEST_F(KxMembers, RevokingAPostedMemberIsAnEventForThePushThread) {
  kx::insertUser(ctx_, 1700000000000000, 1, 1, 501, 4, "bob@vxpeers.test", "Bob", "", "");
  EXPECT_EQ(kx::revokeUser(ctx_, uids_[1].c_str(), email_.c_str()), VXEC_IS_BOX_OWNER);
  EXPECT_EQ(kx::revokeUser(ctx_, uids_[1].c_str(), "nobody@vxpeers.test"), VXEC_FILE_NOT_FOUND);
  EXPECT_EQ(kx::revokeUser(ctx_, uids_[1].c_str(), "bob@vxpeers.test"), VXEC_OK);
  EXPECT_EQ(dbText("select roleId from users where email = 'bob@vxpeers.test'"), "0");
  EXPECT_EQ(dbText("select type || '|' || subjectId from events"),
            "256|" + dbText("select id from users where email = 'bob@vxpeers.test'"));
  EXPECT_TRUE(ctx_->e->pushRequest.load());
}

/* A record from the provider takes every column; a local write keeps a
 * server id already known. */
TEST_F(KxMembers, InsertUserKeepsAKnownServerIdOnLocalWrites) {
  kx::insertUser(ctx_, 0, 1, 0, 0, 4, "bob@vxpeers.test", "Bob", "", "");
  kx::insertUser(ctx_, 1700000000000000, 1, 1, 501, 3, "bob@vxpeers.test", "Bobby", "n", "m");
  EXPECT_EQ(dbText("select serverId || '|' || roleId || '|' || name || '|' || nodeId from users where email = "
                   "'bob@vxpeers.test'"),
            "501|3|Bobby|1");
  kx::insertUser(ctx_, 0, 1, 0, -2, 4, "bob@vxpeers.test", "Bob", "", "");
  EXPECT_EQ(dbText("select serverId || '|' || roleId from users where email = 'bob@vxpeers.test'"), "501|4");
}

}  // namespace
