/*
 * The websocket client against the real endpoint on loopback
 * (vxpeers.kxws): handshake and its refusals, frames that come with the
 * handshake's answer or in pieces, pings between fragments, frames that close
 * the connection, closes from either side, the ping deadline, waits that end
 * when the instance quits (an open, a send), and wss.
 */
#include "kx_ws.h"

#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cc_digest.h"
#include "cc_encoding.h"
#include "kx_clock.h"
#include "kx_fixture.h"
#include "kx_life.h"
#include "kx_record.h"
#include "kxws.h"
#include "tk_misc.h"
#include "vxec.h"

namespace {

using vxtest::Eventually;
using namespace std::chrono_literals;

// hasData keeps a callback without a buffer apart from one with an empty payload: both leave data
// empty, but only the first reports a close that carries no bytes at all.
struct Frame {
  bool hasData;
  std::string data;
  int opcode;
  bool fin;
};

/* What recvFunc got. */
class Frames {
 public:
  // A static function, because recvFunc takes a plain function pointer; recvParam comes back as
  // user and leads to the Frames object. Returning the full length reports the whole piece as
  // consumed.
  static int64_t callback(const char *data, size_t length, int opcode, bool fin, void *user) {
    auto *self = static_cast<Frames *>(user);
    std::lock_guard lock(self->mux_);
    // The null test has to come first, since building a std::string from a null pointer is
    // undefined. The bytes are copied, so a stored frame does not depend on the client's buffer.
    self->frames_.push_back({data != nullptr, data == nullptr ? "" : std::string(data, length), opcode, fin});
    return static_cast<int64_t>(length);
  }
  // Returns a copy made under the lock, so a caller can index it while further frames arrive. Each
  // call gives a new temporary vector: keep a copy of an element, not a reference to it.
  std::vector<Frame> all() {
    std::lock_guard lock(mux_);
    return frames_;
  }
  size_t count() { return all().size(); }

 private:
  std::mutex mux_;
  std::vector<Frame> frames_;
};

/* An instance and a connection record for one endpoint. */
class WsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(instance_.rc(), 0);
    ctx_ = instance_.get();
    // Set before connect() makes a record; the tests that wait for a quit raise it to 600.
    ctx_->tk.curlTimeout = 30;
  }
  // Runs before the members are destroyed, so the connection record goes while the instance and
  // the frames it points to still exist.
  void TearDown() override { kx::wsParamsFree(con_); }

  // Replaces the fixture's record and points its callback at frames_; it does not open the
  // connection. The fixture keeps ownership, so a pointer from an earlier call dangles after the
  // next one. frames_ is not cleared, which is why tests that connect in a loop count from a
  // `before` value. The first call passes a null con_ to wsParamsFree.
  kx::curlWsParams *connect(const vxpeers::KxwsServer &server) {
    kx::wsParamsFree(con_);
    con_ = kx::wsParamsNew(ctx_, server.providerUrl().c_str());
    con_->recvFunc = Frames::callback;
    con_->recvParam = &frames_;
    return con_;
  }

  /* Receives until `done` holds or the deadline passes. */
  bool pumpUntil(const std::function<bool()> &done, std::chrono::milliseconds deadline = 10s) {
    return Eventually(
        [&] {
          // A closed connection has no handle and is not read any more, but `done` is still
          // evaluated, so a test can wait for the handle itself to become null. The result of
          // wsRecv is dropped here; a test that needs it calls wsRecv directly.
          if (con_->_wsHandle.load() != nullptr) kx::wsRecv(con_);
          return done();
        },
        deadline);
  }

  // The ASSERT leaves only this helper: after a failed send the test goes on with the failure
  // recorded.
  void sendText(const std::string &text) { ASSERT_EQ(kx::wsSend(con_, text.data(), text.size(), kx::kWsText), 0); }

  // The directory is declared before the instance that uses its path, so it is built first and
  // destroyed last.
  kxtest::TempDir dir_;
  kxtest::Instance instance_{dir_.path()};
  settings *ctx_ = nullptr;
  kx::curlWsParams *con_ = nullptr;
  Frames frames_;
};

