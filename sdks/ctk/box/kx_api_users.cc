/*
 * The public member functions: thin entry points over the members module
 * (kx_members.h) and the member list read straight from `users`. The uid and
 * address filters of the list are bound values compared with "=", so they
 * select exactly what they name.
 */
#include "kx_api_users.h"

#include <string.h>

#include <memory>

#include "kx_args.h"
#include "kx_bits.h"
#include "kx_boxes.h"
#include "kx_db.h"
#include "kx_entries.h"
#include "kx_failure.h"
#include "kx_life.h"
#include "kx_members.h"
#include "tk_misc.h"
#include "vu_list.h"
#include "vu_log.h"
#include "vu_string.h"
#include "vxec.h"

using namespace kx;

namespace {

// Lets ListPtr own a list, so a return before release() also frees the entries already appended.
// vuList is itself a pointer type, hence the remove_pointer_t in the alias.
struct ListFree {
  void operator()(vuList list) const { vuListFree(list); }
};
using ListPtr = std::unique_ptr<std::remove_pointer_t<vuList>, ListFree>;

// Releases an entry that is still being filled when userEntryOf gives up halfway.
struct UserEntryFree {
  void operator()(userEntry *entry) const { freeUserEntry(entry); }
};
using UserEntryPtr = std::unique_ptr<userEntry, UserEntryFree>;

/* The member query for the filters given: both, the uid, the address or
 * none. Each text is a cached statement of its own. */
const char *const *userListSql(bool byUid, bool byEmail) {
// The columns are read by position in userEntryOf (0 id to 8 state), so a change of their order
// must be made there too. Role 0 marks a revoked member and is left out. The text ends with a
// space because the variants append "and ..." or "order by ..." directly.
#define KX_USER_LIST_SELECT                                                                                       \
  "select u.id, u.microTime, b.uid, u.email, u.name, u.notes, u.meta, u.roleId, u.state from users u join boxes b " \
  "on b.id = u.boxId where u.roleId != 0 "
  // The uid's placeholder stands before the address's; userListBody binds them in this order.
  static const char *const both = KX_USER_LIST_SELECT "and b.uid = ? and u.email = ? order by u.name collate nocase";
  static const char *const uidOnly = KX_USER_LIST_SELECT "and b.uid = ? order by u.name collate nocase";
  static const char *const emailOnly = KX_USER_LIST_SELECT "and u.email = ? order by u.name collate nocase";
  static const char *const all = KX_USER_LIST_SELECT "order by u.name collate nocase";
#undef KX_USER_LIST_SELECT
  // Hands out the address of the static variable, not just the text, since that address is the
  // statement's cache key. The case with both filters must be tested first, or the uid test would
  // catch it and drop the address filter.
  if (byUid && byEmail) return &both;
  if (byUid) return &uidOnly;
  if (byEmail) return &emailOnly;
  return &all;
}

/* The row's entry, or NULL when memory ran out. */
userEntry *userEntryOf(Stmt *st) {
  UserEntryPtr entry(newUserEntry());
  if (entry == nullptr) return nullptr;
  entry->id = dbColInt64(st, 0);
  entry->microTime = dbColInt64(st, 1);
  entry->roleId = dbColInt64(st, 7);
  // Tests the one bit, as state can hold others: 0x80001 & 0x80000 is not 0, so that member counts
  // as activated.
  entry->activated = (dbColInt64(st, 8) & kMemberActivated) != 0;
  // Pairs each text field with its column in the select. A NULL column becomes an empty text, so a
  // NULL field after the copy can only mean that memory ran out.
  for (auto [field, column] : {std::pair{&entry->boxUid, 2}, std::pair{&entry->email, 3}, std::pair{&entry->name, 4},
                               std::pair{&entry->notes, 5}, std::pair{&entry->meta, 6}}) {
    *field = vuStrDup(orEmpty(dbColStr(st, column)));
    // The entry's owner frees it here together with the texts copied so far.
    if (*field == nullptr) return nullptr;
  }
  return entry.release();
}

}  // namespace

static int32_t newUserBody(kxbCtx instance, const char *uid, kxbRole roleId, const char *email, const char *name,
                           const char *notes, const char *meta, const char *emailSubject, const char *emailBody,
                           const char *kxbxPath) {
  VU_LOG(VU_LOG_VERB, "uid: %s email: %s roleId: %d", orEmpty(uid), orEmpty(email), static_cast<int>(roleId));
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) return rc;
  // The invitee check runs before the box lookup, so its code is the one returned when both would
  // fail.
  rc = validateInvitee(ctx, uid, email, roleId);
  if (rc != VXEC_OK) return rc;
  int64_t boxId = 0;
  // The members module works with the box's row id, so the public uid is resolved first.
  rc = getBoxInfoFromUid(ctx, uid, &boxId, nullptr);
  if (rc != VXEC_OK) return rc;
  return newUser(ctx, boxId, roleId, email, name, notes, meta, emailSubject, emailBody, kxbxPath, true);
}

int32_t kxNewUser(kxbCtx instance, const char *uid, kxbRole roleId, const char *email, const char *name,
                  const char *notes, const char *meta, const char *emailSubject, const char *emailBody,
                  const char *kxbxPath) {
  kx::clearReason();
  return KX_SETTLE(kx::failureFromLastError(
                       newUserBody(instance, uid, roleId, email, name, notes, meta, emailSubject, emailBody, kxbxPath)),
                   "inviting the member");
}

static int32_t validateInviteeBody(kxbCtx instance, const char *uid, const char *email, kxbRole roleId) {
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) return rc;
  return validateInvitee(ctx, uid, email, roleId);
}

