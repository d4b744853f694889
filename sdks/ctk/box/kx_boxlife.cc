/*
 * Creating, installing and removing boxes, and the public entry points
 * that do it for the host (kx_boxlife.h).
 *
 * A new box is written in state 0xB10 (being created, both invitation steps
 * due, locally available) so that no other thread takes it for a finished
 * box while newBox posts it; the push thread finishes a post that failed.
 * A removal marks the box 0x40 first, so that every thread drops it, and
 * deletes its rows in one transaction, so that a busy database never leaves
 * half a box behind.
 */
#include "kx_boxlife.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <vector>

#include "kx_activity.h"
#include "kx_bits.h"
#include "kx_boxes.h"
#include "kx_boxops.h"
#include "kx_db.h"
#include "kx_events.h"
#include "kx_failure.h"
#include "kx_inst.h"
#include "kx_inst_config.h"
#include "kx_inst_events.h"
#include "kx_inst_local.h"
#include "kx_life.h"
#include "kx_members.h"
#include "kx_notify.h"
#include "kx_proto.h"
#include "kx_pull.h"
#include "kx_pullproc.h"
#include "kx_room.h"
#include "kx_services.h"
#include "kx_settings.h"
#include "kx_strings.h"
#include "tk_container.h"
#include "tk_login.h"
#include "tk_message.h"
#include "tk_misc.h"
#include "vu_file.h"
#include "vu_list.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_regex.h"
#include "vu_string.h"
#include "vu_thread.h"
#include "vu_unicode.h"
#include "vxec.h"