/* A socket listening on a free loopback port, its port in `port`; -1 when
 * none could be made. */
int loopbackListener(int *port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The address still has port 0 at bind, which lets the kernel choose a free port; getsockname
  // then overwrites addr with the chosen one. The order matters, as the port is known only after
  // bind.
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  // The caller owns the descriptor and has to close it.
  return fd;
}

TEST_F(WsTest, HandshakeEchoAndCloseByTheClient) {
  vxpeers::KxwsServer server;
  kx::curlWsParams *con = connect(server);
  EXPECT_EQ(con->url, server.providerUrl() + "kxws");
  ASSERT_EQ(kx::wsOpen(con), 0);
  EXPECT_TRUE(kx::wsLive(con));
  // A SHA-1 digest has 20 bytes; base64 turns them into 7 groups of 4 characters, 28 in all.
  EXPECT_EQ(strlen(con->_acceptKey), 28u);

  /* The key is 12 characters: 8 random bytes. */
  const std::string tsv = server.Control("GET", "/__control/kxws?format=tsv").body;
  const auto keyAt = tsv.find("connection\t1\t1\t");
  ASSERT_NE(keyAt, std::string::npos) << tsv;
  // The searched prefix is 15 characters long ("connection" is 10, then tab, 1, tab, 1, tab), so
  // the key runs from keyAt + 15 to the end of the line. Base64 of 8 bytes is 3 groups of 4, hence
  // 12.
  EXPECT_EQ(tsv.substr(keyAt + 15, tsv.find('\n', keyAt) - keyAt - 15).size(), 12u);

  sendText("hello, box");
  ASSERT_TRUE(pumpUntil([&] { return frames_.count() == 1; }));
  const Frame echo = frames_.all()[0];
  EXPECT_EQ(echo.data, "hello, box");
  EXPECT_EQ(echo.opcode, kx::kWsText);
  EXPECT_TRUE(echo.fin);
  /* The endpoint closes on unmasked client frames; it saw a masked one. */
  vxpeers::WsEvent got;
  ASSERT_TRUE(server.WaitForEvent("message", &got));
  EXPECT_EQ(got.payload, "hello, box");
  EXPECT_TRUE(server.Events().size() >= 2 && server.Events()[1].kind == "message");

  EXPECT_EQ(kx::wsClose(con, 5000), 0);
  EXPECT_EQ(con->_wsHandle.load(), nullptr);
  EXPECT_FALSE(kx::wsLive(con));
  ASSERT_TRUE(server.WaitForEvent("close", &got));
  EXPECT_EQ(got.code, 1001);
  // The close status travels as two bytes, high byte first: 0x03E9 is 3 * 256 + 233 = 1001.
  EXPECT_EQ(got.payload, std::string("\x03\xE9", 2));
  // The first close took the handle away, so a second close answers 77 and a send fails, instead
  // of either using a connection that is gone.
  EXPECT_EQ(kx::wsClose(con, 100), 77);
  EXPECT_NE(kx::wsSend(con, "x", 1, kx::kWsText), 0);
}

