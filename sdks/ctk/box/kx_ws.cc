/*
 * The websocket client (kx_ws.h): the handshake on a connect-only libcurl
 * handle, frames through wslay's frame layer, and the waits on the socket.
 *
 * Receiving: the connection keeps the bytes it read (_in) and one wslay frame
 * context for as long as the handle lives, so a frame that arrives in several
 * reads, or right behind the handshake's answer, is decoded whole. wslay
 * hands a frame's payload out in pieces; the pieces are gathered in _frame
 * (at most kWsBufferSize bytes) and the frame is delivered once complete.
 * Sending: wslay writes each frame into _out through its send callback, and
 * _out is then sent whole or the connection is given up, because a frame cut
 * in the middle leaves the stream undecodable for the server.
 */
#include "kx_ws.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include <wslay/wslay.h>

#include "cc_digest.h"
#include "cc_encoding.h"
#include "cc_random.h"
#include "kx_clock.h"
#include "kx_failure.h"
#include "kx_inst.h"
#include "kx_inst_threads.h"
#include "tk_http.h"
#include "tk_misc.h"
#include "tk_pool.h"
#include "tk_proxy.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vxec.h"

namespace kx {
namespace {

constexpr const char *kWsGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
/* Socket reads the decoder may add to the one of wsRecv, so that a server
 * that sends without pause cannot hold the I/O thread. */
constexpr int kWsMaxExtraReads = 4;
/* Close statuses the client sends. */
constexpr uint16_t kCloseGoingAway = 1001;
constexpr uint16_t kCloseProtocol = 1002;
constexpr uint16_t kCloseInvalidData = 1007;
constexpr uint16_t kCloseTooBig = 1009;

using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool quitRaised(const curlWsParams *con) { return con->ctx != nullptr && threadsOf(con->ctx).quit.load(); }

/* The send and receive time-out: the connectTimeout setting in ms. */
int64_t ioTimeoutMs(const curlWsParams *con) {
  const int64_t seconds = con->ctx == nullptr ? 0 : con->ctx->tk.curlTimeout;
  return (seconds > 0 ? seconds : 8) * 1000;
}

/* Waits until the socket of `handle` is ready for writing (or reading) or
 * `ms` passed, in poll(2) on it. With `quitOf` given the wait also ends
 * when that connection's instance quits: quit has no descriptor to wait on,
 * so the poll looks at it after every kWsRetryStepMs without the socket
 * ready. Without a socket there is nothing to wait on, and one step passes.
 * The caller tries its call again whatever ended the wait. */
void waitSocket(const curlWsParams *quitOf, CURL *handle, bool forWrite, int64_t ms) {
  curl_socket_t sock = CURL_SOCKET_BAD;
  if (handle == nullptr || curl_easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK ||
      sock == CURL_SOCKET_BAD) {
    poll(nullptr, 0, static_cast<int>(std::clamp<int64_t>(ms, 0, kWsRetryStepMs)));
    return;
  }
  const auto start = Clock::now();
  for (;;) {
    const int64_t left = ms - msSince(start);
    if (left <= 0) return;
    const int64_t slice = quitOf == nullptr ? left : std::min(left, kWsRetryStepMs);
    pollfd p = {sock, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    /* Ready, failed or interrupted: the caller's call tells which. */
    if (poll(&p, 1, static_cast<int>(std::min<int64_t>(slice, INT32_MAX))) != 0) return;
    if (quitOf != nullptr && quitRaised(quitOf)) return;
  }
}

void closeHandle(curlWsParams *con) {
  std::lock_guard lock(con->wsMux);
  con->_gone = true;
  CURL *handle = con->_wsHandle.exchange(nullptr);
  if (handle == nullptr) {
    VU_LOG(VU_LOG_VERB, "socket already cleaned up");
    return;
  }
  VU_LOG(VU_LOG_VERB, "WST cleanup socket %p", static_cast<void *>(handle));
  curl_easy_cleanup(handle);
  con->_wSock = CURL_SOCKET_BAD;
}

/* Sends len bytes completely: waits while libcurl answers "again", until the
 * time-out passes or the instance quits (then CURLE_AGAIN, or
 * CURLE_ABORTED_BY_CALLBACK). *sent counts what went out. */
CURLcode sendAll(curlWsParams *con, const char *data, size_t len, int64_t timeoutMs, size_t *sent) {
  CURL *handle = con->_wsHandle.load();
  *sent = 0;
  if (handle == nullptr) return CURLE_SEND_ERROR;
  const auto start = Clock::now();
  bool waited = false;
  while (*sent < len) {
    size_t n = 0;
    const CURLcode rc = curl_easy_send(handle, data + *sent, len - *sent, &n);
    if (rc == CURLE_OK) {
      *sent += n;
      if (waited) VU_LOG(VU_LOG_DBUG, "sent %zu more bytes total: %zu", n, *sent);
      continue;
    }
    if (rc != CURLE_AGAIN) return rc;
    if (quitRaised(con)) return CURLE_ABORTED_BY_CALLBACK;
    const int64_t left = timeoutMs - msSince(start);
    if (left <= 0) return CURLE_AGAIN;
    waited = true;
    waitSocket(con, handle, true, left);
  }
  return CURLE_OK;
}

/* One read of what the socket has into the free end of _in. CURLE_OK with
 * *got 0 means the server ended the connection. */
CURLcode readSocket(curlWsParams *con, size_t *got) {
  *got = 0;
  CURL *handle = con->_wsHandle.load();
  if (handle == nullptr) return CURLE_RECV_ERROR;
  if (con->_inPtr > 0) {
    con->_in.erase(con->_in.begin(), con->_in.begin() + static_cast<std::ptrdiff_t>(con->_inPtr));
    con->_inPtr = 0;
  }
  const size_t held = con->_in.size();
  if (held >= kWsBufferSize) {
    con->_drained = false;
    return CURLE_AGAIN;
  }
  con->_in.resize(kWsBufferSize);
  const CURLcode rc = curl_easy_recv(handle, con->_in.data() + held, kWsBufferSize - held, got);
  con->_in.resize(held + (rc == CURLE_OK ? *got : 0));
  con->_drained = rc == CURLE_AGAIN;
  return rc;
}

/* wslay's reads: the bytes held first, then (a few times per wsRecv) the
 * socket. -1 tells wslay to wait for more (WSLAY_ERR_WANT_READ); a failed
 * read is noted for wsRecv. */
ssize_t decoderRecv(uint8_t *buf, size_t len, int, void *user) {
  auto *con = static_cast<curlWsParams *>(user);
  if (con->_inPtr >= con->_in.size()) {
    con->_in.clear();
    con->_inPtr = 0;
    if (con->_readFailure != CURLE_OK || con->_extraReads >= kWsMaxExtraReads) return -1;
    ++con->_extraReads;
    size_t got = 0;
    const CURLcode rc = readSocket(con, &got);
    if (rc == CURLE_AGAIN) return -1;
    if (rc != CURLE_OK || got == 0) {
      con->_readFailure = rc == CURLE_OK ? CURLE_RECV_ERROR : rc;
      return -1;
    }
  }
  const size_t n = std::min(len, con->_in.size() - con->_inPtr);
  memcpy(buf, con->_in.data() + con->_inPtr, n);
  con->_inPtr += n;
  return static_cast<ssize_t>(n);
}

/* wslay's writes when sending: into _out, sent afterwards as a whole. */
ssize_t encoderSend(const uint8_t *data, size_t len, int, void *user) {
  auto *con = static_cast<curlWsParams *>(user);
  con->_out.append(reinterpret_cast<const char *>(data), len);
  return static_cast<ssize_t>(len);
}

int maskKey(uint8_t *buf, size_t len, void *) {
  size_t outLen = len;
  return ccGenerateRandom(static_cast<int32_t>(len), CC_ENC_RAW, buf, &outLen) == VXEC_OK && outLen == len ? 0 : -1;
}

struct FrameCtxFree {
  void operator()(wslay_frame_context *ctx) const { wslay_frame_context_free(ctx); }
};
using FrameCtxPtr = std::unique_ptr<wslay_frame_context, FrameCtxFree>;

void resetDecoder(curlWsParams *con) {
  if (con->_frames != nullptr) wslay_frame_context_free(con->_frames);
  con->_frames = nullptr;
  static const wslay_frame_callbacks callbacks = {encoderSend, decoderRecv, maskKey};
  if (wslay_frame_context_init(&con->_frames, &callbacks, con) != 0) con->_frames = nullptr;
  con->_in.clear();
  con->_inPtr = 0;
  con->_frameActive = false;
  con->_frame.clear();
  con->_msgOpcode = -1;
  con->_msgSize = con->_msgFragments = 0;
  con->_utf8Need = 0;
  con->_utf8Lo = 0x80;
  con->_utf8Hi = 0xBF;
  con->_readFailure = CURLE_OK;
  con->_gone = false;
}

/* Encodes one masked frame with FIN set into _out and sends it whole; a
 * failure's details into *why when given (nothing is logged). */
CURLcode sendFrame(curlWsParams *con, const char *data, size_t len, int opcode, int64_t timeoutMs,
                   std::string *why = nullptr) {
  static const wslay_frame_callbacks callbacks = {encoderSend, decoderRecv, maskKey};
  wslay_frame_context *raw = nullptr;
  if (wslay_frame_context_init(&raw, &callbacks, con) != 0) return CURLE_OUT_OF_MEMORY;
  FrameCtxPtr encoder(raw);
  con->_out.clear();
  con->_sent = 0;
  wslay_frame_iocb iocb = {};
  iocb.fin = 1;
  iocb.opcode = static_cast<uint8_t>(opcode);
  iocb.mask = 1;
  iocb.payload_length = len;
  size_t done = 0;
  do {
    iocb.data = reinterpret_cast<const uint8_t *>(data) + done;
    iocb.data_length = len - done;
    const ssize_t r = wslay_frame_send(encoder.get(), &iocb);
    if (r < 0) {
      if (why != nullptr) *why = "wslay_frame_send error " + std::to_string(r);
      con->wsec = static_cast<int>(r);
      return CURLE_SEND_ERROR;
    }
    done += static_cast<size_t>(r);
  } while (done < len);
  const CURLcode rc = sendAll(con, con->_out.data(), con->_out.size(), timeoutMs, &con->_sent);
  if (rc != CURLE_OK && why != nullptr) {
    *why = "only sent " + std::to_string(con->_sent) + " of " + std::to_string(con->_out.size()) + " bytes";
  }
  return rc;
}

/* Gives the connection up after a frame that cannot be handled: a close frame
 * with `status` (best effort), the handle closed, the owner told. */
void failConnection(curlWsParams *con, uint16_t status, int wsec, const char *why) {
  VU_LOG(VU_LOG_WARN, "closing %s: %s", con->url.c_str(), why);
  con->wsec = wsec;
  if (con->_wsHandle.load() != nullptr && !con->_closed) {
    con->_closed = true;
    const char payload[2] = {static_cast<char>(status >> 8), static_cast<char>(status & 0xFF)};
    sendFrame(con, payload, sizeof payload, kWsClose, std::min<int64_t>(ioTimeoutMs(con), 1000));
  }
  closeHandle(con);
  if (con->recvFunc != nullptr) con->recvFunc(nullptr, 0, kWsClose, true, con->recvParam);
}

/* Feeds text bytes through the UTF-8 check that spans the fragments of one
 * message; false at the first byte that cannot be UTF-8. */
bool utf8Feed(curlWsParams *con, const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = p[i];
    if (con->_utf8Need > 0) {
      if (b < con->_utf8Lo || b > con->_utf8Hi) return false;
      con->_utf8Lo = 0x80;
      con->_utf8Hi = 0xBF;
      --con->_utf8Need;
      continue;
    }
    if (b < 0x80) continue;
    uint8_t lo = 0x80, hi = 0xBF;
    int need;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;   /* no overlong forms */
      if (b == 0xED) hi = 0x9F;   /* no surrogates */
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;   /* nothing above U+10FFFF */
    } else {
      return false;
    }
    con->_utf8Need = need;
    con->_utf8Lo = lo;
    con->_utf8Hi = hi;
  }
  return true;
}

/* Checks the header of a frame as wslay decoded it; a close status and the
 * reason when the frame breaks the framing, else 0. */
uint16_t checkFrameStart(curlWsParams *con, const wslay_frame_iocb &iocb, const char **why) {
  const int op = iocb.opcode;
  if (iocb.rsv != 0) return *why = "reserved bits set", kCloseProtocol;
  if (iocb.mask != 0) return *why = "masked frame from the server", kCloseProtocol;
  if (op != kWsContinuation && op != kWsText && op != kWsBinary && op != kWsClose && op != kWsPing &&
      op != kWsPong) {
    return *why = "reserved opcode", kCloseProtocol;
  }
  if (wslay_is_ctrl_frame(op)) {
    if (!iocb.fin || iocb.payload_length > 125) return *why = "fragmented or long control frame", kCloseProtocol;
    return 0;
  }
  if (iocb.payload_length > kWsBufferSize) return *why = "frame larger than the receive buffer", kCloseTooBig;
  if (op == kWsContinuation && con->_msgOpcode < 0) return *why = "continuation without a message", kCloseProtocol;
  if (op != kWsContinuation && con->_msgOpcode >= 0) return *why = "new message inside a fragmented one", kCloseProtocol;
  return 0;
}

/* A complete frame: the ping deadline renewed, pings answered, the frame
 * handed to recvFunc, a close answered and the handle closed. */
void deliverFrame(curlWsParams *con, int opcode, bool fin, const std::string &payload) {
  con->_pingTimeout = engineNowMs(con->ctx) + kWsPingTimeoutMs;
  con->_toLogged = false;
  if (!wslay_is_ctrl_frame(opcode)) {
    const int msgOp = opcode == kWsContinuation ? con->_msgOpcode : opcode;
    con->_msgSize += payload.size();
    ++con->_msgFragments;
    if (con->_msgSize > kWsMaxMessage || con->_msgFragments > kWsMaxFragments) {
      failConnection(con, kCloseTooBig, WSLAY_ERR_PROTO, "message larger than allowed");
      return;
    }
    if (msgOp == kWsText &&
        (!utf8Feed(con, reinterpret_cast<const uint8_t *>(payload.data()), payload.size()) ||
         (fin && con->_utf8Need != 0))) {
      failConnection(con, kCloseInvalidData, WSLAY_ERR_PROTO, "text that is not UTF-8");
      return;
    }
    con->_msgOpcode = fin ? -1 : msgOp;
    if (fin) {
      con->_msgSize = con->_msgFragments = 0;
      con->_utf8Need = 0;
    }
  }
  if (opcode == kWsPing) {
    VU_LOG(VU_LOG_VERB, "got ping will pong");
    if (const int32_t rc = wsSend(con, payload.data(), payload.size(), kWsPong); rc != VXEC_OK) {
      /* The connection is given up (wsSend closed it): the ping goes unanswered. */
      VU_LOG(VU_LOG_WARN, "pong not sent: %s", failureFromLastError(rc).reason.c_str());
      return;
    }
  }
  if (con->recvFunc != nullptr) con->recvFunc(payload.data(), payload.size(), opcode, fin, con->recvParam);
  if (opcode != kWsClose) return;
  if (con->_wsHandle.load() != nullptr && !con->_closed) {
    VU_LOG(VU_LOG_VERB, "will reply to close request");
    con->_closed = true;
    sendFrame(con, payload.data(), payload.size(), kWsClose, ioTimeoutMs(con));
  } else {
    VU_LOG(VU_LOG_VERB, "finishing my own close request");
  }
  closeHandle(con);
}

/* Sets the handle's socket callback: the socket is made here so that it is
 * known (_wSock) and not inherited by child processes. */
curl_socket_t openSocket(void *user, curlsocktype, curl_sockaddr *address) {
  auto *con = static_cast<curlWsParams *>(user);
  const curl_socket_t sock = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  con->_wSock = sock;
  VU_LOG(VU_LOG_DBUG, "got socket: %ld", static_cast<long>(sock));
  return sock;
}

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

/* Checks the answer's header block: status 101 and the expected accept
 * value in every "Sec-WebSocket-Accept" line (the name in any case). What
 * was wrong with a refused answer, for the open's reason. */
std::string checkAnswer(curlWsParams *con, std::string_view head) {
  bool switching = false, matched = false, mismatched = false;
  std::string why;
  size_t pos = 0;
  for (bool first = true; pos <= head.size(); first = false) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    if (first) {
      const auto space = line.find(' ');
      switching = line.substr(0, 5) == "HTTP/" && space != std::string_view::npos &&
                  trim(line.substr(space + 1)).substr(0, 3) == "101";
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !equalsIgnoringCase(trim(line.substr(0, colon)), "Sec-WebSocket-Accept")) {
      continue;
    }
    const std::string_view value = trim(line.substr(colon + 1));
    if (value == con->_acceptKey) {
      VU_LOG(VU_LOG_VERB, "WST accepting session: %.*s", static_cast<int>(value.size()), value.data());
      matched = true;
    } else {
      why = "session " + std::string(value) + " does not match " + con->_acceptKey;
      con->wsec = WSLAY_ERR_PROTO;
      mismatched = true;
    }
  }
  if (!switching) why = "the server did not switch protocols";
  con->_accepted = switching && matched && !mismatched;
  if (!con->_accepted && why.empty()) why = "no accept value";
  return why;
}

