/*
 * JSON forms of the public records. jsonAdd decides what it was given (a box
 * info record or a list, the list's kind from its first element), checks
 * every element's type word before anything is written, and hands each
 * element to the writer of its kind. Box infos and invitations go through
 * a field list, the default one when the caller gives none, so that both
 * forms share one writer. A recursive file list is written as a tree: the
 * list comes sorted with every folder directly before its contents, so a
 * stack of the folders still open tells where each entry belongs.
 */
#include "kx_json.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "kx_boxes.h"
#include "kx_entries.h"
#include "kx_failure.h"
#include "kx_records.h"
#include "tk_message.h"
#include "vu_handle.h"
#include "vu_log.h"
#include "vxec.h"

namespace kx {

namespace {

/* A selectable field: its id, default key, where it lives and its type. */
struct FieldSpec {
  int32_t id;
  const char *key;
  size_t offset;
  fielType type;
};

/* Box info keys in their default order. The permission bits are a 32-bit
 * field of the record and are read as such. */
const FieldSpec kBoxInfoFields[] = {
    {KXB_bi_MicroTime, "MicroTime", offsetof(boxCreds, microTime), fieldInt64},
    {KXB_bi_ProviderUrl, "ProviderUrl", offsetof(boxCreds, urlSl), fieldStr},
    {KXB_bi_ProviderVersion, "ProviderVersion", offsetof(boxCreds, version), fieldStr},
    {KXB_bi_Uid, "Uid", offsetof(boxCreds, uid), fieldStr},
    {KXB_bi_Name, "Name", offsetof(boxCreds, name), fieldStr},
    {KXB_bi_Desc, "Desc", offsetof(boxCreds, desc), fieldStr},
    {KXB_bi_SubscriberRoleId, "SubscriberRoleId", offsetof(boxCreds, userRoleId), fieldInt64},
    {KXB_bi_SubscriberPerms, "SubscriberPerms", offsetof(boxCreds, userPerms), fieldInt32},
    {KXB_bi_SubscriberEmail, "SubscriberEmail", offsetof(boxCreds, email), fieldStr},
    {KXB_bi_SubscriberName, "SubscriberName", offsetof(boxCreds, userName), fieldStr},
    {KXB_bi_SubscriberMeta, "SubscriberMeta", offsetof(boxCreds, userMeta), fieldStr},
    {KXB_bi_OwnerEmail, "OwnerEmail", offsetof(boxCreds, ownerEmail), fieldStr},
    {KXB_bi_AccessCode, "AccessCode", offsetof(boxCreds, accessCode), fieldStr},
    {KXB_bi_LocalOn, "LocalOn", offsetof(boxCreds, localOn), fieldInt8},
    {KXB_bi_Corrupted, "Corrupted", offsetof(boxCreds, corrupted), fieldInt8},
};

/* Invitation keys in their default order. */
const FieldSpec kInviteFields[] = {
    {KXB_in_RecipEmail, "RecipientEmail", offsetof(tkMessage, recip1), fieldStr},
    {KXB_in_SenderEmail, "SenderEmail", offsetof(tkMessage, sender), fieldStr},
    {KXB_in_SenderName, "SenderName", offsetof(tkMessage, senderName), fieldStr},
    {KXB_in_Perms, "Permissions", offsetof(tkMessage, perms), fieldInt32},
    {KXB_in_BoxName, "BoxName", offsetof(tkMessage, boxName), fieldStr},
    {KXB_in_BoxDesc, "BoxDescription", offsetof(tkMessage, boxDesc), fieldStr},
    {KXB_in_BoxUrl, "BoxUrl", offsetof(tkMessage, boxUrl), fieldStr},
    {KXB_in_Uid, "Uid", offsetof(tkMessage, uid), fieldStr},
    {KXB_in_OwnerEmail, "OwnerEmail", offsetof(tkMessage, owner), fieldStr},
    {KXB_in_InviteDate, "InviteDate", offsetof(tkMessage, date), fieldStr},
    {KXB_in_KxbxData, "KxbxData", offsetof(tkMessage, kxbContent), fieldStr},
};

template <size_t N>
const FieldSpec *findSpec(const FieldSpec (&table)[N], int32_t id) {
  for (const FieldSpec &spec : table) {
    if (spec.id == id) return &spec;
  }
  return nullptr;
}

/* Writes one record's field as `key`: the record is read at the selector's
 * offset, as its type says. */
int32_t writeField(vuJson jo, const void *record, const char *key, size_t offset, fielType type) {
  const char *at = static_cast<const char *>(record) + offset;
  switch (type) {
    case fieldStr: {
      const char *text = nullptr;
      memcpy(&text, at, sizeof text);
      return vuJsonSetKeyStr(jo, key, text);
    }
    case fieldInt64: {
      int64_t v = 0;
      memcpy(&v, at, sizeof v);
      return vuJsonSetKeyInt(jo, key, v);
    }
    case fieldInt32: {
      int32_t v = 0;
      memcpy(&v, at, sizeof v);
      return vuJsonSetKeyInt(jo, key, v);
    }
    case fieldInt8: {
      int8_t v = 0;
      memcpy(&v, at, sizeof v);
      return vuJsonSetKeyInt(jo, key, v);
    }
  }
  return VXEC_INVALID_PARAMETER;
}

/* One object of a box info or invitation: the selected fields in the
 * list's order, or every field of `table` in its order. */
template <size_t N>
int32_t writeSelected(vuJson jo, const void *record, vuList fieldList, const FieldSpec (&table)[N]) {
  int32_t rc = vuJsonStartMap(jo);
  if (rc != VXEC_OK) return rc;
  if (fieldList != nullptr) {
    vuListElmt e = vuListHead(fieldList, &rc);
    if (e == nullptr) return rc;
    for (void *item = vuListNextData(&e, nullptr); e != nullptr && rc == VXEC_OK;
         item = vuListNextData(&e, nullptr)) {
      const auto *desc = static_cast<const fieldDesc *>(item);
      if (desc == nullptr) continue;
      rc = writeField(jo, record, desc->key, desc->offset, desc->type);
    }
  } else {
    for (const FieldSpec &spec : table) {
      rc = writeField(jo, record, spec.key, spec.offset, spec.type);
      if (rc != VXEC_OK) break;
    }
  }
  return rc == VXEC_OK ? vuJsonEndMap(jo) : rc;
}

/* Runs the writer steps in order and stops at the first failure. */
template <typename... Steps>
int32_t steps(Steps &&...step) {
  int32_t rc = VXEC_OK;
  ((rc = (rc == VXEC_OK ? step() : rc)), ...);
  return rc;
}

/* A file entry's object; a folder of a recursive list stays open with its
 * "Files" array open (the caller closes both). */
int32_t writeFile(vuJson jo, const fileEntry *f, bool *leftOpen) {
  *leftOpen = false;
  int32_t rc = steps([&] { return vuJsonStartMap(jo); },
                     [&] { return vuJsonSetKeyInt(jo, "FileId", f->fileId); },
                     [&] { return vuJsonSetKeyInt(jo, "FolderId", f->folderId); },
                     [&] { return vuJsonSetKeyStr(jo, "BoxName", f->boxName); },
                     [&] { return vuJsonSetKeyStr(jo, "BoxUid", f->boxUid); },
                     [&] { return vuJsonSetKeyStr(jo, "FilePart", f->filePart); },
                     [&] { return vuJsonSetKeyStr(jo, "BoxPath", f->boxPath); },
                     [&] { return vuJsonSetKeyStr(jo, "FileName", f->fileName); });
  if (rc != VXEC_OK) return rc;
  if ((f->perms & PermFolder) != 0) {
    if (!f->recursive) return vuJsonEndMap(jo);
    rc = vuJsonStartKeyArray(jo, "Files");
    if (rc == VXEC_OK) {
      *leftOpen = true;
      VU_LOG(VU_LOG_DBUG, "opening Files[] for folder id %lld", static_cast<long long>(f->fileId));
    }
    return rc;
  }
  rc = steps([&] { return vuJsonSetKeyInt(jo, "VersionId", f->versionId); },
             [&] { return vuJsonSetKeyStr(jo, "ModDate", f->modDate != nullptr ? f->modDate : ""); },
             [&] { return vuJsonSetKeyStr(jo, "UtcModDate", f->utcModDate != nullptr ? f->utcModDate : ""); },
             [&] { return vuJsonSetKeyInt(jo, "Size", f->size); },
             [&] { return vuJsonSetKeyInt(jo, "VersionTime", f->versionTime); },
             [&] { return f->deleteTime != 0 ? vuJsonSetKeyInt(jo, "DeleteTime", f->deleteTime) : VXEC_OK; },
             [&] { return vuJsonSetKeyInt(jo, "Status", f->status); },
             [&] {
               return (f->perms & PermNixSet) != 0 ? vuJsonSetKeyInt(jo, "Executable", (f->perms & PermExec) != 0 ? 1 : 0)
                                                   : VXEC_OK;
             });
  return rc == VXEC_OK ? vuJsonEndMap(jo) : rc;
}

int32_t writeVersion(vuJson jo, const versionEntry *v) {
  return steps([&] { return vuJsonStartMap(jo); },
               [&] { return vuJsonSetKeyStr(jo, "BoxPath", v->boxPath); },
               [&] { return vuJsonSetKeyInt(jo, "Id", v->versionId); },
               [&] { return vuJsonSetKeyInt(jo, "FileId", v->fileId); },
               [&] { return vuJsonSetKeyInt(jo, "MicroTime", v->microTime); },
               [&] { return vuJsonSetKeyInt(jo, "Version", v->version); },
               [&] { return vuJsonSetKeyInt(jo, "ParentVersion", v->parentVersion); },
               [&] { return vuJsonSetKeyInt(jo, "Size", v->size); },
               [&] { return vuJsonSetKeyStr(jo, "Email", v->email); },
               [&] { return vuJsonSetKeyStr(jo, "ModDate", v->date); },
               [&] { return vuJsonSetKeyStr(jo, "UtcModDate", v->utcDate); },
               [&] { return vuJsonSetKeyInt(jo, "State", v->state); },
               [&] { return vuJsonEndMap(jo); });
}

int32_t writeUser(vuJson jo, const userEntry *u) {
  return steps([&] { return vuJsonStartMap(jo); },
               [&] { return vuJsonSetKeyInt(jo, "Id", u->id); },
               [&] { return vuJsonSetKeyInt(jo, "MicroTime", u->microTime); },
               [&] { return vuJsonSetKeyStr(jo, "BoxUid", u->boxUid); },
               [&] { return vuJsonSetKeyStr(jo, "Email", u->email); },
               [&] { return vuJsonSetKeyStr(jo, "Name", u->name); },
               [&] { return vuJsonSetKeyStr(jo, "Notes", u->notes); },
               [&] { return vuJsonSetKeyStr(jo, "Meta", u->meta); },
               [&] { return vuJsonSetKeyInt(jo, "RoleId", u->roleId); },
               [&] { return vuJsonSetKeyInt(jo, "Activated", u->activated ? 1 : 0); },
               [&] { return vuJsonEndMap(jo); });
}

int32_t writeActivity(vuJson jo, const actEntry *a) {
  return steps([&] { return vuJsonStartMap(jo); },
               [&] { return vuJsonSetKeyInt(jo, "ActivityType", a->event); },
               [&] { return vuJsonSetKeyInt(jo, "MicroTime", a->microTime); },
               [&] { return vuJsonSetKeyStr(jo, "Actor", a->actor); },
               [&] { return vuJsonSetKeyStr(jo, "BoxName", a->boxName); },
               [&] { return vuJsonSetKeyStr(jo, "Detail", a->detail); },
               [&] { return vuJsonSetKeyStr(jo, "Detail2", a->detail2); },
               [&] { return vuJsonSetKeyStr(jo, "Subject", a->subject); },
               [&] { return vuJsonSetKeyStr(jo, "SubjectLong", a->subjectLong); },
               [&] { return vuJsonSetKeyInt(jo, "SubjectType", a->subType); },
               [&] { return vuJsonSetKeyStr(jo, "Uid", a->uid); },
               [&] { return vuJsonEndMap(jo); });
}

/* A file list, nested when its entries were listed recursively. `open`
 * holds the folder ids whose "Files" array is open; its first element is
 * the first entry's folder, where the writing started, and is never
 * closed here: a list that is not sorted as kxFileList sorts it stays
 * balanced, its stray entries written at that level. */
int32_t writeFiles(vuJson jo, const std::vector<const void *> &items) {
  std::vector<int64_t> open{static_cast<const fileEntry *>(items.front())->folderId};
  int32_t rc = VXEC_OK;
  auto closeTop = [&] {
    VU_LOG(VU_LOG_DBUG, "closing Files[] of folder id %lld", static_cast<long long>(open.back()));
    open.pop_back();
    return steps([&] { return vuJsonEndArray(jo); }, [&] { return vuJsonEndMap(jo); });
  };
  for (const void *item : items) {
    const auto *f = static_cast<const fileEntry *>(item);
    if (f->recursive) {
      while (rc == VXEC_OK && open.size() > 1 && open.back() != 0 && open.back() != f->folderId) rc = closeTop();
    }
    bool leftOpen = false;
    if (rc == VXEC_OK) rc = writeFile(jo, f, &leftOpen);
    if (rc != VXEC_OK) return rc;
    if (leftOpen) open.push_back(f->fileId);
  }
  while (rc == VXEC_OK && open.size() > 1) rc = closeTop();
  return rc;
}

/* The kinds of list element, in the order the first element is tested. */
enum class Kind { Invite, BoxInfo, File, Version, User, Activity, None };

Kind kindOf(const void *item) {
  if (boxInviteGet(item, nullptr) != nullptr) return Kind::Invite;
  if (boxCredsGet(item, nullptr) != nullptr) return Kind::BoxInfo;
  if (fileEntryGet(item, nullptr) != nullptr) return Kind::File;
  if (versionEntryGet(item, nullptr) != nullptr) return Kind::Version;
  if (userEntryGet(item, nullptr) != nullptr) return Kind::User;
  if (actEntryGet(item, nullptr) != nullptr) return Kind::Activity;
  return Kind::None;
}

int32_t writeElements(vuJson jo, Kind kind, const std::vector<const void *> &items, vuList fieldList) {
  if (kind == Kind::File) return writeFiles(jo, items);
  int32_t rc = VXEC_OK;
  for (const void *item : items) {
    switch (kind) {
      case Kind::Invite: rc = writeSelected(jo, item, fieldList, kInviteFields); break;
      case Kind::BoxInfo: rc = writeSelected(jo, item, fieldList, kBoxInfoFields); break;
      case Kind::Version: rc = writeVersion(jo, static_cast<const versionEntry *>(item)); break;
      case Kind::User: rc = writeUser(jo, static_cast<const userEntry *>(item)); break;
      case Kind::Activity: rc = writeActivity(jo, static_cast<const actEntry *>(item)); break;
      default: rc = VXEC_INVALID_PARAMETER; break;
    }
    if (rc != VXEC_OK) break;
  }
  return rc;
}

/* Appends a selector of `field` from `table` to *lst. */
template <size_t N>
int32_t addField(const FieldSpec (&table)[N], int32_t field, vuList *lst, const char *name) {
  if (lst == nullptr) return VXEC_PARAMETER_NOT_SET;
  const FieldSpec *spec = findSpec(table, field);
  if (spec == nullptr) {
    return leaveReason(vu::failure(VXEC_INVALID_PARAMETER, VU_LOG_VERB, "field %d cannot be selected", field));
  }
  auto *desc = static_cast<fieldDesc *>(calloc(1, sizeof(fieldDesc)));
  if (desc == nullptr) return VXEC_OUT_OF_MEMORY;
  desc->key = spec->key;
  if (name != nullptr && name[0] != '\0') {
    desc->customName = strdup(name);
    if (desc->customName == nullptr) {
      free(desc);
      return VXEC_OUT_OF_MEMORY;
    }
    desc->key = desc->customName;
  }
  desc->offset = spec->offset;
  desc->type = spec->type;
  const bool made = *lst == nullptr;
  if (made) *lst = vuListNew(vuTypePtr(fieldDescFree));
  const int32_t rc = vuListAppendPtr(*lst, desc);
  if (rc != VXEC_OK) {
    fieldDescFree(desc);
    if (made) *lst = vuListFree(*lst);
  }
  return rc;
}

}  // namespace

int32_t jsonAdd(vuJson jo, const void *obj, vuList fieldList, bool arrayStarted) {
  VU_LOG(VU_LOG_VERB, "starting with %p", obj);
  if (jo == nullptr || obj == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (boxCredsGet(obj, nullptr) != nullptr) return writeSelected(jo, obj, fieldList, kBoxInfoFields);
  if (vu::handleCheck(obj, VU_TYPE_LIST) != VXEC_OK) {
    return leaveReason(vu::failure(VXEC_INVALID_PARAMETER, VU_LOG_VERB, "got garbage"));
  }
  auto *list = const_cast<vuList>(static_cast<const struct List *>(obj));

  /* Every element is checked before anything is written, so that no record
   * is ever read as another kind and a refusal leaves the writer as it was. */
  int32_t rc = VXEC_OK;
  std::vector<const void *> items;
  vuListElmt e = vuListHead(list, &rc);
  if (e == nullptr) return rc != VXEC_OK ? rc : VXEC_INVALID_PARAMETER;
  for (void *item = vuListNextData(&e, &rc); e != nullptr; item = vuListNextData(&e, &rc)) {
    if (rc != VXEC_OK || item == nullptr) {
      return leaveReason(vu::failure(rc != VXEC_OK ? rc : VXEC_INVALID_PARAMETER, VU_LOG_WARN,
                                     "got list iterator but no data. ec: %d", rc));
    }
    items.push_back(item);
  }
  if (items.empty()) {
    VU_LOG(VU_LOG_VERB, "returning ok for an empty list");
    if (arrayStarted) return VXEC_OK;
    return steps([&] { return vuJsonStartArray(jo); }, [&] { return vuJsonEndArray(jo); });
  }
  const Kind kind = kindOf(items.front());
  for (const void *item : items) {
    if (kind == Kind::None || kindOf(item) != kind) {
      return leaveReason(vu::failure(VXEC_INVALID_PARAMETER, VU_LOG_VERB, "got garbage"));
    }
  }
  if (!arrayStarted && (rc = vuJsonStartArray(jo)) != VXEC_OK) return rc;
  rc = writeElements(jo, kind, items, fieldList);
  if (rc == VXEC_OK && !arrayStarted) rc = vuJsonEndArray(jo);
  return rc;
}

}  // namespace kx

extern "C" {

void *fieldDescFree(void *desc) {
  auto *d = static_cast<fieldDesc *>(desc);
  if (d == nullptr) return nullptr;
  free(d->customName);
  free(d);
  return nullptr;
}

static int32_t jsonFromBody(const void *kxObj, char **result, vuList fieldList) {
  if (kxObj == nullptr || result == nullptr) return VXEC_PARAMETER_NOT_SET;
  vu::UniqueJson jo(vuJsonNew(0, nullptr));
  if (!jo) return VXEC_OUT_OF_MEMORY;
  int32_t rc = kx::jsonAdd(jo.get(), kxObj, fieldList, false);
  if (rc != VXEC_OK) return rc;
  perm_chars text = nullptr;
  rc = vuJsonWrite(jo.get(), &text);
  if (rc != VXEC_OK) return rc;
  char *copy = strdup(text);
  if (copy == nullptr) return VXEC_OUT_OF_MEMORY;
  *result = copy;
  return VXEC_OK;
}

int32_t kxJsonFrom(const void *kxObj, char **result, vuList fieldList) {
  kx::clearReason();
  return KX_SETTLE(kx::failureFromLastError(jsonFromBody(kxObj, result, fieldList), VU_LOG_VERB), "writing the JSON");
}

static int32_t jsonAddBody(vuJson jo, const void *kxObj, vuList fieldList) {
  VU_LOG(VU_LOG_VERB, "starting with %p", kxObj);
  if (jo == nullptr || kxObj == nullptr) return VXEC_PARAMETER_NOT_SET;
  return kx::jsonAdd(jo, kxObj, fieldList, true);
}

int32_t kxJsonAdd(vuJson jo, const void *kxObj, vuList fieldList) {
  kx::clearReason();
  return KX_SETTLE(kx::failureFromLastError(jsonAddBody(jo, kxObj, fieldList), VU_LOG_VERB), "adding to the JSON");
}

static int32_t jsonAddBoxInfoFieldBody(int32_t field, vuList *lst, const char *name) {
  return kx::addField(kx::kBoxInfoFields, field, lst, name);
}

int32_t kxJsonAddBoxInfoField(int32_t field, vuList *lst, const char *name) {
  kx::clearReason();
  return KX_SETTLE(kx::failureFromLastError(jsonAddBoxInfoFieldBody(field, lst, name), VU_LOG_VERB),
                   "selecting a box info field");
}

static int32_t jsonAddInviteFieldBody(int32_t field, vuList *lst, const char *name) {
  return kx::addField(kx::kInviteFields, field, lst, name);
}

int32_t kxJsonAddInviteField(int32_t field, vuList *lst, const char *name) {
  kx::clearReason();
  return KX_SETTLE(kx::failureFromLastError(jsonAddInviteFieldBody(field, lst, name), VU_LOG_VERB),
                   "selecting an invitation field");
}

}  // extern "C"
