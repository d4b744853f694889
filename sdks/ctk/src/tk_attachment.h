/*
 * Message attachments: a named buffer, chained to the next attachment. The
 * container writer hands its file out as one (tk_container.h), and an
 * attachment can be packed into a single-entry ZIP archive in memory and
 * unpacked again (on tkZipBytes / tkUnzipSingle of tk_zip.h).
 *
 * An attachment's name never holds a folder part: newAttachment refuses one,
 * and unpacking keeps only the last component of the name it is given.
 */
#ifndef CTK_TK_ATTACHMENT_H
#define CTK_TK_ATTACHMENT_H

#include <stdbool.h>
#include <stdint.h>

#include "vu_base.h"

#ifdef __cplusplus
extern "C" {
#endif

enum : vu_uint { TK_TYPE_ATTACHMENT = 2352 };

struct tkAttachment {
  vu_uint type; /* TK_TYPE_ATTACHMENT */
  char *filename;
  uint8_t *data;
  vusize length;
  char *hash; /* optional digest text of the data */
  bool doFree; /* filename, data and hash belong to the attachment */
  struct tkAttachment *next;
};
typedef struct tkAttachment tkAttachment;

/* A new attachment that takes the given pointers as they are (nothing is
 * copied); with `owns` it frees them with itself. 64 for a missing out
 * argument, 77 for a file name holding "/" or a backslash (nothing is made
 * and the pointers stay the caller's). */
int32_t newAttachment(tkAttachment **out, char *filename, uint8_t *data, vusize length, char *hash, bool owns);

/* Frees the chain behind the attachment, then the attachment. 0; 64 for
 * none, 77 for another record. */
int32_t freeAttachment(tkAttachment *attachment);

/* The handle as an attachment when it is one, else NULL. */
tkAttachment *getYtkAttachment(const void *handle);

/* The part of `path` after its last "/" or backslash (a position inside
 * `path`; "" for a path ending in a separator), the whole text when it has
 * neither, NULL for NULL. */
perm_chars attachmentBasename(perm_chars path);

/* Packs the attachment's bytes as the one entry (named after the attachment)
 * of a new archive in memory: *out (freed by the caller) and *outLen. 64 for
 * missing arguments or an empty attachment, 99 when the archive cannot be
 * made; the outputs are untouched on failure. */
int32_t compressAttachment(const tkAttachment *attachment, alloc_bytes *out, vusize *outLen);

/* Unpacks a single-entry archive into a new attachment that owns its data
 * (followed by a zero byte that `length` does not count). It is named by the
 * last component of `filename` (a WARN line when folder parts were dropped),
 * or has no name without one. 64 for missing arguments, 99 for an archive
 * that does not hold exactly one sound entry. */
int32_t decompressAttachment(trans_bytes archive, vusize length, trans_chars filename, tkAttachment **out);

#ifdef __cplusplus
}
#endif

#endif
