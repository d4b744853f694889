/*
 * Members and roles against the provider emulator: adding members (posted
 * at once or packed for the push thread), how an invitation that failed
 * halfway ends (the member listed exactly when the provider holds it),
 * role, name and notes changes as events, revocation, the invitee check and
 * the packed invitation's format.
 */
#include "kx_members.h"

#include <gtest/gtest.h>

#include "kx_activity.h"
#include "kx_proto_fixture.h"
#include "kx_pull.h"
#include "kx_pullproc.h"
#include "kx_push.h"
#include "kx_strings.h"
#include "vu_file.h"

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

/* Member posts whose end the provider's answer does not tell alone. */
class KxMemberPosts : public KxMembers {
 protected:
  void SetUp() override {
    KxMembers::SetUp();
    if (HasFatalFailure()) return;
    kx::makePullData(ctx_);
    ctx_->e->actdb = kx::dbMemOpen(ctx_, "actdb", {});
    kx::createActivies(ctx_);
  }
  bool providerHolds(const std::string &email) {
    return storeText("select count(*) from users where box = " + std::to_string(serverId_) +
                     " and roleId != 0 and email = '" + email + "'") == "1";
  }
  void pullAll() {
    bool more = true;
    for (int runs = 0; more && runs < 20; ++runs) {
      ASSERT_EQ(kx::pullProcessor(ctx_, uids_[1].c_str(), &more), VXEC_OK);
    }
  }
  /* Once a pull has run, the member list and the provider agree on
   * `email`: listed here exactly when the provider holds it as a member. */
  void expectAgreeAfterPull(const std::string &email, bool atProvider) {
    SCOPED_TRACE(email);
    pullAll();
    EXPECT_EQ(providerHolds(email), atProvider);
    EXPECT_EQ(count("select count(*) from users where roleId != 0 and email = '" + email + "'"), atProvider ? 1 : 0);
  }
  /* The thread's error JSON as newUser left it (it reads once). */
  static std::string errorJson() {
    const char *out = kx::eJsnOut();
    return out == nullptr ? "" : out;
  }
  int32_t invite(const std::string &email) {
    return kx::newUser(ctx_, 1, 4, email.c_str(), "Carol", "n", "", "Join", "Hello", nullptr, true);
  }
};

/* The provider made the member, and then the invitation's mail did not go:
 * refused by the mail server (59), refused for the time being (53), or no
 * answer at all. The member stays listed as posted (the pull brings its id),
 * the user is told exactly that with the reason, and nothing posts it again
 * by itself; inviting it again sends the invitation. */
TEST_F(KxMemberPosts, AMemberMadeStaysListedWhenItsInvitationIsNotSent) {
  struct Case {
    const char *email, *faults, *reason;
  } const cases[] = {
      {"carol@vxpeers.test",
       R"({"reply_sendEmail": {"status": "ERROR", "code": 59, )"
       R"("desc": "the mail server did not take the mail: 550 no such user"}})",
       "550 no such user"},
      {"dave@vxpeers.test", R"({"reply_sendEmail": {"status": "ERROR", "code": 53, "desc": "mail service down"}})",
       "mail service down"},
      {"erin@vxpeers.test", R"({"drop_sendEmail": 1})", "returned nothing"},
  };
  for (const Case &c : cases) {
    emu_->SetFaults(c.faults);
    const long long mailed = emu_->Counter("sendEmail_sent");
    EXPECT_EQ(invite(c.email), VXEC_INVITE_NOT_SENT) << c.email;
    const std::string json = errorJson();
    EXPECT_NE(json.find(std::string("\"email\":\"") + c.email + "\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"details\":"), std::string::npos) << json;
    EXPECT_NE(json.find(c.reason), std::string::npos) << json;
    EXPECT_EQ(dbText(std::string("select serverId || '|' || notes from users where email = '") + c.email + "'"),
              "-1|n");
    emu_->SetFaults(R"({"reply_sendEmail": null, "drop_sendEmail": null})");
    takeEvents();
    kx::pushCycle(ctx_);
    EXPECT_TRUE(takeEvents(kx::kEventError).empty()) << c.email;
    EXPECT_EQ(emu_->Counter("sendEmail_sent"), mailed) << c.email;
    expectAgreeAfterPull(c.email, true);

    EXPECT_EQ(invite(c.email), VXEC_OK) << c.email;
    EXPECT_EQ(emu_->Counter("sendEmail_sent"), mailed + 1) << c.email;
    expectAgreeAfterPull(c.email, true);
  }
}

/* The member post got no answer (the connection closed or reset): a look at
 * what the provider holds decides. Made: the invitation goes on and is
 * sent. Not made: the invitation failed and nothing is left. The look
 * failing too, whether the provider carried the post out or not: the
 * invitation waits to be sent (337), never told as a member made, and the
 * push thread posts it again, which the provider takes as an invitation of
 * the member it may hold already; the user is told once it has gone (a
 * warning 338 naming the address), and nothing else. */
