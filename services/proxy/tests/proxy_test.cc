/*
 * The proxy tester against real peers on loopback: tinyproxy (with and
 * without Basic authentication) in front of the test HTTP server, PAC
 * scripts from files and from the server, a port that refuses and one that
 * accepts and never answers.
 */
#include "proxy.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logger.h"
#include "peer.h"
#include "tk_install.h"

/* pacparser keeps a copy of every URL it is asked about and never frees
 * them: not this program's leaks. */
extern "C" const char *__lsan_default_suppressions() { return "leak:libpacparser.so\n"; }

namespace {

using vx::proxy::ProxyCheck;
using vx::proxy::TestProxy;
using vx::utils::UiResult;

// A missing "ec" and one that is not an integer both give 0, the number the case tables use for
// success, so those tables look at IsOk() before they ask for the code.
int64_t Code(const UiResult &r) {
  const auto *ec = r.Get("ec");
  return ec != nullptr && std::holds_alternative<int64_t>(*ec) ? std::get<int64_t>(*ec) : 0;
}

// Falls back to an empty string when there is no "desc" or it is not text, so a search in the
// result simply finds nothing.
std::string Desc(const UiResult &r) {
  const auto *d = r.Get("desc");
  return d != nullptr && std::holds_alternative<std::string>(*d) ? std::get<std::string>(*d) : "";
}

/* A loopback port that accepts connections (the kernel completes them) and
 * never answers. */
class SilentPort {
 public:
  // The port in the zeroed address is 0, which lets the kernel pick a free one; getsockname then
  // reads back which one it was. Nothing calls accept, so a client gets its connection from the
  // listen backlog and waits for data that does not come.
  SilentPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
      // ADD_FAILURE records the failure and carries on; the fatal ASSERT macros return from the
      // function and cannot be used in a constructor.
      ADD_FAILURE() << "no silent port";
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { close(fd_); }
  std::string host_port() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

/* A port nothing listens on: bound once and closed again. */
std::string ClosedPort() {
  std::string hp;
  {
    // The inner scope matters: the destructor closes the socket at its end, so the port already
    // refuses connections when its address is returned.
    SilentPort p;
    hp = p.host_port();
  }
  return hp;
}

// The peers are shared by the whole suite, while the log lines and the list of script files start
// afresh for each test. Request lines therefore pile up in the proxies from test to test, and a
// test has to compare counts or look at the last line.
class ProxyTester : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<vxpeers::HttpServer>();
    open_ = std::make_unique<vxpeers::Proxy>();
    vxpeers::ProxyOptions auth;
    auth.user = "puser";
    auth.password = "Secret-pw-4711";
    locked_ = std::make_unique<vxpeers::Proxy>(auth);
  }
  static void TearDownTestSuite() {
    locked_.reset();
    open_.reset();
    server_.reset();
  }
  void SetUp() override {
    lines_ = std::make_shared<std::vector<std::string>>();
    // The log sink holds its own references to the lines and the mutex instead of the fixture, so
    // a line logged late from another thread still has somewhere to go.
    auto lines = lines_;
    auto mu = mu_;
    vx::utils::SetLogger(std::make_shared<vx::logger::Conf>(
        vx::logger::LogDbug, "", [lines, mu](vx::logger::LogLevel, const std::string &line) {
          std::lock_guard lock(*mu);
          lines->push_back(line);
        }));
  }
  void TearDown() override {
    vx::utils::SetLogger(nullptr);
    for (const auto &f : files_) unlink(f.c_str());
  }
  // Joins the lines under the same mutex the sink takes, because a tester may be logging from its
  // own thread meanwhile.
  std::string Logged() {
    std::lock_guard lock(*mu_);
    std::string all;
    for (const auto &l : *lines_) all += l;
    return all;
  }
  // The name becomes part of the path, so two scripts of one test need different names or the
  // later one overwrites the earlier. The temporary stream is closed at the end of its statement,
  // hence the script is complete on disk before the path is handed out; TearDown deletes it.
  std::string PacFile(const std::string &name, const std::string &script) {
    const std::string path = ::testing::TempDir() + "vxproxy_" + name + ".pac";
    std::ofstream(path) << script;
    files_.push_back(path);
    return path;
  }
  static std::string PacFor(const std::string &hostPort) {
    return "function FindProxyForURL(url, host) { return \"PROXY " + hostPort + "\"; }\n";
  }
  static size_t Connects(const vxpeers::Proxy &p) {
    size_t n = 0;
    // rfind with position 0 matches at the start of the line only, so this adds 1 for a tunnel
    // request and 0 for other request lines.
    for (const auto &line : p.RequestLines()) n += line.rfind("CONNECT ", 0) == 0;
    return n;
  }

