/*
 * The identity file: loading it from the store or the installation's
 * default, parsing it into the context's identity, the public certificate
 * and identity hash, and reading a sender's public certificate.
 */
#include "tk_identity.h"

#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tk_install.h"
#include "tk_misc.h"
#include "vu_handle.h"
#include "vu_kvstore.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_string.h"

namespace {

constexpr const char kIdentityKey[] = "identity.wdq";

using Text = vu::UniqueText;

/* Frees records whose private key was never registered with the cleaner. */
struct IdentityDeleter {
  void operator()(tkIdentity *id) const { freeIdentity(nullptr, id); }
};
using Identity = std::unique_ptr<tkIdentity, IdentityDeleter>;

Identity newIdentity() {
  Identity id(static_cast<tkIdentity *>(vuMallocSize(1, sizeof(tkIdentity))));
  id->type = TK_TYPE_IDENTITY;
  return id;
}

/* The value of "key=" at its first occurrence anywhere in the text, up to
 * the next line feed (a carriage return before it is not part of the value);
 * NULL when the key does not occur. */
char *fileValue(std::string_view file, std::string_view key) {
  std::string pattern(key);
  pattern += '=';
  const size_t at = file.find(pattern);
  if (at == std::string_view::npos) return nullptr;
  std::string_view value = file.substr(at + pattern.size());
  value = value.substr(0, value.find('\n'));
  if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
  return vuStrNDup(value.data(), value.size());
}

int32_t decimal(const char *text) {
  int64_t number = 0;
  if (text == nullptr || vuStrParseInt64(text, nullptr, 10, &number) != VXEC_OK) return 0;
  return static_cast<int32_t>(number);
}

std::string orEmpty(const char *text) { return text == nullptr ? std::string() : std::string(text); }

/* The public certificate and identity hash of a parsed identity. */
void addCertificate(tkIdentity *id) {
  const std::string cert = std::to_string(id->userId) + "|" + orEmpty(id->pubKey) + "|" + orEmpty(id->keyLengthStr) +
                           "|" + orEmpty(id->keyType) + "|" + orEmpty(id->keyDate) + "|" +
                           orEmpty(id->providerIdStr) + "|" + orEmpty(id->providerName) + "|" +
                           orEmpty(id->ownerType) + "|" + orEmpty(id->ownerName) + "|" + orEmpty(id->ownerOrg) +
                           "|" + std::to_string(id->authLevel) + "|" + orEmpty(id->vatNumber);
  id->publicCert = vuStrDup(cert.c_str());
  const std::string hashed = orEmpty(id->pubKey) + orEmpty(id->keyDate) + orEmpty(id->ownerName) +
                             orEmpty(id->ownerOrg) + orEmpty(id->ownerType) + orEmpty(id->authLevelStr) +
                             orEmpty(id->vatNumber);
  id->identityHash = tkSHA256(hashed.c_str());
}

/* An identity record of an identity file text. Its private key is not yet
 * masked in the log: the caller registers it once the record is kept. */
Identity identityFromFile(std::string_view file) {
  Identity id = newIdentity();
  Text userId(fileValue(file, "UserID"));
  id->userId = decimal(userId.get());
  id->keyLengthStr = fileValue(file, "KeyLength");
  id->providerIdStr = fileValue(file, "ProviderID");
  Text authLevel(fileValue(file, "AuthLevel"));
  const int32_t level = decimal(authLevel.get());
  if (id->userId < 2) {
    id->authLevel = 0;
    id->authLevelStr = vuStrDup("0");
  } else if (level == 0) {
    id->authLevel = 5;
    id->authLevelStr = vuStrDup("5");
  } else {
    id->authLevel = level;
    id->authLevelStr = authLevel.release();
  }
  id->privKey = fileValue(file, "PrivateKey");
  id->pubKey = fileValue(file, "PublicKey");
  id->keyType = fileValue(file, "KeyType");
  id->keyDate = fileValue(file, "KeyDate");
  id->providerName = fileValue(file, "ProviderName");
  id->ownerType = fileValue(file, "OwnerType");
  id->ownerName = fileValue(file, "OwnerName");
  id->ownerOrg = fileValue(file, "OwnerOrganisation");
  id->vatNumber = fileValue(file, "VATNumber");
  addCertificate(id.get());
  return id;
}

}  // namespace

perm_chars tkDefaultIdentity(void) {
  /* Decoded once per settings table; the texts stay for the process, as the
   * settings they come from do. */
  static std::mutex mux;
  static std::map<const char *, std::unique_ptr<std::string>> decoded;
  const char *setting = tkInstallSetting("defaultIdentity");
  if (vuStrEmpty(setting)) return nullptr;
  std::lock_guard lock(mux);
  auto &slot = decoded[setting];
  if (slot == nullptr) {
    /* One INI line: backslash and "n" stand for a line feed, two backslashes for one. */
    slot = std::make_unique<std::string>();
    for (const char *p = setting; *p != '\0'; ++p) {
      if (*p == '\\' && p[1] == 'n') {
        *slot += '\n';
        ++p;
      } else if (*p == '\\' && p[1] == '\\') {
        *slot += '\\';
        ++p;
      } else {
        *slot += *p;
      }
    }
  }
  if (slot->find("UserID") == std::string::npos) return nullptr;
  return slot->c_str();
}

