/*
 * Boxes and box credentials: the loading of boxCreds records from the box
 * row and its member rows, the lookups between box id, uid and name, the
 * changes of a box row and the corrupted mark, the provider's on-line
 * reports, the typed-record checks and the release of box credentials.
 *
 * A corrupted box stays loadable (its record carries `corrupted`); the
 * callers that synchronise skip it. A box row whose address or access code
 * is empty cannot be used with the provider: it is marked corrupted when it
 * is loaded, so the host learns of it once (event 233 with 333) while every
 * other box keeps working and the row itself is kept.
 *
 * A request that fails tells the user what lasts, once: the provider
 * off-line (the dispatch thread lets one 312 through per outage), why when
 * its certificate does not verify, and a failure on this machine (a full
 * disk, no file descriptor left) as what it is (kx_room.h), never as the
 * provider's. Which causes were told is kept with the instance
 * (tk_notice.h).
 */
#include "kx_boxes.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "kx_bits.h"
#include "kx_clock.h"
#include "kx_db.h"
#include "kx_events.h"
#include "kx_failure.h"
#include "kx_record.h"
#include "kx_room.h"
#include "kx_strings.h"
#include "tk_context.h"
#include "tk_message.h"
#include "tk_misc.h"
#include "tk_notice.h"
#include "vu_handle.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_string.h"
#include "vxec.h"