TEST_F(WsTest, UpgradeAnswersThatAreRefusedOrAccepted) {
  struct Case {
    const char *faults;
    int32_t rc;
    int curlError;
    int wsec;
    const char *reason;  // in the thread's error text of a refused open
  };
  // A wrong accept value and a missing one give the same return code and curl error; only wsec
  // (-200 against 0) and the reason text tell them apart.
  const Case cases[] = {
      {R"({"kxws_accept": "wrong"})", 59, CURLE_WRITE_ERROR, -200, "does not match"},
      {R"({"kxws_accept": "none"})", 59, CURLE_WRITE_ERROR, 0, "no accept value"},
      {R"({"kxws_refuse": 403})", 59, CURLE_WRITE_ERROR, 0, "did not switch protocols"},
      {R"({"kxws_accept": "lower"})", 0, 0, 0, ""},
      {R"({"kxws_accept": "upper"})", 0, 0, 0, ""},
      {R"({"kxws_head_split_ms": 150})", 0, 0, 0, ""},
  };
  vxpeers::KxwsServer server;
  /* A refused open answers its reason and logs nothing: the caller that
   * decides about the open writes the one line. */
  kxtest::LogCapture log(VU_LOG_WARN);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.faults);
    // One server serves all cases, so the faults of the previous case are reset before the new
    // ones are set.
    server.Control("POST", "/__control/reset");
    server.SetFaults(c.faults);
    kx::curlWsParams *con = connect(server);
    // Clears the thread's error text, so that a reason found below comes from this open and not
    // from the case before.
    tkClearError();
    EXPECT_EQ(kx::wsOpen(con), c.rc);
    EXPECT_EQ(con->curlError.load(), c.curlError);
    EXPECT_EQ(con->wsec.load(), c.wsec);
    EXPECT_EQ(con->_wsHandle.load() != nullptr, c.rc == 0);
    EXPECT_EQ(kx::wsLive(con), c.rc == 0);
    if (c.rc != 0) {
      const std::string reason = ytkLastError();
      EXPECT_NE(reason.find("the server refused the upgrade"), std::string::npos) << reason;
      EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
  }
  /* Nobody listening: the provider cannot be reached. */
  const std::string url = server.providerUrl();
  server.Stop();
  // This record is not the fixture's con_, so TearDown does not know it and the test frees it
  // itself.
  kx::curlWsParams *con = kx::wsParamsNew(ctx_, url.c_str());
  tkClearError();
  EXPECT_EQ(kx::wsOpen(con), 58);
  EXPECT_NE(std::string(ytkLastError()).find("connect failed"), std::string::npos) << ytkLastError();
  kx::wsParamsFree(con);
  // The capture began before the loop, so this covers every open of the test: refused, accepted
  // and unreachable.
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST_F(WsTest, FramesBehindTheHeaderBlockAndInPiecesAreDecoded) {
  vxpeers::KxwsServer server;
  server.SetFaults(R"({"kxws_after_head": ["first", "second"], "kxws_head_split_ms": 100})");
  kx::curlWsParams *con = connect(server);
  ASSERT_EQ(kx::wsOpen(con), 0);
  ASSERT_TRUE(pumpUntil([&] { return frames_.count() == 2; }));
  EXPECT_EQ(frames_.all()[0].data, "first");
  EXPECT_EQ(frames_.all()[1].data, "second");

  /* One frame in two writes, then a frame of more than 4096 bytes. */
  const std::string payload(300, 'p');
  // A hand-made frame header: 0x81 is a final text frame, 0x7E (126) says that a 16-bit length
  // follows, and 0x012C is 300. With its 4 header bytes the frame is 304 bytes long.
  std::string frame = std::string("\x81\x7E\x01\x2C", 4) + payload;
  auto hex = [](const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The bytes are read as unsigned char; a signed char above 0x7F would give a negative index
    // into digits.
    for (unsigned char b : bytes) out += {digits[b >> 4], digits[b & 15]};
    return out;
  };
  // The first write holds the 4 header bytes and 96 of the 300 payload bytes; the other 204 follow
  // in the second write, directly before the binary frame.
  ASSERT_EQ(server.Send(R"([{"raw": ")" + hex(frame.substr(0, 100)) + R"("}])"), 1);
  kx::wsRecv(con);
  // Still the two frames from the handshake: an incomplete frame must not reach the callback.
  EXPECT_EQ(frames_.count(), 2u);
  ASSERT_EQ(server.Send(R"([{"raw": ")" + hex(frame.substr(100)) + R"("}, {"op": "binary", "size": 16000}])"), 1);
  ASSERT_TRUE(pumpUntil([&] { return frames_.count() == 4; }));
  EXPECT_EQ(frames_.all()[2].data, payload);
  EXPECT_EQ(frames_.all()[3].data, std::string(16000, 'a'));
  EXPECT_EQ(frames_.all()[3].opcode, kx::kWsBinary);
  EXPECT_TRUE(kx::wsLive(con));
}

