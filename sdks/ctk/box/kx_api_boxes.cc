/*
 * Public box info functions: one box's or every box's credentials handed
 * out as box info records, their fields by id, and the changes the user may
 * make to a box (local availability, description, name).
 *
 * A rename moves the box folder under the box root only; the folder monitor
 * sees the moved folder and renames the box record (kx_fam.h), so that the
 * record never names a folder that is not there.
 */
#include "kx_api_boxes.h"

#include <string.h>

#include <memory>
#include <string>

#include "kx_args.h"
#include "kx_boxes.h"
#include "kx_boxlife.h"
#include "kx_failure.h"
#include "kx_inst.h"
#include "kx_inst_config.h"
#include "kx_life.h"
#include "kx_strings.h"
#include "vu_file.h"
#include "vu_log.h"
#include "vu_string.h"
#include "vxec.h"

namespace {

using kx::orNull;
using kx::setStatus;
using kx::settingsGet;
using kx::trimmedArg;

constexpr size_t kUidLength = 32;

/* Owns a loaded box record. */
struct CredsFree {
  void operator()(boxCreds *box) const { kx::freeBoxCredentials(box); }
};
using CredsPtr = std::unique_ptr<boxCreds, CredsFree>;

/* The box of `uid` when given, else the one named `name`; 48 for a uid
 * that no box can have (the loader would read it as no key). */
int32_t loadByUidOrName(settings *ctx, boxCreds **box, const char *uid, const char *name) {
  if (uid != nullptr) {
    if (strlen(uid) != kUidLength) return VXEC_BOX_NOT_FOUND;
    return kx::getBoxCredential(ctx, box, 0, uid, nullptr);
  }
  return kx::getBoxCredential(ctx, box, 0, nullptr, name);
}

/* The rename of a box: the folder under the box root moves; the record
 * follows when the folder monitor reports it. */
vu::Status renameBoxFolder(settings *ctx, const boxCreds *box, const std::string &name) {
  if (name == box->name) return {};
  int32_t rc = kx::validateNewBox(ctx, name.c_str());
  if (rc != VXEC_OK) return kx::failureFromLastError(rc, VU_LOG_VERB);
  std::string root;
  kx::EngineConfig &config = kx::configOf(ctx);
  {
    std::lock_guard lock(config.confMux);
    root = config.boxRoot;
  }
  const std::string from = root + "/" + box->name;
  const std::string to = root + "/" + name;
  VU_LOG(VU_LOG_VERB, "renaming box folder '%s' to '%s'", from.c_str(), to.c_str());
  rc = vuFileTryRename(from.c_str(), to.c_str());
  if (rc != VXEC_OK) return vu::failure(rc, VU_LOG_WARN, "failed renaming '%s' to '%s'", from.c_str(), to.c_str());
  return {};
}

int32_t boxInfoOf(kxbCtx instance, const char *uid, const char *name, boxinfo *bi) {
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) return rc;
  if (bi == nullptr) return VXEC_PARAMETER_NOT_SET;
  *bi = nullptr;
  uid = orNull(uid);
  name = orNull(name);
  if (uid == nullptr && name == nullptr) return VXEC_PARAMETER_NOT_SET;
  boxCreds *box = nullptr;
  rc = loadByUidOrName(ctx, &box, uid, name);
  if (rc != VXEC_OK) return rc;
  VU_LOG(VU_LOG_VERB, "returning boxInfo 0x%lx", reinterpret_cast<unsigned long>(box));
  *bi = box;
  return VXEC_OK;
}

int32_t boxInfoList(kxbCtx instance, vuList *outList) {
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) return rc;
  if (outList == nullptr) return VXEC_PARAMETER_NOT_SET;
  *outList = nullptr;
  vuList list = nullptr;
  rc = kx::getBoxCredentials(ctx, &list);
  if (rc != VXEC_OK) {
    vuListFree(list);
    return rc;
  }
  *outList = list;
  return VXEC_OK;
}