namespace kx {

namespace {

constexpr size_t kUidLength = 32;
constexpr int64_t kNewBoxState = KX_BOX_BEING_CREATED | KX_BOX_POSTING_DUE | KX_BOX_LOCAL_ON;

using Text = vu::UniqueText;

/* Owns an invitation record the engine parsed. */
struct MsgFree {
  void operator()(tkMessage *msg) const { freeMsg(msg); }
};
using MsgPtr = std::unique_ptr<tkMessage, MsgFree>;

/* Sets the thread's error JSON to the one key and returns `code`. */
int32_t refuse(settings *ctx, const char *key, const char *value, int32_t code) {
  eJsnNew();
  eJsnStr(ctx, key, value);
  return code;
}

std::string boxRootOf(settings *ctx) {
  EngineConfig &config = configOf(ctx);
  std::lock_guard lock(config.confMux);
  return config.boxRoot;
}

/* Whether the user may create boxes (1), may not (0) or it is not known
 * yet (2): written by the toolkit's login under its session lock. */
uint8_t doesKoravel(settings *ctx) {
  vu::MutexLock lock(ctx->tk.smux);
  return ctx->tk.doesKoravel;
}

std::string mainEmail(settings *ctx) {
  int32_t rc = VXEC_OK;
  const char *email = getConfig(ctx, KXB_conf_Email, &rc);
  if (!vuStrEmpty(email)) return email;
  return tkAccountCopy(&ctx->tk).username;
}

std::string realName(settings *ctx) {
  int32_t rc = VXEC_OK;
  const char *name = getConfig(ctx, KXB_conf_Name, &rc);
  return name == nullptr ? std::string() : std::string(name);
}

/* True when `name` is well-formed UTF-8 without a control character (C0,
 * DEL or C1): the invalid-name rule catches C0 only, and a name that is not
 * UTF-8 cannot travel encrypted to the other members' machines. */
bool cleanUtf8(const std::string &name) {
  uint32_t cp = 0;
  for (size_t i = 0; i < name.size();) {
    const size_t length = vu::utf8At(name, i, &cp);
    if (length == 0 || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    i += length;
  }
  return true;
}

/* The name checks shared by a new box and an accepted one: 0 or 328. */
int32_t checkBoxName(settings *ctx, const char *boxName, const std::string &root) {
  int32_t rc = VXEC_OK;
  const std::string name = boxName == nullptr ? "" : boxName;
  EngineConfig &config = configOf(ctx);
  const bool bad = name.empty() || !cleanUtf8(name) || name.size() + root.size() > kMaxBoxPathLength ||
                   (config.invalidFileFindRx != nullptr && vuRegexFind(config.invalidFileFindRx, name.c_str(), &rc));
  if (bad) {
    VU_LOG(VU_LOG_VERB, "invalid box name '%s'", name.c_str());
    return refuse(ctx, "file", name.c_str(), VXEC_INVALID_BOX_NAME);
  }
  return VXEC_OK;
}

/* What is at `path`: 0 nothing, 1 a folder, 2 anything else (a dangling
 * link included). */
int whatIsAt(const std::string &path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return S_ISDIR(st.st_mode) ? 1 : 2;
}

/* The user's addresses among the recipients of `invite`, in order. The
 * first failure of an address check other than 25 ends the walk with it. */
int32_t ourRecipients(settings *ctx, tkMessage *invite, std::vector<std::string> *ours) {
  int32_t rc = VXEC_OK;
  const uint32_t count = invite->recipients == nullptr ? 0 : vuListSize(invite->recipients, &rc);
  VU_LOG(VU_LOG_DBUG, "we have %u recips ret: %d", count, rc);
  for (uint32_t i = 0; i < count; ++i) {
    const auto *recip = static_cast<const char *>(vuListIdxData(invite->recipients, static_cast<int32_t>(i), &rc));
    /* An empty address would pass the check: it names nobody. */
    if (vuStrEmpty(recip)) continue;
    VU_LOG(VU_LOG_DBUG, "checking '%s'", recip);
    rc = haveEmail(ctx, recip);
    if (rc == VXEC_DUBIOUS_RECIPIENT) continue;
    if (rc != VXEC_OK) {
      VU_LOG(VU_LOG_VERB, "Aborting due to Ec: %d", rc);
      return rc;
    }
    VU_LOG(VU_LOG_DBUG, "happy");
    ours->emplace_back(recip);
  }
  return VXEC_OK;
}

/* The name under which box `uid` is held; false when it is not. */
bool heldName(settings *ctx, const char *uid, std::string *name) {
  static const char *const sql = "select name from boxes where uid = ?";
  Query q(threadDb(ctx), &sql);
  q.bind(uid);
  if (!q.row()) return false;
  if (name != nullptr) *name = q.text(0);
  return true;
}

/* The invitation texts of a getBoxInvites reply; false without the list. */
bool inviteTexts(vuJson reply, std::vector<std::string> *texts) {
  int32_t rc = VXEC_OK;
  vuJson invites = reply == nullptr ? nullptr : vuJsonKeyArray(reply, "invites", &rc);
  if (invites == nullptr || rc != VXEC_OK) return false;
  const vusize count = vuJsonArrayLen(invites, &rc);
  for (vusize i = 0; i < count; ++i) {
    int32_t code = VXEC_OK;
    const char *text = vuJsonIdxStr(invites, i, &code);
    texts->emplace_back(code == VXEC_OK && text != nullptr ? text : "");
  }
  return true;
}

void runForBox(DbCon *db, const char *const *psql, int64_t boxId, int64_t bits) {
  Query(db, psql).bind(Query::Hex{bits}, boxId).step();
}

/* Removes the box folder and everything in it. */
void removeBoxFolder(settings *ctx, const std::string &name) {
  const std::string root = boxRootOf(ctx);
  if (root.empty() || name.empty()) return;
  const std::string path = root + "/" + name;
  if (whatIsAt(path) == 0) return;
  VU_LOG(VU_LOG_VERB, "deleting %s", path.c_str());
  const int32_t rc = vuFolderRemove(path.c_str());
  if (rc != VXEC_OK) VU_LOG(VU_LOG_WARN, "removing %s resulted in ec: %d", path.c_str(), rc);
}

/* Deletes the rows of box `boxId` in one transaction; false when the
 * database stayed busy (after quit): then all of them stay. */
bool deleteBoxRows(settings *ctx, int64_t boxId) {
  static const char *const beginSql = "begin immediate";
  static const char *const commitSql = "commit";
  static const char *const rollbackSql = "rollback";
  static const char *const deletes[] = {
      "delete from versions where fileId in (select id from files where boxId = ?)",
      "delete from events where boxId = ?",
      "delete from files where boxId = ?",
      "delete from users where boxId = ?",
      "delete from boxes where id = ?",
  };
  DbCon *db = threadDb(ctx);
  auto step = [&](const char *const *psql, bool bind) {
    Query q(db, psql);
    if (bind) q.bind(boxId);
    return q.step() == SQLITE_DONE;
  };
  if (!step(&beginSql, false)) return false;
  bool done = true;
  for (const char *const &sql : deletes) {
    if (!(done = step(&sql, true))) break;
  }
  if (done) done = step(&commitSql, false);
  if (!done) step(&rollbackSql, false);
  return done;
}

}  // namespace

/* --- New boxes ----------------------------------------------------------------------------- */

int32_t validateNewBox(settings *ctx, const char *boxName) {
  const std::string root = boxRootOf(ctx);
  if (root.empty()) {
    leaveReason(vu::failure(VXEC_INVALID_STATE, VU_LOG_WARN, "no box root: cannot make box '%s'",
                            boxName == nullptr ? "" : boxName));
    return refuse(ctx, "file", boxName, VXEC_INVALID_STATE);
  }
  int32_t rc = checkBoxName(ctx, boxName, root);
  if (rc != VXEC_OK) return rc;
  static const char *const sql = "select id from boxes where name = ?";
  bool exists = false;
  {
    Query q(threadDb(ctx), &sql);
    q.bind(boxName);
    exists = q.row();
  }
  if (exists) return refuse(ctx, "boxname", boxName, VXEC_BOX_EXISTS);
  switch (whatIsAt(root + "/" + boxName)) {
    case 1: return refuse(ctx, "name", boxName, VXEC_BOX_FOLDER_EXISTS);
    case 2: return refuse(ctx, "file", boxName, VXEC_FILE_EXISTS);
    default: return VXEC_OK;
  }
}

int32_t newBox(settings *ctx, const char *boxName, const char *desc, std::string *uid) {
  EngineConfig &config = configOf(ctx);
  EngineLocal &local = localOf(ctx);
  if (uid != nullptr) uid->clear();
  if (vuStrEmpty(boxName)) return VXEC_PARAMETER_NOT_SET;
  const std::string name = boxName;
  Text key(tkRandom(32, 20));
  Text code(tkRandom(8, 20));
  if (key == nullptr || code == nullptr) {
    tkSetErrorText("no random source for the keys of box '%s'", name.c_str());
    return VXEC_GENERAL;
  }
  cleanerAdd(&ctx->tk, key.get(), (name + "-KEY").c_str());
  cleanerAdd(&ctx->tk, code.get(), (name + "-CODE").c_str());

  const std::string urlSl = tkAccountCopy(&ctx->tk).providerUrlSl;
  const std::string email = mainEmail(ctx);
  static std::atomic<const char *> insertSql{nullptr};
  sqlOnce(ctx, insertSql, [] {
    return format(
        "insert into boxes (state, providerUrl, name, description, boxKey, email, accessCode, providerVersion) "
        "values(0x%llx, ?, ?, ?, ?, ?, ?, ?)",
        static_cast<unsigned long long>(kNewBoxState));
  });
  DbCon *db = threadDb(ctx);
  int64_t boxId = 0;
  /* Without room for its records the box is refused at once (the caller
   * must not wait for the disk), and the pause told as any other: nothing
   * of it is written yet. Its later writes are small and wait for room. */
  bool noRoom = !roomFor(ctx, config.configDir, 0);
  if (!noRoom) {
    FullThrows refused(db);
    try {
      Query q(db, &insertSql);
      q.bind(urlSl, name, desc);
      dbBindSecret(q.get(), 4, key.get());
      q.bindFrom(5, email);
      dbBindSecret(q.get(), 6, code.get());
      q.bindFrom(7, getProviderVersion(ctx, urlSl));
      q.step();
      boxId = q.lastInsertId();
    } catch (const DbFailure &failure) {
      if (!failure.noRoom) throw;
      noRoom = true;
      reportLocalFailure(ctx, VXEC_CANT_WRITE, config.configDir.c_str());
    }
  }
  if (noRoom) {
    tkSetErrorText("no room on the disk of %s for box '%s'", config.configDir.c_str(), name.c_str());
    cleanerDel(&ctx->tk, key.get());
    cleanerDel(&ctx->tk, code.get());
    return VXEC_CANT_WRITE;
  }
  if (boxId <= 0) {
    tkSetErrorText("could not write box '%s'", name.c_str());
    cleanerDel(&ctx->tk, key.get());
    cleanerDel(&ctx->tk, code.get());
    return VXEC_GENERAL;
  }

  /* The owner's member row goes in before the post: a post cut short (the
   * process ended) leaves a box that the push thread finishes, and a box
   * without its user's row could not be loaded. */
  newUser(ctx, boxId, KX_ROLE_OWNER, email.c_str(), realName(ctx).c_str(), nullptr, nullptr, nullptr, nullptr,
          nullptr, false);
  std::string newUid;
  int32_t result = VXEC_OK;
  const int32_t posted = postBox(ctx, boxId, &newUid);
  if (posted == VXEC_FEATURE_NOT_SUPPORTED || posted == VXEC_NOT_KORAVEL_USER) {
    VU_LOG(VU_LOG_VERB, "Not adding user record if box is disallowed");
    static const char *const dropSql = "delete from users where boxId = ?";
    Query(db, &dropSql).bind(boxId).step();
    result = posted;
  } else if (posted != VXEC_OK && Text(getBoxNameFromBoxId(ctx, boxId)) == nullptr) {
    /* The provider refused the box for good and postBox dropped the row:
     * there is no box to give a member or a folder. postBox left the
     * provider's reason. */
    cleanerDel(&ctx->tk, key.get());
    cleanerDel(&ctx->tk, code.get());
    return posted;
  } else {
    /* Decided here: the push thread posts the box later. */
    if (posted != VXEC_OK) {
      VU_LOG(VU_LOG_WARN, "box '%s' is posted later: %s (ec: %d)", name.c_str(),
             failureFromLastError(posted).reason.c_str(), posted);
    }
    VU_LOG(VU_LOG_VERB, "trigger update");
    requestSubscriptionUpdate(ctx);
    const std::string folder = boxRootOf(ctx) + "/" + name;
    if (!vuIsDir(folder.c_str())) {
      const int32_t made = vuMkdir(folder.c_str(), 0755, false);
      if (made != VXEC_OK) {
        eJsnNew();
        eJsnStr(ctx, "file", folder.c_str());
        aevPushText(ctx, kEventError, made, eJsnOut());
        eJsnFree();
        /* The box exists, its folder does not: the caller hears of it. */
        result = made;
        refuse(ctx, "file", folder.c_str(), made);
        tkSetErrorText("Failed to create top folder for koravel [%s]", folder.c_str());
      }
    }
    if (result == VXEC_OK && posted == VXEC_OK && uid != nullptr) *uid = newUid;
  }
  static const char *const readySql = "update boxes set state = state & ~? where id = ?";
  runForBox(db, &readySql, boxId, KX_BOX_BEING_CREATED);
  local.doPostBoxFolder.store(true);
  activityChanged(ctx);
  return result;
}

/* --- Invitations --------------------------------------------------------------------------- */

int32_t validateAccept(settings *ctx, tkMessage *invite, std::string *subject) {
  if (invite == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (invite->isValidated) return VXEC_OK;
  const std::string root = boxRootOf(ctx);
  int32_t rc = checkBoxName(ctx, invite->boxName, root);
  if (rc != VXEC_OK) return rc;
  std::vector<std::string> ours;
  if ((rc = ourRecipients(ctx, invite, &ours)) != VXEC_OK) return rc;
  if (ours.empty()) {
    VU_LOG(VU_LOG_VERB, "We are not the recipient of this box");
    return VXEC_DUBIOUS_RECIPIENT;
  }
  if (vuStrEmpty(invite->uid) || strlen(invite->uid) != kUidLength) {
    tkSetErrorText("the invitation carries no valid uid");
    return VXEC_INVALID_PARAMETER;
  }
  std::string held;
  if (heldName(ctx, invite->uid, &held)) {
    VU_LOG(VU_LOG_VERB, "already have it as '%s'", held.c_str());
    if (subject != nullptr && held != invite->boxName) *subject = held;
    return refuse(ctx, "boxname", held.c_str(), VXEC_BOX_EXISTS);
  }
  if (invite->isInvite) {
    vu::UniqueJson reply;
    if (vu::Status listed = postGetInvites(ctx, invite->uid, nullptr, &reply, nullptr); !listed.ok()) {
      return leaveReason(listed);
    }
    std::vector<std::string> texts;
    if (inviteTexts(reply.get(), &texts) && !texts.empty()) {
      if (subject != nullptr) {
        for (const std::string &text : texts) {
          int32_t code = VXEC_OK;
          MsgPtr entry(readKoravel(ctx, nullptr, text.c_str(), &code));
          if (entry != nullptr && entry->boxName != nullptr && strcmp(entry->boxName, invite->boxName) != 0) {
            *subject = entry->boxName;
            break;
          }
        }
      }
      return VXEC_BOX_IN_LIST;
    }
    if (doesKoravel(ctx) == 0) {
      reply.reset();
      if (vu::Status listed = postGetInvites(ctx, nullptr, nullptr, &reply, nullptr); !listed.ok()) {
        return leaveReason(listed);
      }
      texts.clear();
      if (inviteTexts(reply.get(), &texts) && !texts.empty()) {
        VU_LOG(VU_LOG_VERB, "The koravel user already has a box and hits this limit.");
        return VXEC_BOX_LIMIT_EXCEEDED;
      }
    }
  }
  static const char *const takenSql = "select id from boxes where name = ? and uid != ?";
  bool taken = false;
  {
    Query q(threadDb(ctx), &takenSql);
    q.bind(invite->boxName, invite->uid);
    taken = q.row();
  }
  if (taken) return refuse(ctx, "boxname", invite->boxName, VXEC_BOX_NAME_TAKEN);
  if (whatIsAt(root + "/" + invite->boxName) != 0) {
    VU_LOG(VU_LOG_VERB, "box folder exists");
    return refuse(ctx, "name", invite->boxName, VXEC_BOX_FOLDER_EXISTS);
  }
  VU_LOG(VU_LOG_VERB, "box validates successfully");
  invite->isValidated = true;
  return VXEC_OK;
}

namespace {

/* An invitation file can outlive the membership it carries: the member was
 * revoked, invited again under a new access code, or the box was deleted.
 * Before anything is written the provider is asked, with the invitation's
 * box id, address and access code, for the box's records (a pull from the
 * start, whose answer is dropped): 0 while the membership holds, else the
 * provider's refusal (10 revoked, 206 not a member or an old code, 48 no
 * such box) or the transport's code. */
int32_t checkMembership(settings *ctx, const tkMessage *invite, const std::string &urlSl, const std::string &email) {
  int32_t rc = VXEC_OK;
  const std::string request = pullRequestJson(ctx, 0, 1, invite->accessCode, email.c_str(), invite->boxId, &rc);
  if (rc != VXEC_OK) return rc;
  rc = postToBoxPlain(ctx, urlSl.c_str(), request.c_str(), nullptr);
  if (rc == VXEC_OK) return rc;
  const std::string refusal = std::string("the provider refuses the invitation of box ") + invite->uid + " for " + email;
  return leaveReason(failureFromLastError(rc, refusal.c_str()));
}

}  // namespace

int32_t installBox(settings *ctx, tkMessage *invite) {
  if (invite == nullptr || vuStrEmpty(invite->uid) || vuStrEmpty(invite->boxName)) return VXEC_PARAMETER_NOT_SET;
  if (heldName(ctx, invite->uid, nullptr)) {
    tkSetErrorText("box %s is installed already", invite->uid);
    return VXEC_GENERAL;
  }
  /* The box row carries the address the invitation is for: the first of
   * the recipients that is the user's. */
  std::vector<std::string> ours;
  int32_t rc = ourRecipients(ctx, invite, &ours);
  if (rc != VXEC_OK) return rc;
  if (ours.empty()) {
    tkSetErrorText("the invitation of box %s is not addressed to this user", invite->uid);
    return VXEC_INVALID_COMM_ADDRESS;
  }
  if (vuStrEmpty(invite->boxKey) || vuStrEmpty(invite->accessCode) || vuStrEmpty(invite->boxUrl)) {
    tkSetErrorText("the invitation of box %s is not decrypted", invite->uid);
    return VXEC_INVALID_STATE;
  }
  std::string urlSl = invite->boxUrl;
  if (urlSl.back() != '/') urlSl += '/';
  if ((rc = checkMembership(ctx, invite, urlSl, ours.front())) != VXEC_OK) return rc;
  if (invite->isInvite) {
    if (vu::Status entered = postInvite(ctx, invite); !entered.ok()) return leaveReason(entered);
  }
  cleanerAdd(&ctx->tk, invite->boxKey, (std::string(invite->boxName) + "-KEY").c_str());
  cleanerAdd(&ctx->tk, invite->accessCode, (std::string(invite->boxName) + "-CODE").c_str());
  static const char *const sql =
      "insert into boxes (providerUrl, providerVersion, serverId, uid, name, description, boxKey, email, accessCode, "
      "state) values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  {
    Query q(threadDb(ctx), &sql);
    q.bind(urlSl, getProviderVersion(ctx, urlSl), invite->boxId, invite->uid, invite->boxName, invite->boxDesc);
    dbBindSecret(q.get(), 7, invite->boxKey);
    q.bindFrom(8, ours.front());
    dbBindSecret(q.get(), 9, invite->accessCode);
    q.bindFrom(10, Query::Hex{static_cast<int64_t>(static_cast<uint32_t>(invite->state)) | KX_BOX_FIRST_PULL});
    q.step();
  }
  VU_LOG(VU_LOG_VERB, "trigger update");
  requestSubscriptionUpdate(ctx);
  return VXEC_OK;
}

/* --- Removal ------------------------------------------------------------------------------- */

int32_t removeBoxBy(settings *ctx, const char *uid, const char *name, bool deleteInvite, bool keepLocal) {
  VU_LOG(VU_LOG_VERB, "uid: '%s' name: '%s' deleteInvite: %d keepLocal: %d", uid == nullptr ? "" : uid,
         name == nullptr ? "" : name, deleteInvite, keepLocal);
  const bool byName = !vuStrEmpty(name);
  if (!byName && (uid == nullptr || strlen(uid) != kUidLength)) {
    return leaveReason(
        vu::failure(VXEC_INVALID_PARAMETER, VU_LOG_WARN, "ignoring bogus uid: '%s'", uid == nullptr ? "" : uid));
  }
  static const char *const byNameSql = "select uid, name, id, boxKey, accessCode, state from boxes where name = ?";
  static const char *const byUidSql = "select uid, name, id, boxKey, accessCode, state from boxes where uid = ?";
  DbCon *db = threadDb(ctx);
  std::string boxUid, boxName, key, code;
  int64_t boxId = 0, state = 0;
  {
    Query q(db, byName ? &byNameSql : &byUidSql);
    q.bind(byName ? name : uid);
    if (q.row()) {
      boxUid = q.text(0);
      boxName = q.text(1);
      boxId = q.int64(2);
      key = q.text(3);
      code = q.text(4);
      state = q.int64(5);
    }
  }
  if (boxId == 0) {
    if (!byName && deleteInvite) {
      VU_LOG(VU_LOG_VERB, "removing unsubscribed uid: '%s'", uid);
      return leaveReason(postInviteDelete(ctx, uid));
    }
    return leaveReason(
        vu::failure(VXEC_BOX_NOT_FOUND, VU_LOG_VERB, "ignoring unsubscribed uid: '%s'", uid == nullptr ? "" : uid));
  }
  VU_LOG(VU_LOG_VERB, "uid: '%s' name: '%s' boxId: %lld state: %llx deleteInvite: %d keepLocal: %d", boxUid.c_str(),
         boxName.c_str(), static_cast<long long>(boxId), static_cast<unsigned long long>(state), deleteInvite,
         keepLocal);
  if ((state & KX_BOX_POSTING_DUE) != 0 && !deleteInvite) {
    return leaveReason(vu::failure(VXEC_BOX_NOT_POSTED, VU_LOG_VERB, "cannot unsubscribe not yet posted box"));
  }
  static const char *const markSql = "update boxes set state = state | ? where id = ?";
  if ((state & KX_BOX_REMOVED) == 0) {
    runForBox(db, &markSql, boxId, KX_BOX_REMOVED);
    deactivateStat(ctx, boxId);
  }
  if (!boxUid.empty() && deleteInvite) {
    const int32_t rc = leaveReason(postInviteDelete(ctx, boxUid.c_str()));
    if (rc != VXEC_OK) {
      runForBox(db, &markSql, boxId, KX_BOX_DELETE_DUE);
      if (!keepLocal) removeBoxFolder(ctx, boxName);
      return rc;
    }
  }
  if (!keepLocal) removeBoxFolder(ctx, boxName);
  clearBoxActivities(ctx, boxId);
  if (!deleteBoxRows(ctx, boxId)) {
    return leaveReason(
        vu::failure(VXEC_GENERAL, VU_LOG_WARN, "cannot remove box '%s' now: database busy", boxName.c_str()));
  }
  /* What the host is told is what happened here: the box folder gone
   * (231), or the box gone from this machine while its folder stays with
   * the user's files (241). */
  const std::string root = boxRootOf(ctx);
  const bool folderKept = keepLocal && !root.empty() && whatIsAt(root + "/" + boxName) != 0;
  aevPush(ctx, folderKept ? kEventUnsubscribe : kEventDeleted, PermFolder, "%s/", boxName.c_str());
  EngineConfig &config = configOf(ctx);
  EngineEvents &events = eventsOf(ctx);
  if (!boxUid.empty()) {
    for (const std::string *folder : {&config.restoreDir, &config.cacheDir}) {
      const std::string path = *folder + "/" + boxUid;
      if (vuIsDir(path.c_str())) {
        const int32_t rc = vuFolderRemove(path.c_str());
        if (rc != VXEC_OK) VU_LOG(VU_LOG_WARN, "removing %s resulted in ec: %d", path.c_str(), rc);
      }
    }
  }
  VU_LOG(VU_LOG_VERB, "trigger update");
  requestSubscriptionUpdate(ctx);
  events.cleanBoxLeftOvers.store(true);
  if (!key.empty()) cleanerDel(&ctx->tk, key.c_str());
  if (!code.empty()) cleanerDel(&ctx->tk, code.c_str());
  return VXEC_OK;
}

int32_t removeBox(settings *ctx, const char *uid, bool deleteInvite, bool keepLocal) {
  return removeBoxBy(ctx, uid, nullptr, deleteInvite, keepLocal);
}

}  // namespace kx

/* --- Public entry points ------------------------------------------------------------------- */

using namespace kx;

namespace {

/* A new text for the caller (kxFree or free), or NULL for an empty one. */
char *callerText(const std::string &text) { return text.empty() ? nullptr : vuStrDup(text.c_str()); }

/* The invitation behind `invite` and, in *ctx, the instance behind
 * `instance`; NULL with the handle check's code in *rc when either is none. */
tkMessage *inviteOf(kxbCtx instance, boxinvite invite, settings **ctx, int32_t *rc) {
  *ctx = settingsGet(instance, rc);
  return *ctx == nullptr ? nullptr : boxInviteGet(invite, rc);
}

}  // namespace

static int32_t validateNewBoxBody(kxbCtx instance, const char *name) {
  eJsnNew();
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) return rc;
  if (name == nullptr) return VXEC_PARAMETER_NOT_SET;
  return validateNewBox(ctx, name);
}