namespace kx {

namespace {

constexpr int kOwnerRole = 5;
constexpr size_t kUidLength = 32;

char *dupText(const char *text) { return vuStrDup(text != nullptr ? text : ""); }

/* The statements of loadBoxCredentials, one per key. */
#define KX_CREDS_SELECT                                                                                             \
  "select b.id, b.microtime, b.providerUrl, b.providerVersion, b.serverId, b.uid, b.name, b.description, o.email, " \
  "b.boxKey, b.email, b.accessCode, b.state, u.id, u.serverId, u.roleId, r.perms, u.name, u.meta from boxes b "     \
  "join users u on b.id = u.boxId and b.email = u.email join users o on b.id = o.boxId and o.roleId = 5 "           \
  "join roles r on u.roleId = r.id where 0 = b.state & 0x%x"
static_assert(kOwnerRole == 5, "the credential statements spell out the owner role");
const char *const kCredsById = sqlBits<KX_CREDS_SELECT " and b.id = ?", kBoxRemoving>;
const char *const kCredsByUid = sqlBits<KX_CREDS_SELECT "  and b.uid = ?", kBoxRemoving>;
const char *const kCredsAll = sqlBits<KX_CREDS_SELECT " ", kBoxRemoving>;
const char *const kCredsByName = sqlBits<KX_CREDS_SELECT "  and b.name = ?", kBoxRemoving>;
#undef KX_CREDS_SELECT

/* One record from a row of the credential statements. */
boxCreds *credsFromRow(Stmt *st) {
  auto *box = static_cast<boxCreds *>(calloc(1, sizeof(boxCreds)));
  if (box == nullptr) return nullptr;
  box->type = KX_TYPE_BOX_CREDS;
  box->id = dbColInt64(st, 0);
  box->microTime = dbColInt64(st, 1);
  box->urlSl = dupText(dbColStr(st, 2));
  box->version = dupText(dbColStr(st, 3));
  box->serverId = dbColInt64(st, 4);
  box->uid = dupText(dbColStr(st, 5));
  box->name = dupText(dbColStr(st, 6));
  box->desc = dupText(dbColStr(st, 7));
  box->ownerEmail = dupText(dbColStr(st, 8));
  box->boxKey = dupText(dbColStr(st, 9));
  box->email = dupText(dbColStr(st, 10));
  box->accessCode = dupText(dbColStr(st, 11));
  box->state = dbColInt64(st, 12);
  box->localOn = (box->state & KX_BOX_LOCAL_ON) != 0;
  box->corrupted = (box->state & KX_BOX_CORRUPTED) != 0;
  box->userId = dbColInt64(st, 13);
  box->userServerId = dbColInt64(st, 14);
  box->userRoleId = dbColInt64(st, 15);
  box->userPerms = static_cast<uint32_t>(dbColInt64(st, 16));
  box->userName = dupText(dbColStr(st, 17));
  box->userMeta = dupText(dbColStr(st, 18));
  return box;
}

/* Drops the box's pending folder activities. The activity queue is made at
 * kxStart; before that (or before the queue has its tables) nothing is
 * pending. */
void dropBoxActivities(settings *ctx, int64_t boxId) {
  DbCon *actdb = ctx->e->actdb.get();
  if (actdb == nullptr || !dbHasTable(actdb, "activity")) return;
  static const char *const sqlCurrent = "delete from current where boxId = ?";
  static const char *const sqlActivity = "delete from activity where boxId = ?";
  for (const char *const *sql : {&sqlCurrent, &sqlActivity}) {
    if (sql == &sqlCurrent && !dbHasTable(actdb, "current")) continue;
    Query(actdb, sql).bind(boxId).step();
  }
}

/* Runs a one-column text lookup keyed by an id; a new text or NULL. */
char *textById(settings *ctx, const char *const *sql, int64_t id) {
  Query q(threadDb(ctx), sql);
  q.bind(id);
  return q.row() ? dupText(q.str(0)) : nullptr;
}

/* The told cause of a provider whose certificate fails (tk_notice.h). */
std::string tlsCause(const char *url) { return std::string("tls|") + (url == nullptr ? "" : url); }

}  // namespace

/* --- Typed records ------------------------------------------------------------------------------ */

tkMessage *boxInviteGet(const void *handle, int32_t *code) {
  return vu::handleGet<tkMessage>(handle, KX_TYPE_BOX_INVITE, code);
}
boxCreds *boxCredsGet(const void *handle, int32_t *code) {
  return vu::handleGet<boxCreds>(handle, KX_TYPE_BOX_CREDS, code);
}
void *fileEntryGet(const void *handle, int32_t *code) { return vu::handleGet<void>(handle, KX_TYPE_FILE_ENTRY, code); }
void *versionEntryGet(const void *handle, int32_t *code) {
  return vu::handleGet<void>(handle, KX_TYPE_VERSION_ENTRY, code);
}
void *userEntryGet(const void *handle, int32_t *code) { return vu::handleGet<void>(handle, KX_TYPE_USER_ENTRY, code); }
void *actEntryGet(const void *handle, int32_t *code) { return vu::handleGet<void>(handle, KX_TYPE_ACT_ENTRY, code); }
void *restCtxGet(const void *handle, int32_t *code) { return vu::handleGet<void>(handle, KX_TYPE_REST_CTX, code); }

void clearBoxCredential(boxCreds *box) {
  if (box == nullptr) return;
  for (char **text : {&box->urlSl, &box->version, &box->uid, &box->name, &box->desc, &box->ownerEmail, &box->boxKey,
                      &box->email, &box->accessCode, &box->userName, &box->userMeta}) {
    free(*text);
    *text = nullptr;
  }
}

boxCreds *freeBoxCredentials(boxCreds *box) {
  int32_t rc = VXEC_OK;
  boxCreds *rec = boxCredsGet(box, &rc);
  if (rec == nullptr) {
    if (box != nullptr) VU_LOG(VU_LOG_CRIT, "not a box credentials record: 0x%p ec: %d", static_cast<void *>(box), rc);
    return nullptr;
  }
  rec->type = 0;
  clearBoxCredential(rec);
  free(rec);
  return nullptr;
}

/* --- Lookups ------------------------------------------------------------------------------------ */

char *getBoxNameFromBoxId(settings *ctx, int64_t boxId) {
  static const char *const sql = "select name from boxes where id = ?";
  return textById(ctx, &sql, boxId);
}

int64_t getBoxIdFromName(settings *ctx, const char *name) {
  if (name == nullptr) return 0;
  static const char *const sql =
      sqlBits<"select id from boxes where state & 0x%x = 0 and name = ?", kBoxCorrupted | kBoxRemoving>;
  Query q(threadDb(ctx), &sql);
  q.bind(name);
  int64_t id = 0;
  while (q.row()) id = q.int64(0);
  return id;
}

char *getUidFromBoxId(settings *ctx, int64_t boxId) {
  static const char *const sql = "select uid from boxes where id = ?";
  return textById(ctx, &sql, boxId);
}

int64_t getBoxIdFromUid(settings *ctx, const char *uid) {
  if (uid == nullptr) {
    VU_LOG(VU_LOG_CRIT, "uid not set!");
    return 0;
  }
  static const char *const sql = "select id from boxes where uid = ?";
  Query q(threadDb(ctx), &sql);
  q.bind(uid);
  return q.row() ? q.int64(0) : 0;
}

int32_t getBoxInfoFromUid(settings *ctx, const char *uid, int64_t *boxId, char **boxName) {
  if (boxId == nullptr && boxName == nullptr) {
    return leaveReason(vu::failure(VXEC_PARAMETER_NOT_SET, VU_LOG_CRIT, "neither id nor name requested"));
  }
  if (uid == nullptr || strlen(uid) != kUidLength) return VXEC_INVALID_UID;
  static const char *const sql = "select id, name from boxes where uid = ?";
  Query q(threadDb(ctx), &sql);
  q.bind(uid);
  if (!q.row()) return VXEC_BOX_NOT_FOUND;
  if (boxId != nullptr) *boxId = q.int64(0);
  if (boxName != nullptr) *boxName = dupText(q.str(1));
  return VXEC_OK;
}

char *getBoxOwner(settings *ctx, int64_t boxId) {
  static const char *const sql = "select email from users where boxId = ? and roleId = 5";
  return textById(ctx, &sql, boxId);
}

char *getUid(settings *ctx, int64_t serverBoxId, const char *url, int encoding) {
  std::string base;
  if (url != nullptr) {
    base = url;
  } else if (ctx != nullptr) {
    std::unique_lock<std::mutex> lock;
    if (ctx->tk.amux != nullptr) lock = std::unique_lock(*ctx->tk.amux);
    if (ctx->tk.providerUrlSl != nullptr) base = ctx->tk.providerUrlSl;
  }
  if (base.empty()) {
    leaveReason(vu::failure(VXEC_PARAMETER_NOT_SET, VU_LOG_CRIT, "no provider URL for the uid of box %lld",
                            static_cast<long long>(serverBoxId)));
    return nullptr;
  }
  char id[24];
  snprintf(id, sizeof id, ":%lld", static_cast<long long>(serverBoxId));
  char *uid = tkSha1((base + id).c_str(), encoding);
  if (uid != nullptr && *uid == '\0') {
    free(uid);
    return nullptr;
  }
  return uid;
}

/* --- Credentials -------------------------------------------------------------------------------- */

int32_t loadBoxCredentials(settings *ctx, boxCreds **box, vuList *list, int64_t id, const char *uid,
                           const char *name) {
  if (box == nullptr && list == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (box != nullptr) *box = nullptr;
  const char *const *sql = nullptr;
  if (id > 0) {
    sql = &kCredsById;
  } else if (uid != nullptr && strlen(uid) == kUidLength) {
    sql = &kCredsByUid;
  } else if (list != nullptr && vuStrEmpty(name)) {
    sql = &kCredsAll;
  } else if (name != nullptr) {
    sql = &kCredsByName;
  } else {
    return VXEC_PARAMETER_NOT_SET;
  }
  std::vector<boxCreds *> found;
  std::vector<boxCreds *> unusable; /* empty address or access code */
  {
    Query q(threadDb(ctx), sql);
    if (sql == &kCredsById) q.bind(id);
    if (sql == &kCredsByUid) q.bind(uid);
    if (sql == &kCredsByName) q.bind(name);
    while (q.row()) {
      boxCreds *rec = credsFromRow(q.get());
      if (rec == nullptr) break;
      if (*rec->email == '\0' || *rec->accessCode == '\0') {
        VU_LOG(VU_LOG_CRIT, "box credentials of %s are empty", rec->name);
        if (!rec->corrupted) unusable.push_back(rec);
      }
      found.push_back(rec);
      if (list == nullptr) break;
    }
  }

  /* Marked once the statement is done: the mark writes on this connection. */
  for (boxCreds *rec : unusable) {
    markCorruptedBox(ctx, rec->id, "the box's %s is empty", *rec->email == '\0' ? "e-mail address" : "access code");
    rec->state |= KX_BOX_CORRUPTED;
    rec->corrupted = true;
  }

  if (list == nullptr) {
    if (found.empty()) return VXEC_BOX_NOT_FOUND;
    *box = found.front();
    return VXEC_OK;
  }
  for (boxCreds *rec : found) vuListAppendPtr(*list, rec);
  return VXEC_OK;
}

int32_t getBoxCredential(settings *ctx, boxCreds **box, int64_t id, const char *uid, const char *name) {
  if (box == nullptr) return VXEC_PARAMETER_NOT_SET;
  *box = nullptr;
  if (id <= 0 && uid == nullptr && name == nullptr) return VXEC_PARAMETER_NOT_SET;
  return loadBoxCredentials(ctx, box, nullptr, id, uid, name);
}

int32_t getBoxCredentials(settings *ctx, vuList *list) {
  if (list == nullptr) return VXEC_PARAMETER_NOT_SET;
  *list = vuListNew(vuTypePtr([](void *item) -> void * {
    return freeBoxCredentials(static_cast<boxCreds *>(item));
  }));
  if (*list == nullptr) return VXEC_OUT_OF_MEMORY;
  return loadBoxCredentials(ctx, nullptr, list, 0, nullptr, nullptr);
}

void initBoxCredentials(settings *ctx, DbCon *db) {
  VU_LOG(VU_LOG_VERB, "add box credentials to cleaner");
  static const char *const sql = sqlBits<"select boxKey, accessCode, name from boxes where state & 0x%x = 0",
                                         kBoxGoneRemote | kBoxDeleteDue | kBoxRemoving>;
  int count = 0;
  {
    Query q(db, &sql);
    while (q.row()) {
      const std::string name = q.text(2);
      /* An empty secret masks nothing and would mask every line. */
      if (!vuStrEmpty(q.str(0))) cleanerAdd(&ctx->tk, q.str(0), (name + "-KEY").c_str());
      if (!vuStrEmpty(q.str(1))) cleanerAdd(&ctx->tk, q.str(1), (name + "-CODE").c_str());
      ++count;
    }
  }
  VU_LOG(VU_LOG_VERB, "done adding %d box credentials", count);
}

/* --- Changes ------------------------------------------------------------------------------------ */

void updateBox(settings *ctx, int64_t boxId, const char *description, bool localOn) {
  static const char *const sqlOn =
      sqlBits<"update boxes set description = ?, state = state | 0x%x where id = ?", kBoxLocalOn>;
  static const char *const sqlOff =
      sqlBits<"update boxes set description = ?, state = state & ~0x%x where id = ?", kBoxLocalOn>;
  Query(threadDb(ctx), localOn ? &sqlOn : &sqlOff).bind(description, boxId).step();
}

int32_t renameBox(settings *ctx, int64_t boxId, const char *oldName, const char *newName) {
  /* An empty name would leave the box without a folder of its own. */
  if (boxId <= 0 || oldName == nullptr || vuStrEmpty(newName)) {
    return leaveReason(vu::failure(VXEC_PARAMETER_NOT_SET, VU_LOG_CRIT, "Invalid parameters given"));
  }
  static const char *const sql = "update boxes set name = ? where id = ?";
  Query q(threadDb(ctx), &sql);
  q.bind(newName, boxId).step();
  if (q.changes() == 0) {
    return leaveReason(vu::failure(VXEC_BOX_NOT_FOUND, VU_LOG_CRIT, "no box %lld to rename from '%s'",
                                   static_cast<long long>(boxId), oldName));
  }
  aevPush(ctx, kEventBoxRename, PermFolder, "%s/", newName);
  return VXEC_OK;
}

void markCorruptedBoxV(settings *ctx, int64_t boxId, const char *reason, va_list args) {
  DbCon *db = threadDb(ctx);
  static const char *const sqlRead =
      sqlBits<"select name, state from boxes where id = ? and 0 = state & 0x%x", kBoxRemoving>;
  std::string name;
  {
    Query q(db, &sqlRead);
    q.bind(boxId);
    if (!q.row() || (q.int64(1) & kBoxCorrupted) != 0) return;
    name = q.text(0);
  }

  std::string why;
  if (reason != nullptr) {
    va_list copy;
    va_copy(copy, args);
    const int size = vsnprintf(nullptr, 0, reason, copy);
    va_end(copy);
    if (size > 0) {
      why.resize(static_cast<size_t>(size) + 1);
      vsnprintf(why.data(), why.size(), reason, args);
      why.resize(static_cast<size_t>(size));
    }
  }
  static const char *const sqlMark =
      sqlBits<"update boxes set state = state | 0x%x where id = ? and 0 = state & 0x%x", kBoxCorrupted, kBoxRemoving>;
  Query mark(db, &sqlMark);
  mark.bind(boxId).step();
  if (mark.changes() == 0) {
    VU_LOG(VU_LOG_VERB, "Ignoring corrupt request of non-existent box '%s'", name.c_str());
    return;
  }
  VU_LOG(VU_LOG_CRIT, "Marked boxId: %lld name: '%s' corrupted because of: '%s'", static_cast<long long>(boxId),
         name.c_str(), why.c_str());
  dropBoxActivities(ctx, boxId);
  eJsnNew();
  if (name.empty()) {
    char text[40];
    snprintf(text, sizeof text, "boxId: %lld", static_cast<long long>(boxId));
    eJsnStr(ctx, "boxname", text);
  } else {
    eJsnStr(ctx, "boxname", name.c_str());
  }
  aevPushText(ctx, kEventError, VXEC_BOX_CORRUPTED, eJsnOut());
  eJsnFree();
}

void markCorruptedBox(settings *ctx, int64_t boxId, const char *reason, ...) {
  va_list args;
  va_start(args, reason);
  markCorruptedBoxV(ctx, boxId, reason, args);
  va_end(args);
}

bool boxGone(settings *ctx, int64_t boxId) {
  static const char *const sql = "select state from boxes where id = ?";
  Query q(threadDb(ctx), &sql);
  q.bind(boxId);
  return q.row() ? (q.int64(0) & kBoxRemoving) == 0 : true;
}

void updateProviderStatus(settings *ctx, int32_t ret, const char *url) {
  if (isLocalFailure(ret)) {
    /* The provider answered or was never asked: its state stands. */
    reportLocalFailure(ctx, ret, nullptr);
    return;
  }
  switch (ret) {
    case VXEC_SSL_HANDSHAKE_ERROR:
      /* A server whose certificate does not verify is never sent a request:
       * to the user the provider is as unreachable as when off-line, and
       * told why, for this is no outage that passes by itself. */
      aevPushText(ctx, kEventUpdateStatus, VXEC_OFFLINE, url);
      if (tkNoticeBegins(&ctx->tk, tlsCause(url), engineNowSec(ctx), 0)) {
        const std::string provider = url == nullptr ? "" : url;
        const vu::Status refused = failureFromLastError(ret);
        VU_LOG(VU_LOG_WARN, "the certificate of %s does not verify (or its TLS handshake fails): %s",
               provider.c_str(), refused.reason.c_str());
        aevPushText(ctx, kEventWarning, VXEC_SSL_HANDSHAKE_ERROR, detailJson({{"provider", provider}}).c_str());
      }
      break;
    case VXEC_OUTDATED_CLIENT:
    case VXEC_KORAVEL_OFFLINE:
    case VXEC_PROVIDER_MAINTENANCE_MODE:
    case VXEC_NO_INTERNET:
    case VXEC_PROTOCOL_ERROR:
      aevPushText(ctx, kEventUpdateStatus, VXEC_OFFLINE, url);
      break;
    case VXEC_OK:
      aevPushText(ctx, kEventUpdateStatus, VXEC_ONLINE, url);
      if (tkNoticeEnd(&ctx->tk, tlsCause(url))) {
        VU_LOG(VU_LOG_INFO, "the certificate of %s verifies again", url == nullptr ? "" : url);
      }
      break;
    default:
      break;
  }
}

}  // namespace kx
