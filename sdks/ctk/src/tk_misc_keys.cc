/*
 * The key-agreement and signing wrappers of tk_misc.h: modular
 * exponentiation on hexadecimal texts, RSA signatures with the identity's
 * key, and random texts. Each asks the cryptography library for the size
 * first and allocates the result itself.
 */
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "lnuvacor.h"
#include "tk_misc.h"
#include "vu_log.h"
#include "vu_memory.h"

// Turns the library's two-step calls into results the caller owns: a first call without a buffer
// must answer VXEC_OUT_OF_MEMORY and fill in the size, then a second call writes into a buffer one
// byte larger. A smart pointer holds that buffer, so a failing second call frees it, and ownership
// passes out only through release() on success. On failure the two functions with an output
// parameter leave it unwritten, and the random one returns null.
int32_t tkRemFromGEM(trans_chars generator, trans_chars exponent, trans_chars modulus, alloc_chars *remainder,
                     trans_chars description) {
  if (generator == nullptr || exponent == nullptr || modulus == nullptr || remainder == nullptr) {
    return VXEC_PARAMETER_NOT_SET;
  }
  const char *what = description == nullptr ? "" : description;
  /* A trailing "h" marks a hexadecimal integer for the library. */
  const std::string g = std::string(generator) + "h";
  const std::string e = std::string(exponent) + "h";
  const std::string m = std::string(modulus) + "h";
  size_t size = 0;
  int32_t rc = ccGetRemainderFromGEM(g.c_str(), e.c_str(), m.c_str(), nullptr, &size);
  if (rc != VXEC_OUT_OF_MEMORY) {
    VU_LOG(VU_LOG_CRIT, "failed calculating %s estimate %d", what, rc);
    // VXEC_OK is not the expected answer to a size request, so it becomes VXEC_GENERAL; passed on
    // unchanged, the caller would take the unwritten remainder for a result.
    return rc == VXEC_OK ? VXEC_GENERAL : rc;
  }
  vu::UniqueText result(static_cast<char *>(vuMallocSize(size + 1, 1)));
  rc = ccGetRemainderFromGEM(g.c_str(), e.c_str(), m.c_str(), result.get(), &size);
  if (rc != VXEC_OK) {
    TK_SET_ERROR("failed calculating %s %d", what, rc);
    return rc;
  }
  const size_t len = strlen(result.get());
  // The answer carries the same marker as the inputs, so "1Fh" is returned as "1F"; the length
  // test keeps an empty answer from writing before the buffer.
  if (len > 0) result.get()[len - 1] = '\0';  // the "h"
  *remainder = result.release();
  return VXEC_OK;
}

int32_t tkRsaSign(trans_chars privKey, trans_chars message, alloc_chars *signature) {
  if (privKey == nullptr || message == nullptr || signature == nullptr) return VXEC_PARAMETER_NOT_SET;
  size_t size = 0;
  int32_t rc = ccRSASign(privKey, message, nullptr, &size);
  if (rc != VXEC_OUT_OF_MEMORY) {
    VU_LOG(VU_LOG_CRIT, "Failed to get sign message estimate %.60s. Ec: %d %s", message, rc, ccGetError());
    return rc == VXEC_OK ? VXEC_GENERAL : rc;
  }
  vu::UniqueText result(static_cast<char *>(vuMallocSize(size + 1, 1)));
  rc = ccRSASign(privKey, message, result.get(), &size);
  if (rc != VXEC_OK) {
    TK_SET_ERROR("Failed to sign %.60s. Ec: %d %s", message, rc, ccGetError());
    return rc;
  }
  *signature = result.release();
  return VXEC_OK;
}

alloc_chars tkRandom(vusize count, int encoding) {
  size_t size = 0;
  int32_t rc = ccGenerateRandom(static_cast<int32_t>(count), encoding, nullptr, &size);
  // Any other first answer, VXEC_OK included, falls through to the error below, as does a failed
  // second call.
  if (rc == VXEC_OUT_OF_MEMORY) {
    vu::UniqueText result(static_cast<char *>(vuMallocSize(size + 1, 1)));
    rc = ccGenerateRandom(static_cast<int32_t>(count), encoding, result.get(), &size);
    if (rc == VXEC_OK) return result.release();
  }
  TK_SET_ERROR("failed to generate container key: %d [%s]", rc, ccGetError());
  return nullptr;
}
