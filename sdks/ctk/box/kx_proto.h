/*
 * The box protocol client: the engine's side of the provider's box endpoint
 * ("box.php" below the provider URL). Every request about one box's content
 * is one multipart POST with the form field "data" holding the request JSON
 * (and "file" for a request that carries a chunk); the reply is one JSON
 * object. This module writes the fields every request begins with, sends
 * the request, checks every reply (first byte "{", JSON, a provider of
 * version 5.2.0 or later, its status) and hands a failure status to the box
 * module, which decides its effect on the box and the host (handleBoxError,
 * kx_boxerrors.h). A reply is parsed whole
 * only up to kMaxBoxReplyBytes; the pull's, whose records may be many, is
 * kept as its text with its other members parsed (postToBoxBulk), and its
 * records are parsed one at a time (kx_reply.h). It also keeps the recipe
 * that travels with encrypted fields and checks an address as the user's
 * own (the cache of the user's registered addresses is kx_emails.h's).
 *
 * The operations themselves (files, versions, chunks, events, chunk fetches)
 * are in kx_post.h. The provider versions live in kx_services.h, where the
 * toolkit reports them too.
 *
 * Every function runs on the caller's thread and its own database
 * connection; any thread may send requests at the same time. A request text
 * never reaches the log with its access code or user code.
 */
#ifndef KX_PROTO_H
#define KX_PROTO_H

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "kx_boxes.h"
#include "kx_reply.h"
#include "vu_json.h"
#include "vu_memory.h"
#include "vxec.h"

struct settings;
struct tkSendMeter;

