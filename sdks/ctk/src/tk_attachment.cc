/*
 * Message attachments and their packing into single-entry ZIP archives.
 */
#include "tk_attachment.h"

#include <stdlib.h>
#include <string.h>

#include "tk_failure.h"
#include "tk_zip.h"
#include "vu_log.h"
#include "vu_string.h"
#include "vxec.h"

// Stores the pointers as given, without copying. With owns set, filename, data and hash pass to
// the attachment only on success and must then come from malloc, since freeAttachment uses free;
// after a failure they still belong to the caller and *out is untouched.
int32_t newAttachment(tkAttachment **out, char *filename, uint8_t *data, vusize length, char *hash, bool owns) {
  if (out == nullptr) return VXEC_PARAMETER_NOT_SET;
  // Both separators are refused whatever the platform: "a/b.txt" and "a\b.txt" each give
  // VXEC_INVALID_PARAMETER. A NULL name is accepted.
  if (filename != nullptr && (strchr(filename, '/') != nullptr || strchr(filename, '\\') != nullptr)) {
    TK_SET_ERROR("attachment name '%s' holds a folder part", filename);
    return VXEC_INVALID_PARAMETER;
  }
  auto *a = static_cast<tkAttachment *>(vuMallocSize(sizeof(tkAttachment), 1));
  a->type = TK_TYPE_ATTACHMENT;
  a->filename = filename;
  a->data = data;
  a->length = length;
  a->hash = hash;
  a->doFree = owns;
  a->next = nullptr;
  *out = a;
  return VXEC_OK;
}

int32_t freeAttachment(tkAttachment *attachment) {
  if (attachment == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (getYtkAttachment(attachment) == nullptr) return VXEC_INVALID_PARAMETER;
  /* The chain is walked, not recursed, so that a long chain cannot exhaust
   * the stack. */
  while (attachment != nullptr && attachment->type == TK_TYPE_ATTACHMENT) {
    tkAttachment *next = attachment->next;
    // Ownership is decided per node, so one chain may mix owned and borrowed buffers; the node
    // itself is freed either way.
    if (attachment->doFree) {
      free(attachment->filename);
      free(attachment->data);
      free(attachment->hash);
    }
    attachment->type = 0;
    free(attachment);
    attachment = next;
  }
  return VXEC_OK;
}

tkAttachment *getYtkAttachment(const void *handle) {
  // Small integers passed as a handle are turned away before the tag is read: 0xFFFE gives NULL,
  // while 0xFFFF would already be dereferenced.
  if (handle == nullptr || reinterpret_cast<uintptr_t>(handle) <= 0xFFFE) return nullptr;
  auto *a = static_cast<tkAttachment *>(const_cast<void *>(handle));
  return a->type == TK_TYPE_ATTACHMENT ? a : nullptr;
}

// Returns a pointer into path, not a copy: "a/b\c.txt" gives "c.txt", "dir/" gives an empty
// string, and a path without separators comes back as the same pointer.
perm_chars attachmentBasename(perm_chars path) {
  if (path == nullptr) return nullptr;
  perm_chars base = path;
  for (perm_chars p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

int32_t compressAttachment(const tkAttachment *attachment, alloc_bytes *out, vusize *outLen) {
  if (attachment == nullptr || out == nullptr || outLen == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (attachment->length == 0 || attachment->data == nullptr) {
    TK_SET_ERROR("failed to create memfile. Ec: %d", VXEC_PARAMETER_NOT_SET);
    return VXEC_PARAMETER_NOT_SET;
  }
  return tkZipBytes(attachment->filename, attachment->data, attachment->length, out, outLen);
}

int32_t decompressAttachment(trans_bytes archive, vusize length, trans_chars filename, tkAttachment **out) {
  if (archive == nullptr || length == 0 || out == nullptr) return VXEC_PARAMETER_NOT_SET;
  uint8_t *data = nullptr;
  vusize dataLen = 0;
  int32_t rc = tkUnzipSingle(archive, length, &data, &dataLen);
  if (rc != VXEC_OK) return rc;
  char *name = nullptr;
  if (filename != nullptr) {
    perm_chars base = attachmentBasename(filename);
    // Comparing pointers is enough, because attachmentBasename returns its argument itself when
    // there was nothing to strip.
    if (base != filename) {
      VU_LOG(VU_LOG_WARN, "Using '%s' after stripping dangerous path component from attachment path", base);
    }
    name = vuStrDup(base);
  }
  rc = newAttachment(out, name, data, dataLen, nullptr, true);
  // On failure the new attachment has not taken over the two buffers, so they are released here.
  if (rc != VXEC_OK) {
    free(name);
    free(data);
  }
  return rc;
}
