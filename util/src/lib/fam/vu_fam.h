/*
 * Folder monitor: watches one folder tree and reports changes of the files
 * and folders in it as change events: created, deleted, modified and moved,
 * each with the path concerned (for a move the old and the new path).
 *
 * The change stream underneath reports changed paths with flags. The monitor
 * keeps tables between paths and inode numbers to tell what a change was, and
 * reports a path that vanished only one to two seconds later, so that the
 * other half of a rename can still claim it and make it one move. The box
 * engine starts one monitor on the box root; its "fam" thread takes the
 * events from the handler it passed.
 *
 * What the events mean to their receiver, applied in the order they come:
 *  - created: the path exists (a created file is followed by modified). A
 *    created folder comes with what is in it, without events of its own: the
 *    receiver looks into it; when it is already gone by then, the receiver
 *    looks into it wherever a later move takes it. Created on a path the
 *    receiver knows replaces what it knew there;
 *  - moved: the old path and everything below it now stand under the new
 *    path, replacing what stood there. A receiver that does not know the old
 *    path takes the new one as created: what came with a created folder can
 *    move on before the receiver looks into that folder, and only the move
 *    tells where it went;
 *  - deleted: the path and everything below it are gone. A path may be
 *    reported deleted that was never reported created (it came and went
 *    while the receiver might have seen it);
 *  - modified: a file's contents or attributes changed;
 *  - dropped: changes below the path may have been missed (the system's
 *    event queue overflowed, or a folder could not be watched, for instance
 *    at the watch limit). The monitor has reported what it could tell from
 *    the disk; contents changed meanwhile are known only to a receiver that
 *    compares the tree with what it knows, which it should do.
 * Every change in the tree ends in such events, also when files and folders
 * are renamed and moved faster than the monitor examines them.
 *
 * Paths in events are absolute, in NFC, without a final "/". The handler is
 * called on the stream's delivery thread and on the monitor's cleaner thread
 * (for deletions), one call at a time, in the order the monitor decided the
 * events; it must accept calls from both threads; it owns each event and
 * frees it with vuFamEventFree. It must not stop its own monitor.
 */
#ifndef VU_FAM_H
#define VU_FAM_H

#include <stdbool.h>

#include "vu_base.h"
#include "vu_log.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds of change. vuFamAttrib is defined but never produced. */
typedef enum vuFamEventType : int32_t {
  vuFamCreated = 1,
  vuFamDeleted = 2,
  vuFamModified = 4,
  vuFamMoved = 8,
  vuFamAttrib = 16,
  vuFamDropped = 32,
} vuFamEventType;

/* One change; the receiver owns it. */
typedef struct vuFamEvent {
  int32_t eventType;   /* vuFamEventType */
  alloc_chars srcPath; /* the path concerned; for a move the old path */
  alloc_chars dstPath; /* for a move the new path, else NULL */
} vuFamEvent;

/* Receives each event with the context given at start, and owns the event. */
typedef void (*vuFamHandler)(vuFamEvent *event, ptr context);

typedef struct famCtx *vuFamCtx;

/* Starts a monitor on the folder tree at `path` under `name` (also the name
 * of its cleaner thread) and registers what is in the tree now, without
 * events. NULL when the stream or the cleaner thread cannot be started, with
 * a CRIT log line and the reason in the last error; the caller may try
 * again later. */
vuFamCtx vuFamMonitorFilePath(trans_chars path, trans_chars name, vuFamHandler handler, ptr context);
/* Stops the stream (a handler call in progress is waited for; none follows),
 * waits up to 5 s for the cleaner thread (cancelling it after that) and frees
 * the monitor. Returns NULL; NULL is allowed. */
vuFamCtx vuFamKillMonitor(vuFamCtx monitor);
/* True when the handle is NULL or the monitor is being stopped. */
bool vuFamQuit(vuFamCtx monitor);

/* A new event with copies of the texts (dstPath may be NULL). */
vuFamEvent *vuFamEventNew(int32_t eventType, trans_chars srcPath, trans_chars dstPath);
/* Frees the texts and the event; NULL is allowed. Returns NULL, so it serves
 * as the release function of a list of events. */
void *vuFamEventFree(void *event);
/* "created", "deleted", "modified", "moved", "attrib", "dropped", or
 * "unknown". */
perm_chars vuFamEventTypeString(int32_t eventType);
/* "famEvent type: %s file: [%s] dest: [%s]" (without " dest: [...]" when
 * there is no destination) as new text; NULL for a NULL event. */
alloc_chars vuFamEventString(const vuFamEvent *event);
/* Logs the event at `level` with the caller's position: "<prefix> famEvent
 * type: ... file: [...]" as above, or "<prefix> famEvent (null)". */
void vuFamLogEventFunc(uint32_t level, trans_chars srcPath, trans_chars function, int32_t line,
                       const vuFamEvent *event, trans_chars prefix);

#define vuFamLogEvent(level, event, prefix) \
  vuFamLogEventFunc((level), __FILE__, __func__, __LINE__, (event), (prefix))

#ifdef __cplusplus
}
#endif

#endif