/* The failure of an open: the handle closed, the code kept, the thread's last
 * error set to `what` went wrong; the caller that decides about the open
 * logs it. */
int32_t openFailed(curlWsParams *con, CURLcode rc, const std::string &what) {
  con->curlError = rc;
  closeHandle(con);
  const bool quit = quitRaised(con) && (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_AGAIN);
  tkSetErrorText("websocket to %s: %s (%s)", con->url.c_str(), what.c_str(), curl_easy_strerror(rc));
  return quit ? VXEC_USER_ABORT : vexanoFromCurlError(rc);
}


/* Starts an open afresh: the handle closed, the decoder reset, the codes
 * and the handshake's state cleared. */
void resetForOpen(curlWsParams *con) {
  closeHandle(con);
  resetDecoder(con);
  con->wsec = 0;
  con->curlError = 0;
  con->_accepted = false;
  con->_closed = false;
}

/* The host (with its port) and the path (with its query) of the request
 * line, from the connection's URL; false when the URL does not parse. */
bool requestTarget(const std::string &url, std::string *host, std::string *path) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> cu(curl_url(), curl_url_cleanup);
  char *part = nullptr;
  if (cu == nullptr || curl_url_set(cu.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(cu.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK) {
    return false;
  }
  *host = part;
  curl_free(part);
  if (curl_url_get(cu.get(), CURLUPART_PORT, &part, 0) == CURLUE_OK) {
    host->append(":").append(part);
    curl_free(part);
  }
  if (curl_url_get(cu.get(), CURLUPART_PATH, &part, 0) == CURLUE_OK) {
    *path = part;
    curl_free(part);
  }
  if (curl_url_get(cu.get(), CURLUPART_QUERY, &part, 0) == CURLUE_OK) {
    path->append("?").append(part);
    curl_free(part);
  }
  if (path->empty()) path->push_back('/');
  return true;
}

/* Makes the connection's handle, configured as every request of the
 * toolkit, and starts its ping deadline; NULL when there is none. */
CURL *makeHandle(curlWsParams *con) {
  settings *ctx = con->ctx;
  vu::UniqueText proxyUrl(ctx->tk.prx == nullptr ? nullptr : getProxy(&ctx->tk, ctx->tk.prx, con->url.c_str(), nullptr));
  curlPoolItem item{};
  cpPopulateRestItem(&item, &ctx->tk, con->url.c_str(), proxyUrl.get());
  CURL *handle = initCurlCon(&item, con->url.c_str());
  cpClearItem(&item);
  if (handle == nullptr) return nullptr;
  {
    std::lock_guard lock(con->wsMux);
    con->_wsHandle = handle;
  }
  con->_pingTimeout = engineNowMs(ctx) + kWsPingTimeoutMs;
  con->_toLogged = false;
  VU_LOG(VU_LOG_VERB, "WST init curl socket: %p", static_cast<void *>(handle));
  return handle;
}

/* Makes the client key into `key` (13 bytes): 8 random bytes in Base64 (12
 * characters), and the accept value expected for it into _acceptKey. */
int32_t makeClientKey(curlWsParams *con, char (&key)[13]) {
  size_t keyLen = sizeof key;
  if (ccGenerateRandom(8, CC_ENC_BASE64, key, &keyLen) != VXEC_OK) {
    return openFailed(con, CURLE_FAILED_INIT, "no random key");
  }
  VU_LOG(VU_LOG_DBUG, "got client key: %s", key);
  const std::string keyed = std::string(key) + kWsGuid;
  VU_LOG(VU_LOG_DBUG, "hashing client key/uuid: %s - %zu", keyed.c_str(), keyed.size());
  size_t acceptLen = sizeof con->_acceptKey;
  if (ccStringHash(keyed.c_str(), "sha-1", CC_ENC_BASE64, con->_acceptKey, &acceptLen) != VXEC_OK) {
    return openFailed(con, CURLE_FAILED_INIT, "no accept value");
  }
  VU_LOG(VU_LOG_DBUG, "expecting accept: %s", con->_acceptKey);
  return VXEC_OK;
}

/* Sets one option of the connect; a refusal names the option in *refused. */
template <typename Value>
CURLcode setConnectOption(CURL *handle, CURLoption option, const char *name, Value value, const char **refused) {
  const CURLcode rc = curl_easy_setopt(handle, option, value);
  if (rc != CURLE_OK) *refused = name;
  return rc;
}

/* Connects the handle alone (with the proxy tunnel and TLS), through this
 * connection's socket, ending when the instance quits. */
int32_t connectOnly(curlWsParams *con, CURL *handle) {
  settings *ctx = con->ctx;
  const char *refused = "";
  CURLcode rc =
      setConnectOption(handle, CURLOPT_OPENSOCKETFUNCTION, "CURLOPT_OPENSOCKETFUNCTION", openSocket, &refused);
  if (rc == CURLE_OK) {
    rc = setConnectOption(handle, CURLOPT_OPENSOCKETDATA, "CURLOPT_OPENSOCKETDATA", static_cast<void *>(con),
                          &refused);
  }
  if (rc == CURLE_OK) rc = setConnectOption(handle, CURLOPT_CONNECT_ONLY, "CURLOPT_CONNECT_ONLY", 1L, &refused);
  if (rc != CURLE_OK) return openFailed(con, rc, std::string("option ") + refused + " refused");
  if (tkSetStopChecks(handle, &threadsOf(ctx).quit, ctx->tk.stallTimeout) != VXEC_OK) {
    return openFailed(con, CURLE_FAILED_INIT, "option refused");
  }
  rc = curl_easy_perform(handle);
  if (rc != CURLE_OK) {
    std::string what = "connect failed, curl ec " + std::to_string(static_cast<int>(rc));
    if (rc == CURLE_WRITE_ERROR) what += ", wslay ec " + std::to_string(con->wsec.load());
    return openFailed(con, rc, what);
  }
  return VXEC_OK;
}

/* Sends the upgrade request for `path` on `host` with the client key. */
int32_t sendUpgrade(curlWsParams *con, const std::string &host, const std::string &path, const char *key,
                    int64_t timeoutMs) {
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                              "\r\nAccept: */*\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                              key + "\r\n\r\n";
  VU_LOG(VU_LOG_VERB, "Sending headers '%s'", request.c_str());
  size_t sent = 0;
  const CURLcode rc = sendAll(con, request.data(), request.size(), timeoutMs, &sent);
  if (rc != CURLE_OK) {
    return openFailed(con, rc == CURLE_AGAIN ? CURLE_OPERATION_TIMEDOUT : rc,
                      std::string("request not sent (") + curl_easy_strerror(rc) + ")");
  }
  return VXEC_OK;
}

/* Reads the answer's header block to its blank line, within `timeoutMs`
 * or until quit; gives where it ends in _in (*headEnd). What follows it
 * stays in _in for the frame decoder. */
int32_t readAnswerHead(curlWsParams *con, CURL *handle, int64_t timeoutMs, size_t *headEnd) {
  const auto readStart = Clock::now();
  *headEnd = std::string::npos;
  while (*headEnd == std::string::npos) {
    size_t got = 0;
    CURLcode rc = readSocket(con, &got);
    if (rc == CURLE_OK && got == 0) rc = CURLE_GOT_NOTHING;
    if (rc == CURLE_AGAIN) {
      if (quitRaised(con)) rc = CURLE_ABORTED_BY_CALLBACK;
      const int64_t left = timeoutMs - msSince(readStart);
      if (left <= 0) rc = CURLE_OPERATION_TIMEDOUT;
      if (rc == CURLE_AGAIN) {
        waitSocket(con, handle, false, left);
        continue;
      }
    }
    if (rc != CURLE_OK) return openFailed(con, rc, "no answer");
    const std::string_view held(reinterpret_cast<const char *>(con->_in.data()), con->_in.size());
    *headEnd = held.find("\r\n\r\n");
    if (*headEnd == std::string::npos && held.size() >= kWsBufferSize) {
      return openFailed(con, CURLE_WRITE_ERROR, "header block too long: '" + std::string(held.substr(0, 200)) + "'");
    }
  }
  return VXEC_OK;
}

/* Checks the answer's header block (ending at `headEnd` in _in) for the
 * upgrade with the expected accept value, and leaves the bytes after it
 * to the decoder. */
int32_t checkUpgrade(curlWsParams *con, size_t headEnd) {
  const std::string head(reinterpret_cast<const char *>(con->_in.data()), headEnd);
  VU_LOG(VU_LOG_VERB, "Got headers '%s'", head.c_str());
  const std::string why = checkAnswer(con, head);
  con->_inPtr = headEnd + 4;
  if (!con->_accepted) {
    return openFailed(con, CURLE_WRITE_ERROR, "the server refused the upgrade (" + why + "): '" + head + "'");
  }
  return VXEC_OK;
}
}  // namespace

