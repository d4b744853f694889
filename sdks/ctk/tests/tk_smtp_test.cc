#include "tk_smtp.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <future>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine_standin.h"
#include "eventually.h"
#include "peer.h"
#include "python_reader.h"
#include "tk_misc.h"
#include "vu_json.h"
#include "vu_log.h"
#include "vu_memory.h"

namespace {

constexpr const char kUser[] = "mailer@example.org";
constexpr const char kPassword[] = "s3cret-Pass";

// The test mail server (python3 -m vxpeers.smtpd) with its folder of
// received mails.
class MailServer {
 public:
  // mode: plain, starttls or tls; auth: AUTH with kUser / kPassword is
  // required; refuse: recipients at this domain are refused.
  explicit MailServer(const std::string &mode, bool auth = false, vxpeers::Cert cert = vxpeers::Cert::kLocalhost,
                      const std::string &refuse = {})
      : store_(scratch_.path("store")) {
    std::vector<std::string> args = {"--mode", mode, "--store", store_};
    if (mode != "plain") {
      const auto &certs = vxpeers::Certs();
      const std::string pem = certs.CertFile(cert);
      const std::string name = std::filesystem::path(pem).stem().string();
      args.insert(args.end(), {"--cert-dir", certs.dir, "--cert", name});
    }
    if (auth) args.insert(args.end(), {"--user", kUser, "--password", kPassword});
    if (!refuse.empty()) args.insert(args.end(), {"--refuse", refuse});
    process_ = std::make_unique<vxpeers::PeerProcess>("vxpeers.smtpd", args);
  }
  int port() const { return process_->port(); }

  // The envelope record of mail n (from 1), waiting up to 10 s for it.
  std::optional<std::string> record(int n) const {
    const std::string path = store_ + "/" + std::to_string(n) + ".json";
    if (!vxtest::Eventually([&] { return std::filesystem::exists(path); }, std::chrono::seconds(10))) return std::nullopt;
    return testpy::Scratch::readFile(path);
  }
  std::string message(int n) const { return testpy::Scratch::readFile(store_ + "/" + std::to_string(n) + ".eml"); }
  size_t received() const {
    size_t count = 0;
    for (const auto &e : std::filesystem::directory_iterator(store_)) count += e.path().extension() == ".json";
    return count;
  }

 private:
  testpy::Scratch scratch_;
  std::string store_;
  std::unique_ptr<vxpeers::PeerProcess> process_;
};

struct Envelope {
  std::string from;
  std::vector<std::string> rcpt;
  bool tls = false;
  std::string login;  // "" without AUTH
};

Envelope parseRecord(const std::string &json) {
  Envelope e;
  int32_t st = 0;
  vuJson doc = vuJsonParse(json.c_str(), &st);
  EXPECT_NE(doc, nullptr) << json;
  if (doc == nullptr) return e;
  e.from = vuJsonKeyStr(doc, "mail_from", &st);
  vuJson rcpt = vuJsonKeyArray(doc, "rcpt_tos", &st);
  for (vusize i = 0; i < vuJsonArrayLen(rcpt, &st); ++i) e.rcpt.push_back(vuJsonIdxStr(rcpt, i, &st));
  e.tls = vuJsonKeyBool(doc, "tls", &st);
  const char *login = vuJsonKeyStr(doc, "login", &st);
  e.login = login != nullptr ? login : "";
  vuJsonFree(doc);
  return e;
}

// Log lines written while a test runs.
std::mutex g_logMux;
std::vector<std::string> g_log;
void captureSink(ptr, uint32_t, trans_chars text) {
  if (text == nullptr) return;
  std::lock_guard lock(g_logMux);
  g_log.emplace_back(text);
}

class SmtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standinReset();
    {
      std::lock_guard lock(g_logMux);
      g_log.clear();
    }
    vuSetLogger(captureSink, VU_LOG_VERB, nullptr, true, false);
    ASSERT_EQ(newContext(&ctx_, nullptr, nullptr, nullptr, nullptr), VXEC_OK);
    tkSetEngineServices(ctx_, standinServices());
    ctx_->certPath = strdup(vxpeers::Certs().ca_file.c_str());
  }
  void TearDown() override {
    cpClearItem(&item_);
    mimeFree(msg_);
    freeContext(ctx_);
    vuStopLogger();
  }

  void populate(int port, kxbTlsUse tls, const char *user = nullptr, const char *pass = nullptr,
                bool ignoreTls = false) {
    cpClearItem(&item_);
    item_ = curlPoolItem{};
    cpPopulateSmtpItemFrom(&item_, ctx_, "localhost", user, pass, port, tls, ignoreTls);
  }
  // An encoded invitation-like message to one To, one Cc and one Bcc.
  mimeCtx *message() {
    mimeFree(msg_);
    msg_ = mimeNew("anna@example.org", "Anna", "Invitation to \xc3\x9c" "bersicht", "VxBox", true);
    mimeAddTo(msg_, "bob@example.org", "Bob");
    mimeAddCc(msg_, "carl@example.org", nullptr);
    mimeAddBcc(msg_, "hidden@example.org");
    mimeSetBody(msg_, "Hello Bob,\r\n.\r\nsee the attachment.", false);
    mimeAttachData(msg_, "invite.vxn", "application/vnd.koravel", "container text", -1);
    EXPECT_EQ(mimeEncode(msg_), VXEC_OK);
    return msg_;
  }
  bool logged(const std::string &needle) {
    std::lock_guard lock(g_logMux);
    for (const auto &l : g_log) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  tkctx *ctx_ = nullptr;
  curlPoolItem item_{};
  mimeCtx *msg_ = nullptr;
};

