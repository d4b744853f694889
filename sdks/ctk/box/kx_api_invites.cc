/*
 * Public invitation functions: the user's pending invitations on the
 * provider (as the reply's JSON text or as parsed invitation records), an
 * invitation container read from a file or a text, and the fields of an
 * invitation record by id, a few of which the user may change before the
 * box is installed (kx_boxlife.h).
 *
 * An invitation whose box name changes must pass the acceptance check again,
 * so the change clears its validated mark.
 */
#include "kx_api_boxes.h"

#include <stdlib.h>

#include <string>

#include "kx_api_instance.h"
#include "kx_args.h"
#include "kx_bits.h"
#include "kx_boxes.h"
#include "kx_boxops.h"
#include "kx_failure.h"
#include "kx_life.h"
#include "tk_message.h"
#include "tk_misc.h"
#include "vu_json.h"
#include "vu_list.h"
#include "vu_log.h"
#include "vu_string.h"
#include "vxec.h"

namespace {

using kx::orEmpty;
using kx::orNull;
using kx::setStatus;
using kx::settingsGet;
using kx::trimmedArg;

/* The invitation state bit that installs the box with local on: the box's
 * own bit, as the state becomes the box row's. */
constexpr int32_t kInviteLocalOn = static_cast<int32_t>(kx::kBoxLocalOn);

// Swaps a malloc-style text field for a private copy of `text`. An empty text is stored as NULL,
// so kxInviteStr later reports the field as absent rather than as "".
void replaceText(char **field, const std::string &text) {
  free(*field);
  *field = text.empty() ? nullptr : vuStrDup(text.c_str());
}

/* The first recipient's address: recip1 once installation chose it, else
 * the first of the container's recipients. */
const char *firstRecipient(const tkMessage *invite) {
  if (invite->recip1 != nullptr) return invite->recip1;
  // The NULL test must come before the size test; a container without recipients, or with an empty
  // list, gives NULL, not an error.
  if (invite->recipients == nullptr || vuListSize(invite->recipients, nullptr) == 0) return nullptr;
  int32_t code = VXEC_OK;
  return static_cast<const char *>(vuListIdxData(invite->recipients, 0, &code));
}

/* The provider's invitation list of the instance behind `instance` (an
 * empty uid or query reads as none); *ctx is that instance, NULL when the
 * handle is none. */
vu::Status getInvites(kxbCtx instance, const char *uid, const char *query, settings **ctx, vu::UniqueJson *reply,
                      std::string *text) {
  // Callers ask for one form of the answer and pass NULL for the other: inviteList takes the
  // parsed `reply`, kxGetInvites the raw `text`.
  int32_t rc = VXEC_OK;
  *ctx = settingsGet(instance, &rc);
  if (*ctx == nullptr) return {rc, {}, VU_LOG_VERB};
  // "" and NULL are made the same here, before the request, so an empty filter cannot be sent as a
  // filter for the empty text.
  uid = orNull(uid);
  query = orNull(query);
  // orEmpty turns the NULLs back into texts for the log, as "%s" must not be given a NULL pointer.
  VU_LOG(VU_LOG_VERB, "uid: %s query: %s", orEmpty(uid), orEmpty(query));
  return kx::postGetInvites(*ctx, uid, query, reply, text);
}

// Fetches the reply, then reads its "invites" array entry by entry into a new list. Both outputs
// are reset first and *outList is set only at the end, so a failed call leaves NULL and false.
vu::Status inviteList(kxbCtx instance, const char *uid, const char *query, vuList *outList, bool *hasMore) {
  if (outList == nullptr) return {VXEC_PARAMETER_NOT_SET, {}, VU_LOG_VERB};
  *outList = nullptr;
  if (hasMore != nullptr) *hasMore = false;
  settings *ctx = nullptr;
  vu::UniqueJson reply;
  if (vu::Status got = getInvites(instance, uid, query, &ctx, &reply, nullptr); !got.ok()) return got;
  int32_t code = VXEC_OK;
  // `hasMore` is optional; a reply without a readable "hasMore" key counts as false and doesn't
  // fail the call.
  if (hasMore != nullptr && reply != nullptr) {
    const bool more = vuJsonKeyBool(reply.get(), "hasMore", &code);
    *hasMore = code == VXEC_OK && more;
  }
  // The list gets kxFree as its release function, so it owns the records appended below; the
  // caller releases the list, not its entries.
  vuList list = vuListNew(vuTypePtr([](void *item) -> void * { return kxFree(item); }));
  if (list == nullptr) return {VXEC_OUT_OF_MEMORY};
  vuJson invites = reply == nullptr ? nullptr : vuJsonKeyArray(reply.get(), "invites", &code);
  // A missing reply or "invites" array gives count 0, and the call succeeds with an empty list.
  const vusize count = invites == nullptr ? 0 : vuJsonArrayLen(invites, &code);
  for (vusize i = 0; i < count; ++i) {
    const char *text = vuJsonIdxStr(invites, i, &code);
    // One bad entry doesn't spoil the rest: of three entries whose second is no text, the first
    // and third are still returned with VXEC_OK. The list can therefore be shorter than the
    // provider's array, and its indexes need not match.
    if (text == nullptr || code != VXEC_OK) {
      VU_LOG(VU_LOG_WARN, "ignoring empty invite index %d", static_cast<int>(i));
      continue;
    }
    int32_t readRc = VXEC_OK;
    tkMessage *invite = kx::readKoravel(ctx, nullptr, text, &readRc);
    if (invite == nullptr) {
      VU_LOG(VU_LOG_WARN, "Skipping read failure ec: %d of invite '%s'", readRc, text);
      continue;
    }
    vuListAppendPtr(list, invite);
  }
  VU_LOG(VU_LOG_DBUG, "returning list 0x%lx ret: %d", reinterpret_cast<unsigned long>(list), VXEC_OK);
  *outList = list;
  return {};
}

}  // namespace

