#include "tk_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "peer.h"
#include "tk_net_fixture.h"
#include "tk_proxy.h"

namespace {

using tknet::NetTest;
using tknet::Outcome;
using tknet::perform;

using PoolTest = NetTest;

/* The identifier and fields of an item filled for `url`. */
std::string identifierOf(tkctx *ctx, const char *url, const char *proxyUrl = nullptr) {
  curlPoolItem item{};
  cpPopulateRestItem(&item, ctx, url, proxyUrl);
  std::string identifier = item.identifier == nullptr ? "" : item.identifier;
  cpClearItem(&item);
  return identifier;
}

/* getPoolMux hands out the pool's one mutex: the same on every call, and
 * held by one thread at a time. */
TEST_F(PoolTest, PoolMutexIsOneAndExclusive) {
  vuMutex mux = getPoolMux();
  ASSERT_NE(mux, nullptr);
  EXPECT_EQ(getPoolMux(), mux);

  std::atomic<bool> held{false};
  std::promise<void> release;
  std::thread holder([&, released = release.get_future()] {
    vu::MutexLock lock(getPoolMux());
    held = true;
    released.wait();
  });
  EXPECT_TRUE(vxtest::Eventually([&] { return held.load(); }));
  EXPECT_FALSE(vuMutexTryLock(mux)) << "taken while another thread holds it";
  release.set_value();
  holder.join();
  ASSERT_TRUE(vuMutexTryLock(mux));
  vuMutexUnlock(mux);
}

TEST_F(PoolTest, IdentifierHoldsWhatAReusedHandleCannotChange) {
  EXPECT_EQ(identifierOf(ctx_, "http://example.test/a"), "http|example.test");
  EXPECT_EQ(identifierOf(ctx_, "https://example.test:8443/a?b"), "https|example.test|8443|trust:system");
  EXPECT_EQ(identifierOf(ctx_, "http://example.test/", "http://p.test:3128"), "http|example.test|http://p.test:3128");

  ctx_->downloadLimit = 500;
  EXPECT_EQ(identifierOf(ctx_, "http://example.test/"), "http|example.test|500|0");
  ctx_->downloadLimit = 0;
  ctx_->uploadLimit = 7;
  EXPECT_EQ(identifierOf(ctx_, "http://example.test/"), "http|example.test|0|7");
  ctx_->uploadLimit = 0;

  /* With proxy credentials: the user and a digest of the password, never the
   * password; another password gives another identifier. */
  ctx_->proxyUser = vuStrDup("pxuser");
  ctx_->proxyPass = vuStrDup("pxpass-secret");
  const std::string first = identifierOf(ctx_, "http://example.test/", "http://p.test:3128");
  EXPECT_TRUE(first.starts_with("http|example.test|http://p.test:3128|pxuser|")) << first;
  EXPECT_EQ(first.find("pxpass-secret"), std::string::npos);
  EXPECT_EQ(first, identifierOf(ctx_, "http://example.test/", "http://p.test:3128"));
  free(ctx_->proxyPass);
  ctx_->proxyPass = vuStrDup("other");
  EXPECT_NE(first, identifierOf(ctx_, "http://example.test/", "http://p.test:3128"));
  /* Direct requests carry no credentials at all. */
  EXPECT_EQ(identifierOf(ctx_, "http://example.test/"), "http|example.test");
}

/* A TLS handle is made with its context's trusted certificates: contexts
 * that trust other certificates get other identifiers, so never one
 * another's handles. Plain HTTP trusts nothing and shares. */
TEST_F(PoolTest, IdentifierHoldsTheTrustOfTlsConnections) {
  struct Case {
    const char *certPath;
    const char *url;
    const char *expected;
  } cases[] = {
      {nullptr, "https://example.test/", "https|example.test|trust:system"},
      {"/tmp/ca.pem", "https://example.test/", "https|example.test|trust:/tmp/ca.pem"},
      {"/tmp/ca.d", "https://example.test/", "https|example.test|trust:/tmp/ca.d"},
      {"/tmp/ca.pem", "http://example.test/", "http|example.test"},
  };
  for (const Case &c : cases) {
    free(ctx_->certPath);
    ctx_->certPath = c.certPath == nullptr ? nullptr : vuStrDup(c.certPath);
    EXPECT_EQ(identifierOf(ctx_, c.url), c.expected) << c.url << " " << (c.certPath ? c.certPath : "none");
  }
}

TEST_F(PoolTest, ItemFieldsFollowTheContext) {
  ctx_->certPath = vuStrDup("/etc/ssl/certs");
  ctx_->curlTimeout = 13;
  ctx_->downloadLimit = 11;
  ctx_->proxyUser = vuStrDup("u");
  ctx_->proxyPass = vuStrDup("p");
  curlPoolItem tls{};
  cpPopulateRestItem(&tls, ctx_, "https://h.test:1/x", "http://p.test:1");
  EXPECT_TRUE(tls.isSsl);
  EXPECT_STREQ(tls.certPath, "/etc/ssl/certs");
  EXPECT_STREQ(tls.proto, "https");
  EXPECT_STREQ(tls.host, "h.test");
  EXPECT_STREQ(tls.port, "1");
  EXPECT_STREQ(tls.proxy, "http://p.test:1");
  EXPECT_STREQ(tls.proxyUser, "u");
  EXPECT_STREQ(tls.proxyPass, "p");
  EXPECT_EQ(tls.curlTimeout, 13);
  EXPECT_EQ(tls.downloadLimit, 11);
  EXPECT_FALSE(tls.ignoreSslErrors);
  cpClearItem(&tls);
  EXPECT_EQ(tls.identifier, nullptr);
  EXPECT_EQ(tls.cu, nullptr);
  EXPECT_EQ(tls.curlTimeout, 0);
  EXPECT_TRUE(tls.isSsl);  // kept

  curlPoolItem plain{};
  cpPopulateRestItem(&plain, ctx_, "http://h.test/x", nullptr);
  EXPECT_FALSE(plain.isSsl);
  EXPECT_EQ(plain.certPath, nullptr);
  EXPECT_EQ(plain.port, nullptr);
  EXPECT_EQ(plain.proxyUser, nullptr);
  cpClearItem(&plain);
  cpClearItem(nullptr);
}

TEST_F(PoolTest, SequentialRequestsShareOneHandleAndConnection) {
  vxpeers::HttpServer server;
  CURL *first = cpGetHandle(ctx_, nullptr, server.url("/echo").c_str());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(cpReleaseHandle(first), nullptr);
  CURL *second = cpGetHandle(ctx_, nullptr, server.url("/other").c_str());
  EXPECT_EQ(second, first);
  cpReleaseHandle(second);

  for (int i = 0; i < 3; ++i) ASSERT_EQ(perform(ctx_, nullptr, server.url("/echo")).rc, VXEC_OK);
  EXPECT_EQ(server.GetStats().connections, 1);
  EXPECT_EQ(cpPoolSize(), 1u);

  /* The host written another way, or an explicit port, is another handle. */
  const Outcome byName = perform(ctx_, nullptr, server.url("/echo", "localhost"));
  ASSERT_EQ(byName.rc, VXEC_OK);
  EXPECT_EQ(cpPoolSize(), 2u);
  EXPECT_EQ(server.GetStats().connections, 2);
}

TEST_F(PoolTest, ConcurrentRequestsGetTwoHandlesThatStayPooled) {
  vxpeers::HttpServer server;
  CURL *lent = cpGetHandle(ctx_, nullptr, server.url("/echo").c_str());
  CURL *other = cpGetHandle(ctx_, nullptr, server.url("/echo").c_str());
  ASSERT_NE(lent, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(lent, other);
  cpReleaseHandle(lent);
  cpReleaseHandle(other);
  EXPECT_EQ(cpPoolSize(), 2u);
  cpClear();

  /* Two requests that overlap on the server use two connections. */
  std::vector<std::thread> threads;
  int32_t codes[2] = {-1, -1};
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] { codes[i] = perform(ctx_, nullptr, server.url("/slow?ms=400")).rc; });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(codes[0], VXEC_OK);
  EXPECT_EQ(codes[1], VXEC_OK);
  EXPECT_EQ(server.GetStats().connections, 2);
  EXPECT_EQ(cpPoolSize(), 2u);
}

