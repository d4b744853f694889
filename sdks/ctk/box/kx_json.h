/*
 * JSON forms of the records the public interface hands out: a box info
 * record, and lists of box infos, invitations, file, version, user and
 * activity entries. A recursive file list nests: each folder's object holds
 * its contents under "Files". Box info and invitation objects can be limited
 * to a field list, which selects keys, their order and their names.
 *
 * The text comes from the utility library's compact writer (vu_json.h):
 * no white space, "/" not escaped, a NULL text written as null, and a text
 * that is not UTF-8 refused by the writer with 77, which then fails the
 * whole call.
 *
 * The lists are read without their lock: the caller must not change a list
 * while it is written.
 */
#ifndef KX_JSON_H
#define KX_JSON_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "vu_json.h"
#include "vu_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How a selected field is read from its record. */
typedef enum fielType {
  fieldStr = 1,   /* char*, written as a string or null */
  fieldInt64 = 2, /* written as integers */
  fieldInt32 = 3,
  fieldInt8 = 4,
} fielType;

/* One selected field of a field list (a utility list whose element release
 * is fieldDescFree). */
typedef struct fieldDesc {
  const char *key;  /* the default key, or customName */
  char *customName; /* owned; NULL for the default key */
  size_t offset;    /* of the field in its record */
  fielType type;
} fieldDesc;

/* Releases one field selector; returns NULL. */
void *fieldDescFree(void *desc);

/* The JSON text of `kxObj` (a box info record, or a list of any of the
 * kinds above) in *result: new text, released with free. Box infos and
 * invitations are limited to `fieldList` when given (NULL: every field).
 * An empty list gives "[]". 64 for a missing argument; 77 for anything
 * else (also a single invitation or entry that is not in a list) or a
 * list whose elements are not all of the first one's kind; the writer's
 * code (77 for text that is not UTF-8). *result is set only on 0.
 *
 * A lone version entry carries the type word of a utility list (2305):
 * pass entries in their list, never on their own. */
int32_t kxJsonFrom(const void *kxObj, char **result, vuList fieldList);

/* Writes `kxObj` into the caller's writer `jo` as kxJsonFrom would, but as
 * if an array were open there already: a list's elements become
 * consecutive values without brackets of their own (an empty list writes
 * nothing); a box info record one object. 64 for a missing argument; the
 * codes of kxJsonFrom. On a failure of the writer, `jo` may hold part of
 * the value: discard it. */
int32_t kxJsonAdd(vuJson jo, const void *kxObj, vuList fieldList);

/* Append a selector of box info field `field` (kxbBoxInfoField, 400 to 415
 * without 413) or invitation field `field` (kxbInviteField, 500 to 512
 * without 508 and 509) to the field list *lst, made when *lst is NULL (the
 * caller releases it with vuListFree). A non-empty `name` is written as the
 * key instead of the default one. 64 for a NULL `lst`; 77 for a field that
 * cannot be selected (nothing appended, no list made). */
int32_t kxJsonAddBoxInfoField(int32_t field, vuList *lst, const char *name);
int32_t kxJsonAddInviteField(int32_t field, vuList *lst, const char *name);

#ifdef __cplusplus
}

namespace kx {

/* The worker of both entry points: writes `obj` into `jo`; with
 * `arrayStarted` a list's elements go into the caller's open array,
 * without, a list is one array of its own (an empty one "[]"). */
int32_t jsonAdd(vuJson jo, const void *obj, vuList fieldList, bool arrayStarted);

}  // namespace kx
#endif

#endif
