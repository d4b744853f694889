/*
 * Identities. Input: an identity file text, read as the stored identity
 * (through the machine decryption when it holds no "UserID") and as a
 * public certificate. The certificate of an identity read must read back to
 * the same public fields whenever no field holds a "|".
 */
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "toolkit_context.h"
#include "tk_identity.h"
#include "tk_machine.h"
#include "vu_kvstore.h"
#include "vu_string.h"

namespace {

// The current input up to its first NUL byte. The context and its store are built once and serve
// every later input, so this global is how each new text reaches storeGet.
std::string g_stored;

// Ignores the key: whatever entry is asked for, the answer is the whole current input.
int32_t storeGet(KvStore *, const char *, char **val, vusize *len) {
  *val = vuStrNDup(g_stored.data(), g_stored.size());
  if (len != nullptr) *len = g_stored.size();
  return 0;
}

tkctx *context() {
  static tkctx *ctx = [] {
    // A fixed machine source, set before the context is made, keeps the outcome for an input
    // independent of the host it runs on.
    tkSetMachineSourceForTest("0123456789abcdef0123456789abcdef", "");
    KvStore *store = vuNewStore();
    store->get = storeGet;
    return fuzz::makeToolkitContext(store);
  }();
  return ctx;
}

std::string text(const char *p) { return p == nullptr ? std::string() : std::string(p); }

// The twelve values compared, with null and empty text counting as equal because text() maps both
// to "".
std::vector<std::string> publicFields(const tkIdentity *id) {
  return {std::to_string(id->userId), text(id->pubKey),    text(id->keyLengthStr), text(id->keyType),
          text(id->keyDate),          text(id->providerIdStr), text(id->providerName), text(id->ownerType),
          text(id->ownerName),        text(id->ownerOrg),  std::to_string(id->authLevel), text(id->vatNumber)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  g_stored = input.c_str();
  tkctx *ctx = context();

  tkIdentity *fromCert = nullptr;
  if (tkIdentityFromCert(g_stored.c_str(), &fromCert) == 0) {
    // Twelve fields need eleven separators; more are let through here.
    FUZZ_CHECK(std::count(g_stored.begin(), g_stored.end(), '|') >= 11, "a certificate of fewer than 12 fields read");
    freeIdentity(nullptr, fromCert);
  }

  // A refused text is a valid outcome; only an identity that was read has to meet the checks
  // below.
  if (parseIdentity(ctx) != 0) return 0;
  const tkIdentity *id = ctx->identity;
  FUZZ_CHECK(id != nullptr && id->publicCert != nullptr && id->identityHash != nullptr,
             "an identity read without certificate or hash");
  const std::string cert = id->publicCert;
  // A "|" inside a field adds a separator, giving 12 or more, and would shift the fields after it,
  // so such a certificate is not compared.
  if (std::count(cert.begin(), cert.end(), '|') != 11) return 0;
  tkIdentity *back = nullptr;
  if (tkIdentityFromCert(cert.c_str(), &back) != 0) fuzz::fail("the identity's certificate does not read", cert);
  // Compared before back is freed, and checked only after.
  const bool same = publicFields(id) == publicFields(back);
  freeIdentity(nullptr, back);
  FUZZ_CHECK(same, "the certificate " + fuzz::shown(cert) + " reads back to other fields");
  return 0;
}