TEST_F(WsTest, PingsAreAnsweredAndNeverPartOfAMessage) {
  vxpeers::KxwsServer server;
  server.SetFaults(R"({"kxws_ping_between_fragments": "between"})");
  kx::curlWsParams *con = connect(server);
  ASSERT_EQ(kx::wsOpen(con), 0);
  sendText("abcdef");
  // Three callbacks for one echoed message: the two halves of "abcdef" and the ping between them.
  // The ping is handed over under its own opcode and leaves the fragment sequence intact, so "def"
  // still arrives as a continuation.
  ASSERT_TRUE(pumpUntil([&] { return frames_.count() == 3; }));
  const std::vector<Frame> got = frames_.all();
  EXPECT_EQ(got[0].data, "abc");
  EXPECT_EQ(got[0].opcode, kx::kWsText);
  EXPECT_FALSE(got[0].fin);
  EXPECT_EQ(got[1].data, "between");
  EXPECT_EQ(got[1].opcode, kx::kWsPing);
  EXPECT_EQ(got[2].data, "def");
  EXPECT_EQ(got[2].opcode, kx::kWsContinuation);
  EXPECT_TRUE(got[2].fin);
  vxpeers::WsEvent pong;
  ASSERT_TRUE(server.WaitForEvent("pong", &pong));
  EXPECT_EQ(pong.payload, "between");

  /* A lone ping, and a character split over two fragments. */
  ASSERT_EQ(server.Send(R"([{"op": "ping", "text": "abc"}, {"op": "text", "hex": "c3", "fin": false},
                            {"op": "cont", "hex": "a9"}])"), 1);
  ASSERT_TRUE(pumpUntil([&] { return frames_.count() == 6; }));
  EXPECT_EQ(frames_.all()[3].opcode, kx::kWsPing);
  // c3 a9 is one two-byte UTF-8 character. Neither half is valid alone, so the check of the text
  // has to carry its state from one fragment to the next.
  EXPECT_EQ(frames_.all()[5].data, "\xA9");
  // Only pongs with the payload "abc" are counted, so the earlier one for "between" does not
  // disturb the count; exactly one shows that the ping was not answered twice.
  ASSERT_TRUE(server.WaitForEvents([](const std::vector<vxpeers::WsEvent> &events) {
    int pongs = 0;
    for (const auto &ev : events) pongs += ev.kind == "pong" && ev.payload == "abc";
    return pongs == 1;
  }));
  EXPECT_TRUE(kx::wsLive(con));
}

TEST_F(WsTest, FramesThatBreakTheRulesCloseTheConnection) {
  std::string endless = R"([{"op": "text", "text": "a", "fin": false})";
  // The continuations are empty, so the message stays at one byte of payload: this case is refused
  // for its number of fragments, not for its size.
  for (int i = 0; i < 1100; ++i) endless += R"(, {"op": "cont", "fin": false})";
  endless += "]";
  struct Case {
    const char *name;
    std::string frames;
    int status;
  };
  // The status names the kind of breach: 1009 too big, 1007 invalid text, 1002 protocol error.
  // 16385 is one byte more than 16384. In c328 the byte 28 cannot continue the character that c3
  // starts; in 41c3 the final frame ends after such a start byte.
  const Case cases[] = {
      {"larger than the buffer", R"([{"op": "text", "size": 16385}])", 1009},
      {"endless fragments", endless, 1009},
      {"text not UTF-8", R"([{"op": "text", "hex": "c328"}])", 1007},
      {"UTF-8 cut at the end", R"([{"op": "text", "hex": "41c3"}])", 1007},
      {"masked by the server", R"([{"op": "text", "text": "m", "mask": true}])", 1002},
      {"reserved opcode", R"([{"op": 3, "text": "r"}])", 1002},
      {"reserved bits", R"([{"op": "text", "text": "r", "rsv": 4}])", 1002},
      {"continuation alone", R"([{"op": "cont", "text": "c"}])", 1002},
      {"message inside a message", R"([{"op": "text", "text": "a", "fin": false}, {"op": "text", "text": "b"}])",
       1002},
      {"fragmented ping", R"([{"op": "ping", "text": "p", "fin": false}])", 1002},
  };
  vxpeers::KxwsServer server;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the wait for "close" below could be satisfied by the event of the previous
    // case.
    server.ResetEvents();
    kx::curlWsParams *con = connect(server);
    ASSERT_EQ(kx::wsOpen(con), 0);
    const size_t before = frames_.count();
    ASSERT_EQ(server.Send(c.frames), 1);
    ASSERT_TRUE(pumpUntil([&] { return con->_wsHandle.load() == nullptr; }));
    EXPECT_EQ(con->wsec.load(), -200);
    const std::vector<Frame> got = frames_.all();
    ASSERT_GT(got.size(), before);
    EXPECT_EQ(got.back().opcode, kx::kWsClose);
    // When the client itself ends the connection, the callback gets a close with a null buffer,
    // unlike a close frame from the server, whose payload is handed on.
    EXPECT_FALSE(got.back().hasData);
    vxpeers::WsEvent close;
    ASSERT_TRUE(server.WaitForEvent("close", &close));
    // The callback does not carry the status, so it is checked at the server, which received it in
    // the client's close frame.
    EXPECT_EQ(close.code, c.status);
  }
}

