/*
 * Checks how a proxy is chosen for a URL, from a fixed server or from the answer of a PAC script,
 * and how the two settings replace each other in the store. Scripts come from temporary files or a
 * local HTTP server, and an empty result means a direct connection. One PAC evaluator is shared by
 * the whole process, so several tests create a second context to see who holds it and when it is
 * released. The last test sends real requests through local proxies to confirm that the choice
 * takes effect.
 */
#include "tk_proxy.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "peer.h"
#include "tk_net_fixture.h"
#include "tk_pacparser.h"

/* pacparser keeps a copy of every URL it is asked about and of the address
 * it is told, and never frees them: not this program's leaks. */
extern "C" const char *__lsan_default_suppressions() { return "leak:libpacparser.so\n"; }

namespace {

using tknet::NetTest;
using tknet::Outcome;
using tknet::perform;
using tknet::take;

// Adds script files, proxy lookups and a view of the stored settings to the network fixture.
class ProxyTest : public NetTest {
 protected:
  void TearDown() override {
    for (const std::string &path : files_) unlink(path.c_str());
    NetTest::TearDown();
    // Undoes the library name set by the test for a missing library, so that it does not carry
    // over to the next test.
    pacParserTestLibrary(nullptr);
  }
  /* A PAC file in the temporary folder. */
  std::string pacFile(const std::string &name, const std::string &script) {
    const std::string path = std::string(testing::TempDir()) + "tk_proxy_" + name + ".pac";
    // The stream is a temporary, closed at the end of this statement, so the script is completely
    // written before the path is returned. Using a name twice within a test would overwrite the
    // first script.
    std::ofstream(path) << script;
    files_.push_back(path);
    return path;
  }
  // Turns the returned text into an optional, where nullopt stands for a direct connection.
  std::optional<std::string> proxyFor(const std::string &url, const char *host = nullptr) {
    return take(getProxy(ctx_, ctx_->prx, url.c_str(), host));
  }
  // Reads the store's map itself under its mutex, so a test sees what was saved and not what the
  // resolver remembers. A missing key gives nullopt, which differs from an empty value.
  std::optional<std::string> setting(const char *key) {
    std::lock_guard lock(map_.mux);
    const auto it = map_.values.find(key);
    if (it == map_.values.end()) return std::nullopt;
    return it->second;
  }

  std::vector<std::string> files_;
};

/* The script answers the text stored under the target's host name. */
std::string answeringScript(const std::vector<std::pair<std::string, std::string>> &answers) {
  // Answers are pasted unescaped into JavaScript string literals, so a backslash and t in a case
  // reach the resolver as a tab.
  std::string script = "var answers = {\n";
  for (const auto &[host, answer] : answers) script += "  \"" + host + "\": \"" + answer + "\",\n";
  return script + "};\nfunction FindProxyForURL(url, host) { return answers[host]; }\n";
}

// Elements are tried from left to right, and the first that is understood decides. Unknown
// keywords are skipped and logged, but DIRECT or an empty element ends the search, so "; PROXY
// p:3128" goes direct. Keywords must be upper case and followed by a space; more blanks around the
// address are dropped. PROXY and HTTP give a bare host and port, while HTTPS and the SOCKS kinds
// get a scheme.
TEST_F(ProxyTest, PacAnswersMapToProxyUrls) {
  struct Case {
    const char *answer;
    std::optional<std::string> expected;
  } cases[] = {
      {"PROXY proxy1:8080; DIRECT", "proxy1:8080"},
      {"DIRECT", std::nullopt},
      {"  DIRECT  ", std::nullopt},
      {"", std::nullopt},
      {"HTTPS secure1:443", "https://secure1:443"},
      {"SOCKS5 s1:1080", "socks5h://s1:1080"},
      {"SOCKS4 s1:1080", "socks4a://s1:1080"},
      {"SOCKS s1:1080", "socks4a://s1:1080"},
      {"HTTP plain1:80", "plain1:80"},
      {"PROXY  p:3128", "p:3128"},
      {"PROXY \\tp:3128 ", "p:3128"},
      {"BOGUS x:1; PROXY p:3128", "p:3128"},
      {"proxy p:3128", std::nullopt},
      {"PROXY\\tp:3128", std::nullopt},
      {"; PROXY p:3128", std::nullopt},
      {"DIRECT; PROXY p:3128", std::nullopt},
      {"BOGUS x:1; FOO y:2", std::nullopt},
  };
  std::vector<std::pair<std::string, std::string>> answers;
  // The row number becomes the host name, so row 4 is asked for as case4.test and one script
  // serves the whole table.
  for (size_t i = 0; i < std::size(cases); ++i) answers.emplace_back("case" + std::to_string(i) + ".test", cases[i].answer);
  ASSERT_EQ(setPacUrl(ctx_->prx, pacFile("answers", answeringScript(answers)).c_str()), VXEC_OK);
  captureLog();
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(proxyFor("http://case" + std::to_string(i) + ".test/x"), cases[i].expected) << cases[i].answer;
  }
  /* The host given overrides the URL's. */
  EXPECT_EQ(proxyFor("http://case1.test/x", "case0.test"), "proxy1:8080");
  const std::string log = logged();
  size_t uninterpreted = 0;
  // Searching on from one past the last hit counts every occurrence of the message.
  for (size_t at = log.find("unable to interpret PAC response"); at != std::string::npos;
       at = log.find("unable to interpret PAC response", at + 1)) {
    ++uninterpreted;
  }
  EXPECT_EQ(uninterpreted, 5u);  // "BOGUS" twice, "FOO", "proxy", "PROXY\t"
}