int32_t kxValidateNewBox(kxbCtx instance, const char *name) {
  kx::clearReason();
  return KX_SETTLE(kx::failureFromLastError(validateNewBoxBody(instance, name), VU_LOG_VERB),
                   "validating the box name");
}

namespace {

vu::Status addBox(kxbCtx instance, const char *name, const char *desc, char **osUid) {
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) return {rc, {}, VU_LOG_VERB};
  if (osUid != nullptr) *osUid = nullptr;
  if (name == nullptr) return {VXEC_PARAMETER_NOT_SET, {}, VU_LOG_VERB};
  VU_LOG(VU_LOG_VERB, "name: %s desc: %s", name, desc == nullptr ? "" : desc);
  bool registered = false;
  if (doesKoravel(ctx) == 2) rc = tkGetSession(&ctx->tk, &registered);
  vu::Status added = failureFromLastError(rc);
  if (added.ok()) {
    if (doesKoravel(ctx) == 0) {
      added = {VXEC_NOT_KORAVEL_USER, {}, VU_LOG_VERB};
    } else {
      rc = validateNewBox(ctx, name);
      if (rc == VXEC_OK || rc == VXEC_BOX_FOLDER_EXISTS) {
        eJsnNew();
        std::string uid;
        clearReason();
        added = failureFromLastError(newBox(ctx, name, desc, &uid));
        if (added.ok() && osUid != nullptr) *osUid = callerText(uid);
      } else {
        added = failureFromLastError(rc, VU_LOG_VERB);
      }
    }
  }
  if (registered) tkReleaseSession(&ctx->tk);
  return added;
}

}  // namespace

