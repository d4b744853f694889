/*
 * The activity history query. The SQL is a union of up to six parts (new
 * boxes, new members, new files, new folders, events, new versions) chosen
 * by the requested kinds; every part ends with the same filter fragments,
 * whose values are named parameters bound once for the whole text. The
 * text depends on the kinds and on which filters are given, so it is built
 * per call and run as one-time SQL on the caller's connection.
 */
#include "kx_history.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "kx_args.h"
#include "kx_bits.h"
#include "kx_boxes.h"
#include "kx_clock.h"
#include "kx_db.h"
#include "kx_entries.h"
#include "kx_events.h"
#include "kx_failure.h"
#include "kx_life.h"
#include "kx_post.h"
#include "kx_records.h"
#include "vu_list.h"
#include "vu_log.h"
#include "vu_string.h"
#include "vu_time.h"
#include "vxec.h"

namespace kx {

namespace {

/* The event types (ActivityFolderInfo included). */
constexpr uint32_t kEventTypes = 0x1fff;
/* Rows younger than this are left to the next call (µs). */
constexpr int64_t kSettleUs = 10000000;
/* Kinds whose subject is a path and is shown by its base name. */
constexpr uint32_t kPathSubjects = ActivityNewFile | ActivityNewVersion | kFileEventTypes;

struct Filters {
  int64_t minTime = 0;
  std::string uid, actor, subject;
  uint32_t type = 0;
};

struct ListFree {
  void operator()(vuList list) const { vuListFree(list); }
};
using ListPtr = std::unique_ptr<std::remove_pointer_t<vuList>, ListFree>;

struct ActEntryFree {
  void operator()(actEntry *entry) const { freeActEntry(entry); }
};
using ActEntryPtr = std::unique_ptr<actEntry, ActEntryFree>;

/* The filter fragments in their fixed order: subject, actor, date, box. The
 * folder part has no actor (it is left out when one is asked for). */
std::string fragments(const Filters &f, bool withActor) {
  std::string text;
  if (!f.subject.empty()) text += " and subject like '%' || :subject || '%'";
  if (withActor && !f.actor.empty()) text += " and actor = :actor";
  if (f.minTime != 0) text += " and createTime > :min";
  if (!f.uid.empty()) text += " and b.uid = :uid";
  return text;
}

/* The union for the requested kinds, or "" when none is requested. */
std::string historySql(const Filters &f) {
  const uint32_t type = f.type;
  const bool all = type == 0;
  const bool skipOwn = (type & ActivitySkipOwn) != 0;
  std::vector<std::string> parts;

  if (all || ((type & ActivityNewBox) != 0 && !skipOwn)) {
    parts.push_back(format("select b.microTime as createTime, b.name as box, u.email as actor, 0x%x as ev, b.name as "
                           "subject, 0 as type, b.description as detail, '' as detail2, b.uid from boxes b join users "
                           "u on b.id = u.boxId where u.roleId = %d and b.microTime <= :top",
                           ActivityNewBox, KXB_roleId_Owner) +
                    fragments(f, true));
  }
  if (all || (type & ActivityNewUser) != 0) {
    std::string part = format("select u.microTime as createTime, b.name as box, u.email as actor, 0x%x as ev, u.email "
                              "as subject, u.roleId as type, u.name as detail, u.notes as detail2, b.uid from users u "
                              "join roles r on u.roleId = r.id join boxes b on u.boxId = b.id where u.microTime <= :top",
                              ActivityNewUser);
    if (skipOwn) part += format(" and b.state & 0x%x = 0", static_cast<unsigned>(kBoxOwn));
    parts.push_back(part + fragments(f, true));
  }
  if (all || (type & ActivityNewFile) != 0) {
    /* A file is new with its first version: the one whose parent is no
     * version of the file table. */
    std::string part = format("select f.microTime as createTime, b.name as box, u.email as actor, 0x%x as ev, f.name "
                              "as subject, f.perms as type, '' as detail, '' as detail2, b.uid from files f join boxes "
                              "b on f.boxId = b.id join versions v on v.fileId = f.id left join versions w on v.parent "
                              "= w.objectName join users u on v.userId = u.id where f.perms & 0x%x = 0 and f.microTime "
                              "<= :top and w.objectName is null",
                              ActivityNewFile, PermFolder);
    if (skipOwn) part += format(" and f.state & 0x%x = 0", kFileOwn);
    parts.push_back(part + fragments(f, true));
    if (f.actor.empty()) {
      std::string folders = format("select f.microTime as createTime, b.name as box, '' as actor, 0x%x as ev, f.name "
                                   "as subject, f.perms as type, '' as detail, '' as detail2, b.uid from files f join "
                                   "boxes b on f.boxId = b.id where f.perms & 0x%x != 0 and f.microTime <= :top",
                                   ActivityNewFile, PermFolder);
      if (skipOwn) folders += format(" and f.state & 0x%x = 0", kFileOwn);
      parts.push_back(folders + fragments(f, false));
    }
  }
  if (all || (type & kEventTypes) != 0) {
    /* File events name the file and carry its perms; member events name the
     * member (an activation by address) and carry the role; deletions,
     * revocations and activations have no details. */
    std::string part = sqlBits<
        "select e.microTime as createTime, b.name as box, a.email as actor, e.type as ev, case when e.type & 0x%x != 0 "
        "then f.name when e.type & 0x%x != 0 then u.email when e.type & 0x%x != 0 then u.name end as subject, case "
        "when e.type & 0x%x != 0 then f.perms when e.type & 0x%x != 0 then u.roleId end as type, case when e.type & "
        "0x%x != 0 then '' else e.detail1 end as detail, case when e.type & 0x%x != 0 then '' else e.detail2 end as "
        "detail2, b.uid from events e left join users u on e.subjectId = u.id left join files f on e.subjectId = f.id "
        "join users a on e.userId = a.id join boxes b on e.boxId = b.id where e.type != 0 and e.microTime <= :top",
        kFileEventTypes, ActivityUserActive, kMemberEventTypes, kFileEventTypes, kMemberEventTypes, kEchoWithoutDetails,
        kEchoWithoutDetails>;
    if (!all) part += format(" and e.type & 0x%x != 0", type);
    if (skipOwn) {
      part += format(" and e.state & 0x%x = 0 and not (e.type = 0x%x and (u.roleId = %d or u.email = b.email))",
                     static_cast<unsigned>(kEventOwn), ActivityUserActive, KXB_roleId_Owner);
    }
    parts.push_back(part + fragments(f, true));
  }
  if (all || (type & ActivityNewVersion) != 0) {
    std::string part = format("select v.microTime as createTime, b.name as box, u.email as actor, 0x%x as ev, f.name "
                              "as subject, f.perms as type, '' as detail, '' as detail2, b.uid from versions v join "
                              "files f on v.fileId = f.id join boxes b on f.boxId = b.id join users u on v.userId = "
                              "u.id where v.microTime <= :top",
                              ActivityNewVersion);
    if (skipOwn) part += format(" and v.state & 0x%x = 0", kVersionOwn);
    parts.push_back(part + fragments(f, true));
  }

  std::string text;
  for (const std::string &part : parts) {
    if (!text.empty()) text += " union all ";
    text += part;
  }
  return text;
}

void bindNamedInt(Stmt *st, const char *name, int64_t value) {
  const int idx = sqlite3_bind_parameter_index(st->stmt, name);
  if (idx > 0) dbBindInt(st, idx, value);
}

void bindNamedStr(Stmt *st, const char *name, const std::string &value) {
  const int idx = sqlite3_bind_parameter_index(st->stmt, name);
  if (idx > 0) dbBindStr(st, idx, value.c_str());
}

/* The row's entry, or NULL when memory ran out. */
actEntry *entryOf(Stmt *st) {
  ActEntryPtr entry(newActEntry());
  if (entry == nullptr) return nullptr;
  entry->microTime = dbColInt64(st, 0);
  entry->event = dbColInt(st, 3);
  entry->subType = dbColInt64(st, 5);
  char stamp[32] = "";
  const sec_t seconds = static_cast<sec_t>(entry->microTime / 1000000);
  if (seconds > 0) vuTimeFormat("%Y-%m-%d %H:%M:%S", sizeof stamp, stamp, seconds);
  entry->createTime = vuStrDup(stamp);
  for (auto [field, column] : {std::pair{&entry->boxName, 1}, std::pair{&entry->actor, 2},
                               std::pair{&entry->subjectLong, 4}, std::pair{&entry->detail, 6},
                               std::pair{&entry->detail2, 7}, std::pair{&entry->uid, 8}}) {
    *field = vuStrDup(orEmpty(dbColStr(st, column)));
    if (*field == nullptr) return nullptr;
  }
  if (entry->createTime == nullptr) return nullptr;
  entry->subject = entry->subjectLong;
  if ((static_cast<uint32_t>(entry->event) & kPathSubjects) != 0 && *entry->subjectLong != '\0') {
    const char *slash = strrchr(entry->subjectLong, '/');
    if (slash != nullptr) entry->subject = slash + 1;
  }
  return entry.release();
}

/* Runs the union up to `top`, appending at most `limit` rows (0: all) to
 * `list`. The number of rows read, or -1 when memory ran out; *lastTime
 * receives the time of the last row read. */
int64_t runHistory(settings *ctx, const std::string &text, const Filters &f, int64_t top, uint32_t limit,
                   vuList list, int64_t *lastTime) {
  const std::string full = text + " order by createTime" + (limit != 0 ? format(" limit %u", limit) : "");
  const char *sql = full.c_str();
  Stmt *st = dbPrepare(threadDb(ctx), &sql);
  bindNamedInt(st, ":top", top);
  bindNamedInt(st, ":min", f.minTime);
  bindNamedStr(st, ":uid", f.uid);
  bindNamedStr(st, ":actor", f.actor);
  bindNamedStr(st, ":subject", f.subject);
  int64_t rows = 0;
  bool failed = false;
  while (!failed && dbNextRow(st) == SQLITE_ROW) {
    ++rows;
    *lastTime = dbColInt64(st, 0);
    actEntry *entry = entryOf(st);
    if (entry == nullptr) {
      failed = true;
      continue;
    }
    const int32_t rc = vuListAppendPtr(list, entry);
    if (rc != VXEC_OK) {
      VU_LOG(VU_LOG_CRIT, "failed adding activity to outlist ec: %d", rc);
      freeActEntry(entry);
    }
  }
  dbFreeQuery(st);
  return failed ? -1 : rows;
}

}  // namespace

int32_t getActivity(settings *ctx, int64_t *minTime, const std::string &uid, uint32_t type, const std::string &actor,
                    const std::string &subject, uint32_t limit, vuList *hist) {
  VU_LOG(VU_LOG_VERB, "date: %lld uid: '%s' type: 0x%x actor: '%s' subject: '%s' limit: %u",
         static_cast<long long>(*minTime), uid.c_str(), type, actor.c_str(), subject.c_str(), limit);
  Filters f{*minTime, uid, actor, subject, type};
  const int64_t now = engineNowSec(ctx);
  const int64_t top = now * 1000000 - kSettleUs;
  VU_LOG(VU_LOG_VERB, "utc date: %lld now: %lld top time: %lld", static_cast<long long>(*minTime),
         static_cast<long long>(now), static_cast<long long>(top));

  ListPtr list(newActEntryList());
  if (list == nullptr) return VXEC_OUT_OF_MEMORY;
  int64_t next = top;
  const std::string text = historySql(f);
  if (!text.empty()) {
    int64_t lastTime = 0;
    const int64_t rows = runHistory(ctx, text, f, top, limit, list.get(), &lastTime);
    if (rows < 0) return VXEC_OUT_OF_MEMORY;
    if (limit != 0 && rows >= limit) {
      /* A full page ends at its last row's time, with every row of that
       * time: read the page again up to that time without the limit. */
      next = lastTime;
      vuListClear(list.get());
      if (runHistory(ctx, text, f, next, 0, list.get(), &lastTime) < 0) return VXEC_OUT_OF_MEMORY;
    }
  }
  /* The key never goes back: a caller whose key lies ahead of this end
   * time keeps it. */
  next = std::max(next, *minTime);
  VU_LOG(VU_LOG_VERB, "returning %d items in list 0x%lx and endTime %lld",
         static_cast<int>(vuListSize(list.get(), nullptr)),
         static_cast<unsigned long>(reinterpret_cast<uintptr_t>(list.get())), static_cast<long long>(next));
  *minTime = next;
  *hist = list.release();
  return VXEC_OK;
}

}  // namespace kx

