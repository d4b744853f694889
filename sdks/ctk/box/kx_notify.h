/*
 * Change notifications: the "ws" thread keeps one websocket (kx_ws.h) per
 * provider, registers every box of that provider on it, compares the ids the
 * provider reports with the ids already pulled and queues a box for the pull
 * thread when it is behind. A provider whose websocket cannot be opened has
 * its boxes polled instead, one box per pass of at least 3 s. A sanity run,
 * first 60 s after the start, pulls boxes that were not pulled for 3 hours
 * and drops file rows whose posting never came back from the provider.
 *
 * The notification protocol (text frames on <provider url>kxws):
 *   client → provider, one object per frame:
 *     {"op":"register","uid":u,"email":e,"accessCode":c}
 *     {"op":"unregister","uid":u}   {"op":"verify","uid":u}   {"op":"logout"}
 *   provider → client, one or more objects per message:
 *     status: {"uid":u,"status":"ok"|"invalid"|other}
 *     update: {"uid":u,"events":[ids],"files":[ids],"users":[ids],"versions":[ids]}
 *   A close frame whose reason is JSON with "status":"invalid" asks for a new
 *   subscription. An update object confirms a registration; a status object
 *   refuses it.
 *
 * Ownership and threads: "ws" creates, opens, closes and frees every
 * connection state and box state; the I/O thread "wsio" (kx_wsio.h) holds a
 * connection state from the moment "ws" hands it over (refCnt 1) until its
 * close handling let go (refCnt 0). "ws" never touches the socket of a held
 * connection, "wsio" never one it does not hold. Both are shared_ptr so that
 * a connection or box named by a queued message outlives its removal from the
 * maps.
 */
#ifndef KX_NOTIFY_H
#define KX_NOTIFY_H

#include <stdint.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vu_base.h"

struct settings;