curlWsParams *wsParamsNew(settings *ctx, const char *providerUrl) {
  if (providerUrl == nullptr) return nullptr;
  auto *con = new curlWsParams;
  con->ctx = ctx;
  con->url = std::string(providerUrl) + "kxws";
  con->_in.reserve(kWsBufferSize);
  con->_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (con->_wake < 0) {
    const int err = errno;
    VU_LOG(VU_LOG_CRIT, "no wake descriptor for %s: errno %d", con->url.c_str(), err);
  }
  return con;
}

curlWsParams *wsParamsFree(curlWsParams *con) {
  if (con == nullptr) return nullptr;
  closeHandle(con);
  if (con->_frames != nullptr) wslay_frame_context_free(con->_frames);
  if (con->_wake >= 0) close(con->_wake);
  delete con;
  return nullptr;
}

int32_t wsOpen(curlWsParams *con) {
  if (con == nullptr || con->ctx == nullptr) return VXEC_PARAMETER_NOT_SET;
  const auto start = Clock::now();
  resetForOpen(con);
  if (con->_frames == nullptr) return openFailed(con, CURLE_OUT_OF_MEMORY, "no frame decoder");
  std::string host, path;
  if (!requestTarget(con->url, &host, &path)) return openFailed(con, CURLE_URL_MALFORMAT, "bad URL");
  CURL *handle = makeHandle(con);
  if (handle == nullptr) return openFailed(con, CURLE_FAILED_INIT, "no handle");
  char key[13] = {};
  int32_t rc = makeClientKey(con, key);
  if (rc == VXEC_OK) rc = connectOnly(con, handle);
  const int64_t timeoutMs = ioTimeoutMs(con);
  if (rc == VXEC_OK) rc = sendUpgrade(con, host, path, key, timeoutMs);
  size_t headEnd = 0;
  if (rc == VXEC_OK) rc = readAnswerHead(con, handle, timeoutMs, &headEnd);
  if (rc == VXEC_OK) rc = checkUpgrade(con, headEnd);
  if (rc != VXEC_OK) return rc;
  VU_LOG(VU_LOG_VERB, "Last cURL call needed %lldms.", static_cast<long long>(msSince(start)));
  return VXEC_OK;
}