TEST_F(SmtpTest, TlsChoiceByPortAndSetting) {
  struct Case {
    int port;
    kxbTlsUse use;
    const char *url;
    kxbTlsUse resolved;
    bool ssl;
  } cases[] = {
      /* The default on other ports: STARTTLS when offered, under the same
       * trust as any TLS connection. */
      {25, KXB_tls_Default, "smtp://localhost:25", KXB_tls_Default, true},
      {465, KXB_tls_Default, "smtps://localhost:465", KXB_tls_Tls, true},
      {587, KXB_tls_Default, "smtp://localhost:587", KXB_tls_StartTls, true},
      {2525, KXB_tls_Default, "smtp://localhost:2525", KXB_tls_Default, true},
      {25, KXB_tls_Tls, "smtps://localhost:25", KXB_tls_Tls, true},
      {587, KXB_tls_None, "smtp://localhost:587", KXB_tls_None, false},
      {465, KXB_tls_StartTls, "smtp://localhost:465", KXB_tls_StartTls, true},
  };
  for (const auto &c : cases) {
    populate(c.port, c.use, "u", "p");
    EXPECT_STREQ(item_.smtpUrl, c.url);
    EXPECT_EQ(item_.tlsUse, c.resolved) << c.url;
    EXPECT_EQ(item_.isSsl, c.ssl) << c.url;
    EXPECT_STREQ(item_.certPath, c.ssl ? ctx_->certPath : nullptr) << c.url;  // no checks without TLS
    EXPECT_EQ(item_.proxy, nullptr);
    EXPECT_STREQ(item_.smtpUser, "u");
    EXPECT_EQ(item_.curlTimeout, 0);
    EXPECT_FALSE(item_.ignoreSslErrors);
  }
}

TEST_F(SmtpTest, ItemFromTheEngineSettings) {
  standinSetOption(129, "mail.example.org");
  standinSetOption(131, "user");
  standinSetOption(126, "pass");
  standinSetOption(127, "587");
  standinSetOption(125, "2");
  cpPopulateSmtpItem(&item_, ctx_);
  EXPECT_STREQ(item_.smtpUrl, "smtp://mail.example.org:587");
  EXPECT_EQ(item_.tlsUse, KXB_tls_StartTls);
  EXPECT_STREQ(item_.smtpUser, "user");
  EXPECT_STREQ(item_.smtpPass, "pass");
  EXPECT_TRUE(item_.ignoreSslErrors);

  cpClearItem(&item_);
  item_ = curlPoolItem{};
  standinSetOption(127, std::nullopt);
  standinSetOption(125, std::nullopt);
  standinSetOption(130, "2");
  cpPopulateSmtpItem(&item_, ctx_);
  EXPECT_STREQ(item_.smtpUrl, "smtps://mail.example.org:25");
  EXPECT_FALSE(item_.ignoreSslErrors);
}

// STARTTLS required, AUTH inside it; the Bcc recipient is in the envelope
// and in no header; the message arrives as built.
TEST_F(SmtpTest, StartTlsWithAuth) {
  MailServer server("starttls", true);
  populate(server.port(), KXB_tls_StartTls, kUser, kPassword);
  ASSERT_EQ(sendSmtp(&item_, message()), VXEC_OK) << ytkLastError();
  const auto rec = server.record(1);
  ASSERT_TRUE(rec.has_value());
  const Envelope e = parseRecord(*rec);
  EXPECT_EQ(e.from, "anna@example.org");
  EXPECT_EQ(e.rcpt, (std::vector<std::string>{"bob@example.org", "carl@example.org", "hidden@example.org"}));
  EXPECT_TRUE(e.tls);
  EXPECT_EQ(e.login, kUser);

  const std::string received = server.message(1);
  EXPECT_EQ(received, std::string(msg_->buf, msg_->size));  // dot-stuffing undone by the server
  testpy::Scratch s;
  const auto r = testpy::run(s, R"(
import email, sys
from email import policy
m = email.message_from_bytes(open(sys.argv[1], "rb").read(), policy=policy.default)
print(m["subject"]); print(m["bcc"]); print(m["to"])
print([p.get_filename() for p in m.iter_attachments()])
)",
                             {s.write("m.eml", received)});
  EXPECT_EQ(r.out, "Invitation to \xc3\x9c" "bersicht\nNone\nBob <bob@example.org>\n['invite.vxn']\n") << r.out;
  EXPECT_FALSE(logged("without encryption"));
}