TEST_F(ProxyTest, StaticProxyAndPacLocationExcludeEachOther) {
  const std::string pac = pacFile("direct", "function FindProxyForURL(u, h) { return \"PROXY pac:1\"; }\n");
  // With neither kind of proxy set, the connection is direct.
  EXPECT_EQ(proxyFor("http://x.test/"), std::nullopt);

  ASSERT_EQ(setPacUrl(ctx_->prx, pac.c_str()), VXEC_OK);
  EXPECT_EQ(setting("proxyPacFile"), pac);
  // Setting the value already in use returns VXEC_FILE_EXISTS, which tells an unchanged setting
  // from a new one. setProxy does the same below.
  EXPECT_EQ(setPacUrl(ctx_->prx, pac.c_str()), VXEC_FILE_EXISTS);
  EXPECT_EQ(proxyFor("http://x.test/"), "pac:1");
  // An empty URL gets no proxy from the script, whereas a fixed server, as checked below, is
  // returned even then.
  EXPECT_EQ(proxyFor(""), std::nullopt);

  // A fixed server replaces the PAC location both in the resolver and in the store.
  ASSERT_EQ(setProxy(ctx_->prx, "http://static.test:3128"), VXEC_OK);
  EXPECT_EQ(setting("proxyServer"), "http://static.test:3128");
  EXPECT_EQ(setting("proxyPacFile"), std::nullopt);
  EXPECT_EQ(setProxy(ctx_->prx, "http://static.test:3128"), VXEC_FILE_EXISTS);
  EXPECT_EQ(proxyFor("http://x.test/"), "http://static.test:3128");
  EXPECT_EQ(proxyFor(""), "http://static.test:3128");

  /* The evaluator was released: another context's resolver may take it. */
  tknet::MapStore otherMap;
  KvStore *otherStore = nullptr;
  tkctx *other = newStoreContext(&otherMap, &otherStore);
  EXPECT_EQ(setPacUrl(other->prx, pac.c_str()), VXEC_OK);
  // Freeing this context releases the evaluator again, which the first resolver needs for the next
  // PAC location.
  freeContext(other);
  vuFreeStore(otherStore);

  // A file URL works like a plain path and is stored just as it was given.
  ASSERT_EQ(setPacUrl(ctx_->prx, ("file://" + pac).c_str()), VXEC_OK);
  EXPECT_EQ(setting("proxyServer"), std::nullopt);
  EXPECT_EQ(proxyFor("http://x.test/"), "pac:1");

  /* Blank values clear only their own kind. */
  EXPECT_EQ(setProxy(ctx_->prx, "  "), VXEC_OK);
  EXPECT_EQ(setting("proxyPacFile"), "file://" + pac);
  EXPECT_EQ(proxyFor("http://x.test/"), "pac:1");
  EXPECT_EQ(setPacUrl(ctx_->prx, nullptr), VXEC_OK);
  EXPECT_EQ(setting("proxyPacFile"), std::nullopt);
  EXPECT_EQ(proxyFor("http://x.test/"), std::nullopt);

  EXPECT_EQ(setProxy(nullptr, "http://p:1"), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(setPacUrl(nullptr, pac.c_str()), VXEC_PARAMETER_NOT_SET);
  // A missing resolver means a direct connection and not an error.
  EXPECT_EQ(take(getProxy(ctx_, nullptr, "http://x.test/", nullptr)), std::nullopt);
}

/* cleanup lets the evaluator go and forgets the PAC location; the stored
 * setting is not its business. */
TEST_F(ProxyTest, CleanupReleasesTheEvaluatorAndForgetsTheLocation) {
  const std::string pac = pacFile("cleanup", "function FindProxyForURL(u, h) { return \"PROXY pac:7\"; }\n");
  ASSERT_EQ(setPacUrl(ctx_->prx, pac.c_str()), VXEC_OK);
  ASSERT_EQ(proxyFor("http://x.test/"), "pac:7");

  tknet::MapStore otherMap;
  KvStore *otherStore = nullptr;
  tkctx *other = newStoreContext(&otherMap, &otherStore);
  EXPECT_EQ(setPacUrl(other->prx, pac.c_str()), VXEC_INVALID_STATE) << "held by the first resolver";
  cleanup(other->prx); /* holds no evaluator: the first keeps it */
  EXPECT_EQ(proxyFor("http://x.test/"), "pac:7");

  captureLog();
  cleanup(ctx_->prx);
  EXPECT_NE(logged().find("cleaned up pacparser instance"), std::string::npos);
  // The resolver goes direct although the setting is still in the store, so the lookup relies on
  // its own state and does not read the store again.
  EXPECT_EQ(proxyFor("http://x.test/"), std::nullopt) << "no location any more";
  EXPECT_EQ(setting("proxyPacFile"), pac);
  EXPECT_EQ(setPacUrl(other->prx, pac.c_str()), VXEC_OK) << "the evaluator is free again";
  EXPECT_EQ(take(getProxy(other, other->prx, "http://x.test/", nullptr)), "pac:7");

  cleanup(ctx_->prx); /* twice: nothing left to release */
  cleanup(nullptr);
  // Neither the repeated cleanup nor the null one may take the evaluator from its new holder.
  EXPECT_EQ(take(getProxy(other, other->prx, "http://x.test/", nullptr)), "pac:7");
  freeContext(other);
  vuFreeStore(otherStore);
}

TEST_F(ProxyTest, SecondResolverIsRefusedTheEvaluator) {
  const std::string pac = pacFile("one", "function FindProxyForURL(u, h) { return \"PROXY one:1\"; }\n");
  ASSERT_EQ(setPacUrl(ctx_->prx, pac.c_str()), VXEC_OK);

  tknet::MapStore otherMap;
  KvStore *otherStore = nullptr;
  tkctx *other = newStoreContext(&otherMap, &otherStore);
  captureLog();
  EXPECT_EQ(setPacUrl(other->prx, pac.c_str()), VXEC_INVALID_STATE);
  const std::string log = logged();
  const size_t refusal = log.find("running second proxy instance");
  ASSERT_NE(refusal, std::string::npos);
  // Searches backwards from the message, as the level is written before the text.
  EXPECT_NE(log.rfind("CRIT", refusal), std::string::npos);
  // A refused location must not be saved either.
  EXPECT_TRUE(otherMap.values.empty());
  EXPECT_EQ(take(getProxy(other, other->prx, "http://x.test/", nullptr)), std::nullopt);
  EXPECT_EQ(proxyFor("http://x.test/"), "one:1");

  /* Freed with its context, the holder lets the evaluator go. */
  freeContext(ctx_);
  // The context is already freed, so the pointer is cleared before TearDown runs.
  ctx_ = nullptr;
  EXPECT_EQ(setPacUrl(other->prx, pac.c_str()), VXEC_OK);
  EXPECT_EQ(take(getProxy(other, other->prx, "http://x.test/", nullptr)), "one:1");
  freeContext(other);
  vuFreeStore(otherStore);
}

TEST_F(ProxyTest, WithoutThePacLibraryLocationsAreRefused) {
  // Names a library that cannot be loaded, and must come before the first PAC location is set.
  pacParserTestLibrary("libpacparser-missing.so.0");
  ASSERT_EQ(setProxy(ctx_->prx, "http://kept.test:1"), VXEC_OK);
  const std::string pac = pacFile("unused", "function FindProxyForURL(u, h) { return \"DIRECT\"; }\n");
  EXPECT_EQ(setPacUrl(ctx_->prx, pac.c_str()), VXEC_FEATURE_NOT_SUPPORTED);
  // The second try gives the same refusal and not VXEC_FILE_EXISTS, so the refused location was
  // not remembered.
  EXPECT_EQ(setPacUrl(ctx_->prx, pac.c_str()), VXEC_FEATURE_NOT_SUPPORTED);
  EXPECT_EQ(pacParserState(), VXEC_FEATURE_NOT_SUPPORTED);
  // A refused PAC location leaves the fixed server in force, both in the store and for lookups.
  EXPECT_EQ(setting("proxyServer"), "http://kept.test:1");
  EXPECT_EQ(setting("proxyPacFile"), std::nullopt);
  EXPECT_EQ(proxyFor("http://x.test/"), "http://kept.test:1");
}

TEST_F(ProxyTest, ScriptFetchedOverHttpIsKeptFor60Seconds) {
  vxpeers::HttpServer server;
  // The answer travels in the query, so the test decides which proxy the served script names.
  const std::string location = server.url("/pac/proxy.pac?proxy=cached.test:1");
  ASSERT_EQ(setPacUrl(ctx_->prx, location.c_str()), VXEC_OK);
  // The clock is set before the first lookup, since that is what fetches the script; setPacUrl
  // just records the location.
  const sec_t start = 2'000'000;
  cpSetTestClock(start);
  /* Concurrent first requests wait for one fetch. */
  std::vector<std::thread> threads;
  // Each thread writes to its own slot, and the slots are read after the joins, so they need no
  // lock.
  std::optional<std::string> seen[4];
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = proxyFor("http://x.test/"); });
  for (auto &t : threads) t.join();
  for (const auto &s : seen) EXPECT_EQ(s, "cached.test:1");
  // The limit is inclusive: at 60 seconds the kept script still answers and the count stays 1, and
  // at 61 it is fetched a second time.
  cpSetTestClock(start + 60);
  EXPECT_EQ(proxyFor("http://y.test/"), "cached.test:1");
  EXPECT_EQ(server.GetStats().PathCount("/pac/proxy.pac"), 1);
  cpSetTestClock(start + 61);
  EXPECT_EQ(proxyFor("http://y.test/"), "cached.test:1");
  EXPECT_EQ(server.GetStats().PathCount("/pac/proxy.pac"), 2);
}

