/*
 * Invitations between two engine instances against the provider emulator
 * and the test mail server: an invitation mailed through the user's SMTP
 * server arrives with its container, which the invitee reads and decrypts;
 * subscribing by uid
 * to the invitation waiting in the user's list on the provider (under its
 * own or a new name, locally on or off, and the replies that carry no
 * usable invitation), and an invitation file installed again after the
 * membership it carries ended on the provider (revoked, invited anew under
 * another code, the box deleted): refused with the provider's answer and
 * nothing installed.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kx_boxlife.h"
#include "kx_boxops.h"
#include "kx_post.h"
#include "kx_proto_fixture.h"
#include "kx_settings.h"
#include "peer.h"
#include "tk_container.h"
#include "tk_misc.h"

namespace {

constexpr char kBob[] = "bob@vxpeers.test";
constexpr char kBobPassword[] = "bob's password";

struct MsgFree {
  void operator()(tkMessage *msg) const { freeMsg(msg); }
};
using MsgPtr = std::unique_ptr<tkMessage, MsgFree>;

class InvitationTest : public kxtest::BoxEndpointTest {
 protected:
  void SetUp() override {
    BoxEndpointTest::SetUp();
    if (HasFatalFailure()) return;
    emu_->Configure(std::string(R"({"accounts": {")") + kBob + R"(": {"password": ")" + kBobPassword +
                    R"(", "realName": "Bob"}}})");
    bob_ = secondInstance(kBob, kBobPassword);
    ASSERT_NE(bob_, nullptr);
    bobRoot_ = tmp_ / "BobBoxes";
    ASSERT_EQ(mkdir(bobRoot_.c_str(), 0755), 0);
    ASSERT_EQ(kx::setConfig(bob_, kx::confField(KXB_conf_BoxRoot), bobRoot_.c_str(), nullptr), VXEC_OK);
  }
  /* Alice invites bob with `roleId`; the invitation file's path. */
  std::string inviteBob(const std::string &name, int64_t roleId = 4) {
    const std::string file = tmp_ / name;
    EXPECT_EQ(kx::postUser(ctx_, creds().get(), roleId, kBob, "Bob", "", "", "Join", nullptr, file.c_str()), VXEC_OK);
    return file;
  }

  MsgPtr readAsBob(const std::string &file) {
    int32_t rc = VXEC_OK;
    MsgPtr invite(kx::readKoravel(bob_, file.c_str(), nullptr, &rc));
    EXPECT_NE(invite, nullptr) << rc;
    return invite;
  }

  std::string bobText(const std::string &sql) { return dbTextOf(bob_, sql); }

  /* kxSubscribeBox as bob: the code and the message handed back. */
  std::pair<int32_t, std::string> subscribe(const std::string &uid, bool localOn, const char *name) {
    char *msg = reinterpret_cast<char *>(1);
    const int32_t rc = kxSubscribeBox(bob_, uid.c_str(), localOn, name, &msg);
    std::string text = msg == nullptr ? "<null>" : msg;
    kxFree(msg);
    return {rc, text};
  }

  settings *bob_ = nullptr;
  std::string bobRoot_;
};

using Result = std::pair<int32_t, std::string>;

/* The test mail server (vxpeers.smtpd, plain) keeping mails in `store`. */
class MailServer {
 public:
  explicit MailServer(const std::string &store, const std::string &refuse = {}) : store_(store) {
    std::vector<std::string> args = {"--mode", "plain", "--store", store_};
    if (!refuse.empty()) args.insert(args.end(), {"--refuse", refuse});
    process_ = std::make_unique<vxpeers::PeerProcess>("vxpeers.smtpd", args);
  }
  int port() const { return process_->port(); }
  /* Mail n (from 1) as received, once complete; "" when it never came. */
  std::string mail(int n) const {
    const std::string base = store_ + "/" + std::to_string(n);
    if (!vxtest::Eventually([&] { return vuFileExists((base + ".json").c_str()); })) return {};
    return kxtest::readFile(base + ".json") + "\n" + kxtest::readFile(base + ".eml");
  }

 private:
  std::string store_;
  std::unique_ptr<vxpeers::PeerProcess> process_;
};

/* The Base64 body of the attachment of content type `type` in `mail`, decoded. */
std::string attachment(const std::string &mail, const std::string &type) {
  const size_t head = mail.find("Content-Type: " + type);
  if (head == std::string::npos) return {};
  const size_t start = mail.find("\r\n\r\n", head);
  const size_t end = mail.find("\r\n--", start);
  if (start == std::string::npos || end == std::string::npos) return {};
  std::string b64;
  for (char c : mail.substr(start + 4, end - start - 4)) {
    if (c != '\r' && c != '\n') b64 += c;
  }
  uint8_t *bytes = nullptr;
  vusize length = 0;
  if (b64Decode(b64.c_str(), &bytes, &length) != VXEC_OK) return {};
  std::string out(reinterpret_cast<char *>(bytes), length);
  free(bytes);
  return out;
}