int wsSocket(curlWsParams *con) {
  CURL *handle = con == nullptr ? nullptr : con->_wsHandle.load();
  curl_socket_t sock = CURL_SOCKET_BAD;
  if (handle == nullptr || curl_easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK) return -1;
  return sock == CURL_SOCKET_BAD ? -1 : static_cast<int>(sock);
}

int wsWakeFd(const curlWsParams *con) { return con == nullptr ? -1 : con->_wake; }

void wsWake(curlWsParams *con) {
  if (con == nullptr || con->_wake < 0) return;
  const uint64_t one = 1;
  /* Fails only when the counter is full, and then the wake is raised. */
  if (write(con->_wake, &one, sizeof one) < 0) {
    const int err = errno;
    if (err != EAGAIN) VU_LOG(VU_LOG_WARN, "raising the wake of %s failed: errno %d", con->url.c_str(), err);
  }
}

void wsWakeClear(curlWsParams *con) {
  if (con == nullptr || con->_wake < 0) return;
  uint64_t count = 0;
  /* Nothing to read (EAGAIN) means the wake was not raised. */
  (void)!read(con->_wake, &count, sizeof count);
}

bool wsDrained(const curlWsParams *con) { return con == nullptr || con->_drained; }

bool wsLive(curlWsParams *con) {
  if (con == nullptr || con->_wsHandle.load() == nullptr) {
    VU_LOG(VU_LOG_DBUG, "Handle is dead");
    return false;
  }
  if (engineNowMs(con->ctx) > con->_pingTimeout.load()) {
    if (!con->_toLogged.exchange(true)) VU_LOG(VU_LOG_INFO, "Ping timeout exceeded");
    return false;
  }
  return true;
}

