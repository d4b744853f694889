/*
 * Box creation, member invitations, invitation containers, the invitation
 * list and the box quota against the provider emulator (its session
 * channel, clearing service and box endpoint). The invitee is a second
 * instance in the same process with an account of its own.
 */
#include "kx_boxops.h"

#include <gtest/gtest.h>

#include "kx_members.h"
#include "kx_proto.h"
#include "kx_proto_fixture.h"
#include "tk_container.h"
#include "tk_misc.h"

namespace {

using kxtest::BoxEndpointTest;

constexpr const char kBob[] = "bob@vxpeers.test";
constexpr const char kBobPassword[] = "bob's password";

// Frees a message through freeMsg instead of delete, so one returned by readKoravel is released
// even when a failed ASSERT leaves the test early.
struct MsgFree {
  void operator()(tkMessage *msg) const { freeMsg(msg); }
};
using MsgPtr = std::unique_ptr<tkMessage, MsgFree>;

// Two parties act in these tests: the base fixture's account through ctx_, which owns box alpha,
// and bob, who gets an engine instance of his own only in tests that call bobInstance.
class KxBoxOps : public BoxEndpointTest {
 protected:
  void SetUp() override {
    BoxEndpointTest::SetUp();
    emu_->Configure(std::string(R"({"accounts": {")") + kBob + R"(": {"password": ")" + kBobPassword +
                    R"(", "realName": "Bob"}}})");
  }

  /* A box row as a new box is written before it is posted. */
  void addNewBox(int64_t id, const std::string &name) {
    // The row starts with both bits of the mask 0x300 set (0xB10 & 0x300 = 0x300, decimal 768),
    // the two bits the tests follow through postBox. uid, serverId and invTemplate are left to
    // their column defaults; the tests rely on these reading as empty, 0 and empty until postBox
    // fills them.
    kx::dbExec(kx::threadDb(ctx_),
               {"insert into boxes (id, state, providerUrl, name, description, boxKey, email, accessCode) values (" +
                std::to_string(id) + ", 0xB10, '" + urlSl_ + "', '" + name + "', 'the description', '" +
                kxtest::kBoxKey + "', '" + email_ + "', 'OWNERCODE0000001')"});
  }

  /* A second instance logged in as bob. */
  settings *bobInstance() { return secondInstance(kBob, kBobPassword); }

  /* Invites bob to box alpha with the container written to a file. */
  std::string inviteBobByFile(int64_t role = 4) {
    const std::string file = tmp_ / "bob.kxbx";
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void and this
    // one returns the path.
    EXPECT_EQ(kx::postUser(ctx_, creds().get(), role, kBob, "Bob", "", "", "Join alpha", nullptr, file.c_str()),
              VXEC_OK);
    return file;
  }
};

TEST_F(KxBoxOps, PostBoxCreatesTheBoxAndListsTheOwnersInvitation) {
  addNewBox(2, "gamma");
  std::string uid;
  ASSERT_EQ(kx::postBox(ctx_, 2, &uid), VXEC_OK);
  // A SHA-1 has 160 bits and each z-base-32 character carries 5 of them, hence 160 / 5 = 32
  // characters.
  ASSERT_EQ(uid.size(), 32u);
  EXPECT_EQ(dbText("select uid from boxes where id = 2"), uid);
  // After full success both bits are gone and the container kept for a retry is emptied.
  EXPECT_EQ(dbText("select (state & 0x300) || '|' || invTemplate from boxes where id = 2"), "0|");
  const long long serverId = std::stoll(dbText("select serverId from boxes where id = 2"));
  /* The uid: z-base-32 of the SHA-1 of the provider URL, ":" and the
   * provider's box id. */
  vu::UniqueText expected(tkSha1((urlSl_ + ":" + std::to_string(serverId)).c_str(), 21));
  ASSERT_NE(expected, nullptr);
  EXPECT_EQ(uid, expected.get());
  const std::string records = emu_->BoxRecords(serverId);
  EXPECT_NE(records.find("\"accessCode\": \"OWNERCODE0000001\""), std::string::npos) << records;

  vu::UniqueJson reply;
  ASSERT_EQ(kx::postGetInvites(ctx_, uid.c_str(), nullptr, &reply, nullptr).code, VXEC_OK);
  int32_t rc = VXEC_OK;
  vuJson invites = vuJsonKeyArray(reply.get(), "invites", &rc);
  ASSERT_EQ(vuJsonArrayLen(invites, &rc), 1u);
  // readKoravel takes either a path or the text itself. Here the path is null and the text is the
  // list's first entry.
  MsgPtr owner(kx::readKoravel(ctx_, nullptr, vuJsonIdxStr(invites, 0, &rc), &rc));
  ASSERT_NE(owner, nullptr) << rc;
  EXPECT_EQ(static_cast<uint32_t>(owner->perms), 0xFFFFFFu);
  EXPECT_STREQ(owner->uid, uid.c_str());
  EXPECT_STREQ(owner->boxName, "gamma");
  // The access code and key compared next are the ones addNewBox wrote into the row, so they have
  // gone through the container to the provider and back.
  ASSERT_EQ(kx::checkInvitation(ctx_, owner.get()).code, VXEC_OK);
  EXPECT_STREQ(owner->accessCode, "OWNERCODE0000001");
  EXPECT_STREQ(owner->boxKey, kxtest::kBoxKey);
  EXPECT_EQ(kx::postBox(ctx_, 99, nullptr), VXEC_BOX_NOT_FOUND);
}