TEST_F(PoolTest, IdleHandlesExpireAfter360Seconds) {
  vxpeers::HttpServer server;
  const sec_t start = 1'000'000;
  cpSetTestClock(start);
  CURL *idle = cpGetHandle(ctx_, nullptr, server.url("/a").c_str());
  cpReleaseHandle(idle);
  ctx_->downloadLimit = 4096;  // another identifier
  CURL *lent = cpGetHandle(ctx_, nullptr, server.url("/b").c_str());
  ASSERT_NE(lent, nullptr);
  EXPECT_NE(lent, idle);
  EXPECT_EQ(cpPoolSize(), 2u);

  cpSetTestClock(start + 359);
  cpReap();
  EXPECT_EQ(cpPoolSize(), 2u);
  cpSetTestClock(start + 360);
  cpReap();
  EXPECT_EQ(cpPoolSize(), 1u);  // the lent one stays however old
  cpSetTestClock(start + 10'000);
  cpReap();
  EXPECT_EQ(cpPoolSize(), 1u);

  /* Given back, it lives another 360 seconds. */
  cpReleaseHandle(lent);
  cpSetTestClock(start + 10'359);
  cpReap();
  EXPECT_EQ(cpPoolSize(), 1u);
  cpSetTestClock(start + 10'360);
  cpReap();
  EXPECT_EQ(cpPoolSize(), 0u);
}

TEST_F(PoolTest, ClearDropsIdleHandlesNowAndLentOnesWhenGivenBack) {
  vxpeers::HttpServer server;
  ASSERT_EQ(perform(ctx_, nullptr, server.url("/echo")).rc, VXEC_OK);
  CURL *lent = cpGetHandle(ctx_, nullptr, server.url("/echo").c_str());
  CURL *idle = cpGetHandle(ctx_, nullptr, server.url("/echo").c_str());
  cpReleaseHandle(idle);
  EXPECT_EQ(cpPoolSize(), 2u);
  cpClear();
  EXPECT_EQ(cpPoolSize(), 1u);
  cpReleaseHandle(lent);
  EXPECT_EQ(cpPoolSize(), 0u);

  ASSERT_EQ(perform(ctx_, nullptr, server.url("/echo")).rc, VXEC_OK);
  EXPECT_EQ(server.GetStats().connections, 2);  // a new handle, a new connection
}

/* Every idle handle may hold a connection: the pool keeps at most
 * TK_POOL_MAX_IDLE of them and closes the least recently used first. No
 * server is needed: handles are made without connecting. */
TEST_F(PoolTest, IdleHandlesAreCappedLeastRecentlyUsedFirst) {
  constexpr uint32_t kCap = TK_POOL_MAX_IDLE;
  const auto url = [](int host) { return "http://127.0.0.1:" + std::to_string(20000 + host) + "/"; };
  const auto lend = [&](int host) { return cpGetHandle(ctx_, nullptr, url(host).c_str()); };
  const auto use = [&](int host) { cpReleaseHandle(lend(host)); };
  for (int host = 0; host < static_cast<int>(kCap); ++host) use(host);
  EXPECT_EQ(cpPoolSize(), kCap);
  use(0);     // host 0 is now the most recently used
  use(kCap);  // one host more: host 1, the least recently used, is closed
  EXPECT_EQ(cpPoolSize(), kCap);
  CURL *zero = lend(0);
  EXPECT_EQ(cpPoolSize(), kCap);  // still pooled
  CURL *one = lend(1);
  EXPECT_EQ(cpPoolSize(), kCap + 1);  // made anew
  cpReleaseHandle(zero);
  cpReleaseHandle(one);
  EXPECT_EQ(cpPoolSize(), kCap);

  for (int host = kCap + 1; host < static_cast<int>(8 * kCap); ++host) use(host);
  EXPECT_EQ(cpPoolSize(), kCap);

  /* Lent handles are not capped: a request in progress keeps its handle. */
  std::vector<CURL *> lent;
  for (int host = 0; host < static_cast<int>(kCap); ++host) lent.push_back(lend(10000 + host));
  EXPECT_EQ(cpPoolSize(), 2 * kCap);
  for (CURL *handle : lent) cpReleaseHandle(handle);
  EXPECT_EQ(cpPoolSize(), kCap);
}

TEST_F(PoolTest, GivingBackAStrangerChangesNothing) {
  vxpeers::HttpServer server;
  CURL *pooled = cpGetHandle(ctx_, nullptr, server.url("/echo").c_str());
  CURL *stranger = curl_easy_init();
  EXPECT_EQ(cpReleaseHandle(stranger), nullptr);
  EXPECT_EQ(cpReleaseHandle(nullptr), nullptr);
  curl_easy_cleanup(stranger);
  EXPECT_EQ(cpPoolSize(), 1u);
  /* The pooled one is still lent. */
  CURL *second = cpGetHandle(ctx_, nullptr, server.url("/echo").c_str());
  EXPECT_NE(second, pooled);
  cpReleaseHandle(second);
  cpReleaseHandle(pooled);
}

TEST_F(PoolTest, HandleIsChosenThroughTheResolversProxy) {
  vxpeers::HttpServer server;
  ASSERT_EQ(setProxy(ctx_->prx, "http://127.0.0.1:9"), VXEC_OK);
  CURL *proxied = cpGetHandle(ctx_, ctx_->prx, server.url("/echo").c_str());
  CURL *direct = cpGetHandle(ctx_, nullptr, server.url("/echo").c_str());
  ASSERT_NE(proxied, nullptr);
  ASSERT_NE(direct, nullptr);
  cpReleaseHandle(proxied);
  cpReleaseHandle(direct);
  CURL *again = cpGetHandle(ctx_, ctx_->prx, server.url("/echo").c_str());
  EXPECT_EQ(again, proxied);
  cpReleaseHandle(again);
  again = cpGetHandle(ctx_, nullptr, server.url("/echo").c_str());
  EXPECT_EQ(again, direct);
  cpReleaseHandle(again);
}

}  // namespace
