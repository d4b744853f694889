/*
 * Making and releasing the entry records of the public lists (files,
 * versions, users, activities) and the REST request context: each record is
 * made zeroed with its type word set, and each release checks that word
 * before it frees the texts the record owns, so a pointer of another kind is
 * left alone. The lists made here release their elements with these.
 */
#include "kx_entries.h"

#include <stdlib.h>

#include "tk_misc.h"

namespace kx {

namespace {

template <typename T>
T *newRecord(vu_uint word) {
  T *record = static_cast<T *>(calloc(1, sizeof(T)));
  if (record != nullptr) record->type = word;
  return record;
}

template <typename T>
T *ofType(void *entry, vu_uint word) {
  T *record = static_cast<T *>(entry);
  return record != nullptr && record->type == word ? record : nullptr;
}

template <typename... Texts>
void freeTexts(Texts *...texts) {
  (free(texts), ...);
}

}  // namespace

void *freeFileEntry(void *entry) {
  fileEntry *e = ofType<fileEntry>(entry, KX_TYPE_FILE_ENTRY);
  if (e == nullptr) return nullptr;
  e->type = 0;
  freeTexts(e->boxUid, e->boxName, e->boxPath, e->utcModDate, e->modDate, e->objectName);
  free(e);
  return nullptr;
}

void *freeVersionEntry(void *entry) {
  versionEntry *e = ofType<versionEntry>(entry, KX_TYPE_VERSION_ENTRY);
  if (e == nullptr) return nullptr;
  e->type = 0;
  freeTexts(e->parent, e->date, e->utcDate, e->email, e->boxPath);
  free(e);
  return nullptr;
}

void *freeUserEntry(void *entry) {
  userEntry *e = ofType<userEntry>(entry, KX_TYPE_USER_ENTRY);
  if (e == nullptr) return nullptr;
  e->type = 0;
  freeTexts(e->boxUid, e->email, e->name, e->notes, e->meta);
  free(e);
  return nullptr;
}

void *freeActEntry(void *entry) {
  actEntry *e = ofType<actEntry>(entry, KX_TYPE_ACT_ENTRY);
  if (e == nullptr) return nullptr;
  e->type = 0;
  freeTexts(e->createTime, e->boxName, e->actor, e->subjectLong, e->detail, e->detail2, e->uid);
  free(e);
  return nullptr;
}

void *freeRestCtx(void *entry) {
  restCtx *e = ofType<restCtx>(entry, KX_TYPE_REST_CTX);
  if (e == nullptr) return nullptr;
  e->type = 0;
  if (e->postFields != nullptr) freeKvList(e->postFields);
  if (e->hdrFields != nullptr) freeKvList(e->hdrFields);
  freeTexts(e->url, e->response);
  free(e);
  return nullptr;
}

fileEntry *newFileEntry() { return newRecord<fileEntry>(KX_TYPE_FILE_ENTRY); }
versionEntry *newVersionEntry() { return newRecord<versionEntry>(KX_TYPE_VERSION_ENTRY); }
userEntry *newUserEntry() { return newRecord<userEntry>(KX_TYPE_USER_ENTRY); }
actEntry *newActEntry() { return newRecord<actEntry>(KX_TYPE_ACT_ENTRY); }

vuList newFileEntryList() { return vuListNew(vuTypePtr(freeFileEntry)); }
vuList newVersionEntryList() { return vuListNew(vuTypePtr(freeVersionEntry)); }
vuList newUserEntryList() { return vuListNew(vuTypePtr(freeUserEntry)); }
vuList newActEntryList() { return vuListNew(vuTypePtr(freeActEntry)); }

}  // namespace kx