TEST_F(KxMemberPosts, AMemberPostWithoutAnAnswerEndsAsTheProviderHoldsIt) {
  const std::string packed = "0|" + kx::doNoteHack("n", "", "Join", "Hello");
  struct Case {
    const char *email, *faults;
    int32_t rc;
    const char *reason;  // in the details, for a failure
    bool atProvider, mailed;
    std::string row;
  } const cases[] = {
      {"carol@vxpeers.test", R"({"box_fail_boxInvite": {"drop": "after"}})", VXEC_OK, nullptr, true, true, "-1|n"},
      {"dave@vxpeers.test", R"({"box_fail_boxInvite": {"drop": "after_reset"}})", VXEC_OK, nullptr, true, true,
       "-1|n"},
      {"erin@vxpeers.test", R"({"box_fail_boxInvite": {"drop": "close"}})", VXEC_INVITE_FAILED,
       "did not make the member", false, false, "<none>"},
      {"fay@vxpeers.test", R"({"box_fail_boxInvite": {"drop": "after"}, "box_fail_pull": {"drop": "close"}})",
       VXEC_INVITE_WAITING, "is not known", true, false, packed},
      {"gus@vxpeers.test", R"({"box_fail_boxInvite": {"drop": "close"}, "box_fail_pull": {"drop": "close"}})",
       VXEC_INVITE_WAITING, "is not known", false, false, packed},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.email);
    emu_->SetFaults(c.faults);
    const long long mailed = emu_->Counter("sendEmail_sent");
    EXPECT_EQ(invite(c.email), c.rc);
    if (c.reason != nullptr) {
      const std::string json = errorJson();
      EXPECT_NE(json.find(std::string("\"email\":\"") + c.email + "\""), std::string::npos) << json;
      EXPECT_NE(json.find(c.reason), std::string::npos) << json;
    }
    EXPECT_EQ(providerHolds(c.email), c.atProvider);
    EXPECT_EQ(emu_->Counter("sendEmail_sent"), mailed + (c.mailed ? 1 : 0));
    EXPECT_EQ(dbText(std::string("select serverId || '|' || notes from users where email = '") + c.email + "'"),
              c.row);
    emu_->SetFaults(R"({"box_fail_boxInvite": null, "box_fail_pull": null})");
    bool atProvider = c.atProvider;
    if (c.rc == VXEC_INVITE_WAITING) {
      /* The push thread posts it again, sends the invitation and says so. */
      takeEvents();
      kx::pushCycle(ctx_);
      std::vector<kx::AppEvent> told;
      for (const kx::AppEvent &ev : takeEvents()) {
        if (ev.type == kx::kEventWarning || ev.type == kx::kEventError) told.push_back(ev);
      }
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(told[0].type, kx::kEventWarning);
      EXPECT_EQ(told[0].stuff, VXEC_INVITE_SENT);
      EXPECT_EQ(told[0].text, std::string("{\"email\":\"") + c.email + "\"}");
      EXPECT_EQ(emu_->Counter("sendEmail_sent"), mailed + 1);
      atProvider = true;
    }
    expectAgreeAfterPull(c.email, atProvider);
  }

  /* A member whose provider id is known, invited again, its post without
   * an answer: it is a member and stays so, nothing waits to go by itself,
   * and it is not told as waiting. */
  const std::string carol = "select serverId > 0 from users where email = 'carol@vxpeers.test'";
  ASSERT_EQ(dbText(carol), "1");
  emu_->SetFaults(R"({"box_fail_boxInvite": {"drop": "close"}})");
  EXPECT_EQ(invite("carol@vxpeers.test"), VXEC_INVITE_NOT_SENT);
  EXPECT_NE(errorJson().find("is not known"), std::string::npos);
  EXPECT_EQ(dbText(carol), "1");
  emu_->SetFaults(R"({"box_fail_boxInvite": null})");
  takeEvents();
  kx::pushCycle(ctx_);
  for (const kx::AppEvent &ev : takeEvents()) {
    EXPECT_TRUE(ev.type != kx::kEventWarning && ev.type != kx::kEventError) << ev.type << " " << ev.stuff;
  }
  expectAgreeAfterPull("carol@vxpeers.test", true);
}

/* The provider made the member but its answer was lost and the look at
 * what it holds failed too: the invitation waits (337). The next pull
 * brings the member's record before the push thread runs; the invitation
 * still goes by itself, once, by mail or as a file, and the user is told
 * it went (338). Then the member is what the provider holds: its id known,
 * its notes its own, its changes reaching the provider. */