using namespace kx;

static int32_t activityListBody(kxbCtx instance, int64_t *minMicroTime, const char *uid, const char *actor,
                                const char *subject, uint32_t activityType, uint32_t limit, vuList *oActivityList) {
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) return rc;
  if (minMicroTime == nullptr || oActivityList == nullptr) return VXEC_PARAMETER_NOT_SET;
  return getActivity(ctx, minMicroTime, orEmpty(uid), activityType, orEmpty(actor), orEmpty(subject), limit,
                     oActivityList);
}

int32_t kxActivityList(kxbCtx instance, int64_t *minMicroTime, const char *uid, const char *actor, const char *subject,
                       uint32_t activityType, uint32_t limit, vuList *oActivityList) {
  kx::clearReason();
  return KX_SETTLE(kx::failureFromLastError(activityListBody(instance, minMicroTime, uid, actor, subject, activityType,
                                                             limit, oActivityList),
                                            VU_LOG_VERB),
                   "listing the activities");
}

const char *kxActivityStr(const actEntry *entry, kxbActField field, int32_t *status) {
  const auto pick = [field](const actEntry &ae) -> std::optional<const char *> {
    switch (field) {
      case KXB_act_BoxName: return ae.boxName;
      case KXB_act_Actor: return ae.actor;
      case KXB_act_Subject: return ae.subject;
      case KXB_act_SubjectLong: return ae.subjectLong;
      case KXB_act_Detail: return ae.detail;
      case KXB_act_Detail2: return ae.detail2;
      case KXB_act_Uid: return ae.uid;
      default: return std::nullopt;
    }
  };
  return readEntryField<actEntry>(entry, actEntryGet, status, static_cast<const char *>(nullptr), pick);
}

int64_t kxActivityNum(const actEntry *entry, kxbActField field, int32_t *status) {
  const auto pick = [field](const actEntry &ae) -> std::optional<int64_t> {
    switch (field) {
      case KXB_act_MicroTime: return ae.microTime;
      case KXB_act_Activity: return ae.event;
      case KXB_act_SubjectType: return ae.subType;
      default: return std::nullopt;
    }
  };
  return readEntryField<actEntry>(entry, actEntryGet, status, int64_t{-1}, pick);
}