TEST_F(InvitationTest, MailedInvitationCarriesAContainerTheInviteeReads) {
  MailServer server(tmp_ / "mails");
  for (const auto &[field, value] : {std::pair{KXB_conf_SmtpServer, std::string("127.0.0.1")},
                                     std::pair{KXB_conf_SmtpPort, std::to_string(server.port())},
                                     std::pair{KXB_conf_SmtpTlsUse, std::to_string(KXB_tls_None)}}) {
    ASSERT_EQ(kx::setConfig(ctx_, kx::confField(field), value.c_str(), nullptr), VXEC_OK) << field;
  }
  ASSERT_EQ(kx::postUser(ctx_, creds().get(), 3, kBob, "Bob", "", "", "Join alpha", "<html><body><p>Hello <b>Bob</b></p></body></html>",
                         nullptr),
            VXEC_OK);
  const std::string mail = server.mail(1);
  ASSERT_FALSE(mail.empty());
  EXPECT_NE(mail.find("\"rcpt_tos\": [\"" + std::string(kBob) + "\"]"), std::string::npos) << mail;
  EXPECT_NE(mail.find("\"mail_from\": \"" + email_ + "\""), std::string::npos) << mail;
  EXPECT_NE(mail.find("Subject: Join alpha"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Content-Type: text/html"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Hello Bob"), std::string::npos) << "the text part is the HTML's text";
  const std::string container = attachment(mail, "application/vnd.koravel");
  ASSERT_FALSE(container.empty()) << mail;

  /* Bob reads and decrypts it: the box, its key and bob's own code. */
  int32_t rc = VXEC_OK;
  MsgPtr invite(kx::readKoravel(bob_, nullptr, container.c_str(), &rc));
  ASSERT_NE(invite, nullptr) << rc;
  ASSERT_EQ(kx::checkInvitation(bob_, invite.get()).code, VXEC_OK);
  EXPECT_STREQ(invite->boxName, "alpha");
  EXPECT_STREQ(invite->uid, uids_[1].c_str());
  EXPECT_STREQ(invite->boxKey, kxtest::kBoxKey);
  EXPECT_EQ(static_cast<uint32_t>(invite->perms), 0x1u);
  const std::string records = emu_->BoxRecords(serverId_);
  EXPECT_NE(records.find("\"accessCode\": \"" + std::string(invite->accessCode) + "\""), std::string::npos)
      << "the code the provider knows bob by";

  /* A refusing server: the code, and event 233 with 309 naming the error. */
  MailServer refusing(tmp_ / "refused", "vxpeers.test");
  ASSERT_EQ(kx::setConfig(ctx_, kx::confField(KXB_conf_SmtpPort), std::to_string(refusing.port()).c_str(), nullptr),
            VXEC_OK);
  takeEvents();
  EXPECT_NE(kx::postUser(ctx_, creds().get(), 4, "carol@vxpeers.test", "Carol", "", "", "Join", "Hi", nullptr),
            VXEC_OK);
  const auto errors = takeEvents(kx::kEventError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].stuff, VXEC_SMTP_ERROR);
  EXPECT_NE(errors[0].text.find("\"error\""), std::string::npos) << errors[0].text;
}

TEST_F(InvitationTest, SubscribeInstallsTheInvitationWaitingOnTheProvider) {
  const std::string uid = uids_[1];
  /* Nothing waits for bob yet. */
  EXPECT_EQ(subscribe(uid, true, nullptr), Result(VXEC_WRONG_PARAMETER_LENGTH, "<null>"));

  /* The invitation enters bob's list on the provider. */
  MsgPtr invite = readAsBob(inviteBob("bob.kxbx"));
  ASSERT_NE(invite, nullptr);
  ASSERT_EQ(kx::postInvite(bob_, invite.get()).code, VXEC_OK);

  EXPECT_EQ(subscribe(uid, true, nullptr), Result(VXEC_OK, "<null>"));
  EXPECT_EQ(bobText("select name || '|' || email || '|' || serverId || '|' || (state & 0x12) from boxes where uid = '" +
                    uid + "'"),
            "alpha|" + std::string(kBob) + "|" + std::to_string(serverId_) + "|18");
  EXPECT_TRUE(bob_->e->updateRequest.load());

  /* Held already: under another name the held one comes back. */
  EXPECT_EQ(subscribe(uid, true, nullptr), Result(VXEC_BOX_EXISTS, "<null>"));
  EXPECT_EQ(subscribe(uid, false, "other"), Result(VXEC_BOX_EXISTS, "alpha"));

  /* Unsubscribed (the invitation stays listed), then taken again under a
   * new name and not kept locally. */
  ASSERT_EQ(kxUnsubscribeBox(bob_, uid.c_str(), true), VXEC_OK);
  EXPECT_EQ(subscribe(uid, false, "renamed"), Result(VXEC_OK, "<null>"));
  EXPECT_EQ(bobText("select group_concat(name || '|' || (state & 0x12)) from boxes"), "renamed|2");
}