TEST_F(WsTest, ServerClosesWithAndWithoutReason) {
  struct Case {
    const char *close;
    std::string payload;
    std::optional<std::string> reason;
    int32_t status;
  };
  // The payload is the two status bytes (0x03E8 is 1000) followed by the reason. An empty close
  // has neither, so the reason is absent and the status is -1.
  const Case cases[] = {
      {R"({"code": 1000, "reason": "{\"status\":\"invalid\"}"})", std::string("\x03\xE8", 2) + R"({"status":"invalid"})",
       R"({"status":"invalid"})", 1000},
      {"{}", "", std::nullopt, -1},
  };
  vxpeers::KxwsServer server;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.close);
    server.ResetEvents();
    kx::curlWsParams *con = connect(server);
    ASSERT_EQ(kx::wsOpen(con), 0);
    const size_t before = frames_.count();
    ASSERT_EQ(server.Close(c.close), 1);
    ASSERT_TRUE(pumpUntil([&] { return con->_wsHandle.load() == nullptr; }));
    const std::vector<Frame> got = frames_.all();
    // Exactly one more frame: the server's close is reported once, with no second, dataless close
    // when the connection then ends.
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().opcode, kx::kWsClose);
    EXPECT_EQ(got.back().data, c.payload);
    int32_t status = -1;
    EXPECT_EQ(kx::wsCloseStatus(got.back().data.data(), got.back().data.size(), &status), c.reason);
    EXPECT_EQ(status, c.status);
    /* The close is echoed once with the same payload. */
    vxpeers::WsEvent echo;
    ASSERT_TRUE(server.WaitForEvent("close", &echo));
    EXPECT_EQ(echo.payload, c.payload);
    EXPECT_EQ(kx::wsClose(con, 100), 77);
  }
  int32_t status = 0;
  // The literal is split because "\xE9" directly followed by "b" would be read as one longer hex
  // escape. The length 5 is two status bytes and three of reason.
  EXPECT_EQ(kx::wsCloseStatus("\x03\xE9" "bye", 5, &status), std::optional<std::string>("bye"));
  EXPECT_EQ(status, 1001);
  // One byte cannot hold the two-byte status, so there is no reason either.
  EXPECT_EQ(kx::wsCloseStatus("\x03", 1, &status), std::nullopt);
}