TEST_F(ProxyTest, FailedFetchesGoDirectAndAreRetried) {
  vxpeers::HttpServer server;
  /* An error page is never taken for the script, even one that would load. */
  const std::string location =
      server.url("/status/404?body=function%20FindProxyForURL(u,h)%7Breturn%20%22PROXY%20bad:1%22;%7D");
  ASSERT_EQ(setPacUrl(ctx_->prx, location.c_str()), VXEC_OK);
  EXPECT_EQ(proxyFor("http://x.test/"), std::nullopt);
  EXPECT_EQ(proxyFor("http://x.test/"), std::nullopt);
  // Two lookups make two fetches, so a failure is not kept for 60 seconds as a good script is.
  EXPECT_EQ(server.GetStats().PathCount("/status/404"), 2);

  // A file that does not exist is accepted here, as the location is not read until a lookup needs
  // it.
  ASSERT_EQ(setPacUrl(ctx_->prx, "/nonexistent/tk_proxy.pac"), VXEC_OK);
  EXPECT_EQ(proxyFor("http://x.test/"), std::nullopt);

  /* A script that does not load leaves the previous one answering, and is
   * fetched again on the next request. */
  ASSERT_EQ(setPacUrl(ctx_->prx, server.url("/pac/proxy.pac?proxy=good.test:1").c_str()), VXEC_OK);
  EXPECT_EQ(proxyFor("http://x.test/"), "good.test:1");
  ASSERT_EQ(setPacUrl(ctx_->prx, server.url("/pac/broken.pac").c_str()), VXEC_OK);
  EXPECT_EQ(proxyFor("http://x.test/"), "good.test:1");
  EXPECT_EQ(proxyFor("http://x.test/"), "good.test:1");
  // The broken script was fetched for both lookups, even though the earlier script supplied the
  // answers.
  EXPECT_EQ(server.GetStats().PathCount("/pac/broken.pac"), 2);
}

