/*
 * The "fam" thread: turns the folder monitor's change events (fam/vu_fam.h)
 * on the box root into markings of the activity work queue (kx_activity.h)
 * and runs the full rescans.
 *
 * A changed file marks its folder (flags 2); a created, deleted or moved
 * folder marks its parent as a folder change (flags 6); a move marks both
 * ends. A created folder is marked itself as well: the monitor takes in a
 * new folder whole, without events for what is already in it, so the
 * folder is read after the report (a run that read it just before could
 * have missed a file moved in meanwhile). Events on a box's own folder start the posting of a new box's root
 * (created), remove a box whose folder was deleted, or rename a box whose
 * folder got a new name (event 240). Symbolic links are never followed and
 * raise nothing. When the monitor reports that it lost events (queue
 * overflow, a folder it could not watch), every folder of the affected box
 * is queued for a rescan, and rescans recur from then on as in network mode
 * 240 even where the mode asks for none, since an unwatched folder would
 * otherwise never be looked at again.
 *
 * The full rescan (famScan) runs at start, after the box root came back,
 * and, in network modes 240 to 242, periodically: every 120, 60 or 30
 * seconds per started 10,000 locally kept files.
 *
 * The box root itself vanishing (a disk unmounted, the folder removed or
 * replaced) is not a deletion of the boxes in it: the boxes and their
 * synchronisation state are kept, the instance's rootGone flag stops every
 * folder run, event 234 with 334 and a log line report it, and once a folder
 * stands at the box root again a new monitor starts and a full rescan
 * follows. The engine never makes the box root itself again (on an
 * unmounted disk that would put an empty folder on the mount point).
 *
 * famCb runs on the monitor's threads and only queues the event; everything
 * else runs on the fam thread with its own database connection. Between
 * events the fam thread sleeps on its queue (famEvCv) until an event, quit
 * (famStop wakes it), a moved test clock, the next periodic rescan on the
 * engine clock, or the next look at the box root's identity: every 2 s
 * while it stands, every 250 ms while it is missing.
 */
#ifndef KX_FAM_H
#define KX_FAM_H

#include <stdint.h>

#include "fam/vu_fam.h"
#include "vu_base.h"

struct settings;

namespace kx {

/* Seconds per started 10,000 wanted files of the periodic rescan in network
 * mode `mode`; 0 for a mode without one. */
int64_t scanFactor(int64_t mode);
/* The second of the next periodic rescan after one at `now`: now + factor x
 * ceil((wanted + 1) / 10000); 0 when the mode has no rescans and no events
 * were lost (`lostEvents` makes mode 239 rescan as 240 does). */
sec_t nextScanTime(int64_t mode, int64_t wanted, sec_t now, bool lostEvents);

/* Starts the monitor on the box root (kxStart, before the fam thread). A
 * missing box root is not a failure: the instance starts with rootGone set
 * and the fam thread waits for the root. 0, or the monitor's failure (70)
 * when the root is there but cannot be watched, logged here: the caller
 * goes on without the monitor. */
int32_t famStart(settings *ctx);
/* Stops the monitor (kxStop, before the fam thread is joined). */
void famStop(settings *ctx);

/* The monitor's handler: queues the event for the fam thread. */
void famCb(vuFamEvent *event, ptr context);
/* Handles one event on the calling thread (the fam thread; tests). The
 * event stays the caller's. */
void famProcessor(settings *ctx, const vuFamEvent *event);
/* The full rescan on the calling thread: removes the boxes whose folder is
 * gone from a present box root, queues every folder as background work and
 * plans the next periodic rescan; nothing when the box root is missing.
 * Answers the second of the next rescan (0: none planned). */
sec_t famScan(settings *ctx);
/* True when the box root is missing or is no longer the folder the monitor
 * was started on. */
bool boxRootVanished(settings *ctx);

/* Body of the thread "fam". */
void famThread(settings *ctx);

}  // namespace kx

#endif