/* Each step that fails keeps its bit; the next call resumes there and does
 * not repeat the steps already done. */
TEST_F(KxBoxOps, PostBoxResumesAtTheStepThatFailed) {
  addNewBox(2, "gamma");
  // A fault replaces the emulator's reply to one operation and stays until a later SetFaults sets
  // that name to null.
  emu_->SetFaults(R"({"reply_createBox": {"status": "ERROR", "code": 99, "desc": "create refused"}})");
  EXPECT_EQ(kx::postBox(ctx_, 2, nullptr), VXEC_GENERAL);
  // Nothing was created, so uid and serverId keep their defaults and both bits stay (768 = 0x300).
  // The provider's code 99 reaches the caller as VXEC_GENERAL, whereas 57 below comes through
  // unchanged.
  EXPECT_EQ(dbText("select uid || '|' || serverId || '|' || (state & 0x300) from boxes where id = 2"), "|0|768");
  auto events = takeEvents(kx::kEventError);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].stuff, VXEC_GENERAL);
  EXPECT_EQ(events[0].text, "create refused");

  emu_->SetFaults(R"({"reply_createBox": null, "reply_newTransaction": {"status": "ERROR", "code": 57}})");
  EXPECT_EQ(kx::postBox(ctx_, 2, nullptr), 57);
  // The box exists now, as its 32 character uid shows, yet 0x100 is still set and no container is
  // kept. That bit goes only together with the making of the container (512 = 0x200 below), so a
  // set 0x100 alone does not mean that the box must be created again.
  EXPECT_EQ(dbText("select length(uid) || '|' || (state & 0x300) || '|' || invTemplate from boxes where id = 2"),
            "32|768|");
  // One refused request and one accepted: the emulator counts both, so any further creation would
  // show as 3.
  EXPECT_EQ(emu_->Counter("op_createBox"), 2);

  emu_->SetFaults(R"({"reply_newTransaction": null, "reply_addBoxInvite": {"status": "ERROR", "code": 99}})");
  EXPECT_EQ(kx::postBox(ctx_, 2, nullptr), VXEC_GENERAL);
  EXPECT_EQ(dbText("select (state & 0x300) from boxes where id = 2"), "512");
  const std::string kept = dbText("select invTemplate from boxes where id = 2");
  EXPECT_NE(kept.find("BoxName=gamma\n"), std::string::npos);
  EXPECT_EQ(emu_->Counter("op_createBox"), 2);
  // Taken after the container was made and kept, so the last call must leave this count unchanged.
  const long long made = emu_->Counter("op_newTransaction");

  emu_->SetFaults(R"({"reply_addBoxInvite": null})");
  std::string uid;
  EXPECT_EQ(kx::postBox(ctx_, 2, &uid), VXEC_OK);
  EXPECT_EQ(dbText("select uid || '|' || (state & 0x300) || '|' || invTemplate from boxes where id = 2"), uid + "|0|");
  EXPECT_EQ(emu_->Counter("op_createBox"), 2);
  EXPECT_EQ(emu_->Counter("op_newTransaction"), made) << "the kept container is posted, not made again";
  vu::UniqueJson reply;
  std::string text;
  ASSERT_EQ(kx::postGetInvites(ctx_, uid.c_str(), nullptr, &reply, &text).code, VXEC_OK);
  EXPECT_NE(text.find("BoxName=gamma"), std::string::npos);
}

