/*
 * Two engines in step over TLS, as with every real provider: the emulator
 * serves HTTPS, and its change notifications over WSS, with a certificate
 * of the test CA for 127.0.0.1. The engines trust that CA only because the
 * installation settings they run with name it (trustedCertificates); they
 * verify certificate and host name as always. The main sync steps run once
 * directly and once through the local proxy (CONNECT tunnels); a server
 * certificate the engine must not trust, at start or from one moment to the
 * next while the box runs, stops every request before anything is sent, and
 * the user sees the provider off-line (event 235 with 312) and why (warning
 * 234 with 52 and the provider), once per outage.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "e2e_harness.h"
#include "kx_events.h"
#include "vu_json.h"
#include "vxec.h"

namespace {

using e2e::Side;
using e2e::World;
namespace fs = std::filesystem;

constexpr const char kBox[] = "shared";

/* A World over HTTPS and WSS, its sides using `proxy` when not empty. */
e2e::WorldOptions overTls(const std::string &proxy = "") {
  e2e::WorldOptions options;
  options.tls = true;
  options.proxy = proxy;
  return options;
}

/* The lines of the file at `path` that hold `part`. */
int linesWith(const std::string &path, const std::string &part) {
  std::ifstream in(path);
  int count = 0;
  for (std::string line; std::getline(in, line);) count += line.find(part) != std::string::npos;
  return count;
}

/* The events of `side` from the `from`th on of `type` and `stuff` whose text
 * holds `part`. */
int eventsSince(const Side &side, size_t from, int32_t type, int64_t stuff, const std::string &part = "") {
  const std::vector<e2e::HostEvent> events = side.events();
  int count = 0;
  for (size_t i = from; i < events.size(); ++i) {
    count += events[i].type == type && events[i].stuff == stuff && events[i].text.find(part) != std::string::npos;
  }
  return count;
}

/* The text of warning 234/52 for the provider at `url` (ending in "/"), as
 * the host prints it: a JSON string holding the object. */
std::string certificateWarning(const std::string &url) { return R"({\"provider\":\")" + url + R"(\"})"; }

/* Alice and bob share a box on an HTTPS emulator, through the local proxy
 * when the parameter says so (the proxy exists before the World). */
class TlsSyncE2e : public ::testing::TestWithParam<bool> {
 protected:
  TlsSyncE2e()
      : proxy_(GetParam() ? std::make_unique<vxpeers::Proxy>() : nullptr),
        world_(overTls(proxy_ == nullptr ? "" : proxy_->url())) {}

  void SetUp() override {
    ASSERT_EQ(world_.emu().url().rfind("https://", 0), 0u) << world_.emu().url();
    alice_ = &world_.side("alice");
    bob_ = &world_.side("bob");
    const std::string uid = world_.makeBox(*alice_, kBox);
    ASSERT_FALSE(uid.empty());
    world_.bringIn(*alice_, uid, kBox, *bob_);
  }

  /* Files written on `from` (old mtimes, so that they are settled at once)
   * and then found alike on `to`. */
  void putAll(Side &from, Side &to, const std::vector<std::pair<std::string, std::string>> &files) {
    int64_t mtime = 1700000000;
    for (const auto &[rel, text] : files) e2e::putFile(from.path(kBox, rel), text, mtime += 100);
    for (const auto &[rel, text] : files) expectAlike(to, rel, text);
  }
  void expectAlike(Side &side, const std::string &rel, const std::string &text) {
    ASSERT_TRUE(world_.waitSha1(side, side.path(kBox, rel), e2e::sha1Of(text))) << rel;
    vxtest::Eventually(
        [&] { return e2e::fileMtime(alice_->path(kBox, rel)) == e2e::fileMtime(bob_->path(kBox, rel)); },
        e2e::kConverge);
    e2e::expectSameFile({alice_, bob_}, kBox, rel, e2e::sha1Of(text));
  }
  void expectGone(Side &side, const std::string &rel) {
    EXPECT_TRUE(world_.waitSha1(side, side.path(kBox, rel), "")) << rel;
  }

  std::unique_ptr<vxpeers::Proxy> proxy_;
  World world_;
  Side *alice_ = nullptr;
  Side *bob_ = nullptr;
};

/* New files with one of two chunks, a rename and a delete travel over
 * verified TLS with the notifications on WSS; with the websocket refused
 * the change still arrives by polling over HTTPS. */
