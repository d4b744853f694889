/*
 * What a failure status of the box endpoint does to the box and the host,
 * and the runs of credential refusals: the box side of kx_proto.h
 * handleBoxError, which reports the status and hands it here.
 *
 * The refusal runs live in the instance (refusals under refusalMux), the
 * gone-box set in goneBoxes under goneMux; everything else runs on the
 * caller's thread and its own connection.
 */
#include "kx_boxerrors.h"

#include <atomic>
#include <mutex>
#include <string>

#include "kx_boxlife.h"
#include "kx_boxops.h"
#include "kx_clock.h"
#include "kx_db.h"
#include "kx_events.h"
#include "kx_inst.h"
#include "kx_inst_events.h"
#include "kx_inst_provider.h"
#include "kx_proto.h"
#include "kx_pull.h"
#include "kx_records.h"
#include "kx_strings.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_string.h"
#include "vxec.h"

namespace kx {

namespace {

using Text = vu::UniqueText;

constexpr int64_t kOwnerRole = 5;
/* Box state bits that code 48 sets: being removed (0x40) and gone on the
 * server. */
constexpr int64_t kGoneBits = kBoxStateGone | KX_BOX_REMOVED;

/* The member module's deletion by default: a registration from there would
 * be dropped by the linker when nothing else uses its object. */
std::atomic<BoxInviteDeleter> inviteDeleter{deleteBoxInviteOf};

std::string boxName(settings *ctx, int64_t boxId) {
  Text name(getBoxNameFromBoxId(ctx, boxId));
  return name == nullptr ? std::string() : std::string(name.get());
}

/* Queues warning 234 with `code` and {"boxname": name}. */
void warnWithBoxName(settings *ctx, int32_t code, const std::string &name) {
  eJsnNew();
  eJsnStr(ctx, "boxname", name.c_str());
  aevPushText(ctx, kEventWarning, code, eJsnOut());
  eJsnFree();
}

/* --- Refused credentials ---------------------------------------------------------------- */

/* The effect of 10: box `boxId` / `uid` leaves the engine, but the user's
 * files (unposted work included) stay in the box folder; with `dropInvite`
 * its invitation entry on the provider goes too. Warning 234/319. */
void removeRefusedBox(settings *ctx, int64_t boxId, const char *uid, bool dropInvite) {
  if (boxId <= 0 && uid != nullptr) boxId = getBoxIdFromUid(ctx, uid);
  const std::string name = boxName(ctx, boxId);
  const std::string boxUid = uid == nullptr ? std::string() : std::string(uid);
  if (dropInvite) {
    if (const BoxInviteDeleter deleter = inviteDeleter.load()) {
      boxCreds *box = nullptr;
      if (getBoxCredential(ctx, &box, boxId, nullptr, nullptr) == VXEC_OK) {
        BoxCredsPtr owned(box);
        const int32_t rc = deleter(ctx, box);
        if (rc != VXEC_OK) VU_LOG(VU_LOG_WARN, "failed to delete the invitation of '%s'. Ec: %d", name.c_str(), rc);
      }
    }
  }
  deactivateStat(ctx, boxId);
  if (!name.empty()) {
    const int32_t rc = removeBoxBy(ctx, boxUid.size() == 32 ? boxUid.c_str() : nullptr,
                                   boxUid.size() == 32 ? nullptr : name.c_str(), false, true);
    if (rc != VXEC_OK) {
      VU_LOG(VU_LOG_WARN, "box '%s' with refused credentials stays until the next attempt ec: %d", name.c_str(), rc);
    }
  }
  warnWithBoxName(ctx, VXEC_INVALID_BOX_CREDENTIALS, name);
}

/* What the engine knows of box `boxId` to judge a refusal by: its provider,
 * its name, and the role of the member's own users row (-1: none). */
struct OwnRecord {
  bool found = false;
  std::string urlSl, name;
  int64_t role = -1;
};

OwnRecord ownRecordOf(settings *ctx, int64_t boxId) {
  static const char *const sql =
      "select b.providerUrl, b.name, u.roleId from boxes b left join users u on u.boxId = b.id and u.email = b.email "
      "where b.id = ?";
  OwnRecord own;
  Query q(threadDb(ctx), &sql);
  q.bind(boxId);
  if (q.row()) {
    own.found = true;
    own.urlSl = q.text(0);
    own.name = q.text(1);
    own.role = q.isNull(2) ? -1 : q.int64(2);
  }
  return own;
}

/* Ends box `uid`'s run of refusals: the provider answered otherwise. */
void endRefusals(settings *ctx, const char *uid) {
  if (uid == nullptr) return;
  EngineProvider &provider = providerOf(ctx);
  std::lock_guard lock(provider.refusalMux);
  const auto found = provider.refusals.find(uid);
  if (found == provider.refusals.end() || found->second.removing) return;
  if (found->second.held) VU_LOG(VU_LOG_INFO, "the provider accepts the credentials of box %s again", uid);
  provider.refusals.erase(found);
}

/* Whether a request of box `uid` is to wait: the box is held and no probe
 * is due. A due probe goes out and sets the next one. */
bool requestsPaused(settings *ctx, const char *uid) {
  if (uid == nullptr) return false;
  EngineProvider &provider = providerOf(ctx);
  std::lock_guard lock(provider.refusalMux);
  const auto found = provider.refusals.find(uid);
  if (found == provider.refusals.end() || !found->second.held) return false;
  const sec_t now = engineNowSec(ctx);
  if (now < found->second.nextProbe) return true;
  found->second.nextProbe = now + kRefusalProbeSeconds;
  VU_LOG(VU_LOG_INFO, "trying the refused credentials of box %s once more", uid);
  return false;
}

/* handleBoxError for 11: counts the refusal into the box's run and judges
 * the run (kx_proto.h). 11, or 10 once the box was removed or held. */
int32_t judgeRefusal(settings *ctx, int64_t boxId, const char *uid) {
  if (vuStrEmpty(uid)) return kRefusedBoxCredentials;
  if (boxId <= 0) boxId = getBoxIdFromUid(ctx, uid);
  const OwnRecord own = ownRecordOf(ctx, boxId);
  if (!own.found) return kRefusedBoxCredentials;
  enum class Verdict { kWait, kTold, kHold, kRemove } verdict = Verdict::kWait;
  bool othersRefused = false;
  int32_t count = 0;
  sec_t span = 0;
  EngineProvider &provider = providerOf(ctx);
  const sec_t now = engineNowSec(ctx);
  {
    std::lock_guard lock(provider.refusalMux);
    CredentialRefusals &run = provider.refusals[uid];
    if (!run.held && !run.removing && run.count > 0 && now - run.last > kRefusalGapSeconds) run = {};
    if (run.count == 0) run.first = now;
    ++run.count;
    run.last = now;
    run.urlSl = own.urlSl;
    count = run.count;
    span = now - run.first;
    for (const auto &[otherUid, other] : provider.refusals) {
      if (otherUid != uid && other.urlSl == own.urlSl && now - other.last <= kRefusalGapSeconds) othersRefused = true;
    }
    if (run.held || run.removing) {
      verdict = Verdict::kTold;
    } else if (own.role == 0) {
      verdict = Verdict::kRemove;
    } else if (count < kRefusalsInARow || span < kRefusalSpanSeconds) {
      verdict = Verdict::kWait;
    } else if (own.role == kOwnerRole || othersRefused) {
      verdict = Verdict::kHold;
      run.held = true;
      run.nextProbe = now + kRefusalProbeSeconds;
    } else {
      verdict = Verdict::kRemove;
    }
    if (verdict == Verdict::kRemove) run.removing = true;
  }
  switch (verdict) {
    case Verdict::kWait:
      VU_LOG(VU_LOG_VERB, "credentials of box %s refused %d times in a row over %lld s", uid, count,
             static_cast<long long>(span));
      return kRefusedBoxCredentials;
    case Verdict::kTold:
      return VXEC_INVALID_CREDENTIALS;
    case Verdict::kHold:
      VU_LOG(VU_LOG_WARN, "the provider refused the credentials of box '%s' %d times in a row over %lld s; the box "
             "stays (%s) and its requests pause", own.name.c_str(), count, static_cast<long long>(span),
             own.role == kOwnerRole ? "the owner is never revoked" : "other boxes of the provider are refused too");
      warnWithBoxName(ctx, VXEC_INVALID_BOX_CREDENTIALS, own.name);
      return VXEC_INVALID_CREDENTIALS;
    case Verdict::kRemove:
      VU_LOG(VU_LOG_WARN, "the provider refused the credentials of box '%s' %d times in a row over %lld s%s: removing "
             "it", own.name.c_str(), count, static_cast<long long>(span),
             own.role == 0 ? " and its own record is revoked" : "");
      removeRefusedBox(ctx, boxId, uid, false);
      {
        std::lock_guard lock(provider.refusalMux);
        provider.refusals.erase(uid);
      }
      return VXEC_INVALID_CREDENTIALS;
  }
  return kRefusedBoxCredentials;
}

/* handleBoxError's effect of `code` (never 0) on box `boxId` / `uid`. */
int32_t boxFailed(settings *ctx, int64_t boxId, const char *uid, int64_t roleId, int32_t code) {
  if (code != kRefusedBoxCredentials) endRefusals(ctx, uid);
  switch (code) {
    case VXEC_OUTDATED_CLIENT: {
      const char *msg = getErrorMsg(ctx, code);
      const char *longDesc = getErrorDesc(ctx, code);
      aevPush(ctx, kEventWarning, code, "%s\n\n%s", msg == nullptr ? "" : msg, longDesc == nullptr ? "" : longDesc);
      return code;
    }
    case VXEC_INVALID_CREDENTIALS:
      removeRefusedBox(ctx, boxId, uid, roleId != kOwnerRole);
      return code;
    case kRefusedBoxCredentials:
      return judgeRefusal(ctx, boxId, uid);
    case VXEC_KORAVEL_FULL:
      warnWithBoxName(ctx, code, boxName(ctx, boxId));
      return VXEC_OK;
    case VXEC_BOX_NOT_FOUND: {
      static std::atomic<const char *> markSql{nullptr};
      sqlOnce(ctx, markSql, [] {
        return format("update boxes set state = state | 0x%llx where id = ?", static_cast<unsigned long long>(kGoneBits));
      });
      Query(threadDb(ctx), &markSql).bind(boxId).step();
      deactivateStat(ctx, boxId);
      if (uid != nullptr) {
        bool fresh = false;
        {
          EngineEvents &events = eventsOf(ctx);
          std::lock_guard lock(events.goneMux);
          fresh = events.goneBoxes.insert(uid).second;
        }
        if (fresh) aevPushText(ctx, kEventBoxGone, 0, uid);
      }
      return code;
    }
    default:
      return code;
  }
}

const BoxErrorHandlers kHandlers = {boxFailed, endRefusals, requestsPaused};

}  // namespace

void installBoxErrors(settings *ctx) { setBoxErrorHandlers(ctx, &kHandlers); }

void setBoxInviteDeleter(BoxInviteDeleter deleter) { inviteDeleter.store(deleter); }

}  // namespace kx