int32_t wsSend(curlWsParams *con, const char *text, size_t length, int opcode) {
  if (con == nullptr) return VXEC_GENERAL;
  con->curlError = 0;
  con->wsec = 0;
  const std::string_view view(text == nullptr ? "" : text, text == nullptr ? 0 : length);
  if (view.find("accessCode") != std::string_view::npos) {
    VU_LOG(VU_LOG_VERB, "sending len: %zu (a register message, not logged)", length);
  } else {
    VU_LOG(VU_LOG_VERB, "sending len: %zu '%.*s'", length, static_cast<int>(std::min<size_t>(length, 1024)),
           view.data());
  }
  if (con->_wsHandle.load() == nullptr) {
    con->curlError = CURLE_SEND_ERROR;
    tkSetErrorText("sending to %s: no connection (curl ec: %d)", con->url.c_str(), static_cast<int>(CURLE_SEND_ERROR));
    return VXEC_GENERAL;
  }
  std::string why;
  const CURLcode rc = sendFrame(con, view.data(), view.size(), opcode, ioTimeoutMs(con), &why);
  if (rc == CURLE_OK) return VXEC_OK;
  con->curlError = rc;
  tkSetErrorText("sending to %s: %s (curl ec: %d)%s%s", con->url.c_str(), curl_easy_strerror(rc), static_cast<int>(rc),
                 why.empty() ? "" : ", ", why.c_str());
  closeHandle(con);
  if (con->recvFunc != nullptr) con->recvFunc(nullptr, 0, kWsClose, true, con->recvParam);
  return VXEC_GENERAL;
}

