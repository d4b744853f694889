/*
 * The push thread and the secrets cleaner (kx_push.h).
 *
 * Each step of a cycle works one row at a time, reading the next row after
 * the previous one was handled, so that a row changed by another thread
 * meanwhile is read as it stands now. A step that cannot go on (no network,
 * a record not ready) ends the step, never the cycle: the folder
 * information posts and the pruning of the cleaner still run.
 */
#include "kx_push.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kx_bits.h"
#include "kx_activity.h"
#include "kx_boxes.h"
#include "kx_boxlife.h"
#include "kx_boxops.h"
#include "kx_clock.h"
#include "kx_db.h"
#include "kx_events.h"
#include "kx_failure.h"
#include "kx_record.h"
#include "kx_members.h"
#include "kx_notify.h"
#include "kx_post.h"
#include "kx_records.h"
#include "kx_settings.h"
#include "kx_strings.h"
#include "kx_wait.h"
#include "tk_misc.h"
#include "vu_cleaner.h"
#include "vu_log.h"
#include "vu_string.h"
#include "vu_thread.h"
#include "vxec.h"

namespace kx {

namespace {

/* Box state bits that keep a box from being posted. */
constexpr int64_t kNoPostStates = kBoxCorrupted | kBoxRemoving | kBoxBeingCreated;

/* The uids of the boxes posted to in one cycle. */
using Pushed = std::vector<std::string>;

void notePushed(Pushed *pushed, const boxCreds *box) {
  if (std::find(pushed->begin(), pushed->end(), box->uid) == pushed->end()) pushed->emplace_back(box->uid);
}

/* The instance's credential flag, written by the toolkit under its session
 * lock. */
uint8_t hasAuth(settings *ctx) {
  vu::MutexLock lock(ctx->tk.smux);
  return ctx->tk.hasAuth;
}

void runForId(DbCon *db, const char *const *psql, int64_t id) { Query(db, psql).bind(id).step(); }

/* Step 2: one box whose deletion on the provider is still due. */
void pushDeletion(settings *ctx) {
  static std::atomic<const char *> sqlVar{nullptr};
  sqlOnce(ctx, sqlVar, [] {
    return format("select uid, name from boxes where state & 0x%llx != 0 limit 1",
                  static_cast<unsigned long long>(KX_BOX_DELETE_DUE));
  });
  std::string uid, name;
  {
    Query q(threadDb(ctx), &sqlVar);
    if (!q.row()) return;
    uid = q.text(0);
    name = q.text(1);
  }
  VU_LOG(VU_LOG_INFO, "deleting leftover box: '%s'", uid.c_str());
  /* A box that never reached the provider has no uid: it goes by name,
   * with nothing to delete there. */
  removeBoxBy(ctx, uid.empty() ? nullptr : uid.c_str(), uid.empty() ? name.c_str() : nullptr, true, true);
}

/* A box whose creation was cut short before newBox wrote the owner's
 * member row gets it now: without it the box cannot be loaded. */
void addMissingOwner(settings *ctx, int64_t boxId) {
  static const char *const sql =
      "select b.email, u.id from boxes b left join users u on u.boxId = b.id and u.email = b.email where b.id = ?";
  std::string email;
  bool missing = false;
  {
    Query q(threadDb(ctx), &sql);
    q.bind(boxId);
    if (q.row()) {
      email = q.text(0);
      missing = q.isNull(1);
    }
  }
  if (!missing || email.empty()) return;
  int32_t rc = VXEC_OK;
  const char *name = getConfig(ctx, KXB_conf_Name, &rc);
  VU_LOG(VU_LOG_VERB, "adding the owner's member row of box %lld", static_cast<long long>(boxId));
  newUser(ctx, boxId, KX_ROLE_OWNER, email.c_str(), name, nullptr, nullptr, nullptr, nullptr, nullptr, false);
}

/* Step 3: one box still to be created on the provider. */
void pushCreation(settings *ctx) {
  const uint8_t auth = hasAuth(ctx);
  if (auth == 0) {
    VU_LOG(VU_LOG_DBUG, "skipping push because hasAuth is: %d", auth);
    return;
  }
  static std::atomic<const char *> sqlVar{nullptr};
  sqlOnce(ctx, sqlVar, [] {
    return format("select id from boxes where state & 0x%llx = 0 and (serverId = 0 or state & 0x%llx != 0) limit 1",
                  static_cast<unsigned long long>(kNoPostStates), static_cast<unsigned long long>(KX_BOX_POSTING_DUE));
  });
  int64_t boxId = 0;
  {
    Query q(threadDb(ctx), &sqlVar);
    if (q.row()) boxId = q.int64(0);
  }
  if (boxId <= 0) return;
  VU_LOG(VU_LOG_VERB, "id: %lld", static_cast<long long>(boxId));
  clearReason();
  const vu::Status posted = failureFromLastError(postBox(ctx, boxId, nullptr));
  if (!posted.ok()) {
    VU_LOG(VU_LOG_WARN, "posting box %lld failed ec: %d - %s", static_cast<long long>(boxId), posted.code,
           posted.reason.c_str());
  } else {
    addMissingOwner(ctx, boxId);
  }
  VU_LOG(VU_LOG_VERB, "trigger update");
  ctx->e->doPostBoxFolder.store(true);
  requestSubscriptionUpdate(ctx);
  activityChanged(ctx);
}

/* What a queue step does after one row. */
enum class Next { kGoOn, kStop };

/* Posts the queued rows that the query `sqlVar` selects, one at a time and
 * oldest first: `read(Query &)` takes the row out, and only after its
 * statement is closed does `post(row)` run, which marks or drops the row
 * and answers whether to go on. True when the queue is empty; false when
 * the instance quits or `post` stops. */
template <typename Read, typename Post>
bool postEachQueued(settings *ctx, std::atomic<const char *> &sqlVar, Read read, Post post) {
  DbCon *db = threadDb(ctx);
  while (!ctx->e->quit.load()) {
    decltype(read(std::declval<Query &>())) row;
    {
      Query q(db, &sqlVar);
      if (!q.row()) return true;
      row = read(q);
    }
    if (post(row) == Next::kStop) return false;
  }
  return false;
}

/* Tells the user how the invitation of `email` ended: error event `code`
 * (321 or 336) with {"email", "details": `reason`}. */
void tellInvitation(settings *ctx, int32_t code, const std::string &email, const std::string &reason) {
  eJsnNew();
  eJsnStr(ctx, "email", email.c_str());
  eJsnStr(ctx, "details", reason.c_str());
  aevPushText(ctx, kEventError, code, eJsnOut());
  eJsnFree();
}

/* Tells the user that the waiting invitation of `email` has gone: warning
 * event 338 with {"email"}. The user may have been told it was waiting
 * (337), or that the provider could not be reached. */
void tellInvitationSent(settings *ctx, const std::string &email) {
  eJsnNew();
  eJsnStr(ctx, "email", email.c_str());
  aevPushText(ctx, kEventWarning, VXEC_INVITE_SENT, eJsnOut());
  eJsnFree();
}

struct QueuedMember {
  int64_t boxId = 0, roleId = 0, userId = 0;
  std::string email, name, notes, meta;
};

/* Step 4: the members waiting for their invitation. False when the events
 * must wait (no network, or a member's record not loadable). */
bool pushMembers(settings *ctx, Pushed *pushed) {
  static std::atomic<const char *> sqlVar{nullptr};
  sqlOnce(ctx, sqlVar, [] {
    return format(
        "select u.boxId, u.roleId, u.email, u.name, u.notes, u.id, u.meta from users u join boxes b on b.id = "
        "u.boxId join users o on o.email = b.email and o.boxId = b.id join roles r on r.id = o.roleId where "
        "b.serverId > 0 and r.perms & 0x%llx != 0 and u.serverId = 0 and u.email != b.email order by u.id limit 1",
        static_cast<unsigned long long>(kRoleWrite));
  });
  /* Posted: waiting for the pull to bring the provider's record (-1),
   * unless the pull brought it while the invitation waited (its node is
   * known): the post changed that member in place, which no pull brings
   * again, so the row takes the provider's id its answer gave, and its
   * notes unpacked. */
  static const char *const postedSql =
      "update users set serverId = case when nodeId != 0 and ? > 0 then ? else -1 end, notes = case when nodeId != "
      "0 and ? > 0 then ? else notes end where id= ? and serverId = 0";
  static const char *const dropSql = "delete from users where id= ? and serverId = 0";
  DbCon *db = threadDb(ctx);
  const auto posted = [db](const QueuedMember &m, const std::string &notes, int64_t memberId) {
    Query(db, &postedSql).bind(memberId, memberId, memberId, notes, m.userId).step();
  };
  const auto read = [](Query &q) {
    QueuedMember m;
    m.boxId = q.int64(0);
    m.roleId = q.int64(1);
    m.email = q.text(2);
    m.name = q.text(3);
    m.notes = q.text(4);
    m.userId = q.int64(5);
    m.meta = q.text(6);
    return m;
  };
  const auto post = [&](const QueuedMember &m) {
    noteHackRes res;
    int32_t rc = undoNoteHack(m.notes, &res);
    if (rc == VXEC_OK) {
      boxCreds *loaded = nullptr;
      rc = getBoxCredential(ctx, &loaded, m.boxId, nullptr, nullptr);
      if (rc != VXEC_OK) return Next::kStop;
      BoxCredsPtr box(loaded);
      clearReason();
      MemberPosted made = MemberPosted::kNo;
      int64_t memberId = 0;
      const vu::Status sent = failureFromLastError(postUser(ctx, box.get(), m.roleId, m.email.c_str(),
                                                            m.name.c_str(), res.notes.c_str(), m.meta.c_str(),
                                                            res.subject.c_str(), res.body.c_str(),
                                                            res.hasPath ? res.path.c_str() : nullptr, &made,
                                                            &memberId));
      if (sent.ok()) {
        notePushed(pushed, box.get());
        posted(m, res.notes, memberId);
        VU_LOG(VU_LOG_INFO, "the waiting invitation of '%s' was sent", m.email.c_str());
        tellInvitationSent(ctx, m.email);
        return Next::kGoOn;
      }
      if (made == MemberPosted::kYes) {
        /* The provider holds the member; its invitation did not go. It
         * stays listed as posted and the user is told so, as newUser tells
         * its caller: inviting it again is the user's call. */
        VU_LOG(VU_LOG_WARN, "the invitation of '%s' was not sent (ec: %d): %s", m.email.c_str(), sent.code,
               sent.reason.c_str());
        notePushed(pushed, box.get());
        posted(m, res.notes, memberId);
        tellInvitation(ctx, VXEC_INVITE_NOT_SENT, m.email, sent.reason);
        return Next::kGoOn;
      }
      if (sent.code != VXEC_PROTOCOL_ERROR || made == MemberPosted::kMaybe) {
        VU_LOG(VU_LOG_CRIT, "post failed with ec: %d, no network? %s", sent.code, sent.reason.c_str());
        return Next::kStop;
      }
      VU_LOG(VU_LOG_CRIT, "post failed with protocol error trying to invite '%s'", m.email.c_str());
      runForId(db, &dropSql, m.userId);
      tellInvitation(ctx, VXEC_INVITE_FAILED, m.email, sent.reason);
      return Next::kGoOn;
    }
    /* A damaged packed invitation can never be posted; kept, it would hold
     * back every member and event behind it for good. */
    VU_LOG(VU_LOG_CRIT, "Failed undoing note hack from: '%s'", m.notes.c_str());
    runForId(db, &dropSql, m.userId);
    tellInvitation(ctx, VXEC_INVITE_FAILED, m.email, "its packed invitation is damaged");
    return Next::kGoOn;
  };
  if (!postEachQueued(ctx, sqlVar, read, post)) return false;
  VU_LOG(VU_LOG_DBUG, "returning");
  return true;
}

struct QueuedEvent {
  int64_t eventId = 0, boxId = 0, type = 0, nodeId = 0, serverId = 0;
  bool subjectGone = false;
  std::string uid, detail1, detail2;
};

/* Step 5: the unposted events of members who may write, oldest first. */
void pushEvents(settings *ctx, Pushed *pushed) {
  static std::atomic<const char *> sqlVar{nullptr};
  sqlOnce(ctx, sqlVar, [] {
    return format(
        "select e.id, e.boxId, e.type, f.nodeId, f.serverId, o.nodeId, o.serverId, b.uid, e.detail1, e.detail2 "
        "from events e left join files f on e.subjectId = f.id left join users o on e.subjectId = "
        "o.id join users u on e.userId = u.id join roles r on u.roleId = r.id join boxes b on e.boxId = b.id where "
        "u.serverId > 0 and r.perms & 0x%llx != 0 and e.serverId = 0 order by e.id limit 1",
        static_cast<unsigned long long>(kRoleWrite));
  });
  static const char *const dropSql = "delete from events where id = ?";
  static const char *const postedSql = "update events set serverId = -1 where id= ? and serverId = 0";
  DbCon *db = threadDb(ctx);
  const auto read = [](Query &q) {
    QueuedEvent ev;
    ev.eventId = q.int64(0);
    ev.boxId = q.int64(1);
    ev.type = q.int64(2);
    const int col = (ev.type & kMemberEventTypes) != 0 ? 5 : 3;
    ev.subjectGone = q.isNull(col + 1);
    ev.nodeId = q.int64(col);
    ev.serverId = q.int64(col + 1);
    ev.uid = q.text(7);
    ev.detail1 = q.text(8);
    ev.detail2 = q.text(9);
    return ev;
  };
  const auto post = [&](const QueuedEvent &ev) {
    if (ev.subjectGone) {
      VU_LOG(VU_LOG_WARN, "removing event %lld with missing subject record", static_cast<long long>(ev.eventId));
      runForId(db, &dropSql, ev.eventId);
      return Next::kGoOn;
    }
    if (ev.serverId < 1 || ev.nodeId < 1) {
      VU_LOG(VU_LOG_VERB, "event not ready to post, returning");
      pullRequest(ctx, ev.uid.c_str());
      return Next::kStop;
    }
    boxCreds *loaded = nullptr;
    if (getBoxCredential(ctx, &loaded, ev.boxId, nullptr, nullptr) != VXEC_OK) return Next::kStop;
    BoxCredsPtr box(loaded);
    if (box->serverId < 1 || box->userServerId < 1) return Next::kStop;
    clearReason();
    const vu::Status posted = failureFromLastError(postEvent(ctx, box.get(), static_cast<int32_t>(ev.type), ev.nodeId,
                                                             ev.serverId, ev.detail1.c_str(), ev.detail2.c_str()));
    if (!posted.ok()) {
      VU_LOG(VU_LOG_WARN, "post failed with ec: %d %s", posted.code, posted.reason.c_str());
      return Next::kStop;
    }
    notePushed(pushed, box.get());
    runForId(db, &postedSql, ev.eventId);
    VU_LOG(VU_LOG_DBUG, "posted eid: %lld boxId: %lld typeId: 0x%llx sServerId: %lld detail1: '%s' detail2: '%s'",
           static_cast<long long>(ev.eventId), static_cast<long long>(ev.boxId),
           static_cast<unsigned long long>(ev.type), static_cast<long long>(ev.serverId), ev.detail1.c_str(),
           ev.detail2.c_str());
    return Next::kGoOn;
  };
  postEachQueued(ctx, sqlVar, read, post);
}

/* Step 7: the folder-information posts the pull queued. Those that met an
 * unavailable provider or network go back to the front, in order. */
void pushMigrations(settings *ctx, Pushed *pushed) {
  Engine *e = ctx->e;
  std::deque<Migration> work;
  {
    std::lock_guard lock(e->migrationMux);
    work.swap(e->migrations);
  }
  std::deque<Migration> kept;
  for (const Migration &m : work) {
    if (e->quit.load()) {
      kept.push_back(m);
      continue;
    }
    boxCreds *loaded = nullptr;
    if (getBoxCredential(ctx, &loaded, m.boxId, nullptr, nullptr) != VXEC_OK) {
      VU_LOG(VU_LOG_VERB, "throw away migration of boxId: %lld fileId: %lld", static_cast<long long>(m.boxId),
             static_cast<long long>(m.fileId));
      continue;
    }
    BoxCredsPtr box(loaded);
    VU_LOG(VU_LOG_VERB, "posting folder info for boxId: %lld fileId: %lld", static_cast<long long>(m.boxId),
           static_cast<long long>(m.fileId));
    const std::string folderNode = std::to_string(m.folderNodeId);
    const std::string folder = std::to_string(m.folderId);
    const int32_t rc =
        postEvent(ctx, box.get(), ActivityFolderInfo, m.fileNodeId, m.fileId, folderNode.c_str(), folder.c_str());
    if (rc == VXEC_KORAVEL_OFFLINE || rc == VXEC_PROVIDER_MAINTENANCE_MODE || rc == VXEC_NO_INTERNET) {
      VU_LOG(VU_LOG_VERB, "got error: %d posting folder info for boxId: %lld fileId: %lld", rc,
             static_cast<long long>(m.boxId), static_cast<long long>(m.fileId));
      kept.push_back(m);
    } else if (rc == VXEC_OK) {
      notePushed(pushed, box.get());
    }
  }
  if (kept.empty()) return;
  std::lock_guard lock(e->migrationMux);
  e->migrations.insert(e->migrations.begin(), kept.begin(), kept.end());
}

/* Step 10: sleeps until `due` on the engine clock, quit or a push request
 * (requestPush wakes the push channel). */
void waitForNextCycle(settings *ctx, msec_t due) {
  Engine *e = ctx->e;
  const msec_t left = due - engineNowMs(ctx);
  if (left > 0) VU_LOG(VU_LOG_DBUG, "Waiting %lld ms for next run", static_cast<long long>(left));
  while (!e->quit.load() && !e->pushRequest.load()) {
    const int64_t clockBefore = e->testNowMs.load();
    const int64_t realMs = realMsUntil(ctx, due, kPushWaitCapMs);
    if (realMs == 0) return;
    waitWakeSince(ctx, Waiter::push, clockBefore, realMs, [&] { return e->pushRequest.load(); });
  }
}

}  // namespace

void addMigration(settings *ctx, int64_t boxId, int64_t fileNodeId, int64_t fileId, int64_t folderNodeId,
                  int64_t folderId) {
  Migration m;
  m.boxId = boxId;
  m.fileNodeId = fileNodeId;
  m.fileId = fileId;
  m.folderNodeId = folderNodeId;
  m.folderId = folderId;
  std::lock_guard lock(ctx->e->migrationMux);
  ctx->e->migrations.push_back(m);
}

void requestPush(settings *ctx) {
  Engine *e = ctx->e;
  {
    std::lock_guard lock(e->quitMux);
    e->pushRequest.store(true);
  }
  waiterCv(*e, Waiter::push).notify_all();
}

void pruneCleaner(settings *ctx, bool all) {
  Engine *e = ctx->e;
  const sec_t now = engineNowSec(ctx);
  /* The removal from the log cleaner happens under cleanMux: a secret
   * registered again (unCleaner, which the toolkit calls before it adds the
   * secret back) is then either still in the table or added after it. */
  std::lock_guard lock(e->cleanMux);
  for (auto it = e->cleanTable.begin(); it != e->cleanTable.end();) {
    if (all || it->second < now) {
      vuCleanRemove(vuGetCleaner(), it->first.c_str());
      it = e->cleanTable.erase(it);
    } else {
      ++it;
    }
  }
}

void pushCycle(settings *ctx) {
  Pushed pushed;
  pushDeletion(ctx);
  pushCreation(ctx);
  if (pushMembers(ctx, &pushed)) pushEvents(ctx, &pushed);
  pushMigrations(ctx, &pushed);
  for (const std::string &uid : pushed) pullRequest(ctx, uid.c_str());
  pruneCleaner(ctx, false);
}

void pushThread(settings *ctx) {
  Engine *e = ctx->e;
  while (!e->quit.load()) {
    const msec_t start = engineNowMs(ctx);
    /* Taken at the start: a request raised while this cycle runs starts the
     * next one right after it instead of 60 s later. */
    e->pushRequest.store(false);
    if (void (*hook)(settings *) = e->pushCycleHook.load()) hook(ctx);
    pushCycle(ctx);
    waitForNextCycle(ctx, start + kPushCycleMs);
  }
}

}  // namespace kx
