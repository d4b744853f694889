/*
 * The instance's application events and what the dispatch thread reports
 * (a part of the engine instance, kx_record.h): the event queue and the
 * host's callback, the provider on-line states, the paths reported blocked,
 * the files warned of, the boxes reported gone and the running transfers
 * (kx_events.h).
 */
#ifndef KX_INST_EVENTS_H
#define KX_INST_EVENTS_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "vu_base.h"

struct settings;

namespace kx {

/* One queued application event (appEv). */
struct AppEvent {
  int32_t type = 0;
  int64_t stuff = 0;
  bool hasText = false;
  std::string text;
};

/* The host's event callback (the public interface's eventHandler). */
using EventCallback = void (*)(int32_t type, int64_t stuff, const char *text, void *userData);

struct EngineEvents {
  /* The event queue (appEvs) and the callback, under evMux; evCv wakes the
   * dispatch thread. Events queued before kxStart wait for it; those still
   * queued when the instance is freed are dropped undelivered. */
  std::mutex evMux;
  std::condition_variable evCv;
  std::deque<AppEvent> appEvs;
  EventCallback evcb = nullptr;
  void *evcbCtx = nullptr;

  /* Written by the dispatch thread (and kxStart before it runs), read by
   * any thread, each under its own lock (kx_events.h): provider URL to the
   * second until which it counts as off-line (0: on-line); local paths
   * reported blocked; uids of boxes reported gone. */
  std::mutex providerMux;
  std::map<std::string, sec_t> providerStats;
  std::mutex alertsMux;
  std::set<std::string> alerts;
  /* Files warned of as not syncing: (cause, box path); warnFileOnce. */
  std::mutex fileWarnedMux;
  std::set<std::pair<int32_t, std::string>> fileWarned;
  /* Pauses for room told and not over: the notice's cause (roomFor) to
   * the most bytes a paused write waits for beyond the reserve. A pause
   * is over, and its notice ended, once that much is free. */
  std::mutex roomMux;
  std::map<std::string, uint64_t> roomPauses;
  std::mutex goneMux;
  std::set<std::string> goneBoxes;
  /* How the dispatch thread removes a box reported gone (kx_boxlife.h
   * removeBox), handed in when the instance is made, so that the event
   * queue, which every layer reaches, includes nothing of the box life
   * above it. NULL: a gone box is reported and left in place. Set before
   * any other thread sees the instance. */
  int32_t (*removeBox)(settings *ctx, const char *uid, bool deleteInvite, bool keepLocal) = nullptr;
  /* The second of the next purge of orphan rows (dispatch thread), and the
   * request for one. */
  sec_t nextPurge = 0;
  std::atomic<bool> cleanBoxLeftOvers{false};

  /* Running transfers (event 238). */
  std::atomic<int64_t> xferCnt{0};
};

}  // namespace kx

#endif