int32_t kxValidateInvitee(kxbCtx instance, const char *uid, const char *email, kxbRole roleId) {
  kx::clearReason();
  return KX_SETTLE(kx::failureFromLastError(validateInviteeBody(instance, uid, email, roleId), VU_LOG_VERB),
                   "validating the invitee");
}

static int32_t userListBody(kxbCtx instance, const char *uid, const char *email, vuList *oUserList) {
  VU_LOG(VU_LOG_VERB, "uid: %s email: %s oUserList: 0x%lx", orEmpty(uid), orEmpty(email),
         static_cast<unsigned long>(reinterpret_cast<uintptr_t>(oUserList)));
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) return rc;
  // Checked after the instance, so a bad handle's code takes precedence over the missing
  // out-parameter.
  if (oUserList == nullptr) return VXEC_PARAMETER_NOT_SET;
  ListPtr list(newUserEntryList());
  if (list == nullptr) return VXEC_OUT_OF_MEMORY;
  // NULL and an empty text both mean no filter.
  const bool byUid = !vuStrEmpty(uid);
  const bool byEmail = !vuStrEmpty(email);
  {
    Query q(threadDb(ctx), userListSql(byUid, byEmail));
    // Placeholders count from 1. With both filters the uid goes to 1 and bindFrom gives 2 for the
    // address; with the address alone, idx is still 1.
    int idx = 1;
    if (byUid) idx = q.bindFrom(idx, uid);
    if (byEmail) q.bindFrom(idx, email);
    // rc is tested first, so no further row is fetched once an entry could not be made or
    // appended.
    while (rc == VXEC_OK && q.row()) {
      userEntry *entry = userEntryOf(q.get());
      if (entry == nullptr) {
        rc = VXEC_OUT_OF_MEMORY;
      } else if ((rc = vuListAppendPtr(list.get(), entry)) != VXEC_OK) {
        // A failed append leaves the entry with this function; after a successful one the list
        // owns it and it must not be freed here.
        freeUserEntry(entry);
      }
    }
  }
  VU_LOG(VU_LOG_DBUG, "returning %d items in list 0x%lx, ret: %d",
         static_cast<int>(vuListSize(list.get(), nullptr)),
         static_cast<unsigned long>(reinterpret_cast<uintptr_t>(list.get())), rc);
  // The partial list is freed by its owner and *oUserList stays as the caller had it.
  if (rc != VXEC_OK) return rc;
  *oUserList = list.release();
  return VXEC_OK;
}

int32_t kxUserList(kxbCtx instance, const char *uid, const char *email, vuList *oUserList) {
  kx::clearReason();
  return KX_SETTLE(kx::failureFromLastError(userListBody(instance, uid, email, oUserList), VU_LOG_VERB),
                   "listing the members");
}

const char *kxUserStr(const userEntry *entry, kxbUserField field, int32_t *status) {
  // An empty optional means this reader does not have the field, which differs from a field whose
  // text is NULL.
  const auto pick = [field](const userEntry &ue) -> std::optional<const char *> {
    switch (field) {
      case KXB_ul_BoxUid: return ue.boxUid;
      case KXB_ul_Email: return ue.email;
      case KXB_ul_Name: return ue.name;
      case KXB_ul_Notes: return ue.notes;
      case KXB_ul_Meta: return ue.meta;
      default: return std::nullopt;
    }
  };
  return readEntryField<userEntry>(entry, userEntryGet, status, static_cast<const char *>(nullptr), pick);
}

int64_t kxUserNum(const userEntry *entry, kxbUserField field, int32_t *status) {
  const auto pick = [field](const userEntry &ue) -> std::optional<int64_t> {
    switch (field) {
      case KXB_ul_Id: return ue.id;
      case KXB_ul_MicroTime: return ue.microTime;
      case KXB_ul_RoleId: return ue.roleId;
      // Gives the flag as a number, so -1 remains the mark of a failed read.
      case KXB_ul_Activated: return ue.activated ? 1 : 0;
      default: return std::nullopt;
    }
  };
  return readEntryField<userEntry>(entry, userEntryGet, status, int64_t{-1}, pick);
}

int32_t kxUserSet(kxbCtx instance, const char *uid, const char *email, kxbUserField field, const char *value,
                  bool *changed) {
  // Set before the first check, so that every failing return leaves a defined value.
  if (changed != nullptr) *changed = false;
  clearReason();
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) return KX_SETTLE(vu::Status(rc, {}, VU_LOG_VERB), "changing the member");
  switch (field) {
    case KXB_ul_Name:
    case KXB_ul_Notes:
    case KXB_ul_RoleId:
    case KXB_ul_Meta:
      // updateUser reports through `changed` itself, as it can succeed without changing anything.
      return KX_SETTLE(failureFromLastError(updateUser(ctx, uid, email, field, value, changed)), "changing the member");
    case KXB_ul_Revoke:
      rc = KX_SETTLE(failureFromLastError(revokeUser(ctx, uid, email)), "revoking the member");
      // revokeUser has no such out-parameter, so its success is taken as the change; `value` is
      // not used for a revocation.
      if (rc == VXEC_OK && changed != nullptr) *changed = true;
      return rc;
    default:
      // Fields that can be read but not changed end here too: KXB_ul_Email, for instance, gives
      // VXEC_INVALID_PARAMETER and `changed` stays false.
      return KX_SETTLE(
          vu::failure(VXEC_INVALID_PARAMETER, VU_LOG_VERB, "field %d cannot be set", static_cast<int>(field)),
          "changing the member");
  }
}