namespace {

/* Decodes the bytes held (and, as _extraReads allows, more from the socket)
 * and delivers every complete frame, until wslay wants more bytes or the
 * connection ended. */
void decodeHeld(curlWsParams *con) {
  while (!con->_gone) {
    wslay_frame_iocb iocb = {};
    const ssize_t r = wslay_frame_recv(con->_frames, &iocb);
    if (r == WSLAY_ERR_WANT_READ) break;
    if (r < 0) {
      VU_LOG(VU_LOG_WARN, "connection corrupt got wslay ec: %d", static_cast<int>(r));
      failConnection(con, kCloseProtocol, static_cast<int>(r), "undecodable frame");
      return;
    }
    if (!con->_frameActive) {
      const char *why = nullptr;
      const uint16_t status = checkFrameStart(con, iocb, &why);
      if (status != 0) {
        VU_LOG(VU_LOG_WARN, "connection corrupt got wslay ec: %d", WSLAY_ERR_PROTO);
        failConnection(con, status, WSLAY_ERR_PROTO, why);
        return;
      }
      con->_frameActive = true;
      con->_frame.clear();
    }
    con->_frame.append(reinterpret_cast<const char *>(iocb.data), iocb.data_length);
    if (con->_frame.size() < iocb.payload_length) continue;
    con->_frameActive = false;
    const std::string payload = std::move(con->_frame);
    con->_frame.clear();
    deliverFrame(con, iocb.opcode, iocb.fin != 0, payload);
  }
}

}  // namespace

