#include "tk_http.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "eventually.h"
#include "no_descriptor_left.h"
#include "peer.h"
#include "tk_net_fixture.h"
#include "tk_proxy.h"
#include "vu_json.h"

namespace {

using tknet::NetTest;
using tknet::Outcome;
using tknet::perform;

struct JsonDeleter {
  void operator()(vuJson json) const { vuJsonFree(json); }
};
using JsonPtr = std::unique_ptr<std::remove_pointer_t<vuJson>, JsonDeleter>;

/* A loopback port that nothing listens on. */
int closedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TEST(HttpCodes, CurlCodesMapToResultCodes) {
  struct Case {
    int curl;
    int32_t expected;
  } cases[] = {
      {CURLE_COULDNT_RESOLVE_PROXY, VXEC_NO_INTERNET},  {CURLE_COULDNT_RESOLVE_HOST, VXEC_NO_INTERNET},
      {CURLE_COULDNT_CONNECT, VXEC_NO_INTERNET},        {CURLE_OPERATION_TIMEDOUT, VXEC_NO_INTERNET},
      {CURLE_SEND_ERROR, VXEC_NO_INTERNET},             {CURLE_RECV_ERROR, VXEC_NO_INTERNET},
      {CURLE_SSL_CONNECT_ERROR, VXEC_SSL_HANDSHAKE_ERROR}, {CURLE_SSL_CERTPROBLEM, VXEC_SSL_HANDSHAKE_ERROR},
      {CURLE_SSL_CIPHER, VXEC_SSL_HANDSHAKE_ERROR},     {CURLE_PEER_FAILED_VERIFICATION, VXEC_SSL_HANDSHAKE_ERROR},
      {CURLE_SSL_ISSUER_ERROR, VXEC_SSL_HANDSHAKE_ERROR}, {CURLE_OK, VXEC_PROTOCOL_ERROR},
      {CURLE_URL_MALFORMAT, VXEC_PROTOCOL_ERROR},       {CURLE_HTTP_RETURNED_ERROR, VXEC_PROTOCOL_ERROR},
      {CURLE_LOGIN_DENIED, VXEC_PROTOCOL_ERROR},
  };
  for (const Case &c : cases) EXPECT_EQ(vexanoFromCurlError(c.curl), c.expected) << "curl code " << c.curl;
}

using HttpTest = NetTest;

TEST_F(HttpTest, ArgumentsAreCheckedBeforeAnyHandleIsTaken) {
  char *body = nullptr;
  EXPECT_EQ(doRequestWithHeaders(nullptr, nullptr, "http://127.0.0.1:1/", nullptr, &body, nullptr, nullptr, nullptr,
                                 nullptr),
            VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(doRequest(ctx_, nullptr, nullptr, &body, nullptr), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(doRequest(ctx_, "http://127.0.0.1:1/", nullptr, nullptr, nullptr), VXEC_PARAMETER_NOT_SET);
  vu_uint notContext[4] = {TK_TYPE_KV_LIST, 0, 0, 0};
  EXPECT_EQ(doRequest(reinterpret_cast<tkctx *>(notContext), "http://127.0.0.1:1/", nullptr, &body, nullptr),
            VXEC_INVALID_PARAMETER);
  tkKvList *params = nullptr;
  ASSERT_EQ(newKvList(&params, "data", "x"), VXEC_OK);
  params->type = TK_TYPE_CONTEXT;
  EXPECT_EQ(doRequest(ctx_, "http://127.0.0.1:1/", params, &body, nullptr), VXEC_INVALID_PARAMETER);
  params->type = TK_TYPE_KV_LIST;
  freeKvList(params);
  EXPECT_EQ(body, nullptr);
  EXPECT_EQ(cpPoolSize(), 0u);
}

TEST_F(HttpTest, ClosedPortIsNoInternetWithLibcurlsMessage) {
  const Outcome out = perform(ctx_, nullptr, "http://127.0.0.1:" + std::to_string(closedPort()) + "/echo");
  EXPECT_EQ(out.rc, VXEC_NO_INTERNET);
  EXPECT_EQ(out.status, 0);
  ASSERT_TRUE(out.body.has_value());  // the transfer had started: empty body handed over
  EXPECT_EQ(*out.body, "");
  EXPECT_FALSE(out.errorText.empty());
  EXPECT_NE(std::string(ytkLastError()).find("Error during perform Curl ec: 7"), std::string::npos);
  EXPECT_EQ(tkLocalFailure(nullptr, nullptr), VXEC_OK) << "the network's failure, not this machine's";
}

/* A form part whose file cannot be read fails on this machine: nothing is
 * sent, and the failure does not read as the network's (58) or the server's
 * (59), which the engine shows as the provider off-line. The next request
 * forgets it. */
TEST_F(HttpTest, FileToSendThatCannotBeReadFailsHereNotOnTheWay) {
  vxpeers::HttpServer server;
  const std::string missing = std::string(testing::TempDir()) + "tk_http_no_such_part.bin";
  unlink(missing.c_str());
  tkKvList *params = nullptr;
  ASSERT_EQ(newKvList(&params, "data", "{}"), VXEC_OK);
  ASSERT_EQ(addKvFile(params, "file", missing.c_str(), nullptr), VXEC_OK);
  const Outcome out = perform(ctx_, nullptr, server.url("/echo"), params);
  freeKvList(params);
  EXPECT_EQ(out.rc, VXEC_CANT_OPEN_FILE);
  int err = 0;
  perm_chars path = nullptr;
  EXPECT_EQ(tkLocalFailure(&err, &path), VXEC_CANT_OPEN_FILE);
  EXPECT_EQ(err, ENOENT);
  EXPECT_STREQ(path, missing.c_str());
  EXPECT_NE(std::string(ytkLastError()).find(missing), std::string::npos) << ytkLastError();
  EXPECT_EQ(server.GetStats().requests, 0);

  EXPECT_EQ(perform(ctx_, nullptr, server.url("/echo")).rc, VXEC_OK);
  EXPECT_EQ(tkLocalFailure(&err, &path), VXEC_OK);
  EXPECT_STREQ(path, "");
}

using vxtest::NoDescriptorLeft;

/* Without a descriptor for its socket a request fails here (69, EMFILE),
 * not as a server that cannot be reached (58); with descriptors back the
 * same request goes through. */
TEST_F(HttpTest, NoDescriptorLeftFailsHereNotOnTheWay) {
  vxpeers::HttpServer server;  // a port of its own: no pooled connection to reuse
  Outcome out;
  int err = 0;
  int32_t local = VXEC_OK;
  {
    NoDescriptorLeft none;
    ASSERT_EQ(tkDescriptorsExhausted(), EMFILE);
    out = perform(ctx_, nullptr, server.url("/echo"));
    local = tkLocalFailure(&err, nullptr);
  }
  EXPECT_EQ(out.rc, VXEC_CANT_OPEN_FILE);
  EXPECT_EQ(local, VXEC_CANT_OPEN_FILE);
  EXPECT_EQ(err, EMFILE);
  EXPECT_EQ(tkDescriptorsExhausted(), 0);
  EXPECT_EQ(server.GetStats().requests, 0);
  EXPECT_EQ(perform(ctx_, nullptr, server.url("/echo")).rc, VXEC_OK);
}

TEST_F(HttpTest, ErrorStatusIsAnAnswerWithItsBody) {
  vxpeers::HttpServer server;
  const Outcome out = perform(ctx_, nullptr, server.url("/status/404?body=gone%20away"));
  EXPECT_EQ(out.rc, VXEC_OK);
  EXPECT_EQ(out.status, 404);
  EXPECT_EQ(out.body, "gone away");
  EXPECT_EQ(out.errorText, "");
}

TEST_F(HttpTest, TlsTrustsOnlyVerifiedServersWithTheRightName) {
  const auto &certs = vxpeers::Certs();
  vxpeers::HttpServer good(vxpeers::HttpServerOptions::Tls(vxpeers::Cert::kLocalhost));
  vxpeers::HttpServer wrongName(vxpeers::HttpServerOptions::Tls(vxpeers::Cert::kWrongName));
  vxpeers::HttpServer selfSigned(vxpeers::HttpServerOptions::Tls(vxpeers::Cert::kSelfSigned));
  vxpeers::HttpServer expired(vxpeers::HttpServerOptions::Tls(vxpeers::Cert::kExpired));
  struct Case {
    const char *what;
    const vxpeers::HttpServer *server;
    std::string certPath;
    int32_t expected;
  } cases[] = {
      {"trusted CA file", &good, certs.ca_file, VXEC_OK},
      {"trusted CA folder", &good, certs.ca_dir, VXEC_OK},
      {"wrong host name", &wrongName, certs.ca_file, VXEC_SSL_HANDSHAKE_ERROR},
      {"self-signed", &selfSigned, certs.ca_file, VXEC_SSL_HANDSHAKE_ERROR},
      {"expired", &expired, certs.ca_file, VXEC_SSL_HANDSHAKE_ERROR},
  };
  for (const Case &c : cases) {
    free(ctx_->certPath);
    ctx_->certPath = vuStrDup(c.certPath.c_str());
    cpClear();  // the trust store is part of a handle's set-up
    const Outcome out = perform(ctx_, nullptr, c.server->url("/echo", "localhost"));
    EXPECT_EQ(out.rc, c.expected) << c.what;
    if (c.expected == VXEC_OK) {
      EXPECT_EQ(out.status, 200) << c.what;
    }
  }
}

/* Trusted certificates that cannot serve (a file that is no PEM, a folder
 * without the hashed names OpenSSL looks certificates up by) are told as
 * the bad setting they are, naming the path, not as a protocol error; a
 * folder without hashed names that the system's store makes do without
 * stays unnoticed. */
TEST_F(HttpTest, UnusableTrustedCertificatesAreToldAsABadSetting) {
  const auto &certs = vxpeers::Certs();
  vxpeers::HttpServer ours(vxpeers::HttpServerOptions::Tls(vxpeers::Cert::kLocalhost));
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "tk-trust-setting";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "plain");
  std::ofstream(dir / "notes.txt") << "no certificate here\n";
  std::filesystem::copy_file(certs.ca_file, dir / "plain" / "ca.pem");
  const struct {
    const char *what;
    std::string certPath;
    int32_t expected;
  } cases[] = {
      {"a file that is no PEM", (dir / "notes.txt").string(), VXEC_INVALID_CERT},
      {"a folder without hashed names", (dir / "plain").string(), VXEC_INVALID_CERT},
      {"the hashed folder", certs.ca_dir, VXEC_OK},
  };
  for (const auto &c : cases) {
    free(ctx_->certPath);
    ctx_->certPath = vuStrDup(c.certPath.c_str());
    cpClear();
    const Outcome out = perform(ctx_, nullptr, ours.url("/echo", "localhost"));
    EXPECT_EQ(out.rc, c.expected) << c.what;
    if (c.expected != VXEC_OK) {
      const std::string error = ytkLastError() == nullptr ? "" : ytkLastError();
      EXPECT_NE(error.find("trustedCertificates"), std::string::npos) << c.what << ": " << error;
      EXPECT_NE(error.find(c.certPath), std::string::npos) << c.what << ": " << error;
    }
  }
  EXPECT_EQ(tkTrustSettingFailure(CURLE_PEER_FAILED_VERIFICATION, certs.ca_dir.c_str()), VXEC_OK)
      << "a hashed folder that does not know a server is no bad setting";
  EXPECT_EQ(tkTrustSettingFailure(CURLE_SSL_CACERT_BADFILE, nullptr), VXEC_OK);
  std::filesystem::remove_all(dir);
}

/* A pooled handle keeps the trust it was made with, so a context must never
 * get one made for a context that trusts other certificates: one context
 * trusts the test CA, the other only the system's store. */
TEST_F(HttpTest, TrustFollowsTheContextNotThePooledHandle) {
  vxpeers::HttpServer server(vxpeers::HttpServerOptions::Tls(vxpeers::Cert::kLocalhost));
  tknet::MapStore otherMap;
  KvStore *otherStore = nullptr;
  tkctx *systemOnly = newStoreContext(&otherMap, &otherStore);
  ctx_->certPath = vuStrDup(vxpeers::Certs().ca_file.c_str());
  const std::string url = server.url("/echo", "localhost");

  for (bool trustingFirst : {true, false}) {
    cpClear();
    for (int round = 0; round < 2; ++round) {
      tkctx *first = trustingFirst ? ctx_ : systemOnly;
      tkctx *second = trustingFirst ? systemOnly : ctx_;
      EXPECT_EQ(perform(first, nullptr, url).rc, first == ctx_ ? VXEC_OK : VXEC_SSL_HANDSHAKE_ERROR)
          << "trusting first: " << trustingFirst << ", round " << round;
      EXPECT_EQ(perform(second, nullptr, url).rc, second == ctx_ ? VXEC_OK : VXEC_SSL_HANDSHAKE_ERROR)
          << "trusting first: " << trustingFirst << ", round " << round;
    }
  }
  freeContext(systemOnly);
  vuFreeStore(otherStore);
}

/* The caller's quit flag ends a transfer that waits for an answer: it is read
 * while the transfer runs, and a raised flag keeps a request from starting. */
TEST_F(HttpTest, RaisedQuitFlagStopsTheTransfer) {
  vxpeers::HttpServer server;
  std::atomic<bool> quit{false};
  ctx_->quit = &quit;
  auto stalled = std::async(std::launch::async, [&] { return perform(ctx_, nullptr, server.url("/slow?ms=60000")); });
  ASSERT_TRUE(vxtest::Eventually([&] { return server.GetStats().requests == 1; }, std::chrono::seconds(20)));  // the server holds it
  quit = true;
  ASSERT_EQ(stalled.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const Outcome out = stalled.get();
  EXPECT_EQ(out.rc, VXEC_USER_ABORT);

  /* Raised before the request: nothing is sent. */
  EXPECT_EQ(perform(ctx_, nullptr, server.url("/echo")).rc, VXEC_USER_ABORT);
  EXPECT_NE(std::string(ytkLastError()).find("stopped"), std::string::npos) << ytkLastError();
  EXPECT_EQ(server.GetStats().requests, 1);
  quit = false;
  EXPECT_EQ(perform(ctx_, nullptr, server.url("/echo")).rc, VXEC_OK);
  ctx_->quit = nullptr;
}

/* A transfer that moves no byte for the context's stall time-out has lost
 * its server: a network failure, not a wait without end. */
TEST_F(HttpTest, StalledTransferFailsAsNoInternet) {
  vxpeers::HttpServer server;
  ctx_->stallTimeout = 1;
  const Outcome out = perform(ctx_, nullptr, server.url("/slow?ms=60000"));
  EXPECT_EQ(out.rc, VXEC_NO_INTERNET);
  EXPECT_NE(std::string(ytkLastError()).find("Curl ec: 28"), std::string::npos) << ytkLastError();
  /* A slow answer that keeps moving is no stall. */
  const Outcome slow = perform(ctx_, nullptr, server.url("/slow?ms=0&bytes=6&chunk=1&interval_ms=400"));
  EXPECT_EQ(slow.rc, VXEC_OK) << ytkLastError();
  EXPECT_EQ(slow.body->size(), 6u);
}

/* A file of 16 MiB in the test folder, more than a connection's buffers
 * hold, so that a post of it is still sending when the peer hangs up. */
std::string writeMoreThanTheConnectionHolds(const char *name) {
  const std::string path = std::string(testing::TempDir()) + name;
  std::ofstream file(path, std::ios::binary);
  const std::string block(1 << 20, 'r');
  for (int i = 0; i < 16; ++i) file << block;
  return path;
}

/* A send error is retried once; the caller then gets the second attempt's
 * answer alone: none of the first attempt's headers, and the header items it
 * held before the request stay. */
TEST_F(HttpTest, RetryAfterASendErrorKeepsOnlyTheSecondAttemptsHeaders) {
  vxpeers::HttpServer server;
  const std::string path = writeMoreThanTheConnectionHolds("tk_http_retry.bin");
  tkKvList *params = nullptr;
  ASSERT_EQ(newKvListFile(&params, "chunk", path.c_str(), "application/octet-stream"), VXEC_OK);
  server.SetFaults(R"({"halfclose_next": 1})");  // the first attempt's send fails after a header
  tkKvList *headers = nullptr;
  ASSERT_EQ(newKvList(&headers, "mine", "kept"), VXEC_OK);
  char *body = nullptr;
  long status = 0;
  const int32_t rc = doRequestWithHeaders(ctx_, nullptr, server.url("/headers?X-Attempt=second").c_str(), params,
                                          &body, nullptr, &headers, nullptr, &status);
  freeKvList(params);
  unlink(path.c_str());
  EXPECT_EQ(rc, VXEC_OK) << ytkLastError();
  EXPECT_EQ(status, 200);
  EXPECT_STREQ(body, "headers\n");
  free(body);
  ASSERT_NE(headers, nullptr);
  EXPECT_STREQ(headers->key, "mine");
  std::vector<std::string> keys;
  for (const tkKvList *h = headers->next; h != nullptr; h = h->next) keys.emplace_back(h->key);
  freeKvList(headers);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "X-Vx-Halfclosed"), 0);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "X-Attempt"), 1);
  EXPECT_EQ(server.GetStats().requests, 2);  // performed exactly twice
}