  static inline std::unique_ptr<vxpeers::HttpServer> server_;
  static inline std::unique_ptr<vxpeers::Proxy> open_;
  static inline std::unique_ptr<vxpeers::Proxy> locked_;
  std::shared_ptr<std::vector<std::string>> lines_;
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::vector<std::string> files_;
};

TEST_F(ProxyTester, StaticProxyAndPacScriptsThroughTinyproxy) {
  const std::string target = server_->url("/echo");
  const std::string pw = "Secret-pw-4711";
  const std::string closed = ClosedPort();
  struct Case {
    const char *name;
    // The initialisers give target, server, script, user and password in this order; an empty
    // string leaves that part out.
    ProxyCheck check;
    int64_t code;  // 0: OK
    bool proxied;  // the test went through one of the proxies
  } cases[] = {
      {"open proxy", {target, open_->host_port(), "", "", ""}, 0, true},
      {"open proxy as URL", {target, open_->url(), "", "", ""}, 0, true},
      {"credentials", {target, locked_->host_port(), "", "puser", pw}, 0, true},
      {"no credentials", {target, locked_->host_port(), "", "", ""}, 10, true},
      {"wrong password", {target, locked_->host_port(), "", "puser", "Wrong-pw-0815"}, 10, true},
      {"nothing listens", {target, closed, "", "", ""}, 58, false},
      {"blank in server", {target, "127.0.0.1: 80", "", "", ""}, 77, false},
      {"script naming the proxy", {target, "", PacFile("locked", PacFor(locked_->host_port())), "puser", pw}, 0, true},
      {"script as file URL", {target, "", "file://" + PacFile("open", PacFor(open_->host_port())), "", ""}, 0, true},
      {"script over HTTP", {target, "", server_->url("/pac/proxy.pac?proxy=" + open_->host_port()), "", ""}, 0, true},
      {"script naming a dead proxy", {target, "", PacFile("dead", PacFor(closed)), "", ""}, 58, false},
      {"script sending direct", {target, "", PacFile("direct", "function FindProxyForURL(u, h) { return \"DIRECT\"; }"),
                                 "", ""}, 0, false},
      {"script missing", {target, "", ::testing::TempDir() + "vxproxy_none.pac", "", ""}, 60, false},
      {"no script", {target, "", PacFile("text", "just text\n"), "", ""}, 69, false},
      {"script URL failing", {target, "", server_->url("/status/404"), "", ""}, 69, false},
      {"script wins over server", {target, closed, PacFile("wins", PacFor(open_->host_port())), "", ""}, 0, true},
      {"no proxy at all", {target, "", "", "", ""}, 0, false},
  };
  for (const auto &c : cases) {
    // Taken anew before each check, over both proxies, since earlier cases have already left
    // CONNECT lines there. A refused login counts as proxied too: the proxy saw the request before
    // it answered with a refusal.
    const size_t before = Connects(*open_) + Connects(*locked_);
    const UiResult r = TestProxy(c.check);
    EXPECT_EQ(r.IsOk() ? 0 : Code(r), c.code) << c.name << ": " << r.ToJson();
    // Failure texts may quote the server or the script, but neither the right password nor the
    // wrong one may turn up in an answer.
    EXPECT_EQ(r.ToJson().find(pw), std::string::npos) << c.name;
    EXPECT_EQ(r.ToJson().find("Wrong-pw"), std::string::npos) << c.name;
    // A proxy proved is a proxy used, through a tunnel like the engine's.
    EXPECT_EQ(Connects(*open_) + Connects(*locked_) > before, c.proxied) << c.name;
  }
  const std::string logged = Logged();
  EXPECT_EQ(logged.find(pw), std::string::npos);
  EXPECT_EQ(logged.find("Wrong-pw"), std::string::npos);
}

TEST_F(ProxyTester, RefusedTunnelAndCredentialsInTheServerUrlStayOutOfTexts) {
  vxpeers::ProxyOptions only443;
  // The test server listens on a port of its own rather than 443, so this proxy is reachable but
  // refuses the tunnel to it.
  only443.connect_ports = {443};
  vxpeers::Proxy strict(only443);
  UiResult r = TestProxy({server_->url("/echo"), strict.host_port(), "", "", ""});
  // The code is the same as for a port where nothing listens; the 403 in the description is what
  // tells the two apart.
  EXPECT_EQ(Code(r), 58) << r.ToJson();
  EXPECT_NE(Desc(r).find("HTTP status 403"), std::string::npos) << Desc(r);

  // Here the password is part of the server's address, the very thing an error text about a failed
  // connection is likely to quote.
  r = TestProxy({server_->url("/echo"), "http://puser:Url-pw-1@" + ClosedPort(), "", "", ""});
  EXPECT_EQ(Code(r), 58);
  EXPECT_EQ(r.ToJson().find("Url-pw-1"), std::string::npos) << r.ToJson();
  EXPECT_EQ(Logged().find("Url-pw-1"), std::string::npos);
}