TEST_F(KxBoxOps, ACreationRefusedAsInvalidDropsTheUnpostedBox) {
  addNewBox(2, "gamma");
  // Unlike the ERROR reply with code 99, which leaves the row for another try, this refusal
  // removes the row, and the caller still gets the provider's code.
  emu_->SetFaults(R"({"reply_createBox": {"status": "INVALID", "code": 97, "desc": "no boxes for you"}})");
  EXPECT_EQ(kx::postBox(ctx_, 2, nullptr), 97);
  EXPECT_EQ(dbText("select count(*) from boxes where id = 2"), "0");
  EXPECT_TRUE(ctx_->e->cleanBoxLeftOvers.load());
  EXPECT_EQ(takeEvents(kx::kEventError).size(), 1u);
}

TEST_F(KxBoxOps, AnInvitationFileIsReadAndDecryptedByTheInvitee) {
  const std::string file = inviteBobByFile(3);
  std::string text = kxtest::readFile(file);
  /* The same file with CR LF line ends reads the same. */
  std::string crlf;
  // Puts a CR before each LF and copies every other character unchanged.
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  kxtest::writeFile(tmp_ / "crlf.kxbx", crlf);

  EXPECT_NE(text.find(std::string("Recipient=") + kBob + "\n"), std::string::npos);
  settings *bob = bobInstance();
  for (const std::string &path : {file, tmp_ / "crlf.kxbx"}) {
    int32_t rc = -1;
    MsgPtr invite(kx::readKoravel(bob, path.c_str(), nullptr, &rc));
    ASSERT_NE(invite, nullptr) << rc;
    // Holds for the CR LF file too: the content kept in the message has plain LF ends, whatever
    // the file had.
    EXPECT_EQ(std::string(invite->kxbContent), text);
    // The invitation was made with role 3, whose perms are 1 in a new database's roles table; the
    // helper's default role 4 would give 3.
    EXPECT_EQ(invite->perms, 0x1);
    EXPECT_STREQ(invite->boxName, "alpha");
    EXPECT_STREQ(invite->uid, uids_[1].c_str());
    ASSERT_EQ(kx::checkInvitation(bob, invite.get()).code, VXEC_OK);
    EXPECT_STREQ(invite->boxKey, kxtest::kBoxKey);
    /* The access code in the file is the one the provider gave the member. */
    const std::string records = emu_->BoxRecords(serverId_);
    EXPECT_NE(records.find(std::string("\"accessCode\": \"") + invite->accessCode + "\""), std::string::npos);
    EXPECT_EQ(strlen(invite->accessCode), 16u);
  }
  const auto requests = emu_->BoxRequests();
  // The one request is the sending of the invitation. Reading and checking both files as bob added
  // none.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].op, "boxInvite");
  EXPECT_TRUE(requests[0].common_first);
  EXPECT_NE(requests[0].data.find("\"userCode\""), std::string::npos);
}

/* A member invitation sends a detail it is given empty, absent or blank as
 * the encryption of one space under the box key; a given one as it is. */