TEST_F(ProxyTest, RequestsGoThroughTinyproxyWhereTheScriptSays) {
  // One server delivers both the PAC script and the target page. The script sends the name
  // localhost through the proxy and the numeric address directly, so one server shows both routes.
  vxpeers::HttpServer server;
  vxpeers::Proxy open;
  vxpeers::Proxy guarded({.user = "pacuser", .password = "pac-secret-9", .connect_ports = {}});
  const auto byHost = [&](const vxpeers::Proxy &p) {
    return server.url("/pac/by_host.pac?proxy=" + p.host_port());
  };

  ASSERT_EQ(setPacUrl(ctx_->prx, byHost(open).c_str()), VXEC_OK);
  Outcome out = perform(ctx_, ctx_->prx, server.url("/echo", "localhost"));
  EXPECT_EQ(out.rc, VXEC_OK) << ytkLastError();
  EXPECT_EQ(out.status, 200);
  out = perform(ctx_, ctx_->prx, server.url("/echo"));  // 127.0.0.1: direct
  EXPECT_EQ(out.rc, VXEC_OK);
  const auto lines = open.RequestLines();
  // Just the request by name may show up here; a second line would mean that the direct request
  // had also used the proxy.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "CONNECT localhost:" + std::to_string(server.port()) + " HTTP/1.1");

  /* Through the proxy that wants credentials: refused without them. */
  ASSERT_EQ(setPacUrl(ctx_->prx, byHost(guarded).c_str()), VXEC_OK);
  out = perform(ctx_, ctx_->prx, server.url("/echo", "localhost"));
  // The proxy's refusal is reported as VXEC_NO_INTERNET, while the direct request after it still
  // succeeds without credentials.
  EXPECT_EQ(out.rc, VXEC_NO_INTERNET);
  EXPECT_EQ(perform(ctx_, ctx_->prx, server.url("/echo")).rc, VXEC_OK);
  ctx_->proxyUser = vuStrDup("pacuser");
  ctx_->proxyPass = vuStrDup("pac-secret-9");
  out = perform(ctx_, ctx_->prx, server.url("/echo", "localhost"));
  EXPECT_EQ(out.rc, VXEC_OK) << ytkLastError();
  EXPECT_EQ(out.status, 200);
  const auto guardedLines = guarded.RequestLines();
  // A lower bound, because finding out the login method can add a request of its own.
  EXPECT_GE(guardedLines.size(), 2u);  // refused, then let through (after a probe for the method)
  for (const std::string &line : guardedLines) {
    EXPECT_EQ(line, "CONNECT localhost:" + std::to_string(server.port()) + " HTTP/1.1");
  }
}

}  // namespace
