/*
 * The entry records of the public lists: files, versions, users and
 * activities, each with its type word first, owned by the utility list that
 * holds it and released with it (never with kxFree); and the REST request
 * context, released with kxFree. Texts are owned by their record unless a
 * comment says they point into another field.
 */
#ifndef KX_ENTRIES_H
#define KX_ENTRIES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <optional>

#include "kx_boxes.h"
#include "kxb_fields.h"
#include "vu_base.h"
#include "vu_list.h"
#include "vxec.h"

struct settings;
struct tkKvList;

/* One file or folder of a file or trash list (type word 2304). */
typedef struct fileEntry {
  vu_uint type; /* KX_TYPE_FILE_ENTRY */
  int64_t size;
  int64_t versionTime; /* the current version's provider time, µs */
  int64_t deleteTime;  /* trash lists only, µs */
  char *boxUid;
  char *boxName;
  char *boxPath;        /* box name, "/" and the path in the box; the box name alone for the root */
  const char *filePart; /* the path in the box: points into boxPath */
  const char *fileName; /* the last component (the box name for the root): points into boxPath */
  char *utcModDate;     /* "%Y-%m-%d %H:%M:%S" in UTC, or NULL */
  char *modDate;        /* the same instant in local time, or NULL */
  char *objectName;
  uint32_t perms; /* FilePerm bits */
  int64_t folderId, fileId, versionId;
  int64_t vState; /* the current version's database state */
  uint32_t status; /* FileStatus bits */
  bool recursive;  /* the list was made recursively */
} fileEntry;

/* One version of a version list (type word 2305). */
typedef struct versionEntry {
  vu_uint type; /* KX_TYPE_VERSION_ENTRY */
  int64_t microTime;
  int64_t size;
  char *parent;  /* the parent version's object name */
  char *date;    /* local time, "%Y-%m-%d %H:%M:%S" */
  char *utcDate; /* UTC, same format */
  char *email;   /* the author */
  char *boxPath;
  int64_t fileId, versionId;
  intptr_t version, parentVersion; /* numbers in the file's history, 0 when not numbered */
  uint32_t state; /* VersionState bits */
} versionEntry;

/* One member of a user list (type word 2306). */
typedef struct userEntry {
  vu_uint type; /* KX_TYPE_USER_ENTRY */
  int64_t id, microTime, roleId;
  bool activated;
  char *boxUid;
  char *email;
  char *name;
  char *notes;
  char *meta;
} userEntry;

/* One row of the activity history (type word 2307). */
typedef struct actEntry {
  vu_uint type; /* KX_TYPE_ACT_ENTRY */
  int64_t microTime;
  int64_t subType; /* perms of a file, role of a member, 0 for a box */
  char *createTime; /* "%Y-%m-%d %H:%M:%S" of the whole seconds */
  char *boxName;
  char *actor;
  char *subjectLong;
  const char *subject; /* points into subjectLong */
  char *detail;
  char *detail2;
  char *uid;
  int32_t event; /* the activity type bit */
} actEntry;

/* A REST request of the host (type word 2308), released with kxFree. */
typedef struct restCtx {
  vu_uint type; /* KX_TYPE_REST_CTX */
  struct settings *ctx;
  char *url;
  struct tkKvList *postFields;
  int32_t responseCode;
  struct tkKvList *hdrFields;
  char *response;
  size_t responseLen;
} restCtx;

namespace kx {

/* Each release clears the type word, frees the owned texts and the record
 * and returns NULL; a pointer of another type is left alone. They take void*
 * so that they serve as a list's element release. */
void *freeFileEntry(void *entry);
void *freeVersionEntry(void *entry);
void *freeUserEntry(void *entry);
void *freeActEntry(void *entry);
void *freeRestCtx(void *entry);

/* New, zeroed records with their type word set. */
fileEntry *newFileEntry();
versionEntry *newVersionEntry();
userEntry *newUserEntry();
actEntry *newActEntry();

/* A new list whose element release is the given one. */
vuList newFileEntryList();
vuList newVersionEntryList();
vuList newUserEntryList();
vuList newActEntryList();

/* The one way the public getters read a field of an entry record: `check`
 * gives the record of `handle` (or NULL with its code), `pick(record)` the
 * field's value, or nothing for a field this getter does not read
 * (VXEC_INVALID_PARAMETER). The code lands in *status when given; the
 * result is `none` unless a field was read. */
template <typename Entry, typename Value, typename Pick>
Value readEntryField(const void *handle, void *(*check)(const void *, int32_t *), int32_t *status, Value none,
                     Pick pick) {
  int32_t rc = VXEC_OK;
  Value value = none;
  if (const auto *entry = static_cast<const Entry *>(check(handle, &rc)); entry != nullptr) {
    if (const std::optional<Value> picked = pick(*entry)) {
      value = *picked;
    } else {
      rc = VXEC_INVALID_PARAMETER;
    }
  }
  if (status != nullptr) *status = rc;
  return value;
}

}  // namespace kx

#endif