// A server that offers no STARTTLS is refused when STARTTLS is required:
// nothing, credentials least of all, goes out in clear.
TEST_F(SmtpTest, StartTlsRequiredButNotOffered) {
  MailServer server("plain", true);
  populate(server.port(), KXB_tls_StartTls, kUser, kPassword);
  EXPECT_EQ(sendSmtp(&item_, message()), VXEC_PROTOCOL_ERROR);
  EXPECT_NE(std::string(ytkLastError()).find("Error during perform"), std::string::npos);
  vu::UniqueText errors(mimeErrors(msg_));
  ASSERT_NE(errors, nullptr);
  EXPECT_NE(errors.get()[0], '\0');
  EXPECT_EQ(server.received(), 0u);
}

TEST_F(SmtpTest, ImplicitTls) {
  MailServer server("tls", true);
  populate(server.port(), KXB_tls_Tls, kUser, kPassword);
  ASSERT_EQ(sendSmtp(&item_, message()), VXEC_OK) << ytkLastError();
  const auto rec = server.record(1);
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(parseRecord(*rec).tls);
  EXPECT_EQ(parseRecord(*rec).login, kUser);
}

// On a server that offers no STARTTLS (the default on ports other than 465
// and 587, or TLS use "none") the login still happens, with a warning in the
// log that keeps the password out.
TEST_F(SmtpTest, AuthWithoutTlsIsWarnedAbout) {
  MailServer server("plain", true);
  for (kxbTlsUse use : {KXB_tls_Default, KXB_tls_None}) {
    {
      std::lock_guard lock(g_logMux);
      g_log.clear();
    }
    populate(server.port(), use, kUser, kPassword);
    ASSERT_EQ(sendSmtp(&item_, message()), VXEC_OK) << ytkLastError();
    EXPECT_TRUE(logged("went to " + std::string(item_.smtpUrl) + " without encryption")) << use;
    EXPECT_FALSE(logged(kPassword));
  }
  for (int n : {1, 2}) {
    const auto rec = server.record(n);
    ASSERT_TRUE(rec.has_value());
    EXPECT_FALSE(parseRecord(*rec).tls);
    EXPECT_EQ(parseRecord(*rec).login, kUser);
  }
}

// The default on other ports than 465 and 587 takes STARTTLS whenever the
// server offers it: the credentials travel encrypted, with no warning. The
// server's certificate is checked as for any TLS connection, unless TLS
// errors are to be ignored, which is warned about.
TEST_F(SmtpTest, DefaultTakesStartTlsWhenOffered) {
  MailServer server("starttls", true);
  populate(server.port(), KXB_tls_Default, kUser, kPassword);
  ASSERT_EQ(sendSmtp(&item_, message()), VXEC_OK) << ytkLastError();
  const auto rec = server.record(1);
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(parseRecord(*rec).tls);
  EXPECT_EQ(parseRecord(*rec).login, kUser);
  EXPECT_FALSE(logged("without encryption"));
  EXPECT_FALSE(logged("are not checked"));

  MailServer untrusted("starttls", true, vxpeers::Cert::kSelfSigned);
  populate(untrusted.port(), KXB_tls_Default, kUser, kPassword);
  EXPECT_EQ(sendSmtp(&item_, message()), VXEC_SSL_HANDSHAKE_ERROR);
  EXPECT_EQ(untrusted.received(), 0u);
  populate(untrusted.port(), KXB_tls_Default, kUser, kPassword, true);
  ASSERT_EQ(sendSmtp(&item_, message()), VXEC_OK) << ytkLastError();
  EXPECT_TRUE(parseRecord(*untrusted.record(1)).tls);
  EXPECT_TRUE(logged("are not checked"));
  EXPECT_FALSE(logged("without encryption"));
}

