/*
 * The accessors of the shared message records: the handle check, the
 * progress hook and the header lines of a container as read.
 */
#include "tk_message.h"

#include <stdint.h>

#include <string>

#include "vu_string.h"
#include "vxec.h"

// Checks message handles and looks up container header lines in a map of texts. The reference,
// copy and number accessors all go through getStrHeader, so a missing line gives the same code
// from each; a borrowed value is usable only while the map keeps its entry.
tkMessage *getYtkMessage(const void *handle) {
  // Small integers passed as handles are turned away before the type field is read through the
  // pointer.
  if (handle == nullptr || reinterpret_cast<uintptr_t>(handle) <= 0xFFFE) return nullptr;
  auto *msg = static_cast<tkMessage *>(const_cast<void *>(handle));
  return msg->type == TK_TYPE_MESSAGE ? msg : nullptr;
}

void updateProgress(tkctx *, ytkEventType) {}

int32_t getStrHeader(vuMap map, trans_chars key, int32_t fileNo, char **out, bool copy) {
  if (map == nullptr || key == nullptr || out == nullptr) return VXEC_PARAMETER_NOT_SET;
  std::string name = key;
  // File 2 turns "name" into "name_2", cut at 127 characters; file 0 uses the key as it is.
  if (fileNo != 0) name = (name + "_" + std::to_string(fileNo)).substr(0, 127);
  char *value = nullptr;
  if (vuMapGetValue(map, name.c_str(), &value) != VXEC_OK || value == nullptr) return VXEC_HEADER_NOT_FOUND;
  *out = copy ? vuStrDup(value) : value;
  return VXEC_OK;
}

int32_t getStrHeaderRef(vuMap map, trans_chars key, perm_chars *out) {
  char *value = nullptr;
  // A NULL `out` is passed on as NULL so that getStrHeader reports the missing argument.
  const int32_t rc = getStrHeader(map, key, 0, out == nullptr ? nullptr : &value, false);
  if (rc == VXEC_OK) *out = value;
  return rc;
}

int32_t getStrHeaderCp(vuMap map, trans_chars key, alloc_chars *out) { return getStrHeader(map, key, 0, out, true); }

int32_t getIntHeader(vuMap map, trans_chars key, int32_t fileNo, int64_t *out) {
  if (out == nullptr) return VXEC_PARAMETER_NOT_SET;
  char *value = nullptr;
  int32_t rc = getStrHeader(map, key, fileNo, &value, false);
  if (rc != VXEC_OK) return rc;
  perm_chars end = nullptr;
  int32_t number = 0;
  rc = vuStrParseInt(value, &end, 10, &number);
  if (rc != VXEC_OK || end == nullptr || end == value) return VXEC_HEADER_NOT_FOUND;
  /* At least one digit must have been taken, not only blanks or a sign. */
  bool digit = false;
  for (perm_chars p = value; p < end; ++p) digit = digit || (*p >= '0' && *p <= '9');
  if (!digit) return VXEC_HEADER_NOT_FOUND;
  *out = number;
  return VXEC_OK;
}