TEST_F(WsTest, AConnectionThatEndsIsNoticed) {
  vxpeers::KxwsServer server;
  kx::curlWsParams *con = connect(server);
  /* Dropped without a close frame: the next reads fail. */
  ASSERT_EQ(kx::wsOpen(con), 0);
  ASSERT_EQ(server.Drop(), 1);
  int32_t rc = 0;
  // Reads may still return 0 until the drop is noticed, so the test repeats them and keeps the
  // first result that is not 0.
  ASSERT_TRUE(Eventually([&] { return (rc = kx::wsRecv(con)) != 0; }));
  EXPECT_EQ(rc, 99);
  EXPECT_FALSE(kx::wsLive(con));

  /* A server that never answers the close: closed the hard way. */
  server.SetFaults(R"({"kxws_ignore_close": true})");
  // The same record is opened again after its connection failed, so wsOpen has to work on a used
  // record too.
  ASSERT_EQ(kx::wsOpen(con), 0);
  // The missing answer costs at most the 200 ms wait: the close still returns 0 and the handle is
  // gone.
  EXPECT_EQ(kx::wsClose(con, 200), 0);
  EXPECT_EQ(con->_wsHandle.load(), nullptr);
  ASSERT_TRUE(server.WaitForEvent("close"));
}

TEST_F(WsTest, PingDeadlineEndsLivenessUntilTheNextFrame) {
  vxpeers::KxwsServer server;
  kx::curlWsParams *con = connect(server);
  ASSERT_EQ(kx::wsOpen(con), 0);
  kxtest::LogCapture log(VU_LOG_INFO);
  const int64_t now = kx::engineNowMs(ctx_);
  // Moves the engine clock one second past the ping limit, without any real waiting.
  kx::setTestClock(ctx_, now + kx::kWsPingTimeoutMs + 1000);
  EXPECT_FALSE(kx::wsLive(con));
  // Asked twice on purpose: both answers are false, but the time-out may be logged only once.
  EXPECT_FALSE(kx::wsLive(con));
  int logged = 0;
  for (const std::string &line : log.lines()) logged += line.find("Ping timeout exceeded") != std::string::npos;
  EXPECT_EQ(logged, 1);
  ASSERT_EQ(server.Send(R"([{"op": "ping", "text": "alive"}])"), 1);
  ASSERT_TRUE(pumpUntil([&] { return frames_.count() == 1; }));
  // The received ping renews the deadline, so a connection reported as not live recovers without a
  // new open.
  EXPECT_TRUE(kx::wsLive(con));
  kx::setTestClock(ctx_, 0);
}