int32_t loadIdentityFile(tkctx *ctx, char **text, bool *mustFree) {
  if (text == nullptr || mustFree == nullptr) return VXEC_PARAMETER_NOT_SET;
  *text = nullptr;
  *mustFree = false;
  if (getTkCtx(ctx) == nullptr) return VXEC_PARAMETER_NOT_SET;
  Text stored;
  if (!ctx->useDefault && vuValidStore(ctx->store) == VXEC_OK && ctx->store->get != nullptr) {
    char *value = nullptr;
    vusize len = 0;
    const int32_t rc = ctx->store->get(ctx->store, kIdentityKey, &value, &len);
    stored.reset(value);
    if (rc != VXEC_OK) stored.reset();
  }
  if (stored == nullptr) {
    const char *fallback = tkDefaultIdentity();
    if (fallback == nullptr) {
      TK_SET_ERROR("no default identity in the installation settings");
      return VXEC_GENERAL;
    }
    *text = const_cast<char *>(fallback);
    return VXEC_OK;
  }
  if (strstr(stored.get(), "UserID") == nullptr) {
    char *plain = nullptr;
    const int32_t rc = machineDecrypt(ctx, stored.get(), &plain);
    Text decrypted(plain);
    if (rc != VXEC_OK) {
      return rc;
    }
    if (strstr(plain, "UserID") == nullptr) {
      TK_SET_ERROR("failed getting decrypted identity data");
      TK_SET_ERROR("failed getting decrypted identity data");
      return VXEC_PROTOCOL_ERROR;
    }
    stored = std::move(decrypted);
  }
  *text = stored.release();
  *mustFree = true;
  return VXEC_OK;
}

int32_t parseIdentity(tkctx *ctx) {
  if (getTkCtx(ctx) == nullptr) return VXEC_PARAMETER_NOT_SET;
  char *text = nullptr;
  bool mustFree = false;
  const int32_t rc = loadIdentityFile(ctx, &text, &mustFree);
  if (rc != VXEC_OK) {
    return rc;
  }
  Text owned(mustFree ? text : nullptr);
  Identity id = identityFromFile(text);
  /* The old identity goes first: its release schedules its key's unmasking,
   * which the new registration cancels when the key is the same. */
  if (ctx->identity != nullptr) freeIdentity(ctx, ctx->identity);
  cleanerAdd(ctx, id->privKey, "privKey");
  ctx->identity = id.release();
  if (owned != nullptr) explicit_bzero(owned.get(), strlen(owned.get()));
  return VXEC_OK;
}

int32_t storeIdentityFile(tkctx *ctx, trans_chars text) { return storeEncrypted(ctx, kIdentityKey, text); }

int32_t tkIdentityFromCert(trans_chars cert, tkIdentity **out) {
  if (out == nullptr) return VXEC_PARAMETER_NOT_SET;
  std::string fallback;
  if (cert == nullptr) {
    const char *file = tkDefaultIdentity();
    if (file == nullptr) {
      TK_SET_ERROR("no default identity in the installation settings");
      return VXEC_PROTOCOL_ERROR;
    }
    Identity def = identityFromFile(file);
    fallback = def->publicCert;
    cert = fallback.c_str();
  }
  std::vector<std::string> pieces;
  std::string_view rest(cert);
  for (;;) {
    const size_t bar = rest.find('|');
    pieces.emplace_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  if (pieces.size() < 12) {
    TK_SET_ERROR("Public cert '%s' does not have enough components. 12 required ", cert);
    TK_SET_ERROR("Public cert '%s' does not have enough components. 12 required ", cert);
    return VXEC_PROTOCOL_ERROR;
  }
  Identity id = newIdentity();
  id->userId = decimal(pieces[0].c_str());
  char **fields[] = {&id->pubKey,        &id->keyLengthStr, &id->keyType,   &id->keyDate,  &id->providerIdStr,
                     &id->providerName,  &id->ownerType,    &id->ownerName, &id->ownerOrg, &id->authLevelStr};
  for (size_t i = 0; i < std::size(fields); ++i) *fields[i] = vuStrDup(pieces[i + 1].c_str());
  id->authLevel = decimal(id->authLevelStr);
  id->vatNumber = vuStrDup(pieces[11].c_str());
  *out = id.release();
  return VXEC_OK;
}

int32_t freeIdentity(tkctx *ctx, tkIdentity *identity) {
  int32_t rc = VXEC_OK;
  if (vu::handleGet<tkIdentity>(identity, TK_TYPE_IDENTITY, &rc) == nullptr) return rc;
  if (identity->privKey != nullptr) {
    if (ctx != nullptr) cleanerDel(ctx, identity->privKey);
    explicit_bzero(identity->privKey, strlen(identity->privKey));
  }
  for (char *text : {identity->privKey, identity->pubKey, identity->keyLengthStr, identity->keyType,
                     identity->keyDate, identity->providerIdStr, identity->providerName, identity->ownerType,
                     identity->ownerName, identity->ownerOrg, identity->authLevelStr, identity->vatNumber,
                     identity->publicCert, identity->identityHash}) {
    free(text);
  }
  *identity = tkIdentity{};
  free(identity);
  return VXEC_OK;
}
