/*
 * The engine's text helpers that carry no engine state: the escaping of the
 * invitation container's description, recoding between byte encodings, and
 * the decryption of single encrypted fields.
 */
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "engine_services.h"
#include "kxb_options.h"
#include "errors.h"
#include "lnuvacor.h"
#include "tk_misc.h"
#include "vu_log.h"
#include "vu_string.h"

namespace {

/* The locale option of the engine, for message texts in log lines. */

std::string codec(const char *text, int inEnc, int outEnc, int32_t *rc) {
  const size_t inLen = strlen(text);
  std::string bytes(ccDecodedSize(inLen, inEnc) + 1, '\0');
  size_t byteLen = bytes.size();
  *rc = ccDecodeNBytes(text, inLen, inEnc, bytes.data(), &byteLen);
  if (*rc != VXEC_OK) return {};
  std::string out(ccEncodedSize(byteLen, outEnc) + 1, '\0');
  size_t outLen = out.size();
  *rc = ccEncodeBytes(bytes.data(), byteLen, outEnc, out.data(), &outLen);
  if (*rc != VXEC_OK) return {};
  out.resize(strnlen(out.data(), out.size()));
  return out;
}

}  // namespace

alloc_chars escape(trans_chars text) {
  if (text == nullptr) return nullptr;
  std::string out;
  out.reserve(strlen(text) + 8);
  for (const char *p = text; *p != '\0'; ++p) {
    switch (*p) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '"': out += "\\q"; break;
      case '\\': out += "\\\\"; break;
      case '\r': break;
      default: out += *p;
    }
  }
  return vuStrDup(out.c_str());
}

void unescape(char *text) {
  if (text == nullptr) return;
  char *out = text;
  for (const char *in = text; *in != '\0'; ++in) {
    if (*in == '\\') {
      const char next = in[1];
      const char decoded = next == '\\' ? '\\' : next == 'n' ? '\n' : next == 'q' ? '"' : next == 't' ? '\t' : 0;
      if (decoded != 0) {
        *out++ = decoded;
        ++in;
        continue;
      }
    }
    *out++ = *in;
  }
  *out = '\0';
}

alloc_chars recodeString(tkctx *ctx, trans_chars text, int inEnc, int outEnc, int32_t *code) {
  int32_t rc = VXEC_OK;
  char *result = nullptr;
  if (ctx == nullptr || text == nullptr || inEnc == 0 || outEnc == 0) {
    rc = VXEC_PARAMETER_NOT_SET;
  } else {
    const std::string recoded = codec(text, inEnc, outEnc, &rc);
    if (rc == VXEC_OK) {
      VU_LOG(VU_LOG_VERB, "recoded '%s' to '%s'", text, recoded.c_str());
      result = vuStrDup(recoded.c_str());
    } else {
      const char *message = errorMsg(getConfig(ctx, KXB_conf_Locale, nullptr), rc);
      TK_SET_ERROR("failed recoding: %d %s %s", rc, message == nullptr ? "" : message, ccGetError());
    }
  }
  if (code != nullptr) *code = rc;
  return result;
}

alloc_chars decryptString(tkctx *ctx, trans_chars cipher, trans_chars key, trans_chars alg, trans_chars iv,
                          bool secret, trans_chars name, int32_t *code) {
  TK_BOUNDARY("decryption");
  char *plain = nullptr;
  const int32_t rc = tkDecryptStringUnlogged(alg, cipher, key, iv, &plain);
  if (rc != VXEC_OK) {
    TK_SET_ERROR("Failed to decrypt %s. Ec: %d Error: %s", name == nullptr ? "" : name, rc, ccGetError());
    tkBoundary.settle(rc, VU_LOG_CRIT);
  } else {
    /* A secret is masked before anything else is logged and never written
     * to the log, even masked: a logger without the cleaner would show it. */
    if (secret) {
      cleanerAdd(ctx, plain, name);
    } else {
      VU_LOG(VU_LOG_VERB, "decrypted %s is: %s", name == nullptr ? "" : name, plain);
    }
  }
  if (code != nullptr) *code = rc;
  return plain;
}
