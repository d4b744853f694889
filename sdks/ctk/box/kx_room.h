/*
 * Failures on this machine and the room on the disks the engine writes to.
 * A failure that is no one's but this machine's (a full disk, no file
 * descriptor left, a folder that cannot be written) is told to the user as
 * what it is, once per cause, and never blamed on the provider; a write that
 * would leave a file system without its reserve pauses instead, told once
 * per pause, until room returns.
 *
 * Every engine thread that writes asks here first; the database layer
 * (kx_db.h) and the dispatch thread's marker refresh reach roomFor and
 * reportLocalFailure through the table each instance is handed when made
 * (DbUpcalls), for this module queues its notices on the event queue
 * (kx_events.h), which sits above the database layer and includes nothing
 * of this one. Which causes were told is kept with the instance
 * (tk_notice.h), the pauses in its events part (kx_inst_events.h).
 */
#ifndef KX_ROOM_H
#define KX_ROOM_H

#include <stdint.h>

#include <string>

#include "vu_base.h"

struct settings;

namespace kx {

/* --- Failures on this machine ------------------------------------------------------------------ */

/* Whether `code` is a failure on this machine rather than the provider's:
 * 68 (out of memory), 69 (cannot open: no descriptor left, no permission),
 * 70 (cannot write) and 85 (cannot write a file). */
bool isLocalFailure(int32_t code);

/* How long a local failure's cause may go unmet before it counts as over,
 * so that its return is told again (engine seconds). */
inline constexpr sec_t kLocalFailureQuietSeconds = 900;

/* Tells the user of a failure on this machine with result `code`, once per
 * cause: event 233 with the cause's code and the error JSON {"path": the
 * folder concerned, "error": the system's text of the cause}, either member
 * left out when it does not apply. The cause is what the failure had in
 * common with the next ones: the calling thread's last request failing on
 * this machine (tkLocalFailure, tk_http.h), else no file descriptor left
 * (69, no folder), else a folder where nothing can be written (70 with
 * `folder`, or the configuration folder when none is given, and the
 * system's error), else a file system short of space (70 with that folder
 * or, without `folder`, the one of the download, post, upload and temporary
 * folders that lies on a file system of its own). A failure without such a
 * cause (the next try may not meet it), and a file that was gone when it
 * was to be read, are only logged. A cause is told when it is first met,
 * and again when it comes back after kLocalFailureQuietSeconds without it;
 * a file system short of space is told for the configuration folder or box
 * root it holds, as one pause that ends when room returns (roomFor).
 * Any thread. */
void reportLocalFailure(settings *ctx, int32_t code, const char *folder);

/* --- Room on the disks the engine writes to ---------------------------------------------------- */

/* The free bytes that the engine's own writes (chunks, joined contents,
 * copies) leave on a file system of `total` bytes, for the databases and
 * the rest of the machine: 1 % of it, at least 1 MiB (what the databases'
 * writes need) and at most 100 MiB. */
inline constexpr uint64_t kRoomReserveMin = 1u << 20;
inline constexpr uint64_t kRoomReserveMax = 100u << 20;
uint64_t roomReserve(uint64_t total);

/* How often a transfer paused for room looks at the free room again (real
 * milliseconds: the kernel tells no one when room returns). */
inline constexpr int64_t kRoomRecheckMs = 1000;

/* Whether `bytes` more fit on the file system of `folder` and leave its
 * reserve free (a cheap statvfs; true when the room cannot be read). When
 * they do not, writing there pauses, and the pause is told once: event 233
 * with 70 and {"path": the configuration folder or box root that `folder`
 * lies in (else `folder`), "error": the system's text of ENOSPC, "room": the
 * bytes left, in decimal}; the calling thread's database log is then
 * checkpointed small (dbShrinkLog). The pause is over once a later call
 * finds free beyond the reserve the most bytes a paused call asked for;
 * its notice then ends, so that the next pause is told again. A write that
 * failed for want of room (reportLocalFailure, ENOSPC) counts as a pause of
 * the same place. Any thread. */
bool roomFor(settings *ctx, const std::string &folder, uint64_t bytes);

/* Waits until roomFor(folder, bytes) holds: looks every kRoomRecheckMs,
 * and ends when the instance quits. False when it ended on quit without
 * room. */
bool waitForRoom(settings *ctx, const std::string &folder, uint64_t bytes);

}  // namespace kx

#endif