int32_t wsRecv(curlWsParams *con) {
  if (con == nullptr || con->_wsHandle.load() == nullptr) return VXEC_GENERAL;
  size_t got = 0;
  CURLcode rc = readSocket(con, &got);
  if (rc == CURLE_OK && got == 0) rc = CURLE_GOT_NOTHING;
  /* A failed read still lets the frames already held be delivered. */
  con->_extraReads = 0;
  con->_readFailure = rc == CURLE_AGAIN ? CURLE_OK : rc;
  decodeHeld(con);
  if (con->_readFailure != CURLE_OK && con->_wsHandle.load() != nullptr) {
    tkSetErrorText("connection to %s gone: %s", con->url.c_str(), curl_easy_strerror(con->_readFailure));
    con->curlError = con->_readFailure;
    closeHandle(con);
    return VXEC_GENERAL;
  }
  return VXEC_OK;
}

int32_t wsFeed(curlWsParams *con, const char *data, size_t length) {
  if (con == nullptr || (data == nullptr && length > 0)) return VXEC_PARAMETER_NOT_SET;
  if (con->_wsHandle.load() != nullptr) return VXEC_INVALID_PARAMETER;
  if (con->_frames == nullptr) resetDecoder(con);
  if (con->_frames == nullptr) return VXEC_GENERAL;
  size_t at = 0;
  while (at < length && !con->_gone) {
    if (con->_inPtr > 0) {
      con->_in.erase(con->_in.begin(), con->_in.begin() + static_cast<std::ptrdiff_t>(con->_inPtr));
      con->_inPtr = 0;
    }
    /* The receive buffer's share, as one read of the socket would bring. */
    const size_t n = std::min(length - at, kWsBufferSize - std::min(kWsBufferSize, con->_in.size()));
    if (n == 0) break;
    con->_in.insert(con->_in.end(), data + at, data + at + n);
    at += n;
    /* No socket to read more from. */
    con->_extraReads = kWsMaxExtraReads;
    con->_readFailure = CURLE_OK;
    decodeHeld(con);
  }
  return VXEC_OK;
}

