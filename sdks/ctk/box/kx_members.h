/*
 * Members and roles. The members of a box are its rows in `users`: the
 * owner (role 5), admins (1), writers (4) and readers (3). A member is added
 * locally first and then posted to the provider (kx_boxops.h postUser),
 * which hands out the invitation; changes of name, notes, role or meta data
 * and revocations are written locally and recorded as box events that the
 * push thread posts. An invitation that could not be posted yet waits packed
 * into the member's notes (doNoteHack / undoNoteHack).
 *
 * users.serverId doubles as a local marker: -2 being posted right now, -1
 * posted (or the owner row written with the box) and waiting for the pull to
 * bring the provider's id, 0 not posted (the invitation waits in `notes`), a
 * positive value the provider's id. roleId 0 marks a revoked member whose
 * removal is still to be posted.
 *
 * Everything runs on the caller's thread and its database connection.
 */
#ifndef KX_MEMBERS_H
#define KX_MEMBERS_H

#include <stdint.h>

#include <string>
#include <string_view>

#include "kx_bits.h"

struct settings;

namespace kx {

/* Role ids (rows of `roles`) and the permission bits tested here. */
enum : int64_t {
  KX_ROLE_REVOKED = 0,
  KX_ROLE_ADMIN = 1,
  KX_ROLE_READ = 3,
  KX_ROLE_WRITE = 4,
  KX_ROLE_OWNER = 5,
};
enum : uint32_t {
  KX_PERM_MANAGE_USERS = kRoleManageMembers,
  KX_PERM_DELETE_FILES = kRoleDeleteFiles,
  KX_PERMS_OWNER = kRolePermsOwner,
};

/* events.type bits of member changes (ActivityType's, kx_bits.h). */
enum : int64_t {
  KX_EVENT_ROLE = ActivityUserRole,
  KX_EVENT_NAME = ActivityUserName,
  KX_EVENT_NOTES = ActivityUserNotes,
  KX_EVENT_REVOKED = ActivityUserRevoke,
  KX_EVENT_META = ActivityUserMeta,
  /* Every member event bit, 0x400 included: a never-posted member's pending
   * events go with it. */
  KX_EVENT_MEMBER_ALL = kMemberEventTypes,
};

/* Member fields of updateUser (and the public kxUserSet). */
enum : int32_t {
  KX_USER_NAME = 805,
  KX_USER_NOTES = 806,
  KX_USER_ROLE = 807,
  KX_USER_REVOKE = 809,
  KX_USER_META = 810,
};

/* An unpacked invitation: either subject and body, or the path of an
 * invitation file (hasPath). */
struct noteHackRes {
  std::string notes, path, subject, body;
  bool hasPath = false;
};

/* Writes a member, updating it on conflict of (boxId, email). A record from
 * the provider (microTime and nodeId both non-zero) takes every column,
 * except of a member whose invitation waits packed for the push thread
 * (serverId 0): that row only takes the record's node and micro time, and
 * keeps the invitation, which still goes by itself; a local record keeps a
 * server id already known (serverId is only replaced while it is 0). Texts
 * may be NULL (stored empty). */
void insertUser(settings *ctx, int64_t microTime, int64_t boxId, int64_t nodeId, int64_t serverId, int64_t roleId,
                const char *email, const char *name, const char *notes, const char *meta);

/* Adds member `email` (trimmed at its end and lower-cased; name, notes and
 * meta trimmed) with role `roleId` to box `boxId`. Without `doPost` (the
 * owner row of a new box) the row is written with server id -1 and 0 is
 * returned. With `doPost` the local user needs the manage bit (206), the
 * member is posted (postUser with subject and body, or the invitation file
 * `kxbPath`): 0 when posted. When the provider made the member and then
 * the invitation failed (its container, file or mail), the member stays
 * listed as posted (-1; the pull brings the provider's id): 336
 * (VXEC_INVITE_NOT_SENT). When the post got no answer and whether the
 * provider made the member is not known, the invitation waits packed for
 * the push thread, which sends it and tells the user (kx_push.h): 337
 * (VXEC_INVITE_WAITING), never told as a member made; a member whose
 * provider id is known (invited again) keeps its row and gets 336.
 * Otherwise nothing was made at the provider: 206 from the provider deletes
 * the row again; so does a protocol error (59), the refusal the push thread
 * would drop the invitation on: 321 (VXEC_INVITE_FAILED); any other
 * failure, and a box not yet on the provider, leave the invitation packed in
 * the notes for the push thread (the failure's code is returned; a box not
 * yet posted gives 0). With 321, 336 and 337 the thread's error JSON holds
 * {"email": address, "details": the reason}. 77 for a box or role id of 0;
 * the credential load's code. */
int32_t newUser(settings *ctx, int64_t boxId, int64_t roleId, const char *email, const char *name, const char *notes,
                const char *meta, const char *subject, const char *body, const char *kxbPath, bool doPost);

/* Checks an invitee: 72 for an address the toolkit does not take for an
 * e-mail, 329 unless the role is 1, 3 or 4, 303 when the address is the
 * owner's of box `uid`; else 0. */
int32_t validateInvitee(settings *ctx, const char *uid, const char *email, int64_t roleId);

/* Changes field 805 (name), 806 (notes), 807 (role id as decimal text) or
 * 810 (meta) of member `email` of box `uid` to `value` (trimmed; NULL is
 * empty) and records the change as a box event for the push thread. Other
 * fields change nothing and give 0. *dirty (optional) tells whether anything
 * changed. 64 for a NULL uid, the credential load's code, 206 without the
 * manage bit, 60 for an unknown member, 77 for a role other than 1, 3, 4 or
 * 5, 59 for a change from or to the owner's role. */
int32_t updateUser(settings *ctx, const char *uid, const char *email, int32_t field, const char *value, bool *dirty);

/* Revokes member `email` of box `uid`: a member never posted is deleted
 * with its pending member events; otherwise its role becomes 0, a revoke
 * event is recorded and the push thread is asked to run. 64, the credential
 * load's code, 206 and 60 as updateUser; 303 for the owner. Both leave a
 * refusal's reason in the thread's error text and log none of it: the
 * exported function settles it. */
int32_t revokeUser(settings *ctx, const char *uid, const char *email);

/* The packed invitation: "<len notes>,<len subject>:<notes><subject><body>",
 * or with an invitation file "<len notes>,<len path>,-1:<notes><path>"
 * (when `kxbPath` is not empty). Lengths are byte counts. */
std::string doNoteHack(std::string_view notes, std::string_view kxbPath, std::string_view subject,
                       std::string_view body);
/* Unpacks a text made by doNoteHack into *res. 0; 59 when the text is not
 * of that form or a length reaches past its end (nothing is read beyond the
 * text); 64 for a NULL res. */
int32_t undoNoteHack(std::string_view text, noteHackRes *res);

}  // namespace kx

#endif