TEST_F(ProxyTester, WithoutTargetTheLookupHostOrOnlyTheProxyIsReached) {
  // Installation settings without a lookup host.
  setenv(TK_INSTALL_SETTINGS_ENV, (::testing::TempDir() + "vxproxy_no_settings.ini").c_str(), 1);
  // The settings are read again after each change of the environment variable; without the reload
  // the earlier ones would stay in force.
  tkReloadInstallSettings();
  EXPECT_TRUE(TestProxy({"", open_->host_port(), "", "", ""}).IsOk());
  EXPECT_EQ(Code(TestProxy({"", ClosedPort(), "", "", ""})), 58);

  // With a lookup host, that is the target.
  const std::string ini = ::testing::TempDir() + "vxproxy_settings.ini";
  std::ofstream(ini) << "[toolkit]\nplsHostPattern = " << server_->url("/lookup%d") << "\n";
  files_.push_back(ini);
  setenv(TK_INSTALL_SETTINGS_ENV, ini.c_str(), 1);
  tkReloadInstallSettings();
  EXPECT_TRUE(TestProxy({"", open_->host_port(), "", "", ""}).IsOk());
  // A CONNECT line carries host and port but no path, so "/lookup%d" does not show up here.
  EXPECT_EQ(open_->RequestLines().back(), "CONNECT " + server_->host_port() + " HTTP/1.1");
  // The environment belongs to the whole process, so it is put back for the tests that follow.
  unsetenv(TK_INSTALL_SETTINGS_ENV);
  tkReloadInstallSettings();
}

/* Waits for one answer of a Tester with a deadline. */
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<UiResult> result;
  std::thread::id thread;
  // The callback keeps a plain pointer to this Answer, which must outlive the test it was started
  // with. Notifying while the lock is held means a waiter cannot return and destroy the condition
  // variable before notify_all is done.
  vx::proxy::Done Done() {
    return [this](const UiResult &r) {
      std::lock_guard lock(mu);
      result = r;
      thread = std::this_thread::get_id();
      cv.notify_all();
    };
  }
  bool Wait() {
    std::unique_lock lock(mu);
    // The predicate also covers an answer that came before the wait began; false means the
    // deadline passed without one.
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return result.has_value(); });
  }
};

TEST_F(ProxyTester, TesterAnswersFromItsThreadAndStopCancelsHangingTests) {
  const SilentPort silent;
  vx::proxy::Tester tester([&] { return server_->url("/echo"); });
  Answer ok, hanging;
  tester.Start({"", open_->host_port(), "", "", ""}, ok.Done());
  // The connection succeeds, but the proxy's reply does not come, so this check is still under way
  // when Stop is called.
  ProxyCheck slow{server_->url("/echo"), silent.host_port(), "", "", ""};
  tester.Start(slow, hanging.Done());
  ASSERT_TRUE(ok.Wait());
  EXPECT_TRUE(ok.result->IsOk()) << ok.result->ToJson();
  EXPECT_NE(ok.thread, std::this_thread::get_id());

  tester.Stop();  // returns once the hanging test has answered
  ASSERT_TRUE(hanging.result.has_value());
  EXPECT_EQ(Code(*hanging.result), 98);

  Answer late;
  tester.Start({"", open_->host_port(), "", "", ""}, late.Done());
  // No Wait here: once stopped, the tester answers inside Start itself, with the same code as for
  // a cancelled check.
  ASSERT_TRUE(late.result.has_value());
  EXPECT_EQ(Code(*late.result), 98);
  EXPECT_NE(Logged().find("Testing proxy config"), std::string::npos);
}

TEST_F(ProxyTester, HookPassesOnlyWhatTheSelectionChose) {
  auto hook = vx::proxy::CheckProxyHook([] { return server_->url("/echo"); });
  const std::string closed = ClosedPort();
  const std::string goodPac = PacFile("hook", PacFor(open_->host_port()));
  struct Case {
    int selection;
    // The part that is not selected mostly holds a value that would fail if it were used, so a
    // result of 0 shows it was left alone.
    std::string server, pac;
    int64_t code;
  } cases[] = {
      {0, closed, "/nowhere.pac", 0},            // nothing tested
      {1, open_->host_port(), "/nowhere.pac", 0},  // the script is not looked at
      {2, closed, goodPac, 0},                   // the server is not looked at
      {2, open_->host_port(), "", 0},             // neither given: nothing to test
      {1, closed, goodPac, 58},
  };
  for (const auto &c : cases) {
    Answer a;
    hook(c.selection, c.server, c.pac, "", "", a.Done());
    ASSERT_TRUE(a.Wait());
    EXPECT_EQ(a.result->IsOk() ? 0 : Code(*a.result), c.code) << c.selection << " " << c.server << " " << c.pac;
  }
}

}  // namespace