namespace kx {

struct curlWsParams;
struct DbCon;

/* Types of an outgoing message (wsmsg), also the box's lastRequest. */
enum : int64_t { kWmVerify = 0, kWmRegister = 1, kWmUnregister = 2, kWmLogout = 3 };
/* Types of a box event (pushBoxEvent). */
enum : int32_t { kBoxEvDequeued = 1, kBoxEvPullDone = 2 };

/* The back-off steps in minutes, and the opens within an hour after which a
 * failing open raises event 250. */
inline constexpr int32_t kWsBackOffSteps[] = {1, 2, 5, 10};
inline constexpr size_t kWsOpensForEvent = 4;
/* Least seconds between two polls of one provider's boxes. */
inline constexpr sec_t kPollSeconds = 3;
/* A box not pulled for this long is pulled by the sanity run. */
inline constexpr sec_t kSanityPullSeconds = 10800;
/* The longest cycle of "ws" (between two fallback passes while no
 * provider is polled). */
inline constexpr int64_t kWsCycleMs = 30000;

struct providerCon;

/* The subscription state of one box (boxStat); owned by "ws". */
struct boxStat {
  std::weak_ptr<providerCon> pc;
  std::string uid;
  int64_t boxId = 0;
  std::string email;
  std::string accessCode; /* a secret: to the provider only, never logged */
  int64_t intBoxId = 0;
  sec_t lastPullCompleted = 0;
  sec_t lastPulledAt = 0;
  std::atomic<int64_t> lastRequest{-1}; /* set by "wsio" when it sends */
  bool isQueued = false;
  bool pullQueued = false;
  sec_t conStamp = 0;
  bool isInvalid = false;
  int64_t useStamp = 0; /* the last update that found the box */
};

/* One outgoing message (wsmsg); `msg` is empty for a logout. */
struct wsmsg {
  std::string msg;
  int64_t type = kWmVerify;
  std::shared_ptr<boxStat> bs;
};

/* The state of one provider's connection (providerCon). Fields marked "ws"
 * belong to the notification thread alone; the queues lock themselves; the
 * atomics are read by both threads. */
struct providerCon {
  settings *ctx = nullptr;
  curlWsParams *con = nullptr; /* owned; recvFunc wsioCb with this record */
  std::string url;             /* the provider URL (without "kxws") */
  sec_t bornAt = 0;
  std::deque<sec_t> conList;           /* "ws": successful opens within the hour */
  std::atomic<sec_t> connectedAt{0};   /* 0: not connected */
  std::atomic<bool> hasWsIssues{false}; /* the last open failed: poll */
  sec_t lastPollAt = 0;                /* "ws" */
  std::atomic<sec_t> nextAttempt{0};   /* 0: no back-off running */
  std::atomic<int32_t> backOff{0};     /* minutes */
  int64_t touched = 0;                 /* "ws": the last update that found a box of it */
  sec_t lastOpenStamp = 0;             /* "ws": connectedAt of the last open */
  bool logoutQueued = false;           /* "ws" */
  std::atomic<bool> loggedOut{false};
  std::atomic<int> frameNo{0};
  std::string instr; /* "wsio": the message being assembled */
  std::atomic<int> refCnt{0};
  std::mutex qMux; /* wsout, wsin */
  std::deque<wsmsg> wsout;
  std::deque<std::string> wsin;
  std::set<std::string> boxSet; /* "ws" */
  std::set<std::string> toAdd, toDel;
  std::atomic<size_t> boxCount{0}; /* boxSet's size, for "wsio" */
  ~providerCon();
};

/* A connection state for `url` (the provider URL ending in "/") whose
 * connection's receive callback is wsioCb; NULL without a URL. */
std::shared_ptr<providerCon> pcNew(settings *ctx, const std::string &url);
/* A box state. */
std::shared_ptr<boxStat> bsNew(const std::string &uid, const std::string &email, const std::string &accessCode,
                               int64_t boxId, int64_t intBoxId);

/* A box is subscribed when its registration was confirmed on the
 * connection's current open. */
bool isSubscribed(const boxStat &bs);

/* The body of the "ws" thread. */
void wsThread(settings *ctx);

/* Asks "ws" to look at box `uid` soon: pulled through the websocket's next
 * notification when it is live, otherwise queued for a pull. NULL is
 * ignored. Any thread. */
void pullRequest(settings *ctx, const char *uid);
/* Reports a box to "ws" from the pull thread: kBoxEvDequeued (the pull thread
 * took it from its queue) or kBoxEvPullDone (a pull completed at `value`
 * seconds). Any thread. */
void pushBoxEvent(settings *ctx, const char *uid, int32_t type, int64_t value);
/* Asks "ws" to run its subscription update (a box was added or removed)
 * and wakes it. Any thread; "ws" sleeps through a raised updateRequest
 * that comes without this wake until its cycle ends (30 s). */
void requestSubscriptionUpdate(settings *ctx);

/* One parsed notification object (wsResponse). */
enum keyType : int { ktUnknown = 0, ktStatus = 1, ktUid = 2, ktEvents = 3, ktFiles = 4, ktUsers = 5, ktVersions = 6 };
enum resType : int { rtUnknown = 0, rtStatus = 1, rtUpdate = 2 };
enum resStatus : int { rsNone = 0, rsOk = 1, rsInvalid = 2, rsError = 3 };
struct wsResponse {
  providerCon *pc = nullptr;
  int32_t code = 325; /* 325 outside an object, 0 in a valid one, 59 invalid */
  keyType lastkey = ktUnknown;
  resType type = rtUnknown;
  resStatus status = rsNone;
  std::string uid;
  /* A list the object gave (possibly empty), or none. */
  std::optional<std::vector<int64_t>> events, files, users, versions;
};

/* The state "ws" keeps across cycles; owned by the thread (tests make their
 * own to drive the steps one by one). */
struct NotifyState {
  settings *ctx = nullptr;
  DbCon *db = nullptr; /* the calling thread's connection */
  std::map<std::string, std::shared_ptr<boxStat>> boxMap;
  std::map<std::string, std::shared_ptr<providerCon>> providerMap;
  std::map<int64_t, int64_t> fileIdMap;
  sec_t nextSanity = 0;
  sec_t lastFallback = 0;
  /* Numbers the subscription updates (the stamps of useStamp and touched):
   * a counter, so that two updates within one tick of a stopped test clock
   * still tell apart. */
  int64_t updateSeq = 0;
};

/* The subscription update: reads the boxes, opens connections that are not
 * live and queues registrations, unregistrations and logouts. */
void updateSubs(NotifyState &ns);
/* The next box of `pc` to poll, or none; may set updateRequest when a
 * reconnection became due. */
std::shared_ptr<boxStat> box2Poll(NotifyState &ns, providerCon &pc);
/* Queues the box for the pull thread unless it waits there already. */
void pullBox(NotifyState &ns, boxStat &bs);
/* Acts on one parsed object (the parser's end-of-object handler). */
void parseTraffic(NotifyState &ns, const wsResponse &r);
/* True when one of `ids` is above the last pulled id of the box's `table`
 * (node 1). */
bool needPull(settings *ctx, int64_t boxId, int32_t table, const std::vector<int64_t> &ids);
/* Advances the back-off 1, 2, 5, 10, 10 ... minutes. */
void setNextAttempt(providerCon &pc);
/* Serves the uids waiting in requestQueue. */
void dispatchRequests(NotifyState &ns);
/* Drains the box events into the box states. */
void checkBoxQueue(NotifyState &ns);
/* The sanity run. */
void doSanityPulls(NotifyState &ns);
/* Parses every message waiting in the connections' wsin. */
void parseIncoming(NotifyState &ns);
/* Closes every connection "wsio" no longer holds, for at most 2000 ms, and
 * empties the maps. */
void closeAll(NotifyState &ns);

}  // namespace kx

#endif