TEST_F(WsTest, QuitEndsAnOpenThatWaits) {
  /* A listener that never accepts: the TLS handshake gets no answer. */
  int port = 0;
  // The kernel completes the TCP connection from the listen backlog, so the client connects and
  // then waits inside the TLS handshake although nobody calls accept.
  const int listener = loopbackListener(&port);
  ASSERT_GE(listener, 0);
  const std::string mute = "https://127.0.0.1:" + std::to_string(port) + "/";

  /* An endpoint that reads the upgrade request and never answers. */
  vxpeers::KxwsServer server;
  server.SetFaults(R"({"kxws_silent": true})");

  // Far above the 60 s the test waits, so an open that ends in time was ended by the quit and not
  // by its own time-out.
  ctx_->tk.curlTimeout = 600;
  // Made beside the fixture's record, because a second connect() would free the first one while it
  // is still needed.
  kx::curlWsParams *tls = kx::wsParamsNew(ctx_, mute.c_str());
  kx::curlWsParams *silent = connect(server);
  auto openTls = std::async(std::launch::async, [&] { return kx::wsOpen(tls); });
  auto openSilent = std::async(std::launch::async, [&] { return kx::wsOpen(silent); });
  // The server has seen the request, so this open is under way when the quit comes. The mute
  // listener gives no such sign.
  ASSERT_TRUE(server.WaitForEvent("open"));
  kx::requestQuit(ctx_);
  /* Both end long before their time-out of 600 s. */
  ASSERT_EQ(openTls.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(openSilent.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(openTls.get(), VXEC_USER_ABORT);
  EXPECT_EQ(openSilent.get(), VXEC_USER_ABORT);
  EXPECT_EQ(tls->_wsHandle.load(), nullptr);
  EXPECT_EQ(silent->_wsHandle.load(), nullptr);
  // Only after both futures are finished, since the opening threads use these records.
  kx::wsParamsFree(tls);
  close(listener);
}

TEST_F(WsTest, QuitEndsASendThatWaits) {
  /* An endpoint that accepts the upgrade and then reads nothing more: a
   * frame larger than the socket buffers waits for room that never comes. */
  int port = 0;
  const int listener = loopbackListener(&port);
  ASSERT_GE(listener, 0);
  std::atomic<int> peer{-1};
  // A minimal server for one connection: it reads up to the blank line that ends the request,
  // computes the accept value and writes the 101 answer. It must answer correctly, or wsOpen would
  // refuse the upgrade and there would be no send to test.
  std::thread upgrade([&] {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Kept for the end of the test: closing the socket earlier would end the send by itself,
    // without the quit.
    peer = fd;
    std::string request;
    char buf[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    const std::string field = "Sec-WebSocket-Key: ";
    const size_t at = request.find(field) + field.size();
    // The accept value is the base64 SHA-1 of the client's key followed by the fixed GUID of the
    // websocket protocol.
    const std::string keyed =
        request.substr(at, request.find("\r\n", at) - at) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    char accept[64] = {};
    size_t acceptLen = sizeof accept;
    if (ccStringHash(keyed.c_str(), "sha-1", CC_ENC_BASE64, accept, &acceptLen) != VXEC_OK) return;
    const std::string answer = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n") +
                               "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n";
    (void)!write(fd, answer.data(), answer.size());
  });

  ctx_->tk.curlTimeout = 600;
  // Stored in con_, so TearDown frees it. No callback is set, as this test receives nothing.
  con_ = kx::wsParamsNew(ctx_, ("http://127.0.0.1:" + std::to_string(port) + "/").c_str());
  const int32_t opened = kx::wsOpen(con_);
  // Joined before the ASSERT: leaving the test with a joinable thread would terminate the program.
  upgrade.join();
  ASSERT_EQ(opened, 0);
  // 32 << 20 is 33,554,432 bytes, meant to exceed what the socket buffers of both ends take.
  const std::string big(32 << 20, 'x');
  auto send = std::async(std::launch::async, [&] { return kx::wsSend(con_, big.data(), big.size(), kx::kWsBinary); });
  kx::requestQuit(ctx_);
  /* It ends long before its time-out of 600 s, the connection given up. */
  ASSERT_EQ(send.wait_for(60s), std::future_status::ready);
  // Unlike an open, which answers VXEC_USER_ABORT on quit, an interrupted send answers
  // VXEC_GENERAL; the abort shows only in curlError.
  EXPECT_EQ(send.get(), VXEC_GENERAL);
  EXPECT_EQ(con_->curlError.load(), CURLE_ABORTED_BY_CALLBACK);
  EXPECT_EQ(con_->_wsHandle.load(), nullptr);
  close(peer);
  close(listener);
}

TEST_F(WsTest, SecureWebsocketTrustsOnlyTheConfiguredAuthority) {
  // certPath is a malloc'd string owned by the settings, so the old one is freed and the new one
  // comes from strdup.
  free(ctx_->tk.certPath);
  ctx_->tk.certPath = strdup(vxpeers::Certs().ca_file.c_str());
  {
    vxpeers::KxwsServer server(vxpeers::KxwsOptions{true, vxpeers::Cert::kLocalhost, false});
    kx::curlWsParams *con = connect(server);
    ASSERT_EQ(kx::wsOpen(con), 0);
    sendText("over tls");
    ASSERT_TRUE(pumpUntil([&] { return frames_.count() == 1; }));
    EXPECT_EQ(frames_.all()[0].data, "over tls");
    EXPECT_EQ(kx::wsClose(con, 5000), 0);
  }
  vxpeers::KxwsServer selfSigned(vxpeers::KxwsOptions{true, vxpeers::Cert::kSelfSigned, false});
  kx::curlWsParams *con = connect(selfSigned);
  // The configured authority did not sign this certificate, so the open fails with 52 and leaves
  // no handle.
  EXPECT_EQ(kx::wsOpen(con), 52);
  EXPECT_EQ(con->_wsHandle.load(), nullptr);
}

}  // namespace