/* A server that reads a request whole and then closes its reused
 * connection without a byte of answer, as one does that carried the request
 * out and dropped the connection: libcurl would send the request again by
 * itself on a fresh connection. A request with a form (which may change
 * state at the server) is not sent again, whatever its first part is; a
 * request without a body is, which changes nothing at the server. Either
 * fails as a reply that never came (59). */
TEST_F(HttpTest, RequestWhoseReusedConnectionClosesWithoutAnswerIsNotSentAgain) {
  vxpeers::HttpServer server;
  const std::string path = std::string(testing::TempDir()) + "tk_http_once.bin";
  std::ofstream(path, std::ios::binary) << "chunk bytes\n";
  tkKvList *textFirst = nullptr;
  ASSERT_EQ(newKvList(&textFirst, "data", "{\"op\":\"push\"}"), VXEC_OK);
  ASSERT_EQ(addKvFile(textFirst, "file", path.c_str(), nullptr), VXEC_OK);
  tkKvList *fileFirst = nullptr;
  ASSERT_EQ(newKvListFile(&fileFirst, "file", path.c_str(), nullptr), VXEC_OK);
  ASSERT_EQ(addKv(fileFirst, "data", "{}"), VXEC_OK);
  tkKvList *textOnly = nullptr;
  ASSERT_EQ(newKvList(&textOnly, "data", "{\"op\":\"rename\"}"), VXEC_OK);
  const struct {
    const char *what;
    const tkKvList *params;
    int received;
  } cases[] = {{"a form of a text and a file", textFirst, 1},
               {"a form whose first part is a file", fileFirst, 1},
               {"a form of one text", textOnly, 1},
               {"a request without a body", nullptr, 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(perform(ctx_, nullptr, server.url("/echo")).rc, VXEC_OK);  // the connection the pool keeps
    const int before = server.GetStats().requests;
    const Outcome out = perform(ctx_, nullptr, server.url("/drop?mode=close&read=all"), c.params);
    EXPECT_EQ(out.rc, VXEC_PROTOCOL_ERROR) << ytkLastError();
    EXPECT_EQ(server.GetStats().requests - before, c.received);
    EXPECT_NE(std::string(ytkLastError()).find("Curl ec: 52"), std::string::npos) << ytkLastError();
    EXPECT_EQ(tkLocalFailure(nullptr, nullptr), VXEC_OK) << "the server's failure, not this machine's";
  }
  freeKvList(textFirst);
  freeKvList(fileFirst);
  freeKvList(textOnly);
  unlink(path.c_str());
}

/* A metered request hands its meter the bytes its body sends as they go,
 * and takes them all back when it ends, whether the server answered or
 * dropped the connection: a count kept of requests holds only those under
 * way. A meter that keeps them has the bytes of an answered request still
 * counted after the end, for its owner to take back. */
TEST_F(HttpTest, AMeteredRequestCountsItsBytesSentAndGivesThemBackAtItsEndUnlessKept) {
  vxpeers::HttpServer server;
  const std::string path = std::string(testing::TempDir()) + "tk_http_metered.bin";
  constexpr size_t kBytes = 256 * 1024;
  std::ofstream(path, std::ios::binary) << std::string(kBytes, 'm');
  struct Count {
    int64_t now = 0, most = 0;
  };
  tkSendMeter meter{[](void *user, int64_t delta) {
                      auto *count = static_cast<Count *>(user);
                      count->now += delta;
                      count->most = std::max(count->most, count->now);
                    },
                    nullptr, 0};
  const struct {
    const char *where;
    int keep;
  } cases[] = {{"/echo", 0}, {"/drop?mode=close&read=all", 0}, {"/echo", 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.where) + (c.keep ? " kept" : ""));
    tkKvList *params = nullptr;
    ASSERT_EQ(newKvList(&params, "data", "{\"op\":\"push\"}"), VXEC_OK);
    ASSERT_EQ(addKvFile(params, "file", path.c_str(), nullptr), VXEC_OK);
    Count count;
    meter.user = &count;
    meter.keep = c.keep;
    char *body = nullptr;
    doRequestMetered(ctx_, server.url(c.where).c_str(), params, &body, nullptr, &meter);
    free(body);
    freeKvList(params);
    EXPECT_GE(count.most, static_cast<int64_t>(kBytes)) << "the body's bytes were not counted as they went";
    EXPECT_LE(count.most, static_cast<int64_t>(kBytes) + 4096) << "more than the body counted";
    EXPECT_EQ(count.now, c.keep ? count.most : 0) << "what the meter holds after the end";
  }
  unlink(path.c_str());
}