// Hands out the provider's reply as text, without reading the single invitations as kxInviteList
// does.
int32_t kxGetInvites(kxbCtx instance, const char *uid, const char *query, char **jsonRes) {
  kx::clearReason();
  if (jsonRes == nullptr) {
    return KX_SETTLE(vu::Status(VXEC_PARAMETER_NOT_SET, {}, VU_LOG_VERB), "getting the box invitations");
  }
  *jsonRes = nullptr;
  settings *ctx = nullptr;
  std::string text;
  const int32_t rc = KX_SETTLE(getInvites(instance, uid, query, &ctx, nullptr, &text), "getting the box invitations");
  // The caller gets its own copy, as `text` ends with this function; after a failure *jsonRes
  // stays NULL.
  if (rc == VXEC_OK) *jsonRes = vuStrDup(text.c_str());
  return rc;
}

int32_t kxInviteList(kxbCtx instance, const char *uid, const char *query, vuList *outList, bool *hasMore) {
  kx::clearReason();
  return KX_SETTLE(inviteList(instance, uid, query, outList, hasMore), "getting the box invitations");
}

// Reads one invitation from a file or a text, with an empty argument counting as absent. On
// success the record belongs to the caller, who releases it with kxFree.
int32_t kxInviteRead(kxbCtx instance, const char *kxbContent, const char *inviteFile, boxinvite *oBoxInvite) {
  VU_LOG(VU_LOG_VERB, "starting");
  kx::clearReason();
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  // The handle's code wins over a missing output: this test is reached only with a valid instance.
  if (ctx != nullptr && oBoxInvite == nullptr) rc = VXEC_PARAMETER_NOT_SET;
  if (rc != VXEC_OK) return KX_SETTLE(vu::Status(rc, {}, VU_LOG_VERB), "reading the invitation");
  *oBoxInvite = nullptr;
  // The order of the two sources is reversed here: readKoravel takes the file before the content.
  tkMessage *invite = kx::readKoravel(ctx, orNull(inviteFile), orNull(kxbContent), &rc);
  if (invite == nullptr) return KX_SETTLE(kx::failureFromLastError(rc), "reading the invitation");
  *oBoxInvite = invite;
  VU_LOG(VU_LOG_VERB, "done");
  return VXEC_OK;
}

// The text is borrowed from the record, and a later kxInviteSet of the same field frees it. NULL
// alone is no error: an unset description gives NULL with VXEC_OK, a number field such as
// KXB_in_Perms gives NULL with VXEC_INVALID_PARAMETER.
const char *kxInviteStr(boxinvite iBoxInvite, kxbInviteField field, int32_t *status) {
  VU_LOG(VU_LOG_VERB, "field: %d", field);
  int32_t rc = VXEC_OK;
  const tkMessage *invite = kx::boxInviteGet(iBoxInvite, &rc);
  if (invite == nullptr) {
    setStatus(status, rc);
    return nullptr;
  }
  // Success is set ahead of the switch because its cases return directly; only an unknown field
  // falls through to the code that overwrites it.
  setStatus(status, VXEC_OK);
  switch (field) {
    case KXB_in_RecipEmail: return firstRecipient(invite);
    case KXB_in_SenderEmail: return invite->sender;
    case KXB_in_SenderName: return invite->senderName;
    case KXB_in_BoxName: return invite->boxName;
    case KXB_in_BoxDesc: return invite->boxDesc;
    case KXB_in_BoxUrl: return invite->boxUrl;
    case KXB_in_Uid: return invite->uid;
    case KXB_in_OwnerEmail: return invite->owner;
    case KXB_in_InviteDate: return invite->date;
    case KXB_in_KxbxData: return invite->kxbContent;
    default: break;
  }
  setStatus(status, VXEC_INVALID_PARAMETER);
  return nullptr;
}

