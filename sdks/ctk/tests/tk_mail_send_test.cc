/*
 * Mail through the provider, end to end: the emulator with its "sendEmail"
 * operation hands what it accepted to its mail server (the test SMTP server)
 * and keeps it, and the tests read it back.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "peer.h"
#include "provider.h"
#include "tk_install.h"
#include "tk_mail.h"
#include "tk_misc.h"
#include "tk_net_fixture.h"
#include "vu_list.h"
#include "vu_type.h"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps the CR LF pairs as they are, which the byte comparisons with kMime depend on.
// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// One mail server and one emulator serve the whole suite, so stored mails and their numbers carry
// over from test to test. For that reason the tests look up lastMail() instead of expecting a
// fixed number.
class MailSendTest : public tknet::NetTest {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps the folders of test runs going on at the same time apart.
    store_dir_ = vxpeers::BuildDir() + "/peers-run/mailstore-" + std::to_string(getpid());
    fs::remove_all(store_dir_);
    fs::create_directories(store_dir_);
    fs::create_directories(store_dir_ + "/server");
    /* The provider's mail server refuses recipients at refused.test. */
    server_ = std::make_unique<vxpeers::PeerProcess>(
        "vxpeers.smtpd", std::vector<std::string>{"--store", store_dir_ + "/server", "--refuse", "refused.test"});
    vxpeers::ProviderOptions options;
    // The relay port is known only once the mail server object exists, so server_ has to be
    // created before the emulator.
    options.extra_args = {"--mail-store", store_dir_, "--mail-relay", std::to_string(server_->port())};
    emu_ = std::make_unique<vxpeers::ProviderEmulator>(options);
  }
  static void TearDownTestSuite() {
    // The emulator goes first because it relays to the server, and the folder goes last because
    // both were given it to store into.
    emu_.reset();
    server_.reset();
    fs::remove_all(store_dir_);
  }

  void SetUp() override {
    // The variable must point at the emulator's settings before the reload, which would otherwise
    // run with the previous path.
    setenv(TK_INSTALL_SETTINGS_ENV, emu_->installSettingsPath().c_str(), 1);
    tkReloadInstallSettings();
    emu_->Reset();
    NetTest::SetUp();
    setProvider(ctx_, emu_->url().c_str(), false);
    setUsername(ctx_, emu_->options().user.c_str(), false);
    // The password is set directly in the context while its amux is held, and as a duplicate, so
    // it does not point into the emulator's options.
    std::lock_guard lock(*ctx_->amux);
    ctx_->password = vuStrDup(emu_->options().password.c_str());
  }

  /* The number of the mail the emulator stored last (it counts from 1 over
   * the emulator's life), 0 when none. */
  static int lastMail(const std::string &folder = store_dir_) {
    // Directory order is unspecified, so the highest number is searched for. It is compared as a
    // number: 10.json beats 9.json, which sorting by name would get wrong. The "server" subfolder
    // has no .json extension and is skipped.
    int last = 0;
    for (const auto &entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() == ".json") last = std::max(last, std::stoi(entry.path().stem().string()));
    }
    return last;
  }
  static std::string storedMime(int n) { return readFile(fs::path(store_dir_) / (std::to_string(n) + ".eml")); }
  static std::string storedEnvelope(int n) {
    return readFile(fs::path(store_dir_) / (std::to_string(n) + ".json"));
  }

  static inline std::string store_dir_;
  static inline std::unique_ptr<vxpeers::PeerProcess> server_;
  static inline std::unique_ptr<vxpeers::ProviderEmulator> emu_;
};

// Owns a list of copied strings for the length of a test; tkSendEmail is given only the bare
// handle.
struct Recipients {
  vuList list = vuListNew(vuTypeStrDup());
  explicit Recipients(std::initializer_list<const char *> items) {
    for (const char *item : items) vuListAppendPtr(list, item);
  }
  ~Recipients() { vuListFree(list); }
};

constexpr const char kMime[] =
    "From: anna@example.org\r\nTo: Bob@Example.org\r\nSubject: Invitation\r\n\r\nJoin the box.\r\n";