TEST_F(SmtpTest, UsersAndPasswords) {
  {
    MailServer server("starttls", true);
    populate(server.port(), KXB_tls_StartTls, kUser, "wrong");
    EXPECT_EQ(sendSmtp(&item_, message()), VXEC_PROTOCOL_ERROR);
    populate(server.port(), KXB_tls_StartTls, "", kPassword);  // no user: no credentials at all
    EXPECT_EQ(sendSmtp(&item_, message()), VXEC_PROTOCOL_ERROR);
    EXPECT_EQ(server.received(), 0u);
  }
  MailServer open("starttls");
  populate(open.port(), KXB_tls_StartTls, "", "unused");
  ASSERT_EQ(sendSmtp(&item_, message()), VXEC_OK) << ytkLastError();
  const auto rec = open.record(1);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(parseRecord(*rec).login, "");
}

// Refusals by the server are the server's answer (59), not a network
// failure: a recipient refused, a sender refused for want of a login.
TEST_F(SmtpTest, RefusedRecipient) {
  MailServer server("plain", false, vxpeers::Cert::kLocalhost, "example.org");
  populate(server.port(), KXB_tls_None);
  EXPECT_EQ(sendSmtp(&item_, message()), VXEC_PROTOCOL_ERROR);
  EXPECT_NE(std::string(ytkLastError()).find("550"), std::string::npos) << ytkLastError();
  EXPECT_EQ(server.received(), 0u);
}

// Certificates the test CA does not vouch for are refused, unless the
// user's setting says to ignore TLS errors.
TEST_F(SmtpTest, UntrustedCertificates) {
  for (auto cert : {vxpeers::Cert::kSelfSigned, vxpeers::Cert::kWrongName, vxpeers::Cert::kExpired}) {
    MailServer server("tls", false, cert);
    populate(server.port(), KXB_tls_Tls);
    EXPECT_EQ(sendSmtp(&item_, message()), VXEC_SSL_HANDSHAKE_ERROR) << static_cast<int>(cert);
    EXPECT_EQ(server.received(), 0u);
    populate(server.port(), KXB_tls_Tls, nullptr, nullptr, true);
    EXPECT_EQ(sendSmtp(&item_, message()), VXEC_OK) << static_cast<int>(cert) << ytkLastError();
    EXPECT_TRUE(server.record(1).has_value());
    EXPECT_TRUE(logged("the certificate and host name of smtps://localhost:" + std::to_string(server.port()) +
                       " are not checked"));
  }
  MailServer starttls("starttls", false, vxpeers::Cert::kSelfSigned);
  populate(starttls.port(), KXB_tls_StartTls);
  EXPECT_EQ(sendSmtp(&item_, message()), VXEC_SSL_HANDSHAKE_ERROR);
}

// Without a message the send only connects and logs in.
TEST_F(SmtpTest, ConnectionTest) {
  MailServer server("starttls", true);
  populate(server.port(), KXB_tls_StartTls, kUser, kPassword);
  EXPECT_EQ(sendSmtp(&item_, nullptr), VXEC_OK) << ytkLastError();
  populate(server.port(), KXB_tls_StartTls, kUser, "wrong");
  EXPECT_EQ(sendSmtp(&item_, nullptr), VXEC_PROTOCOL_ERROR);
  EXPECT_EQ(server.received(), 0u);
}

// A server that never greets (the HTTP peer waits for a request) stalls the
// send: the context's quit flag ends it with 98, its stall time-out with 58.
TEST_F(SmtpTest, StalledSendEndsOnQuitOrStallTimeOut) {
  vxpeers::HttpServer silent;
  std::atomic<bool> quit{false};
  ctx_->quit = &quit;
  populate(silent.port(), KXB_tls_None, kUser, kPassword);
  ASSERT_EQ(item_.quit, &quit);
  auto stalled = std::async(std::launch::async, [&] { return sendSmtp(&item_, message()); });
  quit = true;
  ASSERT_EQ(stalled.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(stalled.get(), VXEC_USER_ABORT);

  ctx_->quit = nullptr;
  ctx_->stallTimeout = 1;
  populate(silent.port(), KXB_tls_None, kUser, kPassword);
  EXPECT_EQ(sendSmtp(&item_, message()), VXEC_NO_INTERNET);
  EXPECT_NE(std::string(ytkLastError()).find("imeout"), std::string::npos) << ytkLastError();
}

TEST_F(SmtpTest, FailuresBeforeAndAroundTheTransfer) {
  EXPECT_EQ(sendSmtp(nullptr, nullptr), VXEC_PARAMETER_NOT_SET);
  int closedPort;
  {
    MailServer gone("plain");
    closedPort = gone.port();
  }
  populate(closedPort, KXB_tls_None);
  EXPECT_EQ(sendSmtp(&item_, message()), VXEC_NO_INTERNET);

  mimeCtx *open = mimeNew("a@example.org", nullptr, "s", nullptr, false);
  mimeAddTo(open, "b@example.org", nullptr);
  EXPECT_EQ(sendSmtp(&item_, open), VXEC_INVALID_STATE);  // never encoded
  mimeFree(open);
}

}  // namespace