TEST_P(TlsSyncE2e, MainSyncStepsRunOverVerifiedTls) {
  const std::string big = e2e::seededBytes(5242879 + 4099, 7);  // two chunks
  putAll(*alice_, *bob_, {{"a.txt", "first file\n"}, {"docs/b.txt", "in a folder\n"}, {"big.bin", big}});
  int chunksPosted = 0;
  for (const auto &rec : world_.requests("push")) chunksPosted += rec.data_type == "fileChunk" && rec.has_file;
  EXPECT_GE(chunksPosted, 1) << "the second chunk of big.bin";
  std::vector<int64_t> fetched;
  for (const auto &rec : world_.requests("requestFile")) {
    int32_t status = 0;
    vu::UniqueJson data(vuJsonParse(rec.data.c_str(), &status));
    if (rec.answer == "chunk" && data != nullptr) fetched.push_back(vuJsonKeyInt(data.get(), "chunkNum", nullptr));
  }
  EXPECT_NE(std::find(fetched.begin(), fetched.end(), 2), fetched.end()) << "bob fetched the second chunk";
  /* Both engines registered their box on the websocket. */
  EXPECT_GE(world_.emu().Counter("kxws_open"), 2);
  EXPECT_GE(world_.emu().Counter("kxws_message"), 2);

  fs::rename(bob_->path(kBox, "a.txt"), bob_->path(kBox, "a2.txt"));
  fs::remove(bob_->path(kBox, "docs/b.txt"));
  expectAlike(*alice_, "a2.txt", "first file\n");
  expectGone(*alice_, "a.txt");
  expectGone(*alice_, "docs/b.txt");

  world_.emu().SetFaults(R"({"kxws_refuse": true})");
  world_.emu().Control("POST", "/__control/kxws", R"({"drop": true})");
  ASSERT_TRUE(vxtest::Eventually([&] { return world_.emu().Counter("kxws_refused") >= 2; }, e2e::kConverge));
  putAll(*alice_, *bob_, {{"polled.txt", "arrived by polling\n"}});

  const vxpeers::Stats stats = world_.emu().GetStats();
  EXPECT_EQ(stats.tls_failures, 0) << "every handshake verified";
  if (proxy_ != nullptr) {
    /* The proxy saw only tunnels to the emulator, at least one for each
     * connection that carried a request: none went around it. */
    const std::vector<std::string> lines = proxy_->RequestLines();
    const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(world_.emu().port()) + " ";
    for (const std::string &line : lines) EXPECT_EQ(line.rfind(tunnel, 0), 0u) << line;
    EXPECT_GE(lines.size(), static_cast<size_t>(stats.connections));
  }
  e2e::expectNoLeftovers(*alice_);
  e2e::expectNoLeftovers(*bob_);
}

/* The provider's certificate stops verifying while the box runs (the
 * emulator comes back presenting one for another host name, which both
 * engines check as always): each side sees the provider off-line and why,
 * once for the outage, however many requests fail meanwhile, and nothing
 * reaches the server. Once the certificate verifies again the provider is
 * on-line and the change made meanwhile arrives; the next outage is told
 * again. */
