/*
 * The HTTP client of the toolkit and the box engine: configures libcurl easy
 * handles from a connection description (cpItem, tk_pool.h), posts request
 * parameter lists (tkKvList) as multipart forms over pooled handles, collects
 * the response body, headers and status, maps libcurl's codes to result
 * codes, and writes libcurl's trace into the log at level 4 and above with
 * credentials redacted.
 *
 * A transfer that fails for a cause on this machine (no file descriptor
 * left, a file to send that cannot be read, a response that cannot be kept)
 * fails with the code of that cause, never with one that blames the network
 * or the server: the engine shows those as the provider being off-line.
 *
 * Every TLS connection verifies the server's certificate and host name unless
 * the description's ignoreSslErrors is set (only mail sets it, from the
 * user's own setting); a handle made without these checks is logged as a
 * warning. A request without parameters is a GET; with parameters, a
 * multipart POST. Every transfer can be stopped: it reads the context's quit
 * flag while it runs, and fails when it moves no byte for a while.
 *
 * Every transfer runs on a fresh easy handle made from the pooled one
 * (cpTransferHandle, cpPerform), over the connection the pool keeps: an
 * answer, however malformed, fails its own request and nothing after it.
 *
 * A POST goes out whole at most once. When a reused connection closes or is
 * reset without a byte of answer after the request went out, libcurl would
 * send it again by itself on a fresh connection, although the server may have
 * carried the first out; the request fails instead (59, as a reply that never
 * came) and its caller decides. After a send error a POST goes again only when its
 * body was not read and sent to its end, however many dead connections its
 * pooled handle met before. A GET changes nothing at the server and is
 * repeated: by libcurl, and once more here when libcurl gives up on a
 * reused connection that was closed or reset before a byte of the answer
 * came.
 *
 * The context's download and upload limits bound all its transfers together
 * (tk_rate.h): each piece a limited request receives or sends draws from the
 * context's budget for that direction, besides libcurl's limit per handle.
 */
#ifndef CTK_TK_HTTP_H
#define CTK_TK_HTTP_H

#include <stddef.h>
#include <stdint.h>

#include <curl/curl.h>

#include "tk_context.h"
#include "tk_misc.h"
#include "tk_pool.h"
#include "vu_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The result code of a libcurl code: 58 for resolution, connection, time-out,
 * send and receive failures; 52 for TLS failures; 59 for every other value,
 * 0 included. */
int32_t vexanoFromCurlError(int32_t curlCode);

/* The context's trusted certificates file or folder (borrowed), or NULL. */
perm_chars getCertPath(tkctx *ctx);

/* When a transfer that trusted `certPath` (the installation's
 * trustedCertificates) failed with libcurl code `curlCode` because of that
 * setting: a file that holds no certificate libcurl can load, or a folder
 * without a hashed name (made by c_rehash) that failed to verify the peer.
 * Then 200 with the thread's last error naming the setting and the path;
 * otherwise 0 and the last error unchanged. */
int32_t tkTrustSettingFailure(int32_t curlCode, trans_chars certPath);

/* A new libcurl handle for `url` configured from `item`: proxy with tunnel
 * and authentication, buffer sizes and speed limits, TLS trust, connect
 * time-out. The caller owns it. NULL for a missing argument, when libcurl
 * cannot make a handle, or when it refuses an option (the handle is freed
 * and the thread's last error names the option). */
CURL *initCurlCon(cpItem item, trans_chars url);

/* Sends one request to `url` over a pooled handle, through the proxy that
 * `prx` chooses (NULL: direct): a multipart POST of `params`, or a GET
 * without them.
 *  - *result: the response body as new text (the caller frees it), set once
 *    the transfer was started, also when it failed midway; *resultLen
 *    (optional) its length in bytes.
 *  - *headers (optional): created or extended with the response header
 *    lines of every response of the transfer, trimmed, in arrival order;
 *    the caller frees it with freeKvList.
 *  - *errorText (optional): a new 256-byte buffer (the caller frees it) with
 *    libcurl's detailed error message, empty when there is none.
 *  - *httpStatus (optional): the last response's status, only after a
 *    transfer without libcurl error.
 * HTTP error statuses are not failures: 0 with the status and the body.
 * 64 for a missing context, URL or result; 77 for a context of another type
 * or a parameter list whose first item carries another type word; 58, 52 or
 * 59 for transfer failures (after one retry of a send error, which could not
 * have reached the server whole, or of a GET whose reused connection failed
 * before any answer; the retry starts the body and the headers of this
 * request afresh); 59 also for a POST whose reused connection closed or was
 * reset without an answer after it went out (above); 58 also for a transfer
 * that moves no byte for the context's stallTimeout; 98 when the context's
 * quit flag is raised before or during the transfer; 99 when a per-request
 * option is refused. A failure whose cause lies on this machine is none of
 * the server's or the network's: 69 when the process has no file descriptor
 * left (for a socket, the resolver or a file to send) or a file to send
 * cannot be read, 70 when the response cannot be written, 68 when memory ran
 * out; tkLocalFailure tells more. The last error says why. */
int32_t doRequestWithHeaders(tkctx *ctx, proxy *prx, trans_chars url, const tkKvList *params,
                             alloc_chars *result, vusize *resultLen, tkKvList **headers, alloc_chars *errorText,
                             long *httpStatus);