vu::Status setBoxInfo(kxbCtx instance, const char *uid, kxbBoxInfoField field, const char *value) {
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) return {rc, {}, VU_LOG_VERB};
  const std::string text = trimmedArg(value);
  uid = orNull(uid);
  if (uid == nullptr) return {VXEC_PARAMETER_NOT_SET, {}, VU_LOG_VERB};
  boxCreds *loaded = nullptr;
  rc = loadByUidOrName(ctx, &loaded, uid, nullptr);
  CredsPtr box(loaded);
  if (rc != VXEC_OK) return kx::failureFromLastError(rc, VU_LOG_VERB);
  switch (field) {
    case KXB_bi_LocalOn: {
      bool on = false;
      if (!text.empty() && !vuIsBool(text.c_str(), &on)) {
        return vu::failure(VXEC_INVALID_PARAMETER, VU_LOG_WARN, "local on needs a boolean, not '%s'", text.c_str());
      }
      VU_LOG(VU_LOG_VERB, "box '%s' local on: %d", box->name, on ? 1 : 0);
      kx::updateBox(ctx, box->id, box->desc, on);
      return {};
    }
    case KXB_bi_Desc:
      VU_LOG(VU_LOG_VERB, "box '%s' description: '%s'", box->name, text.c_str());
      kx::updateBox(ctx, box->id, text.c_str(), box->localOn);
      return {};
    case KXB_bi_Name:
      return renameBoxFolder(ctx, box.get(), text);
    default:
      return vu::failure(VXEC_INVALID_PARAMETER, VU_LOG_VERB, "invalid parameter %d", field);
  }
}

}  // namespace

int32_t kxGetBoxInfo(kxbCtx instance, const char *uid, const char *name, boxinfo *bi) {
  kx::clearReason();
  return KX_SETTLE(kx::failureFromLastError(boxInfoOf(instance, uid, name, bi), VU_LOG_VERB), "getting the box info");
}

int32_t kxBoxInfoList(kxbCtx instance, vuList *outList) {
  kx::clearReason();
  return KX_SETTLE(kx::failureFromLastError(boxInfoList(instance, outList)), "listing the boxes");
}

const char *kxBoxInfoStr(boxinfo bi, kxbBoxInfoField field, int32_t *status) {
  int32_t rc = VXEC_OK;
  const boxCreds *box = kx::boxCredsGet(bi, &rc);
  if (box == nullptr) {
    setStatus(status, rc);
    return nullptr;
  }
  setStatus(status, VXEC_OK);
  switch (field) {
    case KXB_bi_ProviderUrl: return box->urlSl;
    case KXB_bi_Uid: return box->uid;
    case KXB_bi_Name: return box->name;
    case KXB_bi_Desc: return box->desc;
    case KXB_bi_SubscriberName: return box->userName;
    case KXB_bi_SubscriberEmail: return box->email;
    case KXB_bi_SubscriberMeta: return box->userMeta;
    case KXB_bi_OwnerEmail: return box->ownerEmail;
    case KXB_bi_AccessCode: return box->accessCode;
    case KXB_bi_ProviderVersion: return box->version;
    default: break;
  }
  setStatus(status, VXEC_INVALID_PARAMETER);
  return nullptr;
}

int64_t kxBoxInfoNum(boxinfo bi, kxbBoxInfoField field, int32_t *status) {
  int32_t rc = VXEC_OK;
  const boxCreds *box = kx::boxCredsGet(bi, &rc);
  if (box == nullptr) {
    setStatus(status, rc);
    return -1;
  }
  setStatus(status, VXEC_OK);
  switch (field) {
    case KXB_bi_MicroTime: return box->microTime;
    case KXB_bi_SubscriberRoleId: return box->userRoleId;
    case KXB_bi_SubscriberPerms: return box->userPerms;
    case KXB_bi_LocalOn: return box->localOn ? 1 : 0;
    case KXB_bi_Id: return box->serverId;
    case KXB_bi_Corrupted: return box->corrupted ? 1 : 0;
    default: break;
  }
  setStatus(status, VXEC_INVALID_PARAMETER);
  return -1;
}

int32_t kxBoxInfoSet(kxbCtx instance, const char *uid, kxbBoxInfoField field, const char *value) {
  kx::eJsnNew();
  kx::clearReason();
  return KX_SETTLE(setBoxInfo(instance, uid, field, value), "changing the box");
}
