/*
 * The websocket client of the change notifications: one connection
 * (curlWsParams) per provider, opened on libcurl's connect-only mode (TCP,
 * proxy tunnel and TLS by libcurl), with the opening handshake written here
 * and the frames encoded and decoded by wslay's frame layer. The
 * notification thread opens and closes a connection; the I/O thread sends
 * and receives on it and gets every received frame through the connection's
 * recvFunc.
 *
 * No call blocks on the socket: reads and writes are non-blocking. A send
 * or the opening handshake that must wait polls the socket in steps of at
 * most 10 ms, so that it ends when the instance quits or the connection's
 * time-out (the connectTimeout setting, curlTimeout) passes. The I/O thread
 * waits for a connection in poll(2) on the descriptors wsSocket and
 * wsWakeFd give: the socket for what the server sends, the connection's
 * wake (an eventfd, raised by wsWake from any thread) for what is queued to
 * go out or anything else the thread must look at.
 *
 * The receive buffer and the frame decoder belong to the connection, so
 * bytes that come with the handshake's answer and frames that arrive in
 * pieces are decoded whole. recvFunc only ever sees complete frames; a
 * control frame (ping, pong, close) between the fragments of a message is
 * delivered on its own and is never part of the message. A frame larger
 * than the receive buffer, a message that outgrows kWsMaxMessage, a text
 * message that is not UTF-8 and a frame that breaks the framing close the
 * connection with the matching close status.
 *
 * Threads: wsParamsNew, wsOpen, wsClose and wsParamsFree on the owner's
 * (notification) thread; wsSend and wsRecv on the I/O thread; the owner
 * opens a connection before the I/O thread takes it and closes it only
 * after the I/O thread let go. wsLive may be called from either: the handle
 * and the ping deadline are atomic and the handle is set and cleared under
 * wsMux.
 */
#ifndef KX_WS_H
#define KX_WS_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>

struct settings;
struct wslay_frame_context;

namespace kx {

/* A connection counts as dead when no frame arrived for this long. */
inline constexpr int64_t kWsPingTimeoutMs = 250000;
/* The receive buffer, and the largest frame payload accepted. */
inline constexpr size_t kWsBufferSize = 16384;
/* The largest message (all fragments together) and the most fragments. */
inline constexpr size_t kWsMaxMessage = 1 << 20;
inline constexpr size_t kWsMaxFragments = 1024;
/* How often a send or receive wait on a socket looks at quit. */
inline constexpr int64_t kWsRetryStepMs = 10;

/* Frame opcodes. */
enum : int {
  kWsContinuation = 0,
  kWsText = 1,
  kWsBinary = 2,
  kWsClose = 8,
  kWsPing = 9,
  kWsPong = 10,
};

/* Receives every decoded frame: its payload (valid during the call),
 * length, opcode and FIN bit, and the connection's recvParam. Also called
 * with no data, length 0, opcode 8 and FIN set when the connection broke
 * (a failed send, a frame that closed it), so that the owner treats it as
 * closed. The result is not used. */
typedef int64_t (*wsRecvFunc)(const char *data, size_t length, int opcode, bool fin, void *recvParam);

/* One websocket connection; outlives many opens. */
struct curlWsParams {
  settings *ctx = nullptr;
  std::string url; /* provider URL + "kxws" */
  wsRecvFunc recvFunc = nullptr;
  void *recvParam = nullptr;
  std::atomic<int> wsec{0}; /* last frame-layer error (wslay's values, -200 protocol) */
  std::mutex wsMux;         /* setting and clearing _wsHandle */
  std::atomic<CURL *> _wsHandle{nullptr};
  char _acceptKey[29] = {};
  bool _accepted = false;
  curl_socket_t _wSock = CURL_SOCKET_BAD;
  std::atomic<int64_t> _pingTimeout{0}; /* engine clock, ms */
  std::atomic<bool> _toLogged{false};
  bool _closed = false; /* a close frame was sent */
  std::string _out;     /* the frame being sent */
  size_t _sent = 0;
  std::vector<uint8_t> _in; /* received bytes not yet decoded, up to kWsBufferSize */
  size_t _inPtr = 0;
  std::atomic<int> curlError{0}; /* last libcurl code */