/* libcurl counts its own repeats on a fresh connection over a handle's whole
 * life, five at most, and the pool keeps handles across requests. The rules
 * above hold however many dead reused connections a pooled handle has seen:
 * a form that may have reached the server arrives once each time, also the
 * sixth, and a request without a body is repeated on a fresh connection
 * each time, whether the server closed the reused connection (libcurl then
 * gives up with a send error) or reset it (a receive error). A form over
 * 1 MiB goes with "Expect: 100-continue": the server's "100 Continue" is no
 * answer, so a reset after it still leaves the request unanswered (59), not
 * a network failure that the engine would send again (58); a reset before
 * it, when not a byte of the body has left, is repeated as libcurl repeats
 * it the first five times. */
TEST_F(HttpTest, APooledHandleKeepsTheRulesPastItsFifthDeadReusedConnection) {
  tkKvList *form = nullptr;
  ASSERT_EQ(newKvList(&form, "data", "{\"op\":\"push\"}"), VXEC_OK);
  tkKvList *bigForm = nullptr;
  ASSERT_EQ(newKvList(&bigForm, "data", "{\"op\":\"push\"}"), VXEC_OK);
  ASSERT_EQ(addKv(bigForm, "chunk", std::string(1536 * 1024, 'c').c_str()), VXEC_OK);
  constexpr int kRounds = 7;
  const struct {
    const char *mode;
    const tkKvList *form;
    const char *read;      /* what the server reads before it drops ("headers": none of the body) */
    const char *formRound; /* rc/arrived of the form in each round */
  } cases[] = {{"close", form, "all", "59/1 "},
               {"rst", form, "all", "59/1 "},
               {"close", bigForm, "all", "59/1 "},
               {"rst", bigForm, "all", "59/1 "},
               /* No "100 Continue": the body waits, and not a byte of it has
                * left when the server resets after the head, so it goes again
                * on a fresh connection. */
               {"rst", bigForm, "headers&nocontinue=1", "0/2 "}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.form == bigForm ? ", a large form" : "") + ", the server reads " + c.read);
    vxpeers::HttpServer server;  // a handle of its own: the pool's key holds the port
    const std::string drop =
        server.url(std::string("/drop?mode=") + c.mode + "&read=" + c.read + "&reused=1");
    std::string outcomes;  // "rc/arrived" per round
    for (int round = 1; round <= kRounds; ++round) {
      ASSERT_EQ(perform(ctx_, nullptr, server.url("/echo")).rc, VXEC_OK);  // the connection the handle keeps
      const int before = server.GetStats().requests;
      const Outcome out = perform(ctx_, nullptr, drop, c.form);
      outcomes += std::to_string(out.rc) + "/" + std::to_string(server.GetStats().requests - before) + " ";
    }
    std::string expected;
    for (int round = 1; round <= kRounds; ++round) expected += c.formRound;
    EXPECT_EQ(outcomes, expected) << "a form: rc/arrived per round";
    outcomes.clear();
    for (int round = 1; round <= kRounds; ++round) {
      ASSERT_EQ(perform(ctx_, nullptr, server.url("/echo")).rc, VXEC_OK);
      const int before = server.GetStats().requests;
      const Outcome out = perform(ctx_, nullptr, drop);
      outcomes += std::to_string(out.rc) + "/" + std::to_string(server.GetStats().requests - before) + " ";
    }
    EXPECT_EQ(outcomes, "0/2 0/2 0/2 0/2 0/2 0/2 0/2 ") << "no body: rc/arrived per round";
  }
  freeKvList(form);
  freeKvList(bigForm);
}

