/*
 * Application events: every engine thread and the provider toolkit queue
 * events (code 230-250, a 64-bit number, an optional text) for the
 * "dispatch" thread, which hands them one at a time, in order, to the host's
 * callback. Queuing never waits for the dispatch thread and never fails.
 *
 * On the way some codes are filtered: an off-line report (235) reaches the
 * host once per outage, a blocked-file report (237) only when the path's
 * state changes, a gone box (244) is removed locally and reported by name,
 * and transfer counts (238) are coalesced to about one event per second.
 * Delivering 245 or 246 raises the instance's quit flag.
 *
 * The dispatch thread also refreshes the single-instance marker every 3
 * seconds (stopping the engine with event 245/317 when another instance with
 * a lower process id took the folder over), reports boxes marked gone on the
 * server and purges rows that no longer belong to a box.
 *
 * Every time decision here reads the engine clock (kx_clock.h), which a
 * test may set and move by hand; waits end when the clock moves or the
 * instance quits.
 */
#ifndef KX_EVENTS_H
#define KX_EVENTS_H

#include <stdarg.h>
#include <stdint.h>

#include <optional>
#include <string>

#include "kx_bits.h"
#include "vu_base.h"

struct settings;

namespace kx {

struct AppEvent;
struct DbCon;

/* The event codes the host's callback receives. */
inline constexpr int32_t kEventCreated = KXB_evt_Created;
inline constexpr int32_t kEventDeleted = KXB_evt_Deleted;
inline constexpr int32_t kEventModified = KXB_evt_Modified;
inline constexpr int32_t kEventError = KXB_evt_Error;
inline constexpr int32_t kEventWarning = KXB_evt_Warning;
inline constexpr int32_t kEventUpdateStatus = KXB_evt_UpdateStatus;
inline constexpr int32_t kEventFileRestored = KXB_evt_FileRestored;
inline constexpr int32_t kEventFileBlocked = KXB_evt_FileBlocked;
inline constexpr int32_t kEventTransferring = KXB_evt_Transferring;
inline constexpr int32_t kEventInvite = KXB_evt_Invite;
inline constexpr int32_t kEventBoxRename = KXB_evt_BoxRename;
inline constexpr int32_t kEventUnsubscribe = KXB_evt_Unsubscribe;
inline constexpr int32_t kEventCheckPass = KXB_evt_CheckPass;
inline constexpr int32_t kEventSaveTo = KXB_evt_SaveTo;
inline constexpr int32_t kEventBoxGone = KXB_evt_BoxGone;
inline constexpr int32_t kEventShutdown = KXB_evt_Shutdown;
inline constexpr int32_t kEventBug2686 = KXB_evt_Bug2686;
inline constexpr int32_t kEventStarted = KXB_evt_Started;
inline constexpr int32_t kEventOpenReq = KXB_evt_OpenReq;
inline constexpr int32_t kEventVersionChanged = KXB_evt_VersionChanged;
inline constexpr int32_t kEventWsFailure = KXB_evt_WsFailure;

/* Box state bit: gone on the provider (kx_bits.h's kBoxGoneRemote). */
inline constexpr int64_t kBoxStateGone = kBoxGoneRemote;
/* How long a provider counts as off-line after its last failed request. */
inline constexpr sec_t kOfflineSeconds = 60;
/* Least time between two purges of orphan rows. */
inline constexpr sec_t kPurgeSeconds = 300;

/* Queues an event; `format` NULL queues it without text. Any thread; a
 * missing instance drops the event. */
void aevPush(settings *ctx, int32_t type, int64_t stuff, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void aevPushV(settings *ctx, int32_t type, int64_t stuff, const char *format, va_list args)
    __attribute__((format(printf, 4, 0)));
/* Queues an event with `text` as it is (NULL: no text). */
void aevPushText(settings *ctx, int32_t type, int64_t stuff, const char *text);
/* A transfer started (`delta` +1) or ended (-1): the instance's count of
 * running transfers, and event 238 (kEventTransferring) with the new
 * count. Any thread. */
void countTransfer(settings *ctx, int64_t delta);

/* A file that will not sync: warning 234 with `code` (the cause) and
 * {"file": boxPath}, queued once per file and cause for the life of the
 * instance, not once per pass. Any thread. */
void warnFileOnce(settings *ctx, int32_t code, const std::string &boxPath);
/* The cause `code` of `boxPath` went away: a later return warns again. */
void forgetFileWarning(settings *ctx, int32_t code, const std::string &boxPath);

/* Applies the filter of the event's code and calls the callback when the
 * event survives; the event is consumed either way. Only the thread that
 * dispatches (the "dispatch" thread, or a test's own thread while the
 * instance is not started) calls it; 244 uses that thread's connection. */
void handleAppEvent(settings *ctx, AppEvent &ev);

/* The body of the "dispatch" thread. */
void dispatchThread(settings *ctx);

/* On the dispatch thread, hands every queued event to the host at once
 * (handleAppEvent); on any other thread it does nothing. A fatal stop calls
 * it (noticeFatalStop): on the dispatch thread, its own event would
 * otherwise wait for the thread that stops. */
void deliverQueuedIfDispatching(settings *ctx);

/* What a fatal stop (kx_fatal.h) tells the host: queues event 245 with 307
 * and `message`, and on the dispatch thread delivers it at once. Every
 * instance hands it to its fatal stop when made (fatalNotice,
 * kx_inst_threads.h). */
void noticeFatalStop(settings *ctx, const char *message);

/* Queues event 244 once per run for every box marked gone on the server,
 * and at most every 300 s, when cleanBoxLeftOvers is set, clears it and
 * deletes events, users, files and versions whose box (or file) is gone.
 * Run by the dispatch thread, and by kxStart before the threads start, on
 * the calling thread's connection. */
void cleanGoneBoxes(settings *ctx);

/* Waits until the engine clock reaches `tm` (milliseconds); true when it
 * ended early because the instance quit. */
bool waitUntil(settings *ctx, msec_t tm);

/* The second until which the provider at `url` counts as off-line; 0 when
 * it is on-line. Any thread. */
sec_t providerOfflineUntil(settings *ctx, const char *url);

/* The log word of an event code. */
const char *eventWord(int32_t type);

/* Coalescing of transfer events (238): the first event is delivered at
 * once; further events of the same second are merged; the final state
 * (transfers running or not) is delivered at the latest on the first idle
 * check after the second in which it changed. Each call returns the count
 * to deliver, if any. Used by one thread only. */
class TransferCoalescer {
 public:
  /* A transfer event with `count` running transfers, in second `now`. */
  std::optional<int64_t> onEvent(int64_t count, sec_t now);
  /* A dispatch round in which no transfer event came, in second `now`. */
  std::optional<int64_t> onIdle(sec_t now);
  bool pending() const { return pendingSec_ != 0; }
  /* The second after which onIdle delivers a leftover state; 0 when it
   * would deliver none, however late it is called. */
  sec_t leftoverAfter() const { return pendingSec_ != 0 && delivered_ != newest_ ? pendingSec_ : 0; }

 private:
  sec_t pendingSec_ = 0; /* second of the last handled event; 0 none */
  int64_t lastCount_ = 0;
  bool newest_ = false;    /* state of the newest event */
  bool delivered_ = false; /* state last delivered */
  bool second_ = false;    /* OR of the states seen in the pending second */
};

}  // namespace kx

#endif
