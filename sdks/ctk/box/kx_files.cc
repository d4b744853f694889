/*
 * File helpers and the content chunk format (kx_files.h).
 */
#include "kx_files.h"

#include "vxec.h"

namespace kx {

int32_t encryptToChunks(settings *, verpostctx *, dbfs *) { return VXEC_FEATURE_NOT_SUPPORTED; }
int32_t decryptFromChunks(const char *, const char *, const char *, const char *, const char *) {
  return VXEC_FEATURE_NOT_SUPPORTED;
}
char *getFilenameFromRegex(const char *, const char *, int32_t *code) {
  if (code != nullptr) *code = VXEC_FEATURE_NOT_SUPPORTED;
  return nullptr;
}
bool equalKxbFilePerms(uint32_t, uint32_t) { return false; }
int32_t setFilePerms(settings *, const char *, uint32_t) { return VXEC_FEATURE_NOT_SUPPORTED; }
uint32_t getFilePerms(const char *, uint32_t dbPerms) { return dbPerms; }
int32_t setModDate(settings *, const char *, const char *, bool) { return VXEC_FEATURE_NOT_SUPPORTED; }
char *getModDate(const char *) { return nullptr; }
int64_t getLocalFileAge(const char *) { return 0; }
char *getChkSum(settings *, const char *, bool) { return nullptr; }
char *getCachePath(settings *, const char *, const char *) { return nullptr; }
char *getRestorePath(settings *, const char *, int64_t, const char *, bool) { return nullptr; }
bool parseFilePath(settings *, parsedPath *, bool) { return false; }

}  // namespace kx