/* A header line that begins with a space or a tab continues the line
 * before it; as the first line after the status line it continues nothing.
 * Such an answer fails its request, also over a connection kept from a
 * request whose answer had headers of its own, and the next request goes on
 * as usual. */
TEST_F(HttpTest, AnAnswerWhoseFirstHeaderLineContinuesNothingFailsOnlyItsRequest) {
  vxpeers::HttpServer server;
  const struct {
    const char *what;
    const char *answer;
  } cases[] = {{"a tab", "HTTP/1.1 200 OK\r\n\tX-A: 1\r\nContent-Length: 2\r\n\r\nok"},
               {"a space", "HTTP/1.1 200 OK\r\n X-A: 1\r\nContent-Length: 2\r\n\r\nok"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    char *escaped = curl_easy_escape(nullptr, c.answer, 0);
    const std::string malformed = server.url(std::string("/raw?answer=") + escaped);
    curl_free(escaped);
    const int connections = server.GetStats().connections;
    ASSERT_EQ(perform(ctx_, nullptr, server.url("/headers?X-B=2")).rc, VXEC_OK);
    EXPECT_EQ(perform(ctx_, nullptr, malformed).rc, VXEC_PROTOCOL_ERROR) << ytkLastError();
    EXPECT_EQ(server.GetStats().connections - connections, 1) << "the malformed answer came over the kept connection";
  }
  EXPECT_EQ(perform(ctx_, nullptr, server.url("/echo")).rc, VXEC_OK) << ytkLastError();
}

/* The same answer to the repeat of a post whose first attempt failed in its
 * send after an interim answer with a header: the repeat fails alone too. */
TEST_F(HttpTest, ARepeatedPostWhoseAnswerContinuesNothingFailsOnlyItsRequest) {
  vxpeers::HttpServer server;
  const std::string path = writeMoreThanTheConnectionHolds("tk_http_repeat.bin");
  tkKvList *params = nullptr;
  ASSERT_EQ(newKvListFile(&params, "chunk", path.c_str(), "application/octet-stream"), VXEC_OK);
  server.SetFaults(R"({"halfclose_next": 1})");  // "100 Continue" with a header, then the send fails
  char *escaped = curl_easy_escape(nullptr, "HTTP/1.1 200 OK\r\n\tX-A: 1\r\nContent-Length: 2\r\n\r\nok", 0);
  const Outcome out = perform(ctx_, nullptr, server.url(std::string("/raw?answer=") + escaped), params);
  curl_free(escaped);
  freeKvList(params);
  unlink(path.c_str());
  EXPECT_EQ(out.rc, VXEC_PROTOCOL_ERROR) << ytkLastError();
  EXPECT_EQ(server.GetStats().requests, 2);
  EXPECT_EQ(perform(ctx_, nullptr, server.url("/echo")).rc, VXEC_OK) << ytkLastError();
}

TEST_F(HttpTest, FormPartsArriveInOrderWithTypesAndFiles) {
  vxpeers::HttpServer server;
  const std::string path = std::string(testing::TempDir()) + "tk_http_part.bin";
  std::ofstream(path, std::ios::binary) << "file contents\n";
  tkKvList *params = nullptr;
  ASSERT_EQ(newKvList(&params, "data", "{\"op\":\"x\"}"), VXEC_OK);
  ASSERT_EQ(addKvFile(params, "chunk", path.c_str(), "application/octet-stream"), VXEC_OK);
  ASSERT_EQ(addKv(params, "last", "z"), VXEC_OK);
  const Outcome out = perform(ctx_, nullptr, server.url("/echo"), params);
  freeKvList(params);
  unlink(path.c_str());
  ASSERT_EQ(out.rc, VXEC_OK);
  ASSERT_TRUE(out.body.has_value());
  int32_t status = 0;
  JsonPtr echo(vuJsonParse(out.body->c_str(), &status));
  ASSERT_NE(echo, nullptr) << *out.body;
  EXPECT_STREQ(vuJsonKeyStr(echo.get(), "method", nullptr), "POST");
  vuJson form = vuJsonKeyArray(echo.get(), "form", nullptr);
  ASSERT_EQ(vuJsonArrayLen(form, nullptr), 3u) << *out.body;
  const char *names[] = {"data", "chunk", "last"};
  const char *values[] = {"{\"op\":\"x\"}", "file contents\n", "z"};
  for (vusize i = 0; i < 3; ++i) {
    vuJson part = vuJsonIdxMap(form, i, nullptr);
    EXPECT_STREQ(vuJsonKeyStr(part, "name", nullptr), names[i]);
    EXPECT_STREQ(vuJsonKeyStr(part, "value", nullptr), values[i]);
  }
  EXPECT_STREQ(vuJsonKeyStr(vuJsonIdxMap(form, 1, nullptr), "content_type", nullptr), "application/octet-stream");
  EXPECT_STREQ(vuJsonKeyStr(vuJsonIdxMap(form, 1, nullptr), "filename", nullptr), "tk_http_part.bin");
}

TEST_F(HttpTest, ResponseHeadersComeInOrderTrimmedWithoutStatusLine) {
  vxpeers::HttpServer server;
  const Outcome out = perform(ctx_, nullptr, server.url("/headers?X-Zeta=%20%20padded%20value%20%20&X-Alpha=2&X-Rep=a&X-Rep=b"));
  ASSERT_EQ(out.rc, VXEC_OK);
  std::vector<std::pair<std::string, std::string>> mine;
  for (const auto &h : out.headers) {
    EXPECT_EQ(h.first.find("HTTP/"), std::string::npos);
    if (h.first.starts_with("X-")) mine.push_back(h);
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"X-Zeta", "padded value"}, {"X-Alpha", "2"}, {"X-Rep", "a"}, {"X-Rep", "b"}};
  EXPECT_EQ(mine, expected);

  /* A list the caller already holds is extended. */
  tkKvList *headers = nullptr;
  ASSERT_EQ(newKvList(&headers, "mine", "kept"), VXEC_OK);
  char *body = nullptr;
  ASSERT_EQ(doRequestWithHeaders(ctx_, nullptr, server.url("/headers?X-Third=3").c_str(), nullptr, &body, nullptr,
                                 &headers, nullptr, nullptr),
            VXEC_OK);
  free(body);
  EXPECT_STREQ(headers->key, "mine");
  bool third = false;
  for (const tkKvList *h = headers; h != nullptr; h = h->next) third |= std::string(h->key) == "X-Third";
  EXPECT_TRUE(third);
  freeKvList(headers);
}