int64_t kxInviteNum(boxinvite iBoxInvite, kxbInviteField field, int32_t *status) {
  VU_LOG(VU_LOG_VERB, "starting");
  int32_t rc = VXEC_OK;
  const tkMessage *invite = kx::boxInviteGet(iBoxInvite, &rc);
  if (invite == nullptr) {
    setStatus(status, rc);
    return -1;
  }
  setStatus(status, VXEC_OK);
  switch (field) {
    // Going through uint32_t prevents sign extension: with all 32 bits set the result is
    // 4294967295, not -1, which is the error value.
    case KXB_in_Perms: return static_cast<uint32_t>(invite->perms);
    case KXB_in_IsInvite: return invite->isInvite ? 1 : 0;
    default: break;
  }
  setStatus(status, VXEC_INVALID_PARAMETER);
  return -1;
}

static int32_t inviteSetBody(boxinvite invite, kxbInviteField field, const char *value) {
  VU_LOG(VU_LOG_VERB, "starting");
  int32_t rc = VXEC_OK;
  tkMessage *msg = kx::boxInviteGet(invite, &rc);
  if (msg == nullptr) return rc;
  // The value is copied before a field is freed, so a text borrowed through kxInviteStr may be
  // passed back in.
  const std::string text = trimmedArg(value);
  switch (field) {
    case KXB_in_BoxDesc:
      VU_LOG(VU_LOG_VERB, "setting desc to %s", text.c_str());
      replaceText(&msg->boxDesc, text);
      return VXEC_OK;
    case KXB_in_BoxName:
      // Unlike the description, which an empty text clears, the name must remain set; the record
      // is unchanged on refusal.
      if (text.empty()) {
        return kx::leaveReason(vu::failure(VXEC_PARAMETER_NOT_SET, VU_LOG_WARN, "boxname cannot be empty"));
      }
      VU_LOG(VU_LOG_VERB, "setting name to %s", text.c_str());
      // This comparison has to precede replaceText, which frees the old name. Setting the same
      // name again keeps the validated mark.
      if (!vuStrEquals(msg->boxName, text.c_str())) msg->isValidated = false;
      replaceText(&msg->boxName, text);
      return VXEC_OK;
    default:
      return kx::leaveReason(vu::failure(VXEC_INVALID_PARAMETER, VU_LOG_VERB, "invalid parameter %d", field));
  }
}

int32_t kxInviteSet(boxinvite invite, kxbInviteField field, const char *value) {
  kx::clearReason();
  // The body returns a bare code, with any reason left aside by leaveReason; failureFromLastError
  // makes a status of it for KX_SETTLE.
  return KX_SETTLE(kx::failureFromLastError(inviteSetBody(invite, field, value), VU_LOG_VERB),
                   "changing the invitation");
}

static int32_t inviteSetNumBody(boxinvite invite, kxbInviteField field, int64_t value) {
  VU_LOG(VU_LOG_VERB, "starting");
  int32_t rc = VXEC_OK;
  tkMessage *msg = kx::boxInviteGet(invite, &rc);
  if (msg == nullptr) return rc;
  switch (field) {
    case KXB_in_IsSubscribed:
      VU_LOG(VU_LOG_VERB, "setting localOn to %lld", static_cast<long long>(value));
      // Any value but 0 switches the bit on, and the other bits of `state` are kept. kxInviteNum
      // has no case for this field, so it can't be read back there.
      if (value != 0) {
        msg->state |= kInviteLocalOn;
      } else {
        msg->state &= ~kInviteLocalOn;
      }
      return VXEC_OK;
    case KXB_in_IsInvite:
      VU_LOG(VU_LOG_VERB, "setting isInvite to %lld", static_cast<long long>(value));
      // Stored as a truth value: after setting 7, kxInviteNum returns 1.
      msg->isInvite = value != 0;
      return VXEC_OK;
    default:
      return kx::leaveReason(vu::failure(VXEC_INVALID_PARAMETER, VU_LOG_VERB, "invalid parameter %d", field));
  }
}

int32_t kxInviteSetNum(boxinvite invite, kxbInviteField field, int64_t value) {
  kx::clearReason();
  return KX_SETTLE(kx::failureFromLastError(inviteSetNumBody(invite, field, value), VU_LOG_VERB),
                   "changing the invitation");
}
