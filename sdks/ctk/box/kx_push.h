/*
 * The "push" thread: sends what was made locally and not yet acknowledged by
 * the provider. Each cycle it completes one requested box deletion, posts
 * one box still to be created (when the instance has credentials), invites
 * the members waiting with a packed invitation (telling the user of each
 * one sent: warning event 234 with 338 and {"email"}; one given up is error
 * event 233 with 321 or 336, as newUser answers), posts the unposted box
 * events of members who may write, posts the folder-information records the
 * pull queued (migrations), asks for a pull of every box it posted to, and
 * releases the secrets whose grace in the log cleaner is over.
 *
 * A cycle runs every 60 s of the engine clock (kx_clock.h engineNowMs) from
 * its own start, or at once when another thread raises the instance's
 * pushRequest (requestPush). The request is taken at the start of a cycle,
 * so one raised while a cycle runs starts the next cycle right after it.
 *
 * The secrets cleaner: a secret the toolkit no longer needs (cleanerDel)
 * stays masked in the log for another 120 s, so that lines still queued in
 * the logger are cleaned, and is then removed from the process-wide
 * cleaner. The instance keeps these secrets in cleanTable (kx_services.h
 * registerToClean / unCleaner); pruneCleaner releases the expired ones.
 */
#ifndef KX_PUSH_H
#define KX_PUSH_H

#include <stdint.h>

#include "vu_base.h"

struct settings;

namespace kx {

/* Engine-clock time between the starts of two timed push cycles. */
inline constexpr msec_t kPushCycleMs = 60000;
/* The longest single sleep of the push thread between cycles: a system
 * clock moved under the engine clock is noticed by then. The thread
 * otherwise sleeps until the next cycle is due or a request wakes it. */
inline constexpr msec_t kPushWaitCapMs = kPushCycleMs;

/* Queues a folder-information post (event 0x1000 about file fileId /
 * fileNodeId in folder folderId / folderNodeId of box boxId) for the push
 * thread. Any thread; kept in memory only. */
void addMigration(settings *ctx, int64_t boxId, int64_t fileNodeId, int64_t fileId, int64_t folderNodeId,
                  int64_t folderId);

/* Raises pushRequest and wakes the push thread: a cycle starts at once, or
 * right after the one running. Any thread. */
void requestPush(settings *ctx);

/* Removes from the log cleaner, and from cleanTable, every secret whose
 * time (toolkit clock, seconds) lies before the engine clock's second, or
 * every secret with `all`. A secret registered again meanwhile (unCleaner)
 * is not touched. Run by each push cycle and by kxStop (with `all`). */
void pruneCleaner(settings *ctx, bool all);

/* One push cycle (steps 2-9: deletion, creation, members, events, migrations,
 * pull requests, cleaner) on the calling thread's connection. The thread
 * runs it; tests call it directly on an instance that is not started. */
void pushCycle(settings *ctx);

/* The body of the "push" thread; returns when the instance quits. */
void pushThread(settings *ctx);

}  // namespace kx

#endif