TEST_F(KxBoxOps, EmptyDetailsTravelAsOneBlank) {
  const std::string file = tmp_ / "bob.kxbx";
  // Between them the two calls cover an empty text, spaces, a tab and a null pointer. Both write
  // to the same file, which is not read here; only the requests matter.
  ASSERT_EQ(kx::postUser(ctx_, creds().get(), 4, kBob, "", "   ", nullptr, "Join alpha", nullptr, file.c_str()),
            VXEC_OK);
  ASSERT_EQ(kx::postUser(ctx_, creds().get(), 3, "carol@vxpeers.test", "Carol", "\t", "", "Join alpha", nullptr,
                         file.c_str()),
            VXEC_OK);
  const auto requests = emu_->BoxRequests();
  ASSERT_EQ(requests.size(), 2u);
  const struct {
    const char *field;
    const char *plain[2]; /* as sent for bob, for carol */
  } fields[] = {{"userName", {" ", "Carol"}}, {"userNotes", {" ", " "}}, {"userMeta", {" ", " "}}};
  // The request number also picks the column of plain, which has two entries, so the size asserted
  // above must hold.
  for (size_t i = 0; i < requests.size(); ++i) {
    vu::UniqueJson sent(vuJsonParse(requests[i].data.c_str(), nullptr));
    ASSERT_NE(sent, nullptr);
    int32_t rc = VXEC_OK;
    const std::string recipe = vuJsonKeyStr(sent.get(), "cipher", &rc);
    // The prefix "cbc-aes-256|" is 12 characters long. What follows it is handed to
    // tkDecryptString below, the same value for all three fields.
    ASSERT_EQ(recipe.substr(0, 12), "cbc-aes-256|");
    for (const auto &f : fields) {
      SCOPED_TRACE(std::string(f.field) + " of request " + std::to_string(i));
      const char *cipher = vuJsonKeyStr(sent.get(), f.field, &rc);
      ASSERT_NE(cipher, nullptr);
      EXPECT_STRNE(cipher, "") << "sent encrypted";
      char *plain = nullptr;
      ASSERT_EQ(tkDecryptString("cbc-aes-256", cipher, kxtest::kBoxKey, recipe.substr(12).c_str(), &plain), VXEC_OK);
      vu::UniqueText owned(plain);
      EXPECT_STREQ(plain, f.plain[i]);
    }
  }
  vu::UniqueJson first(vuJsonParse(requests[0].data.c_str(), nullptr));
  int32_t rc = VXEC_OK;
  EXPECT_EQ(vuJsonKeyInt(first.get(), "userRole", &rc), 4);
}

TEST_F(KxBoxOps, DamagedForeignAndMisaddressedInvitationsAreRefused) {
  const std::string text = kxtest::readFile(inviteBobByFile());
  settings *bob = bobInstance();
  // Gives the code of whichever step refuses first, the reading or the check, so an expected code
  // below may come from either.
  auto check = [&](settings *who, const std::string &content) {
    int32_t rc = VXEC_OK;
    MsgPtr invite(kx::readKoravel(who, nullptr, content.c_str(), &rc));
    if (invite == nullptr) return rc;
    return kx::checkInvitation(who, invite.get()).code;
  };
  /* Cut at its last line, cut in half, one byte of the box name changed. */
  const std::string lastLineCut = text.substr(0, text.rfind('\n', text.size() - 2) + 1);
  // The search for the cut starts at size - 2 to pass over the final newline: for "a\nb\n" it
  // finds index 1 and keeps "a\n", so whole lines remain and just the last is missing.
  EXPECT_EQ(check(bob, lastLineCut), VXEC_TID_NOT_FOUND);
  EXPECT_NE(check(bob, text.substr(0, text.size() / 2)), VXEC_OK);
  std::string altered = text;
  // "BoxName=alpha" is 13 characters, the same as its replacement, so the length stays and a
  // single byte differs.
  altered.replace(altered.find("BoxName=alpha"), 13, "BoxName=alphb");
  EXPECT_EQ(check(bob, altered), VXEC_TID_NOT_FOUND);
  /* Addressed to bob, read by alice. */
  EXPECT_EQ(check(ctx_, text), VXEC_DUBIOUS_RECIPIENT);
  /* A box of another provider, addressed to alice. */
  kx::BoxCredsPtr box = creds();
  std::string otherUrl = "http://other.invalid/";
  char *ownUrl = box->urlSl;
  box->urlSl = otherUrl.data();
  std::string foreign;
  const int32_t composed = kx::composeKoravel(ctx_, box.get(), email_.c_str(), "CODE", 0x3, nullptr, &foreign, nullptr).code;
  // Put back before the assertion, which may return from the test: otherUrl is destroyed before
  // box, which would then be released while pointing into a dead string.
  box->urlSl = ownUrl;
  ASSERT_EQ(composed, VXEC_OK);
  EXPECT_EQ(check(ctx_, foreign), VXEC_INVALID_INVITATION);
  EXPECT_EQ(check(ctx_, ""), VXEC_PARAMETER_NOT_SET);
  int32_t rc = VXEC_OK;
  EXPECT_EQ(kx::readKoravel(ctx_, (tmp_ / "missing.kxbx").c_str(), nullptr, &rc), nullptr);
  EXPECT_EQ(rc, VXEC_FILE_NOT_FOUND);
  EXPECT_EQ(kx::readKoravel(ctx_, nullptr, nullptr, &rc), nullptr);
  EXPECT_EQ(rc, VXEC_PARAMETER_NOT_SET);
}