  /* Decoder state, reset by every open. */
  wslay_frame_context *_frames = nullptr;
  bool _frameActive = false; /* a frame's payload is being gathered */
  std::string _frame;
  int _msgOpcode = -1; /* opcode of the fragmented message in progress, -1 none */
  size_t _msgSize = 0, _msgFragments = 0;
  int _utf8Need = 0; /* continuation bytes still due in a text message */
  uint8_t _utf8Lo = 0x80, _utf8Hi = 0xBF;
  int _extraReads = 0;            /* socket reads the decoder made in this wsRecv */
  /* The last read of the socket found nothing ("again"): whatever the
   * server sends next makes the socket readable. Until then data may wait
   * in libcurl's or the TLS layer's buffers, where poll(2) does not see it. */
  bool _drained = true;
  int _wake = -1; /* the connection's eventfd (wsWake), for its whole life */
  CURLcode _readFailure = CURLE_OK; /* a read of the decoder failed (or the peer ended) */
  /* The connection ended since the decoder was reset (the handle was
   * closed): no further frame is decoded. */
  std::atomic<bool> _gone{false};
};

/* A new connection record for `providerUrl` + "kxws" (no network activity),
 * owned by the caller until wsParamsFree; NULL without a provider URL. */
curlWsParams *wsParamsNew(settings *ctx, const char *providerUrl);
/* Closes the handle (without a close frame) and frees the record; NULL. */
curlWsParams *wsParamsFree(curlWsParams *con);

/* Connects and performs the opening handshake. 0, or with the handle closed,
 * curlError set and the reason left in the thread's error text (nothing is
 * logged; the caller decides): 58 when the provider cannot be reached, 52 for TLS
 * failures, 59 for everything else (among it an answer that is not "101" with
 * the expected "Sec-WebSocket-Accept", libcurl code 23), 98 when the
 * instance quit meanwhile, 64 without a record. */
int32_t wsOpen(curlWsParams *con);
/* A handle exists and a frame arrived within the last kWsPingTimeoutMs. */
bool wsLive(curlWsParams *con);
/* Sends one masked frame with FIN set. 0; 99 when the handle is gone or the
 * frame could not be sent whole (then the handle is closed, recvFunc told
 * of the close and the reason left in the thread's error text, unlogged).
 * A register message (it holds an access code) is never written to the
 * log. */
int32_t wsSend(curlWsParams *con, const char *text, size_t length, int opcode);
/* Reads what the socket has and delivers every complete frame. 0, also when
 * a bad frame closed the connection (wsec says why); 99 when the read failed
 * or the server ended the connection (the handle is then closed and the
 * reason left in the thread's error text, unlogged). */
int32_t wsRecv(curlWsParams *con);
/* Decodes `length` bytes as if wsRecv had read them from the socket, for a
 * record that has no connection (tests and fuzzing): they join the bytes
 * held, in pieces of the receive buffer's size, and every complete frame
 * is checked and delivered to recvFunc as wsRecv delivers it. Without a
 * connection nothing is sent: a ping's answer fails (the ping is then not
 * delivered), a close is delivered and ends the decoding, as does a frame
 * that breaks the framing (recvFunc told of the close). Bytes after the end
 * are not looked at. A record never opened gets its decoder on the first
 * call. 0; 77 for a record with a connection (wsRecv reads it); 64 without
 * a record. */
int32_t wsFeed(curlWsParams *con, const char *data, size_t length);
/* The descriptors to wait on for the connection in poll(2): its socket
 * (-1 without a handle) and its wake (-1 only when the eventfd could not be
 * made). The I/O thread's. */
int wsSocket(curlWsParams *con);
int wsWakeFd(const curlWsParams *con);
/* Raises the connection's wake: a thread blocked in poll(2) on wsWakeFd
 * returns. Any thread; the wake stays raised until wsWakeClear. */
void wsWake(curlWsParams *con);
/* Lowers the wake; the thread that waits on it, before it looks at what
 * the wake may stand for. */
void wsWakeClear(curlWsParams *con);
/* The last read found the socket empty: it is safe to wait for the socket
 * to become readable. False after a read that got bytes (more may be held
 * in libcurl's buffers, which poll(2) does not see). */
bool wsDrained(const curlWsParams *con);
/* Sends a close frame (1001, going away) unless one was sent, waits up to
 * `timeoutMs` for the server's answer, then closes the handle. 0; 77 when no
 * handle exists. */
int32_t wsClose(curlWsParams *con, int64_t timeoutMs);
/* The status code (first two bytes, big-endian) and the reason text of a
 * close payload; nullopt for payloads shorter than two bytes. */
std::optional<std::string> wsCloseStatus(const char *payload, size_t length, int32_t *statusCode);

}  // namespace kx

#endif