TEST_P(TlsSyncE2e, CertificateFailingWhileTheBoxRunsShowsTheProviderOfflineAndWhy) {
  const std::string urlSl = world_.emu().url() + "/";
  putAll(*alice_, *bob_, {{"before.txt", "in step before\n"}});
  for (int outage = 1; outage <= 2; ++outage) {
    SCOPED_TRACE("outage " + std::to_string(outage));
    const size_t aliceFrom = alice_->events().size(), bobFrom = bob_->events().size();
    const int failedBefore = linesWith(alice_->logFile(), "Ec: 52");
    world_.emu().Restart(vxpeers::Cert::kWrongName);
    const std::string rel = "meanwhile-" + std::to_string(outage) + ".txt";
    e2e::putFile(alice_->path(kBox, rel), "written during outage " + std::to_string(outage) + "\n",
                 1700000000 + outage);
    for (auto [side, from] : {std::pair{alice_, aliceFrom}, std::pair{bob_, bobFrom}}) {
      EXPECT_TRUE(vxtest::Eventually(
          [&] {
            return eventsSince(*side, from, kx::kEventUpdateStatus, VXEC_OFFLINE, urlSl) > 0 &&
                   eventsSince(*side, from, kx::kEventWarning, VXEC_SSL_HANDSHAKE_ERROR, certificateWarning(urlSl)) > 0;
          },
          e2e::kConverge))
          << side->name() << " was not told that the provider is off-line for its certificate";
    }
    /* Requests go on failing for a while: still one report each. */
    ASSERT_TRUE(vxtest::Eventually([&] { return linesWith(alice_->logFile(), "Ec: 52") >= failedBefore + 5; },
                                  e2e::kConverge));
    EXPECT_EQ(world_.emu().GetStats().requests, 0) << "a request reached a server whose certificate failed";

    world_.emu().Restart(vxpeers::Cert::kLocalhost);
    expectAlike(*bob_, rel, "written during outage " + std::to_string(outage) + "\n");
    for (auto [side, from] : {std::pair{alice_, aliceFrom}, std::pair{bob_, bobFrom}}) {
      EXPECT_TRUE(vxtest::Eventually(
          [&] { return eventsSince(*side, from, kx::kEventUpdateStatus, VXEC_ONLINE, urlSl) > 0; }, e2e::kConverge))
          << side->name() << " never saw the provider on-line again";
      EXPECT_EQ(eventsSince(*side, from, kx::kEventUpdateStatus, VXEC_OFFLINE), 1) << side->name();
      EXPECT_EQ(eventsSince(*side, from, kx::kEventWarning, VXEC_SSL_HANDSHAKE_ERROR), 1) << side->name();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Route, TlsSyncE2e, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "ThroughProxy" : "Direct";
                         });

/* Alice's engine meets a server certificate it must not trust: one of a CA
 * its installation does not name, and one of the trusted CA for another
 * host name. No request reaches the server, and the user sees the provider
 * off-line, and why. */
TEST(TlsE2e, UntrustedCertificateStopsEveryRequestAndShowsTheProviderOffline) {
  World world(overTls());
  Side &alice = world.side("alice");
  ASSERT_FALSE(world.makeBox(alice, kBox).empty());
  const std::string url = world.emu().url();
  /* The websocket's open failing with 52, the TLS failure's code, in the
   * open's one line. */
  const std::string kWsTlsRefusal = "WST socket open failed ec: 52 ";
  const std::string trusting = world.emu().installSettingsPath();
  const std::string untrusting = world.dir() + "/untrusting.ini";
  std::string settings = kxtest::readFile(trusting);
  const size_t at = settings.find(TK_INSTALL_TRUSTED_CERTIFICATES);
  ASSERT_NE(at, std::string::npos);
  kxtest::writeFile(untrusting, settings.erase(at, settings.find('\n', at) + 1 - at));

  /* A chain of a CA not trusted fails the handshake, which the server sees
   * too; libcurl checks the host name after the handshake and then closes
   * the connection unused. */
  const struct {
    const char *what;
    vxpeers::Cert presented;
    const std::string &installation;  // alice's engine starts with these settings
    bool handshakeFails;
  } cases[] = {{"ca-not-trusted", vxpeers::Cert::kLocalhost, untrusting, true},
               {"wrong-host-name", vxpeers::Cert::kWrongName, trusting, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    /* Set up while the engine is stopped, so that the provider is never
     * merely down while it runs. */
    alice.stop();
    const int wsRefusals = linesWith(alice.logFile(), kWsTlsRefusal);
    world.emu().Restart(c.presented);
    setenv(TK_INSTALL_SETTINGS_ENV, c.installation.c_str(), 1);
    alice.start();
    setenv(TK_INSTALL_SETTINGS_ENV, trusting.c_str(), 1);
    e2e::putFile(alice.path(kBox, std::string(c.what) + ".txt"), c.what, 1700000000);
    /* The server is up all the while: an off-line report with no request
     * received can only come from the refused certificate. */
    ASSERT_TRUE(vxtest::Eventually([&] { return alice.hasEvent(kx::kEventUpdateStatus, url, VXEC_OFFLINE); },
                                  e2e::kConverge))
        << "the provider was not reported off-line";
    EXPECT_TRUE(vxtest::Eventually([&] { return linesWith(alice.logFile(), kWsTlsRefusal) > wsRefusals; },
                                  e2e::kConverge))
        << "the websocket was not refused for its certificate";
    const vxpeers::Stats stats = world.emu().GetStats();
    EXPECT_EQ(stats.requests, 0) << "a request reached the server";
    if (c.handshakeFails) {
      EXPECT_GE(stats.tls_failures, 1);
    }
    EXPECT_FALSE(alice.hasEvent(kx::kEventUpdateStatus, url, VXEC_ONLINE));
    /* Told why, once for the whole outage: the warning comes after the
     * off-line status, and stays one while requests go on failing. */
    EXPECT_TRUE(vxtest::Eventually(
        [&] {
          return eventsSince(alice, 0, kx::kEventWarning, VXEC_SSL_HANDSHAKE_ERROR, certificateWarning(url + "/")) > 0;
        },
        e2e::kConverge))
        << "alice was not told why the provider is off-line";
    const int failed = linesWith(alice.logFile(), "Ec: 52");
    EXPECT_TRUE(vxtest::Eventually([&] { return linesWith(alice.logFile(), "Ec: 52") >= failed + 2; }, e2e::kConverge))
        << "no request was tried again";
    EXPECT_EQ(eventsSince(alice, 0, kx::kEventWarning, VXEC_SSL_HANDSHAKE_ERROR, certificateWarning(url + "/")), 1);
    EXPECT_EQ(eventsSince(alice, 0, kx::kEventWarning, VXEC_SSL_HANDSHAKE_ERROR), 1);
  }
}

}  // namespace
