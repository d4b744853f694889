/*
 * Pull processing: one pull of one box. The request names, per table and
 * node, the last server id this engine already has (kx_pull.h); the
 * provider answers with the records that follow, in creation order, and
 * says whether more are waiting. Member, file and folder, and version
 * records are applied here; event records go to kx_pulled.h. New folder
 * records make their folders on disk, new versions are queued for download
 * (kx_download.h); names arrive encrypted with the box key.
 *
 * A pulled record is input from any member of the box, or from the
 * provider, and is checked before it is used: a path that fails
 * checkPulledPath, a file whose parent folder is unknown, a version whose
 * file or author is unknown, a record longer than kMaxBoxReplyBytes, and a
 * record whose id this engine pulled already are skipped with a warning
 * (their pull id stored, so the pull moves on; a warning that repeats for
 * many records of one reply is counted after the first few); nothing is
 * ever written outside the box's folder.
 *
 * A reply is applied in creation order (micro time, table, id) even when
 * its records come in another, so that a dependency is always known before
 * what depends on it. "Pulled already" means at or below the id the request
 * was sent with, or brought earlier in the same reply; a stored pull id
 * only rises.
 *
 * Runs on the pull thread with that thread's database connection (tests
 * call it from their own thread).
 */
#ifndef KX_PULLPROC_H
#define KX_PULLPROC_H

#include <stdint.h>

#include <string>
#include <string_view>

#include "vu_json.h"

struct settings;

namespace kx {

/* The thread-local stamp of the pull run (seconds): the pull thread sets it
 * when it dequeues a box; downloads queued by the run carry it, and the
 * thread releases them with it afterwards. */
int64_t pullStamp();
void setPullStamp(int64_t stamp);

/* Pulls box `uid` once: builds and sends the request and applies the
 * records of the reply in creation order. *hasMore is set when the provider says
 * more records wait and every record of this reply was applied. The
 * request's code (kx_proto.h postToBoxBulk: 10, 48, transport codes, 59 for
 * a reply that is no JSON or longer than kMaxPullReplyBytes); 0 also when
 * the box is unknown or being removed (nothing sent), when the reply has no
 * "records", and when a record could not be applied (the rest of the reply
 * is then left for a later pull).
 *
 * The reply is kept as its text and each record is parsed when it is
 * applied (kx_reply.h), so that a reply takes little more memory than its
 * length: a record longer than kMaxBoxReplyBytes, which no member can
 * write, is skipped with a warning like any record refused. */
int32_t pullProcessor(settings *ctx, const char *uid, bool *hasMore);

/* Applies the pull reply `reply` (its text) to box `uid` as pullProcessor
 * applies the reply it received, without a request: the reply's version
 * and status are not looked at. For tests and fuzzing. The codes of
 * pullProcessor after its request (59 for a reply that does not read). */
int32_t applyPullReply(settings *ctx, const char *uid, std::string_view reply, bool *hasMore);

/* The request JSON of a pull of box `boxId` (for tests and the log): the
 * common fields, "boxTime" 1 when `microTime` is 0, then the per-table
 * arrays of last pulled ids by node. */
std::string pullRequestJson(settings *ctx, int64_t boxId, int64_t microTime, const char *accessCode,
                            const char *email, int64_t serverId, int32_t *code);

}  // namespace kx

#endif