/* A caller's target for one response body (doRequestIntoSink): the body is
 * received straight into the caller's buffer, which is never reallocated,
 * and each piece may be looked at (hashed, written on) as it arrives, while
 * it is still in the processor's cache.
 *  - buffer, capacity (in): where the body goes; the caller owns it. A body
 *    longer than `capacity` is no answer the caller expects: the transfer
 *    stops there, `overflow` is set and the request fails with 59.
 *  - onBytes (in, optional): called with every piece once it is in `buffer`,
 *    at `offset` from the body's start; a piece at offset 0 starts the body
 *    afresh (the retry after a send error starts over). Nonzero stops the
 *    transfer as a response that cannot be written (70).
 *  - user (in): handed to onBytes.
 *  - length (out): the body's bytes in `buffer`, also after a failure
 *    midway; overflow (out): see above. */
typedef struct tkBodySink {
  uint8_t *buffer;
  size_t capacity;
  int (*onBytes)(void *user, const uint8_t *data, size_t offset, size_t len);
  void *user;
  size_t length;
  int overflow;
} tkBodySink;

/* doRequestWithHeaders with the body going into `sink` instead of new
 * text: the same request, headers, error text, status and result codes,
 * and in addition 59 for a body longer than the sink's capacity and 70
 * when its onBytes refuses a piece. 64 also for a missing sink or a sink
 * without a buffer. */
int32_t doRequestIntoSink(tkctx *ctx, proxy *prx, trans_chars url, const tkKvList *params, tkBodySink *sink,
                          tkKvList **headers, alloc_chars *errorText, long *httpStatus);

/* Why the calling thread's last doRequestWithHeaders failed on this machine
 * rather than on the way to the server: its result code (69, 70 or 68, as
 * above), or 0 when it succeeded or failed otherwise. *err (optional): the
 * system error behind it (EMFILE or ENFILE for descriptors, the open error of
 * a file to send), 0 when not known. *path (optional): the local file it
 * concerns, borrowed until the thread's next request, "" when none. */
int32_t tkLocalFailure(int *err, perm_chars *path);

/* The system error when this process cannot open one more file descriptor
 * now (EMFILE: its own limit; ENFILE: the system's), else 0. Opens and closes
 * one descriptor to find out. */
int tkDescriptorsExhausted(void);

/* doRequestWithHeaders through the context's own resolver, without headers,
 * error text or status. */
int32_t doRequest(tkctx *ctx, trans_chars url, const tkKvList *params, alloc_chars *result, vusize *resultLen);

/* What a request's body has sent so far, for a caller that shows a
 * transfer moving while its bytes go (doRequestMetered): libcurl's upload
 * progress of the request, handed to onSent(user, delta) as it changes, in
 * steps of the bytes sent since the last call (negative when a retry
 * starts the body again). When the request ends, whatever its outcome,
 * onSent is handed back the sum of all it was given, so that a count kept
 * of several requests holds only the bytes of those under way; with
 * `keep` not 0 it is not: the bytes of the request's last attempt stay
 * counted for the caller to take back once it has recorded what the
 * request did (a count that shows a transfer must not drop between the
 * answer and that record). Called on the requesting thread. */
typedef struct tkSendMeter {
  void (*onSent)(void *user, int64_t delta);
  void *user;
  int keep;
} tkSendMeter;

/* doRequest with the bytes its body sends handed to `meter` (NULL: none)
 * as they go. */
int32_t doRequestMetered(tkctx *ctx, trans_chars url, const tkKvList *params, alloc_chars *result,
                         vusize *resultLen, const tkSendMeter *meter);

/* The CURLOPT_DEBUGDATA of a mail transfer: its trace redacts every line
 * the client sends that is no SMTP command (the SASL answers). */
extern void *const TK_TRACE_SMTP;

/* libcurl write callback: appends size * count bytes to the vuString. */
size_t responseWriter(char *data, size_t size, size_t count, void *string);
/* libcurl header callback: one header line into the tkKvList at the
 * address `headerList` (created on the first line); lines without ":" are
 * skipped. */
size_t headerWriter(char *data, size_t size, size_t count, void *headerList);
/* libcurl debug callback: writes the trace at level 5, binary data as its
 * size only, with the credentials of Authorization, Proxy-Authorization and
 * SMTP AUTH exchanges replaced by "^^^SECRET^^^". Always 0. */
int debug_callback(CURL *handle, curl_infotype type, char *data, size_t size, void *userData);

#ifdef __cplusplus
}

#include <atomic>

/* True when `quit` (may be NULL) is raised. */
bool tkQuitRaised(const std::atomic<bool> *quit);
/* Sets the stop checks of the next transfer on `handle`: it ends with
 * CURLE_ABORTED_BY_CALLBACK within about a second of *quit being raised
 * (NULL: never), and with CURLE_OPERATION_TIMEDOUT once it has moved no byte
 * for `stallTimeout` seconds (0 or less: 120), or, in a command dialogue
 * (mail), when the server leaves a command unanswered for that long. 0, or
 * 99 after setting the last
 * error when libcurl refuses an option. */
int32_t tkSetStopChecks(CURL *handle, std::atomic<bool> *quit, int64_t stallTimeout);
#endif

#endif