int32_t kxAddBox(kxbCtx instance, const char *name, const char *desc, char **osUid) {
  eJsnNew();
  clearReason();
  return KX_SETTLE(addBox(instance, name, desc, osUid), "adding the box");
}

int32_t kxValidateAccept(kxbCtx instance, boxinvite invite, char **osMsg) {
  eJsnNew();
  clearReason();
  int32_t rc = VXEC_OK;
  settings *ctx = nullptr;
  tkMessage *msg = inviteOf(instance, invite, &ctx, &rc);
  if (msg != nullptr && osMsg == nullptr) rc = VXEC_PARAMETER_NOT_SET;
  if (rc != VXEC_OK) return KX_SETTLE(vu::Status(rc, {}, VU_LOG_VERB), "validating the invitation");
  *osMsg = nullptr;
  std::string subject;
  /* A refusal is an answer the host shows, not a fault: traced only. */
  rc = KX_SETTLE(failureFromLastError(validateAccept(ctx, msg, &subject), VU_LOG_VERB), "validating the invitation");
  *osMsg = callerText(subject);
  return rc;
}

namespace {

/* Validated, decrypted, checked and installed; the outcome for the
 * exported function to settle. */
vu::Status acceptInvitation(settings *ctx, tkMessage *msg, std::string *subject) {
  tkClearError();
  if (const int32_t rc = validateAccept(ctx, msg, subject); rc != VXEC_OK) return failureFromLastError(rc);
  VU_LOG(VU_LOG_VERB, "decrypting name: %s", msg->boxName);
  if (vu::Status checked = checkInvitation(ctx, msg); !checked.ok()) return checked;
  return failureFromLastError(installBox(ctx, msg));
}

}  // namespace