TEST_F(MailSendTest, TheProviderGetsTheMimeTextWithItsSignature) {
  Recipients to({" Bob@Example.org ", "carl@example.org"});
  EXPECT_EQ(tkSendEmail(ctx_, "  Anna@Example.ORG ", to.list, kMime), VXEC_OK);
  EXPECT_EQ(emu_->Counter("sendEmail_bad_sig"), 0);
  EXPECT_EQ(emu_->Counter("op_sendEmail"), 1);
  const int n = lastMail();
  // Stops here when nothing was stored, since the reads below would then look for 0.eml and
  // 0.json.
  ASSERT_GE(n, 1);
  EXPECT_EQ(storedMime(n), kMime);
  const std::string envelope = storedEnvelope(n);
  EXPECT_NE(envelope.find("\"anna@example.org\""), std::string::npos) << envelope;
  EXPECT_NE(envelope.find("\"Bob@Example.org\""), std::string::npos) << envelope;
  EXPECT_NE(envelope.find("\"carl@example.org\""), std::string::npos) << envelope;
  /* The session registration of the call is released: the last user logs out. */
  EXPECT_EQ(ctx_->susers, 0);
}

/* The provider sends what it takes through its mail server, and refuses
 * (59) what that server does not take, keeping nothing of it. */
TEST_F(MailSendTest, TheProviderHandsTheMailToItsMailServer) {
  const std::string server = store_dir_ + "/server";
  Recipients to({"Bob@Example.org"});
  ASSERT_EQ(tkSendEmail(ctx_, "Anna@Example.org", to.list, kMime), VXEC_OK);
  // The mail server numbers its own files, so its last number is tracked apart from the
  // emulator's.
  const int sent = lastMail(server);
  ASSERT_GE(sent, 1);
  EXPECT_EQ(readFile(fs::path(server) / (std::to_string(sent) + ".eml")), kMime);
  const std::string envelope = readFile(fs::path(server) / (std::to_string(sent) + ".json"));
  EXPECT_NE(envelope.find(R"("mail_from": "anna@example.org")"), std::string::npos) << envelope;
  EXPECT_NE(envelope.find(R"("rcpt_tos": ["Bob@Example.org"])"), std::string::npos) << envelope;

  const int kept = lastMail();
  // One good recipient next to a refused one: the whole mail must fail, so neither store may gain
  // a file, not even for bob.
  Recipients refused({"bob@example.org", "carl@refused.test"});
  EXPECT_EQ(tkSendEmail(ctx_, "anna@example.org", refused.list, kMime), VXEC_PROTOCOL_ERROR);
  EXPECT_NE(std::string(ytkLastError()).find("carl@refused.test"), std::string::npos) << ytkLastError();
  EXPECT_EQ(emu_->Counter("sendEmail_relay_failed"), 1);
  EXPECT_EQ(lastMail(), kept);
  EXPECT_EQ(lastMail(server), sent);
}

TEST_F(MailSendTest, AKilledSessionIsRenewedOnceAndTheMailStillGoesOut) {
  Recipients to({"bob@example.org"});
  const int mailsBefore = lastMail();
  // Taken as a baseline, so that only the logins made by this one call are counted.
  const long long loginsBefore = emu_->Counter("login_ok");
  emu_->SetFaults(R"({"kill_session_next": 1})");
  EXPECT_EQ(tkSendEmail(ctx_, "anna@example.org", to.list, kMime), VXEC_OK);
  // One login precedes the killed attempt and one the repeat. A second repeat would show as three
  // logins here and three operations below.
  EXPECT_EQ(emu_->Counter("login_ok") - loginsBefore, 2);
  EXPECT_EQ(emu_->Counter("sessions_killed"), 1);
  /* The killed attempt stored nothing, the renewed one the mail. */
  EXPECT_EQ(emu_->Counter("op_sendEmail"), 2);
  EXPECT_EQ(lastMail(), mailsBefore + 1);
  EXPECT_EQ(storedMime(lastMail()), kMime);
}

TEST_F(MailSendTest, MissingArgumentsAndRefusals) {
  Recipients to({"bob@example.org"});
  // Each call leaves out a single argument and keeps the others valid, so the result can come only
  // from the missing one.
  EXPECT_EQ(tkSendEmail(ctx_, nullptr, to.list, kMime), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(tkSendEmail(ctx_, "anna@example.org", nullptr, kMime), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(tkSendEmail(ctx_, "anna@example.org", to.list, nullptr), VXEC_PARAMETER_NOT_SET);
  /* The provider's refusal reaches the caller unchanged. */
  emu_->SetFaults(R"({"reply_sendEmail": {"status": "ERROR", "code": 72, "desc": "bad address"}})");
  // The code 72 in the forced reply is what the caller sees as VXEC_INVALID_EMAIL.
  EXPECT_EQ(tkSendEmail(ctx_, "anna@example.org", to.list, kMime), VXEC_INVALID_EMAIL);
}

}  // namespace