TEST_F(KxMemberPosts, AWaitingInvitationOfAMemberMadeGoesOnceAfterThePullBringsItsRecord) {
  struct Case {
    const char *email;
    bool byFile;
  } const cases[] = {{"fay@vxpeers.test", false}, {"gus@vxpeers.test", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.email);
    const std::string file = tmp_ / (std::string(c.email) + ".kxbx");
    const std::string row = std::string("select serverId || '|' || notes from users where email = '") + c.email + "'";
    emu_->SetFaults(R"({"box_fail_boxInvite": {"drop": "after"}, "box_fail_pull": {"drop": "close"}})");
    const long long mailed = emu_->Counter("sendEmail_sent");
    EXPECT_EQ(kx::newUser(ctx_, 1, 4, c.email, "Fay", "n", "", "Join", "Hello", c.byFile ? file.c_str() : nullptr,
                          true),
              VXEC_INVITE_WAITING);
    ASSERT_TRUE(providerHolds(c.email));
    emu_->SetFaults(R"({"box_fail_boxInvite": null, "box_fail_pull": null})");
    pullAll();
    ASSERT_FALSE(vuFileExists(file.c_str()));

    for (int cycle = 0; cycle < 2; ++cycle) {
      takeEvents();
      kx::pushCycle(ctx_);
      std::vector<kx::AppEvent> told;
      for (const kx::AppEvent &ev : takeEvents()) {
        if (ev.type == kx::kEventWarning || ev.type == kx::kEventError) told.push_back(ev);
      }
      if (cycle == 0) {
        ASSERT_EQ(told.size(), 1u) << "the waiting invitation did not go";
        EXPECT_EQ(told[0].type, kx::kEventWarning);
        EXPECT_EQ(told[0].stuff, VXEC_INVITE_SENT);
        EXPECT_EQ(told[0].text, std::string("{\"email\":\"") + c.email + "\"}");
      } else {
        EXPECT_TRUE(told.empty()) << "told again";
      }
      EXPECT_EQ(emu_->Counter("sendEmail_sent"), mailed + (c.byFile ? 0 : 1)) << "cycle " << cycle;
      EXPECT_EQ(vuFileExists(file.c_str()), c.byFile) << "cycle " << cycle;
    }
    expectAgreeAfterPull(c.email, true);
    const std::string providerId = storeText("select id from users where box = " + std::to_string(serverId_) +
                                             " and email = '" + c.email + "'");
    EXPECT_EQ(dbText(row), providerId + "|n");
    ASSERT_EQ(kx::updateUser(ctx_, uids_[1].c_str(), c.email, kx::KX_USER_ROLE, "3", nullptr), VXEC_OK);
    kx::pushCycle(ctx_);
    EXPECT_EQ(storeText("select roleId from users where id = " + providerId), "3");
  }
}

/* The push thread ends a waiting invitation as newUser ends one: the
 * member the provider made stays listed as posted and the user is told
 * its invitation did not go (336); a post without an answer that the
 * provider did not carry out is the invitation failed (321), leaving
 * nothing. Either way with the reason. */
TEST_F(KxMemberPosts, ThePushThreadEndsAWaitingInvitationAsTheProviderHoldsIt) {
  struct Case {
    const char *email, *faults;
    int32_t told;
    bool atProvider;
    const char *reason;
  } const cases[] = {
      {"carol@vxpeers.test",
       R"({"reply_sendEmail": {"status": "ERROR", "code": 59, "desc": "the mail server did not take the mail"}})",
       VXEC_INVITE_NOT_SENT, true, "did not take the mail"},
      {"dave@vxpeers.test", R"({"box_fail_boxInvite": {"drop": "close"}})", VXEC_INVITE_FAILED, false,
       "did not make the member"},
  };
  for (const Case &c : cases) {
    emu_->SetFaults(R"({"box_fail_boxInvite": 99})");
    ASSERT_EQ(invite(c.email), VXEC_GENERAL) << c.email;
    ASSERT_EQ(dbText(std::string("select serverId from users where email = '") + c.email + "'"), "0");
    emu_->SetFaults(c.faults);
    takeEvents();
    kx::pushCycle(ctx_);
    const auto errors = takeEvents(kx::kEventError);
    ASSERT_EQ(errors.size(), 1u) << c.email;
    EXPECT_EQ(errors[0].stuff, c.told) << c.email;
    EXPECT_NE(errors[0].text.find(std::string("\"email\":\"") + c.email + "\""), std::string::npos) << errors[0].text;
    EXPECT_NE(errors[0].text.find(c.reason), std::string::npos) << errors[0].text;
    EXPECT_EQ(dbText(std::string("select serverId from users where email = '") + c.email + "'"),
              c.atProvider ? "-1" : "<none>");
    emu_->SetFaults(R"({"reply_sendEmail": null, "box_fail_boxInvite": null})");
    expectAgreeAfterPull(c.email, c.atProvider);
  }
}

/* A member post the provider refuses for good (59) leaves nothing: no row,
 * no member at the provider, 321 naming the address once, and nothing for
 * the push thread to tell a second time. */
TEST_F(KxMemberPosts, AMemberPostRefusedForGoodLeavesNothing) {
  emu_->SetFaults(R"({"box_fail_boxInvite": {"code": 59, "desc": "no such box member kind"}})");
  EXPECT_EQ(invite("carol@vxpeers.test"), VXEC_INVITE_FAILED);
  const std::string json = errorJson();
  EXPECT_NE(json.find(R"("email":"carol@vxpeers.test")"), std::string::npos) << json;
  EXPECT_NE(json.find("no such box member kind"), std::string::npos) << json;
  takeEvents();
  kx::pushCycle(ctx_);
  EXPECT_TRUE(takeEvents(kx::kEventError).empty());
  EXPECT_EQ(emu_->Counter("op_sendEmail"), 0);
  expectAgreeAfterPull("carol@vxpeers.test", false);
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
