/*
 * The notification I/O thread "wsio" and the notification message parser.
 *
 * "wsio" serves every connection that the notification thread "ws"
 * (kx_notify.h) opened and handed over: it receives frames, assembles them
 * into messages for "ws" (the connection's wsin), sends what "ws" queued (at
 * most one message per connection every 4 ms), and handles the end of a
 * connection, whether the provider closed it, a read or write failed, or no
 * frame came within the ping time-out. Between its rounds it sleeps in
 * poll(2) on the sockets and wakes of the connections it holds, until the
 * server sends, something is queued, the next send tick (only while a
 * message waits) or the earliest ping deadline. Control frames (pings,
 * pongs) that arrive between the fragments of a message are answered by the
 * websocket client and never become part of the message.
 *
 * The parser (run on "ws") turns one received text into zero or more
 * notification objects and hands each valid one to an end-of-object handler.
 * Every object starts empty: its uid and lists never carry over to the next
 * object of the same text. A malformed or unexpected object makes the parser
 * ignore it and the rest of the text.
 */
#ifndef KX_WSIO_H
#define KX_WSIO_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string_view>

#include "kx_notify.h"

struct settings;

namespace kx {

/* Least time between two send rounds. */
inline constexpr int64_t kWsioTickMs = 4;
/* The largest text the parser takes (a message is at most kWsMaxMessage). */
inline constexpr size_t kWsMaxParse = 1 << 20;

/* The body of the "wsio" thread. */
void wsioThread(settings *ctx);

/* The receive callback of every notification connection (registered by
 * pcNew, user data the providerCon); also called with no data and opcode 8
 * when the connection broke. Runs on the thread that drives the
 * connection. */
int64_t wsioCb(const char *data, size_t length, int opcode, bool fin, void *pc);

/* Close handling of a connection: a reason-less close while the provider
 * still has boxes starts the back-off and asks for a subscription update; a
 * reason {"status":"invalid"} asks for one at once. Clears connectedAt, drops
 * the unsent messages and the message under assembly. The I/O thread lets go
 * of the connection afterwards. */
void doClose(const char *payload, size_t length, providerCon *pc);

/* Parses one message: every complete, valid object goes to `endMap`. The
 * number of objects handed over. */
using wsEndMap = std::function<void(const wsResponse &)>;
int parseWsJson(providerCon *pc, std::string_view text, const wsEndMap &endMap);

}  // namespace kx

#endif