TEST_F(KxBoxOps, AnInviteeThatIsNoAddressIsRefusedWithoutARequest) {
  for (const char *bad : {"", "bob", "bob@", "@vxpeers.test", "bob @vxpeers.test"}) {
    EXPECT_EQ(kx::postUser(ctx_, creds().get(), 4, bad, "Bob", "", "", nullptr, nullptr, (tmp_ / "x").c_str()),
              VXEC_INVALID_EMAIL)
        << bad;
  }
  // The address is checked before anything else takes effect: no request goes out and no container
  // file is written.
  EXPECT_TRUE(emu_->BoxRequests().empty());
  EXPECT_FALSE(vuFileExists((tmp_ / "x").c_str()));
}

TEST_F(KxBoxOps, InvitationsAreListedBySearchAndDeleted) {
  settings *bob = bobInstance();
  int32_t rc = VXEC_OK;
  MsgPtr invite(kx::readKoravel(bob, inviteBobByFile().c_str(), nullptr, &rc));
  ASSERT_NE(invite, nullptr);
  // Puts the invitation read from the file on bob's list at the provider, which the searches below
  // query.
  ASSERT_EQ(kx::postInvite(bob, invite.get()).code, VXEC_OK);
  const auto listed = [&](const char *uid, const char *search) {
    vu::UniqueJson reply;
    EXPECT_EQ(kx::postGetInvites(bob, uid, search, &reply, nullptr).code, VXEC_OK);
    int32_t st = VXEC_OK;
    return vuJsonArrayLen(vuJsonKeyArray(reply.get(), "invites", &st), &st);
  };
  EXPECT_EQ(listed(nullptr, nullptr), 1u);
  // The box is named alpha, so the search ignores case.
  EXPECT_EQ(listed(nullptr, "ALPHA"), 1u);
  EXPECT_EQ(listed(nullptr, "Test User"), 1u) << "the sender's name is searched";
  EXPECT_EQ(listed(nullptr, "beta"), 0u);
  EXPECT_EQ(listed(uids_[1].c_str(), nullptr), 1u);

  EXPECT_EQ(kx::postInviteDelete(bob, uids_[1].c_str()).code, VXEC_OK);
  EXPECT_EQ(listed(nullptr, nullptr), 0u);

  // The list is already empty, so the refusal comes from this fault alone.
  emu_->SetFaults(R"({"reply_deleteBoxInvite": {"status": "ERROR", "code": 99, "desc": "nope"}})");
  const vu::Status refused = kx::postInviteDelete(bob, uids_[1].c_str());
  EXPECT_EQ(refused.code, VXEC_GENERAL);
  // Locked only after the call above has returned, since that call itself adds the event to the
  // queue this mutex guards.
  std::lock_guard lock(bob->e->evMux);
  ASSERT_EQ(bob->e->appEvs.size(), 1u);
  EXPECT_EQ(bob->e->appEvs[0].type, kx::kEventError);
  /* The user is told the reason the caller gets. */
  EXPECT_FALSE(refused.reason.empty());
  EXPECT_EQ(bob->e->appEvs[0].text, refused.reason);
}

TEST_F(KxBoxOps, MetricsAreRead) {
  emu_->Configure(R"({"accounts": {")" + email_ + R"(": {"metrics": {"boxCurrent": 2.5, "boxMax": 10}}}})");
  // Start values that no reply here contains, so the results must have been written by the call.
  double current = -1;
  int32_t max = -1;
  EXPECT_EQ(kx::postGetMetrics(ctx_, &current, &max).code, VXEC_OK);
  EXPECT_DOUBLE_EQ(current, 2.5);
  EXPECT_EQ(max, 10);
  emu_->Configure(R"({"accounts": {")" + email_ + R"(": {"metrics": {}}}})");
  // current and max still hold 2.5 and 10 here, so the zeros show that a metric absent from the
  // reply is written as 0 and not left as it was.
  EXPECT_EQ(kx::postGetMetrics(ctx_, &current, &max).code, VXEC_OK);
  EXPECT_EQ(current, 0);
  EXPECT_EQ(max, 0);
}

}  // namespace