int32_t kxInstallBox(kxbCtx instance, boxinvite invite) {
  VU_LOG(VU_LOG_VERB, "starting");
  eJsnNew();
  clearReason();
  int32_t rc = VXEC_OK;
  settings *ctx = nullptr;
  tkMessage *msg = inviteOf(instance, invite, &ctx, &rc);
  if (msg == nullptr) return KX_SETTLE(vu::Status(rc, {}, VU_LOG_VERB), "installing the box");
  return KX_SETTLE(acceptInvitation(ctx, msg, nullptr), "installing the box");
}

int32_t kxSubscribeBox(kxbCtx instance, const char *uid, bool localOn, const char *boxName, char **msg) {
  eJsnNew();
  clearReason();
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx != nullptr && (uid == nullptr || msg == nullptr)) rc = VXEC_PARAMETER_NOT_SET;
  if (rc != VXEC_OK) return KX_SETTLE(vu::Status(rc, {}, VU_LOG_VERB), "subscribing to the box");
  *msg = nullptr;
  vu::UniqueJson reply;
  rc = KX_SETTLE(postGetInvites(ctx, uid, nullptr, &reply, nullptr), "getting the box invitation");
  if (rc != VXEC_OK) return rc;
  int32_t code = VXEC_OK;
  vuJson invites = reply == nullptr ? nullptr : vuJsonKeyArray(reply.get(), "invites", &code);
  const int64_t count =
      invites == nullptr || code != VXEC_OK ? -1 : static_cast<int64_t>(vuJsonArrayLen(invites, &code));
  const char *text = count > 0 ? vuJsonIdxStr(invites, 0, &code) : nullptr;
  if (text == nullptr || code != VXEC_OK) {
    return KX_SETTLE(vu::failure(count == 0 ? VXEC_WRONG_PARAMETER_LENGTH : VXEC_FILE_NOT_FOUND, VU_LOG_WARN,
                                 "the provider's answer holds no invitation of box %s", uid),
                     "getting the box invitation");
  }
  MsgPtr invite(readKoravel(ctx, nullptr, text, &rc));
  if (invite == nullptr) return KX_SETTLE(failureFromLastError(rc), "reading the box invitation");
  if (!vuStrEmpty(boxName)) {
    VU_LOG(VU_LOG_VERB, "subscribing to: '%s' as: '%s'", uid, boxName);
    free(invite->boxName);
    invite->boxName = vuStrDup(boxName);
  } else {
    VU_LOG(VU_LOG_VERB, "subscribing to: '%s'", uid);
  }
  if (localOn) invite->state = KX_BOX_LOCAL_ON;
  std::string subject;
  rc = KX_SETTLE(acceptInvitation(ctx, invite.get(), &subject), "subscribing to the box");
  VU_LOG(VU_LOG_VERB, "accept result ec: %d  msg: '%s'", rc, subject.c_str());
  *msg = callerText(subject);
  return rc;
}