TEST_F(HttpTest, RequestWithoutParametersOnAReusedHandleSendsNoBody) {
  vxpeers::HttpServer server;
  tkKvList *params = nullptr;
  ASSERT_EQ(newKvList(&params, "data", std::string(5000, 'p').c_str()), VXEC_OK);
  char *body = nullptr;
  ASSERT_EQ(doRequest(ctx_, server.url("/echo").c_str(), params, &body, nullptr), VXEC_OK);
  free(body);
  freeKvList(params);
  const Outcome plain = perform(ctx_, nullptr, server.url("/echo"));
  ASSERT_EQ(plain.rc, VXEC_OK);
  const vxpeers::Stats stats = server.GetStats();
  ASSERT_EQ(stats.records.size(), 2u);
  EXPECT_EQ(stats.connections, 1);  // the same handle and connection
  EXPECT_EQ(stats.records[0].method, "POST");
  EXPECT_GT(stats.records[0].body_length, 5000);
  EXPECT_EQ(stats.records[1].method, "GET");
  EXPECT_EQ(stats.records[1].body_length, 0);
  EXPECT_EQ(stats.records[1].content_type, "");
}

TEST_F(HttpTest, TraceRedactsCredentials) {
  captureLog();
  CURL *handle = curl_easy_init();
  const std::string http =
      "GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Basic dXNlcjpodHRwLXNlY3JldA==\r\n"
      "Proxy-Authorization: NTLM TlRMTVNTUAABAAAA\r\nX-Plain: visible\r\n\r\n";
  debug_callback(handle, CURLINFO_HEADER_OUT, const_cast<char *>(http.data()), http.size(), nullptr);
  for (const std::string line : {"EHLO client\r\n", "AUTH PLAIN AHVzZXIAc210cC1zZWNyZXQ=\r\n", "AUTH LOGIN\r\n",
                                  "dXNlcg==\r\n", "c210cC1wYXNzd29yZA==\r\n", "MAIL FROM:<a@b.test>\r\n"}) {
    debug_callback(handle, CURLINFO_HEADER_OUT, const_cast<char *>(line.data()), line.size(), TK_TRACE_SMTP);
  }
  const std::string utf8 = "caf\xc3\xa9\r\n";
  debug_callback(handle, CURLINFO_DATA_IN, const_cast<char *>(utf8.data()), utf8.size(), nullptr);
  const std::string incoming = "HTTP/1.1 200 OK\r\nWWW-Authenticate: Basic realm=x\r\n";
  debug_callback(handle, CURLINFO_HEADER_IN, const_cast<char *>(incoming.data()), incoming.size(), nullptr);
  const std::string tls = "\x16\x03\x01";
  debug_callback(handle, CURLINFO_SSL_DATA_OUT, const_cast<char *>(tls.data()), tls.size(), nullptr);
  curl_easy_cleanup(handle);

  const std::string log = logged();
  for (const char *secret : {"dXNlcjpodHRwLXNlY3JldA==", "TlRMTVNTUAABAAAA", "AHVzZXIAc210cC1zZWNyZXQ=",
                             "dXNlcg==", "c210cC1wYXNzd29yZA=="}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  for (const char *shown : {"CURL HEADER OUT: Authorization: Basic ^^^SECRET^^^",
                            "CURL HEADER OUT: Proxy-Authorization: NTLM ^^^SECRET^^^", "CURL HEADER OUT: X-Plain: visible",
                            "CURL HEADER OUT: EHLO client", "CURL HEADER OUT: AUTH PLAIN ^^^SECRET^^^",
                            "CURL HEADER OUT: AUTH LOGIN", "CURL HEADER OUT: MAIL FROM:<a@b.test>",
                            "CURL DATA IN: 7 bytes of binary data", "CURL HEADER IN: WWW-Authenticate: Basic realm=x"}) {
    EXPECT_NE(log.find(shown), std::string::npos) << shown;
  }
  EXPECT_EQ(log.find("CURL HEADER OUT: \n"), std::string::npos);  // empty lines are left out
}

TEST_F(HttpTest, TraceOfARealRequestThroughAnAuthenticatingProxyHidesThePassword) {
  vxpeers::HttpServer server;
  vxpeers::Proxy proxyPeer({.user = "tracer", .password = "proxy-pass-77", .connect_ports = {}});
  ASSERT_EQ(setProxy(ctx_->prx, proxyPeer.url().c_str()), VXEC_OK);
  ctx_->proxyUser = vuStrDup("tracer");
  ctx_->proxyPass = vuStrDup("proxy-pass-77");
  captureLog();
  const Outcome out = perform(ctx_, ctx_->prx, server.url("/echo"));
  const std::string log = logged();
  EXPECT_EQ(out.rc, VXEC_OK) << ytkLastError();
  EXPECT_EQ(out.status, 200);
  EXPECT_NE(log.find("Proxy-Authorization: Basic ^^^SECRET^^^"), std::string::npos);
  EXPECT_EQ(log.find("dHJhY2VyOnByb3h5LXBhc3MtNzc="), std::string::npos);  // "tracer:proxy-pass-77"
  EXPECT_EQ(log.find("proxy-pass-77"), std::string::npos);
}

/* What a sink's onBytes saw: the pieces' bytes in order, and whether each
 * came at the offset where the ones before it ended. */
struct SinkLog {
  std::string bytes;
  bool inOrder = true;
  bool refuse = false;
};
int logPiece(void *user, const uint8_t *data, size_t offset, size_t len) {
  auto *log = static_cast<SinkLog *>(user);
  if (offset != log->bytes.size()) log->inOrder = false;
  log->bytes.append(reinterpret_cast<const char *>(data), len);
  return log->refuse ? 1 : 0;
}

/* The body of /bytes/<n>: byte i is i % 251. */
std::string bytesBody(size_t n) {
  std::string body(n, '\0');
  for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>(i % 251);
  return body;
}

/* A body received into a caller's buffer is the body, each piece handed to
 * onBytes in order at its offset once it is in the buffer; a body shorter
 * than the buffer is told by its length, one longer than the buffer fails
 * as the server's answer (59), and a failed transfer or a piece the caller
 * refuses fails as it would without a sink. */
TEST_F(HttpTest, SinkReceivesTheBodyIntoTheCallersBufferAndTellsWhatDoesNotFit) {
  vxpeers::HttpServer server;
  constexpr size_t kRoom = 300000;
  struct Case {
    const char *path;
    bool refuse;
    int32_t rc;
    size_t length; /* of the body in the buffer when the answer fits */
    bool overflow;
    int32_t local; /* tkLocalFailure */
  } cases[] = {
      {"/bytes/300000", false, VXEC_OK, 300000, false, VXEC_OK},
      {"/bytes/300000?chunked=1", false, VXEC_OK, 300000, false, VXEC_OK},
      {"/bytes/1000", false, VXEC_OK, 1000, false, VXEC_OK},
      {"/bytes/0", false, VXEC_OK, 0, false, VXEC_OK},
      {"/bytes/300001", false, VXEC_PROTOCOL_ERROR, 0, true, VXEC_OK},
      {"/bytes/1000", true, VXEC_CANT_WRITE, 1000, false, VXEC_CANT_WRITE},
      {"/drop?mode=close&read=all", false, VXEC_PROTOCOL_ERROR, 0, false, VXEC_OK},
  };
  std::vector<uint8_t> buffer(kRoom + 1);  // one byte more, to see that nothing lands beyond the room
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.refuse ? " refused" : ""));
    SinkLog log;
    log.refuse = c.refuse;
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    tkBodySink sink{buffer.data(), kRoom, logPiece, &log, 12345, 1};  // stale outputs are reset
    long status = 0;
    const int32_t rc = doRequestIntoSink(ctx_, nullptr, server.url(c.path).c_str(), nullptr, &sink, nullptr, nullptr,
                                         &status);
    EXPECT_EQ(rc, c.rc) << ytkLastError();
    EXPECT_EQ(sink.overflow != 0, c.overflow);
    EXPECT_EQ(tkLocalFailure(nullptr, nullptr), c.local);
    if (c.overflow) {
      EXPECT_NE(std::string(ytkLastError()).find("longer than the 300000 bytes"), std::string::npos) << ytkLastError();
      EXPECT_LE(sink.length, kRoom);
      continue;
    }
    ASSERT_EQ(sink.length, c.length);
    const std::string body(reinterpret_cast<const char *>(buffer.data()), sink.length);
    if (rc == VXEC_OK) {
      EXPECT_EQ(status, 200);
      EXPECT_TRUE(body == bytesBody(c.length)) << "the body differs";
      EXPECT_EQ(buffer[sink.length], 0xEE) << "nothing written beyond the body";
    }
    EXPECT_TRUE(log.bytes == body) << "onBytes saw other bytes than the buffer holds";
    EXPECT_TRUE(log.inOrder);
  }
  /* A missing sink or buffer is no request. */
  const int sent = server.GetStats().requests;
  tkBodySink noBuffer{nullptr, 10, nullptr, nullptr, 0, 0};
  EXPECT_EQ(doRequestIntoSink(ctx_, nullptr, server.url("/echo").c_str(), nullptr, &noBuffer, nullptr, nullptr,
                              nullptr),
            VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(doRequestIntoSink(ctx_, nullptr, server.url("/echo").c_str(), nullptr, nullptr, nullptr, nullptr,
                              nullptr),
            VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(server.GetStats().requests, sent);
}

}  // namespace
