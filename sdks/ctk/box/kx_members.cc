/*
 * Members and roles: member rows, their changes as box events for the push
 * thread, revocation, and the invitation packed into the notes of a member
 * that could not be posted yet.
 *
 * A change is written locally first and recorded as an event; nothing here
 * talks to the provider except newUser, which posts a new member at once
 * when it can (kx_boxops.h postUser) and otherwise leaves the invitation
 * packed for the push thread, so that a post that fails for the time being
 * never loses it; a post refused for good is settled at once. A member the
 * provider holds (or may hold) stays listed whatever became of its
 * invitation: the user is told that the invitation did not go, never that
 * the member is not there.
 */
#include "kx_members.h"

#include <string.h>

#include <charconv>

#include "kx_boxops.h"
#include "kx_db.h"
#include "kx_failure.h"
#include "kx_push.h"
#include "kx_records.h"
#include "kx_strings.h"
#include "tk_misc.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_string.h"
#include "vxec.h"

namespace kx {

namespace {

using Text = vu::UniqueText;

std::string_view text(const char *value) { return value == nullptr ? std::string_view() : std::string_view(value); }

/* The address trimmed at its end and lower-cased (Unicode). */
std::string invitee(const char *email) {
  std::string_view v = text(email);
  const size_t last = v.find_last_not_of(vu::kWhiteSpace);
  const std::string trimmed(last == std::string_view::npos ? std::string_view() : v.substr(0, last + 1));
  Text lower(vuUtf8ToLower(trimmed.c_str()));
  return lower == nullptr ? trimmed : std::string(lower.get());
}

/* Reads a decimal number of at most 18 digits at `pos`; false when there
 * is none. A leading "-" is allowed only with `negative`. */
bool readNumber(std::string_view in, size_t *pos, int64_t *out, bool negative = false) {
  size_t at = *pos;
  if (negative && at < in.size() && in[at] == '-') ++at;
  size_t end = at;
  while (end < in.size() && end - at < 19 && in[end] >= '0' && in[end] <= '9') ++end;
  if (end == at || end - at > 18) return false;
  const auto res = std::from_chars(in.data() + *pos, in.data() + end, *out);
  if (res.ec != std::errc()) return false;
  *pos = end;
  return true;
}

/* Loads the credentials of box `uid` for a member change and checks the
 * manage bit; a refusal's reason goes to the thread's error text. */
int32_t managingBox(settings *ctx, const char *uid, BoxCredsPtr *box) {
  if (uid == nullptr) {
    tkSetErrorText("Failed loading box: no uid");
    return VXEC_PARAMETER_NOT_SET;
  }
  boxCreds *loaded = nullptr;
  const int32_t rc = getBoxCredential(ctx, &loaded, 0, uid, nullptr);
  box->reset(loaded);
  if (rc != VXEC_OK) {
    tkSetErrorText("Failed loading box %s", uid);
    return rc;
  }
  if (((*box)->userPerms & KX_PERM_MANAGE_USERS) == 0) {
    tkSetErrorText("User does not have user management permissions");
    return VXEC_INSUFFICIENT_PERMS;
  }
  return VXEC_OK;
}

/* Leaves the details of an invitation that ended with `code` (321, 336 or
 * 337) in the thread's error JSON for the caller: {"email": address,
 * "details": the reason of `failed`}. `code`. */
int32_t settledInvitation(settings *ctx, int32_t code, const std::string &address, const vu::Status &failed) {
  eJsnNew();
  eJsnStr(ctx, "email", address.c_str());
  eJsnStr(ctx, "details", failed.reason.c_str());
  return code;
}

/* Records a member change as a local event. */
void memberEvent(settings *ctx, int64_t boxId, int64_t actorId, int64_t memberId, int64_t type,
                 const std::string *oldText, const std::string *newText, int64_t oldNum, int64_t newNum) {
  static const char *const sql =
      "insert into events (boxId, userId, subjectId, type, detail1, detail2) values(?, ?, ?, ?, ?, ?)";
  Query q(threadDb(ctx), &sql);
  const int next = q.bindFrom(1, boxId, actorId, memberId, type);
  if (oldText != nullptr) {
    q.bindFrom(next, *oldText, *newText);
  } else {
    q.bindFrom(next, oldNum, newNum);
  }
  q.step();
}

/* Runs a one-parameter-per-value update and answers the rows it changed. */
int64_t updateText(settings *ctx, const char *const *sql, const std::string &value, int64_t id) {
  Query q(threadDb(ctx), sql);
  q.bind(value, id);
  q.step();
  return q.changes();
}

/* A record from the provider of member `email` whose invitation waits
 * packed in its notes (server id 0): the provider made the member, and the
 * answer to its post was lost. The row keeps the invitation with the
 * details and role it is to be posted with, and its marker, so that the
 * push thread still sends it (the post invites the member the provider
 * holds, and its answer gives the provider's id, as a pull does not bring
 * a member changed in place again); only the provider's node and micro
 * time are noted. True when such a row took the record. */
bool keptWaiting(settings *ctx, int64_t microTime, int64_t boxId, int64_t nodeId, const char *email) {
  static const char *const readSql = "select notes from users where boxId = ? and email = ? and serverId = 0";
  noteHackRes packed;
  {
    Query q(threadDb(ctx), &readSql);
    q.bind(boxId, email);
    if (!q.row() || undoNoteHack(q.text(0), &packed) != VXEC_OK) return false;
  }
  static const char *const sql =
      "update users set microTime = ?, nodeId = ? where boxId = ? and email = ? and serverId = 0";
  Query q(threadDb(ctx), &sql);
  q.bind(microTime, nodeId, boxId, email);
  q.step();
  if (q.changes() == 0) return false;
  VU_LOG(VU_LOG_INFO, "the provider holds member %s, whose invitation waits to be sent", email);
  return true;
}

}  // namespace

void insertUser(settings *ctx, int64_t microTime, int64_t boxId, int64_t nodeId, int64_t serverId, int64_t roleId,
                const char *email, const char *name, const char *notes, const char *meta) {
  VU_LOG(VU_LOG_VERB, "microTime:%lld boxId:%lld email:%s nodeId:%lld serverId:%lld roleId:%lld name:%s notes:%s meta:%s",
         static_cast<long long>(microTime), static_cast<long long>(boxId), email == nullptr ? "" : email,
         static_cast<long long>(nodeId), static_cast<long long>(serverId), static_cast<long long>(roleId),
         name == nullptr ? "" : name, notes == nullptr ? "" : notes, meta == nullptr ? "" : meta);
  const bool fromProvider = microTime != 0 && nodeId != 0;
  if (fromProvider && keptWaiting(ctx, microTime, boxId, nodeId, email)) return;
  static const char *const remoteSql =
      "insert into users (microTime, boxId, nodeId, serverId, roleId, email, name, notes, meta) values(?, ?, ?, ?, ?, "
      "?, ?, ?, ?) on conflict (boxId, email) do update set microTime = ?, nodeId = ?, serverId = ?, roleId = ?, "
      "name = ?, notes = ?, meta = ?";
  static const char *const localSql =
      "insert into users (microTime, boxId, nodeId, serverId, roleId, email, name, notes, meta) values(?, ?, ?, ?, ?, "
      "?, ?, ?, ?) on conflict (boxId, email) do update set serverId = case when serverId = 0   then ? else "
      "serverId end, roleId = ?, name = ?, notes = ?, meta = ?";
  Query q(threadDb(ctx), fromProvider ? &remoteSql : &localSql);
  int next = q.bindFrom(1, microTime, boxId, nodeId, serverId, roleId, email, name, notes, meta);
  if (fromProvider) next = q.bindFrom(next, microTime, nodeId);
  q.bindFrom(next, serverId, roleId, name, notes, meta);
  q.step();
}

int32_t newUser(settings *ctx, int64_t boxId, int64_t roleId, const char *email, const char *name, const char *notes,
                const char *meta, const char *subject, const char *body, const char *kxbPath, bool doPost) {
  VU_LOG(VU_LOG_VERB, "boxId: %lld roleId: %lld email: '%s' name: '%s' doPost: %d notes: '%s' meta: '%s' subject: '%s' "
         "body: '%s'", static_cast<long long>(boxId), static_cast<long long>(roleId), email == nullptr ? "" : email,
         name == nullptr ? "" : name, doPost, notes == nullptr ? "" : notes, meta == nullptr ? "" : meta,
         subject == nullptr ? "" : subject, body == nullptr ? "" : body);
  if (ctx == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (boxId == 0 || roleId == 0) return VXEC_INVALID_PARAMETER;
  const std::string address = invitee(email);
  const std::string cleanName(vu::trimmed(text(name)));
  const std::string cleanNotes(vu::trimmed(text(notes)));
  const std::string cleanMeta(vu::trimmed(text(meta)));
  if (!doPost) {
    insertUser(ctx, 0, boxId, 0, -1, roleId, address.c_str(), cleanName.c_str(), cleanNotes.c_str(),
               cleanMeta.c_str());
    VU_LOG(VU_LOG_VERB, "returning: %d", VXEC_OK);
    return VXEC_OK;
  }
  /* An address that can never be posted would wait in the notes for good. */
  int32_t rc = VXEC_OK;
  if (address.empty() || !isValidEmail(address.c_str(), &rc)) {
    VU_LOG(VU_LOG_VERB, "'%s' is no e-mail address", address.c_str());
    return VXEC_INVALID_EMAIL;
  }
  boxCreds *loaded = nullptr;
  rc = getBoxCredential(ctx, &loaded, boxId, nullptr, nullptr);
  BoxCredsPtr box(loaded);
  if (rc != VXEC_OK) return rc;
  if ((box->userPerms & KX_PERM_MANAGE_USERS) == 0) {
    VU_LOG(VU_LOG_VERB, "User does not have user management permissions");
    return VXEC_INSUFFICIENT_PERMS;
  }
  insertUser(ctx, 0, boxId, 0, -2, roleId, address.c_str(), cleanName.c_str(), cleanNotes.c_str(), cleanMeta.c_str());

  bool pack = box->serverId <= 0;
  bool unknown = false; /* whether the provider made the member is not known */
  vu::Status unanswered;
  if (!pack) {
    MemberPosted posted = MemberPosted::kNo;
    rc = postUser(ctx, box.get(), roleId, address.c_str(), cleanName.c_str(), cleanNotes.c_str(), cleanMeta.c_str(),
                  subject, body, kxbPath, &posted);
    if (rc == VXEC_OK || posted == MemberPosted::kYes) {
      static const char *const sql = "update users set serverId = -1 where boxId = ? and email= ? and serverId = -2";
      Query(threadDb(ctx), &sql).bind(boxId, address).step();
    }
    if (rc != VXEC_OK && posted == MemberPosted::kYes) {
      /* The provider holds the member: it stays listed, waiting for the
       * pull to bring its id, and the user hears that its invitation did
       * not go and why, to invite it again. */
      rc = settledInvitation(ctx, VXEC_INVITE_NOT_SENT, address, failureFromLastError(rc));
    } else if (rc != VXEC_OK && posted == MemberPosted::kMaybe) {
      pack = unknown = true;
      unanswered = failureFromLastError(rc);
    } else if (rc == VXEC_INSUFFICIENT_PERMS || rc == VXEC_PROTOCOL_ERROR) {
      static const char *const sql = "delete from users where boxId= ? and email = ? and serverId = -2";
      Query(threadDb(ctx), &sql).bind(boxId, address).step();
      /* A protocol error is a refusal no later post gets past: the push
       * thread would drop the packed invitation on it and tell the user a
       * second time. It is settled here as the push thread settles it, and
       * the caller tells the user once. */
      if (rc == VXEC_PROTOCOL_ERROR) rc = settledInvitation(ctx, VXEC_INVITE_FAILED, address, failureFromLastError(rc));
    } else if (rc != VXEC_OK) {
      pack = true;
    }
  }
  if (pack) {
    const std::string packed = doNoteHack(cleanNotes, text(kxbPath), text(subject), text(body));
    static const char *const sql =
        "update users set serverId = 0, notes = ? where boxId = ? and email = ? and serverId = -2";
    Query q(threadDb(ctx), &sql);
    q.bind(packed, boxId, address);
    q.step();
    pack = q.changes() > 0;
  }
  if (unknown) {
    /* Whether the provider made the member is not known, and neither is
     * the invitation sent: it waits packed for the push thread, whose post
     * the provider takes as an invitation of the member it may hold
     * already, and which tells the user once it has gone or is given up.
     * Told as a member made, it would be invited again, and the second
     * invitation voids the first. A member the provider's id is known for
     * (invited again) keeps its row as it is, with nothing waiting: it is a
     * member, and only its new invitation may not have gone. */
    rc = settledInvitation(ctx, pack ? VXEC_INVITE_WAITING : VXEC_INVITE_NOT_SENT, address, unanswered);
  }
  VU_LOG(VU_LOG_VERB, "returning: %d", rc);
  return rc;
}

int32_t validateInvitee(settings *ctx, const char *uid, const char *email, int64_t roleId) {
  if (ctx == nullptr) return VXEC_PARAMETER_NOT_SET;
  int32_t rc = VXEC_OK;
  const std::string address = invitee(email);
  if (address.empty() || !isValidEmail(address.c_str(), &rc)) return VXEC_INVALID_EMAIL;
  if (roleId != KX_ROLE_ADMIN && roleId != KX_ROLE_READ && roleId != KX_ROLE_WRITE) return VXEC_INVALID_ROLE;
  static std::atomic<const char *> sql{nullptr};
  sqlOnce(ctx, sql, [] {
    return format("select u.id from users u join boxes b on b.id = u.boxId where b.uid = ? and u.email = ? and "
                  "u.roleId = %d", static_cast<int>(KX_ROLE_OWNER));
  });
  Query q(threadDb(ctx), &sql);
  q.bind(uid, address);
  return q.row() ? VXEC_IS_BOX_OWNER : VXEC_OK;
}

int32_t updateUser(settings *ctx, const char *uid, const char *email, int32_t field, const char *value, bool *dirty) {
  VU_LOG(VU_LOG_VERB, "uid: '%s' email: '%s' field: %d value: '%s'", uid == nullptr ? "" : uid,
         email == nullptr ? "" : email, field, value == nullptr ? "" : value);
  if (dirty != nullptr) *dirty = false;
  if (ctx == nullptr) return VXEC_PARAMETER_NOT_SET;
  BoxCredsPtr box;
  int32_t rc = managingBox(ctx, uid, &box);
  if (rc != VXEC_OK) return rc;

  static const char *const readSql =
      "select u.roleid, u.name, u.notes, o.id, b.id, u.serverId, u.id, u.meta from users u join boxes b on u.boxId = "
      "b.id join users o on o.boxId = b.id and o.email = b.email where u.email = ? and b.uid = ?";
  int64_t dbRole = 0, actorId = 0, boxId = 0, serverId = 0, memberId = 0;
  std::string oldName, oldNotes, oldMeta;
  {
    Query q(threadDb(ctx), &readSql);
    q.bind(email, uid);
    if (!q.row()) {
      tkSetErrorText("Couldn't find user record of %s", email == nullptr ? "" : email);
      return VXEC_FILE_NOT_FOUND;
    }
    dbRole = q.int64(0);
    oldName = q.text(1);
    oldNotes = q.text(2);
    actorId = q.int64(3);
    boxId = q.int64(4);
    serverId = q.int64(5);
    memberId = q.int64(6);
    oldMeta = q.text(7);
  }

  noteHackRes packed;
  const bool waiting = serverId == 0;
  if (waiting && undoNoteHack(oldNotes, &packed) == VXEC_OK) oldNotes = packed.notes;

  const std::string newValue(vu::trimmed(text(value)));
  switch (field) {
    case KX_USER_NAME: {
      if (newValue == oldName) return VXEC_OK;
      memberEvent(ctx, boxId, actorId, memberId, KX_EVENT_NAME, &oldName, &newValue, 0, 0);
      static const char *const sql = "update users set name = ? where id = ?";
      updateText(ctx, &sql, newValue, memberId);
      break;
    }
    case KX_USER_NOTES: {
      if (newValue == oldNotes) return VXEC_OK;
      memberEvent(ctx, boxId, actorId, memberId, KX_EVENT_NOTES, &oldNotes, &newValue, 0, 0);
      int64_t changed = 0;
      if (waiting) {
        const std::string repacked = doNoteHack(newValue, packed.hasPath ? packed.path : std::string(), packed.subject,
                                                packed.body);
        static const char *const sql = "update users set notes = ? where id = ? and serverId = 0";
        changed = updateText(ctx, &sql, repacked, memberId);
      }
      if (changed == 0) {
        static const char *const sql = "update users set notes = ? where id = ?";
        updateText(ctx, &sql, newValue, memberId);
      }
      break;
    }
    case KX_USER_META: {
      if (newValue == oldMeta) return VXEC_OK;
      memberEvent(ctx, boxId, actorId, memberId, KX_EVENT_META, &oldMeta, &newValue, 0, 0);
      static const char *const sql = "update users set meta = ? where id = ?";
      updateText(ctx, &sql, newValue, memberId);
      break;
    }
    case KX_USER_ROLE: {
      int64_t roleId = 0;
      size_t pos = 0;
      if (!readNumber(newValue, &pos, &roleId, true) || pos != newValue.size()) roleId = 0;
      if (roleId != KX_ROLE_ADMIN && roleId != KX_ROLE_READ && roleId != KX_ROLE_WRITE && roleId != KX_ROLE_OWNER) {
        tkSetErrorText("role id %d is invalid", static_cast<int>(roleId));
        return VXEC_INVALID_PARAMETER;
      }
      VU_LOG(VU_LOG_VERB, "roleId: %d dbroleid: %d", static_cast<int>(roleId), static_cast<int>(dbRole));
      if (roleId == dbRole) return VXEC_OK;
      if (roleId == KX_ROLE_OWNER || dbRole == KX_ROLE_OWNER) {
        tkSetErrorText("It is not allowed to change owner status");
        return VXEC_PROTOCOL_ERROR;
      }
      memberEvent(ctx, boxId, actorId, memberId, KX_EVENT_ROLE, nullptr, nullptr, dbRole, roleId);
      static const char *const sql = "update users set roleId = ? where id = ?";
      Query(threadDb(ctx), &sql).bind(roleId, memberId).step();
      break;
    }
    default:
      return VXEC_OK;
  }
  if (dirty != nullptr) *dirty = true;
  return VXEC_OK;
}

int32_t revokeUser(settings *ctx, const char *uid, const char *email) {
  VU_LOG(VU_LOG_VERB, "uid: '%s' email: '%s'", uid == nullptr ? "" : uid, email == nullptr ? "" : email);
  if (ctx == nullptr) return VXEC_PARAMETER_NOT_SET;
  BoxCredsPtr box;
  int32_t rc = managingBox(ctx, uid, &box);
  if (rc != VXEC_OK) return rc;

  static const char *const readSql =
      "select u.roleid, o.id, b.id, u.serverId, u.id from users u join boxes b on u.boxId = b.id join users o on "
      "o.boxId = b.id and o.email = b.email join roles r on o.roleId = r.id where b.uid = ? and u.email = ?";
  int64_t roleId = 0, actorId = 0, boxId = 0, serverId = 0, memberId = 0;
  {
    Query q(threadDb(ctx), &readSql);
    q.bind(uid, email);
    if (!q.row()) {
      tkSetErrorText("Couldn't find user record of %s", email == nullptr ? "" : email);
      return VXEC_FILE_NOT_FOUND;
    }
    roleId = q.int64(0);
    actorId = q.int64(1);
    boxId = q.int64(2);
    serverId = q.int64(3);
    memberId = q.int64(4);
  }
  if (roleId == KX_ROLE_OWNER) {
    tkSetErrorText("Refusing to delete the owner");
    return VXEC_IS_BOX_OWNER;
  }
  if (serverId == 0) {
    static const char *const sql = "delete from users where serverId = 0 and id = ?";
    Query del(threadDb(ctx), &sql);
    del.bind(memberId).step();
    if (del.changes() > 0) {
      static std::atomic<const char *> eventsSql{nullptr};
      sqlOnce(ctx, eventsSql, [] {
        return format("delete from events where serverId = 0 and type & %d != 0 and subjectId = ?",
                      static_cast<int>(KX_EVENT_MEMBER_ALL));
      });
      Query(threadDb(ctx), &eventsSql).bind(memberId).step();
      return VXEC_OK;
    }
  }
  static std::atomic<const char *> eventSql{nullptr};
  sqlOnce(ctx, eventSql, [] {
    return format("insert into events (boxId, userId, subjectId, type) values(?, ?, ?, %d)",
                  static_cast<int>(KX_EVENT_REVOKED));
  });
  Query(threadDb(ctx), &eventSql).bind(boxId, actorId, memberId).step();
  static const char *const sql = "update users set roleId = 0 where id = ?";
  Query(threadDb(ctx), &sql).bind(memberId).step();
  requestPush(ctx);
  return VXEC_OK;
}

std::string doNoteHack(std::string_view notes, std::string_view kxbPath, std::string_view subject,
                       std::string_view body) {
  std::string out;
  if (!kxbPath.empty()) {
    out = std::to_string(notes.size()) + "," + std::to_string(kxbPath.size()) + ",-1:";
    out.append(notes).append(kxbPath);
  } else {
    out = std::to_string(notes.size()) + "," + std::to_string(subject.size()) + ":";
    out.append(notes).append(subject).append(body);
  }
  return out;
}

int32_t undoNoteHack(std::string_view in, noteHackRes *res) {
  if (res == nullptr) return VXEC_PARAMETER_NOT_SET;
  VU_LOG(VU_LOG_DBUG, "noteHack: '%.*s'", static_cast<int>(in.size()), in.data());
  *res = noteHackRes();
  size_t pos = 0;
  int64_t notesLen = 0, secondLen = 0;
  if (!readNumber(in, &pos, &notesLen) || pos >= in.size() || in[pos] != ',') {
    VU_LOG(VU_LOG_VERB, "first comma separator not found");
    return VXEC_PROTOCOL_ERROR;
  }
  ++pos;
  if (!readNumber(in, &pos, &secondLen) || pos >= in.size() || (in[pos] != ':' && in[pos] != ',')) {
    VU_LOG(VU_LOG_VERB, "second separator not found");
    return VXEC_PROTOCOL_ERROR;
  }
  bool hasPath = false;
  if (in[pos] == ',') {
    ++pos;
    int64_t marker = 0;
    if (!readNumber(in, &pos, &marker, true) || marker != -1 || pos >= in.size() || in[pos] != ':') {
      VU_LOG(VU_LOG_VERB, "second separator not found");
      return VXEC_PROTOCOL_ERROR;
    }
    hasPath = true;
  }
  ++pos;
  /* Every length is checked against what is left: a damaged value must
   * never make us read past the text. */
  const uint64_t left = in.size() - pos;
  const uint64_t first = static_cast<uint64_t>(notesLen), second = static_cast<uint64_t>(secondLen);
  if (first > left || second > left - first || (hasPath && second != left - first)) {
    VU_LOG(VU_LOG_VERB, "packed lengths %lld,%lld exceed the %llu bytes given", static_cast<long long>(notesLen),
           static_cast<long long>(secondLen), static_cast<unsigned long long>(left));
    return VXEC_PROTOCOL_ERROR;
  }
  res->notes.assign(in.substr(pos, first));
  if (hasPath) {
    res->path.assign(in.substr(pos + first));
    res->hasPath = true;
  } else {
    res->subject.assign(in.substr(pos + first, second));
    res->body.assign(in.substr(pos + first + second));
  }
  return VXEC_OK;
}

}  // namespace kx