namespace kx {

/* The lowest provider version the engine talks to. */
inline constexpr const char kMinProviderVersion[] = "5.2.0";
/* The recipe's algorithm, and the length of a whole recipe ("cbc-aes-256",
 * "|", 32 hexadecimal digits of IV). */
inline constexpr const char kBoxCipherAlgo[] = "cbc-aes-256";
inline constexpr size_t kBoxCipherLength = 44;
/* The longest text parsed whole into a tree, which takes up to 60 times
 * the text in memory (vu_json.h): a box-endpoint reply, or of a pull reply
 * its head and each record (kx_reply.h). Besides the pull's, the protocol's
 * replies hold a status, a version and a few ids or names. */
inline constexpr vusize kMaxBoxReplyBytes = 1u << 20;
/* The longest pull reply: its records are parsed one at a time
 * (postToBoxBulk). */
inline constexpr vusize kMaxPullReplyBytes = 32u << 20;

/* The box endpoint of a provider URL ending in "/". */
std::string boxEndpoint(std::string_view urlSl);

/* Sends `request` (JSON text) to the box endpoint of `urlSl`, with the file
 * at `filePath` as the form field "file" when given, and checks the reply.
 * `uid`, `boxId` and `roleId` name the box for the failure effects. The
 * parsed reply (the caller owns it) when *code is 0, otherwise NULL:
 *  - the toolkit's transport code (58, 52, 59, 98, ...);
 *  - 59 for a body that does not begin with "{" or is no JSON;
 *  - 320 when the reply has no "version" or one below 5.2.0 (warning event
 *    234/320 with the provider, box name and versions), whatever its status;
 *  - otherwise the status code mapped by handleBoxError (47 becomes 0: the
 *    caller then holds a reply whose status is a failure);
 *  - 10 without sending anything while the box is held after lasting
 *    refusals of its credentials (handleBoxError).
 * A reported version is noted for the provider; the result is reported as
 * the provider's on-line state (updateProviderStatus). A request without an
 * answer gets its one log line here, and an unusable reply one that quotes
 * its start; the reason of every failure stays in the thread's error text.
 * *answered (optional) tells whether the request got an answer or was held
 * back unsent, as boxAnswered does: a failure without one may have taken
 * effect at the provider. `meter` (optional) is handed the bytes the request
 * sends as they go (tk_http.h doRequestMetered): a chunk post's progress. */
vu::UniqueJson postToBox(settings *ctx, const char *uid, int64_t boxId, int64_t roleId, const char *urlSl,
                         const char *request, const char *filePath, int32_t *code, bool *answered = nullptr,
                         const tkSendMeter *meter = nullptr);
/* A reply whose long array was left out of its parse (postToBoxBulk). */
struct BulkReply {
  vu::UniqueText body; /* the reply's text */
  size_t length = 0;
  vu::UniqueJson head; /* the reply with that array empty (kx_reply.h walkReply) */
  std::string_view text() const { return std::string_view(body.get() == nullptr ? "" : body.get(), length); }
};

/* postToBox for a reply whose top-level array `arrayKey` (the pull's
 * "records") may be long: the reply, of at most kMaxPullReplyBytes, is kept
 * as text and only its head is parsed, so that the caller can parse the
 * array's elements one at a time (kx_reply.h). Every check and effect of
 * postToBox is made on the head, with the same codes (59 also for a reply
 * longer than kMaxPullReplyBytes or a head longer than kMaxBoxReplyBytes).
 * *reply is filled when the result is 0, emptied otherwise. `sink`
 * (optional) is handed the array's elements with their members `keys` by the
 * same walk of the reply that cuts the head (kx_reply.h walkReply); what it
 * was handed counts only when the result is 0. */
int32_t postToBoxBulk(settings *ctx, const char *uid, int64_t boxId, int64_t roleId, const char *urlSl,
                      const char *request, const char *arrayKey, BulkReply *reply,
                      const std::vector<std::string> &keys = {}, const ElementSink &sink = {});
/* True when the calling thread's last postToBox (or postToBoxBulk) got a
 * JSON answer from the provider (whatever its status), or was held back
 * unsent: a refused or unsent request did not take effect, while one
 * without an answer may have. */
bool boxAnswered();

/* postToBox with no effect on the database, the events, the version map or
 * the on-line state: for the schema migration, which runs before the tables
 * have the columns those effects write. 0 only for a reply with status "OK"
 * from a provider of 5.2.0 or later; otherwise the code postToBox would
 * have started from (transport, 59, 320, the status code), its reason left
 * in the thread's error text. */
int32_t postToBoxPlain(settings *ctx, const char *urlSl, const char *request, const char *filePath);

/* Writes the six fields every box request begins with, in order: "op",
 * "clientOs" ("osx"), "clientVersion", "boxId" (the provider's), "email",
 * "accessCode". `json` is a map writer where a key is due. The writer's code
 * (64 for a missing argument). */
int32_t getPostObj(settings *ctx, vuJson json, const boxCreds *box, const char *op);

/* The effect of a failure status `code` (0 counts as 99) of box `boxId` /
 * `uid`, whose local user has role `roleId`, and the code the caller goes on
 * with:
 *  - 4: warning event 234/4 with the message and description of 4; 4;
 *  - 10: the box is removed from the engine, its local folder kept (the
 *    provider-side invitation is dropped unless the user owns the box,
 *    kx_boxerrors.h setBoxInviteDeleter); warning 234/319 with the box
 *    name; 10;
 *  - 47: warning 234/47 with the box name; 0;
 *  - 48: the box is marked removed and gone on the server, its last pulled
 *    ids dropped, and event 244 raised once per uid; 48;
 *  - 11 (kRefusedBoxCredentials): counted in the box's run of refusals
 *    (below); 11 while the run is short, else 10 with the effect of 10 or
 *    the box held;
 *  - any other code: returned unchanged, no effect.
 * Every code but 11 ends the box's run of refusals. The effects are the box
 * module's (BoxErrorHandlers below); this function logs the code and hands
 * it on.
 *
 * Some providers refuse a revoked member's credentials with 11 instead of
 * 10, and 11 may as well be a passing fault of the provider, so one refusal
 * never removes a box. The refusals of a box in a row form a run (a success
 * or any other answer ends it; a transport failure is no answer; a refusal
 * more than kRefusalGapSeconds after the one before begins a new run). The
 * refusal is taken as lasting once the run has kRefusalsInARow refusals and
 * spans kRefusalSpanSeconds of engine time. Then the member's own record
 * (its users row, which the pulled member records and role-change and
 * revoke events keep) decides:
 *  - own record revoked (role 0): the refusal is what the engine already
 *    knows; removed as for 10 at the first refusal, run or not;
 *  - the owner (never revoked), or another box of the same provider was
 *    refused too within the gap (the provider refuses more than this
 *    membership): the box is held: warning 234/319 once, its requests
 *    answered 10 locally without being sent, except one every
 *    kRefusalProbeSeconds; the box's next success lets it go;
 *  - any other member: removed as for 10 (files kept, warning 234/319),
 *    but the provider-side invitation stays, so that the user can
 *    subscribe again should the provider accept the credentials again. */
int32_t handleBoxError(settings *ctx, int64_t boxId, const char *uid, int64_t roleId, int32_t code, const char *desc);

/* The provider's refusal of a box's credentials that is not a revocation
 * as such (the toolkit's identity-file code, which the box endpoint has no
 * other use for), and how its runs are judged (handleBoxError). */
inline constexpr int32_t kRefusedBoxCredentials = VXEC_INVALID_IDFILE;
inline constexpr int32_t kRefusalsInARow = 3;
inline constexpr sec_t kRefusalSpanSeconds = 120;
inline constexpr sec_t kRefusalGapSeconds = 600;
inline constexpr sec_t kRefusalProbeSeconds = 3600;

/* The box side of a failure status: what it does to the box and the host,
 * and the runs of credential refusals. This module reports; the box module
 * (kx_boxerrors.h) decides. Each instance holds the table it was handed
 * when made (setBoxErrorHandlers, kx_boxerrors.h installBoxErrors), kept for
 * the life of the process; without it (or for a NULL entry) a failure
 * status has no effect and keeps its code, and no request is held back. */
struct BoxErrorHandlers {
  /* handleBoxError's effect of failure `code` (never 0) on box `boxId` /
   * `uid`, whose local user has role `roleId`; the code the caller goes on
   * with. */
  int32_t (*failed)(settings *ctx, int64_t boxId, const char *uid, int64_t roleId, int32_t code);
  /* The provider answered a request of box `uid` (NULL allowed) with
   * success. */
  void (*accepted)(settings *ctx, const char *uid);
  /* Whether a request of box `uid` (NULL allowed) is to stay unsent; called
   * once per request, before it would be sent. */
  bool (*paused)(settings *ctx, const char *uid);
};
/* Hands `handlers` to the instance `ctx`; set while it is made, before any
 * other thread sees it. */
void setBoxErrorHandlers(settings *ctx, const BoxErrorHandlers *handlers);

/* A new recipe "cbc-aes-256|<IV>", the IV 16 random bytes in upper-case
 * hexadecimal; *iv (optional) receives the IV. Empty when the random source
 * fails, the reason left in the thread's error text. */
std::string getBoxCipher(std::string *iv = nullptr);
/* Encrypts `text` with the box key and `iv` into hexadecimal text; an empty
 * text (NULL or "") stays empty, while white space is encrypted like any
 * other text. The cipher's code. */
int32_t encryptField(const char *boxKey, std::string_view iv, const char *text, std::string *out);

/* 0 when `email` is one of the user's addresses (the login address, or one
 * of the cached list, ASCII case ignored: kx_emails.h) or empty; 25 when it
 * is not; the code of a failed list fetch. */
int32_t haveEmail(settings *ctx, const char *email);

}  // namespace kx

#endif