static int32_t deleteBoxBody(kxbCtx instance, const char *uid, const char *boxName, bool keepLocal) {
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) return rc;
  if (uid == nullptr && boxName == nullptr) return VXEC_PARAMETER_NOT_SET;
  VU_LOG(VU_LOG_VERB, "uid: '%s' name: '%s' keepLocal: %d", uid == nullptr ? "" : uid,
         boxName == nullptr ? "" : boxName, keepLocal);
  /* By uid when given: a name may be reused by another box meanwhile. */
  return removeBoxBy(ctx, uid, uid == nullptr ? boxName : nullptr, true, keepLocal);
}

int32_t kxDeleteBox(kxbCtx instance, const char *uid, const char *boxName, bool keepLocal) {
  kx::clearReason();
  return KX_SETTLE(kx::failureFromLastError(deleteBoxBody(instance, uid, boxName, keepLocal)), "deleting the box");
}

static int32_t unsubscribeBoxBody(kxbCtx instance, const char *uid, bool keepLocal) {
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) return rc;
  if (uid == nullptr) return VXEC_PARAMETER_NOT_SET;
  return removeBox(ctx, uid, false, keepLocal);
}

int32_t kxUnsubscribeBox(kxbCtx instance, const char *uid, bool keepLocal) {
  kx::clearReason();
  return KX_SETTLE(kx::failureFromLastError(unsubscribeBoxBody(instance, uid, keepLocal)),
                   "unsubscribing from the box");
}
