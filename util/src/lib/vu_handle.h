/*
 * Typed handles. Every native object is handed out as an opaque pointer to a
 * record whose first field is a pointer-sized type word. Before using a handle
 * an entry point checks it: a NULL handle gives 64; a pointer value at or
 * below 0xFFFE (never dereferenced) or a record with another type word gives
 * 77. The toolkit and the engine number their own records and check them with
 * the same helper.
 *
 * A type word is unique only among the handles one entry point accepts.
 */
#ifndef VU_HANDLE_H
#define VU_HANDLE_H

#include "vu_base.h"

/* Type words of the utility library's records. */
enum vuTypeWord : vu_uint {
  VU_TYPE_MUTEX = 2301,
  VU_TYPE_STRING = 2302,
  VU_TYPE_FILE_KV_STORE = 2303,
  VU_TYPE_LIST_ELMT = 2304,
  VU_TYPE_LIST = 2305,
  VU_TYPE_MAP = 2306,
  VU_TYPE_THREAD = 2307,
  VU_TYPE_INI = 2308,
  VU_TYPE_KV_STORE = 2309,
  VU_TYPE_COUNTER = 2310,
  VU_TYPE_JSON = 2311,
  VU_TYPE_TYPE_SPEC = 2312,
  VU_TYPE_REGEX = 2313,
  VU_TYPE_TRACE = 2314,
  VU_TYPE_SINK_CTX = 2315,
  VU_TYPE_PRE_CTX = 2316,
  VU_TYPE_COND = 2317,
  VU_TYPE_CLEANER = 2410,
};

#ifdef __cplusplus
namespace vu {

/* Largest pointer value that is taken for a small integer, never a record. */
inline constexpr uintptr_t kLowestHandle = 0xFFFE;

/* The check of every entry point: 0 when `handle` points at a record whose
 * first word is `word`, else 64 (NULL) or 77 (a small integer or another
 * word). */
inline int32_t handleCheck(const void *handle, vu_uint word) {
  if (handle == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (reinterpret_cast<uintptr_t>(handle) <= kLowestHandle) return VXEC_INVALID_PARAMETER;
  if (*static_cast<const vu_uint *>(handle) != word) return VXEC_INVALID_PARAMETER;
  return VXEC_OK;
}

/* The record behind `handle`, or nullptr; writes 0, 64 or 77 to `code` when
 * given. Rec must be a standard-layout record beginning with its type word. */
template <class Rec>
Rec *handleGet(const void *handle, vu_uint word, int32_t *code = nullptr) {
  const int32_t rc = handleCheck(handle, word);
  if (code != nullptr) *code = rc;
  return rc == VXEC_OK ? static_cast<Rec *>(const_cast<void *>(handle)) : nullptr;
}

}  // namespace vu
#endif

#endif