int32_t wsClose(curlWsParams *con, int64_t timeoutMs) {
  if (con == nullptr) return VXEC_INVALID_PARAMETER;
  VU_LOG(VU_LOG_VERB, "closing socket");
  if (con->_wsHandle.load() == nullptr) {
    VU_LOG(VU_LOG_VERB, "socket already closed");
    return VXEC_INVALID_PARAMETER;
  }
  if (!con->_closed) {
    con->_closed = true;
    VU_LOG(VU_LOG_VERB, "sending close request");
    const char payload[2] = {static_cast<char>(kCloseGoingAway >> 8), static_cast<char>(kCloseGoingAway & 0xFF)};
    if (const int32_t rc = wsSend(con, payload, sizeof payload, kWsClose); rc != VXEC_OK) {
      /* Closed already (wsSend gave the handle up): nothing to wait for. */
      VU_LOG(VU_LOG_VERB, "close request not sent: %s", failureFromLastError(rc).reason.c_str());
    }
    if (timeoutMs > 0) {
      const auto start = Clock::now();
      while (con->_wsHandle.load() != nullptr) {
        wsRecv(con);
        const int64_t left = timeoutMs - msSince(start);
        if (con->_wsHandle.load() == nullptr || left <= 0) break;
        /* Closing: the answer or the time-out ends the wait, not quit. */
        waitSocket(nullptr, con->_wsHandle.load(), false, left);
      }
      if (con->_wsHandle.load() == nullptr) {
        VU_LOG(VU_LOG_VERB, "done closing");
        return VXEC_OK;
      }
    }
    VU_LOG(VU_LOG_WARN, "closing it the hard way");
  }
  closeHandle(con);
  return VXEC_OK;
}

std::optional<std::string> wsCloseStatus(const char *payload, size_t length, int32_t *statusCode) {
  if (payload == nullptr || length < 2) return std::nullopt;
  const auto *bytes = reinterpret_cast<const uint8_t *>(payload);
  const int32_t status = (bytes[0] << 8) | bytes[1];
  if (statusCode != nullptr) *statusCode = status;
  std::string reason(payload + 2, length - 2);
  VU_LOG(VU_LOG_VERB, "statusCode: %d statusText '%s'", status, reason.c_str());
  return reason;
}

}  // namespace kx