TEST_F(InvitationTest, RepliesWithoutAUsableInvitationInstallNothing) {
  const std::string uid = uids_[1];
  struct Case {
    const char *reply;
    int32_t code;
  } cases[] = {
      {R"({})", VXEC_FILE_NOT_FOUND},
      {R"({"invites": "text"})", VXEC_FILE_NOT_FOUND},
      {R"({"invites": []})", VXEC_WRONG_PARAMETER_LENGTH},
      {R"({"invites": [1, "x"]})", VXEC_FILE_NOT_FOUND},
      {R"({"invites": [null]})", VXEC_FILE_NOT_FOUND},
      {R"({"invites": ["no container at all"]})", VXEC_HEADER_NOT_FOUND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reply);
    emu_->SetFaults(std::string(R"({"box_invites_reply": )") + c.reply + "}");
    EXPECT_EQ(subscribe(uid, true, nullptr).first, c.code);
  }
  /* A failed request is passed on. */
  emu_->SetFaults(R"({"box_invites_reply": null, "reply_getBoxInvites": {"status": "ERROR", "code": 56}})");
  EXPECT_EQ(subscribe(uid, true, nullptr).first, VXEC_PROVIDER_MAINTENANCE_MODE);
  EXPECT_EQ(bobText("select count(*) from boxes"), "0");
  EXPECT_EQ(kxSubscribeBox(bob_, nullptr, true, nullptr, nullptr), VXEC_PARAMETER_NOT_SET);
}

TEST_F(InvitationTest, InvitationFileReplayedAfterItsMembershipEndedIsRefused) {
  const std::string uid = uids_[1];
  const std::string first = inviteBob("first.kxbx");
  auto install = [&](const std::string &file) {
    MsgPtr invite = readAsBob(file);
    return invite == nullptr ? VXEC_GENERAL : kxInstallBox(bob_, invite.get());
  };
  auto memberId = [&] {
    const std::string records = emu_->BoxRecords(serverId_);
    int32_t code = VXEC_OK;
    vu::UniqueJson view(vuJsonParse(records.c_str(), &code));
    vuJson users = vuJsonKeyArray(view.get(), "users", &code);
    for (vusize i = 0; i < vuJsonArrayLen(users, &code); ++i) {
      vuJson user = vuJsonIdxMap(users, i, &code);
      if (vuStrEquals(vuJsonKeyStr(user, "email", &code), kBob)) return vuJsonKeyInt(user, "id", &code);
    }
    return int64_t{0};
  };
  ASSERT_EQ(install(first), VXEC_OK);
  ASSERT_EQ(kxUnsubscribeBox(bob_, uid.c_str(), true), VXEC_OK);

  /* Revoked: the old file is refused with the provider's answer. */
  ASSERT_EQ(kx::postEvent(ctx_, creds().get(), kx::ActivityUserRevoke, 1, memberId(), nullptr, nullptr), VXEC_OK);
  EXPECT_EQ(install(first), VXEC_INVALID_CREDENTIALS);
  EXPECT_EQ(bobText("select count(*) from boxes"), "0");

  /* Invited anew: the new file installs, the old one's code is no more. */
  const std::string second = inviteBob("second.kxbx", 3);
  EXPECT_EQ(install(first), VXEC_INSUFFICIENT_PERMS);
  EXPECT_EQ(bobText("select count(*) from boxes"), "0");
  ASSERT_EQ(install(second), VXEC_OK);
  ASSERT_EQ(kxUnsubscribeBox(bob_, uid.c_str(), true), VXEC_OK);

  /* The box deleted on the provider. */
  emu_->RemoveBox(serverId_);
  EXPECT_EQ(install(second), VXEC_BOX_NOT_FOUND);
  EXPECT_EQ(bobText("select count(*) from boxes"), "0");
  /* No refusal marked anything gone or warned on bob's side. */
  std::lock_guard lock(bob_->e->goneMux);
  EXPECT_TRUE(bob_->e->goneBoxes.empty());
}

}  // namespace
