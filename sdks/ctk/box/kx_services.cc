/*
 * The engine's services to the provider toolkit, and the table through which
 * the toolkit reaches them. The toolkit hands its context back; the context
 * is the engine instance, whose record begins with it.
 */
#include "kx_services.h"

#include "engine_services.h"
#include "kx_db.h"
#include "kx_events.h"
#include "kx_inst.h"
#include "kx_inst_provider.h"
#include "kx_inst_threads.h"
#include "kx_life.h"
#include "kx_settings.h"
#include "vu_log.h"
#include "vu_string.h"

namespace kx {

namespace {

/* The instance behind a toolkit context, or NULL. */
settings *instanceOf(tkctx *tk) { return settingsGet(tk, nullptr); }

// A context with no instance behind it reports VXEC_INVALID_PARAMETER through `code`, which may
// itself be NULL. The text returned belongs to the instance, so the toolkit must not free it.
perm_chars svcGetConfig(tkctx *tk, int32_t param, int32_t *code) {
  settings *ctx = instanceOf(tk);
  if (ctx == nullptr) {
    if (code != nullptr) *code = VXEC_INVALID_PARAMETER;
    return nullptr;
  }
  return getConfig(ctx, param, code);
}

int64_t svcGetConfigNum(tkctx *tk, int32_t param, int32_t def) {
  settings *ctx = instanceOf(tk);
  return ctx == nullptr ? def : getConfigNum(ctx, param, def);
}

int32_t svcSetConfig(tkctx *tk, const configField *fld, trans_chars value, bool *changed) {
  settings *ctx = instanceOf(tk);
  if (ctx == nullptr) return VXEC_INVALID_PARAMETER;
  return setConfig(ctx, fld, value, changed);
}

void svcAevPush(tkctx *tk, int32_t code, int64_t number, const char *format, va_list args) {
  settings *ctx = instanceOf(tk);
  if (ctx != nullptr) aevPushV(ctx, code, number, format, args);
}

void svcNoteProviderVersion(tkctx *tk, trans_chars providerUrl, trans_chars version) {
  settings *ctx = instanceOf(tk);
  if (ctx != nullptr) noteProviderVersion(ctx, providerUrl, version);
}

// False means either that there is no instance or that registerToClean refused a blank secret; the
// toolkit cannot tell the two apart.
bool svcRegisterToClean(tkctx *tk, trans_chars secret, sec_t expiry) {
  settings *ctx = instanceOf(tk);
  return ctx != nullptr && registerToClean(ctx, secret, expiry);
}

void svcUnCleaner(tkctx *tk, trans_chars secret) {
  settings *ctx = instanceOf(tk);
  if (ctx != nullptr) unCleaner(ctx, secret);
}

// Calls settingsGet directly because instanceOf takes a non-const context.
int32_t svcDeathDelay(const tkctx *tk) {
  settings *ctx = settingsGet(tk, nullptr);
  return ctx == nullptr ? 0 : threadsOf(ctx).deathDelay.load();
}

// The entries are matched to the members of tkEngineServices by position, so a reordering there
// has to be repeated here. confField and confKey go in without a wrapper because the option table
// is process-wide and needs no instance.
const tkEngineServices kServices = {
    svcGetConfig,
    svcGetConfigNum,
    confField,
    confKey,
    svcSetConfig,
    svcAevPush,
    svcNoteProviderVersion,
    svcRegisterToClean,
    svcUnCleaner,
    svcDeathDelay,
};

}  // namespace

const tkEngineServices *engineServices() { return &kServices; }

// The mutex is taken twice: once to decide whether anything changed, and again to record the
// version after the boxes were updated. An unchanged report ends in the first block and costs no
// database access.
void noteProviderVersion(settings *ctx, const char *providerUrl, const char *version) {
  if (ctx == nullptr || vuStrEmpty(providerUrl)) return;
  EngineProvider &provider = providerOf(ctx);
  {
    std::lock_guard lock(provider.versionMutex);
    const auto found = provider.providerVersions.find(providerUrl);
    const bool known = found != provider.providerVersions.end();
    // Forgetting leaves boxes.providerVersion alone, so the next getProviderVersion falls back to
    // the stored text and puts it in the map again.
    if (vuStrEmpty(version)) {
      if (known) provider.providerVersions.erase(found);
      return;
    }
    if (known && found->second == version) return;
  }
  /* The table is written outside the lock: a thread that holds a write
   * transaction may itself be waiting for the lock. */
  VU_LOG(VU_LOG_VERB, "provider %s reports version %s", providerUrl, version);
  static const char *const sql = "update boxes set providerVersion = ? where providerUrl = ?";
  Query(threadDb(ctx), &sql).bind(version, providerUrl).step();
  std::lock_guard lock(provider.versionMutex);
  // Set after the update has run, so a statement that throws leaves the map without the new
  // version and the next report tries the update again.
  provider.providerVersions[providerUrl] = version;
}

std::string getProviderVersion(settings *ctx, const std::string &providerUrl) {
  if (ctx == nullptr) return std::string();
  EngineProvider &provider = providerOf(ctx);
  {
    std::lock_guard lock(provider.versionMutex);
    const auto found = provider.providerVersions.find(providerUrl);
    if (found != provider.providerVersions.end()) return found->second;
  }
  static const char *const sql = "select providerVersion from boxes where providerUrl = ?";
  std::string stored;
  {
    Query q(threadDb(ctx), &sql);
    q.bind(providerUrl);
    if (q.row()) stored = q.text(0);
  }
  // An empty result is not kept in the map, so a later call asks the database again.
  if (stored.empty()) return stored;
  std::lock_guard lock(provider.versionMutex);
  // If another thread noted a version while the query ran, emplace leaves that entry in place and
  // this call returns it instead of the older stored text.
  return provider.providerVersions.emplace(providerUrl, stored).first->second;
}

bool registerToClean(settings *ctx, const char *secret, sec_t expiry) {
  if (ctx == nullptr || vuStrEmpty(secret)) return false;
  EngineProvider &provider = providerOf(ctx);
  std::lock_guard lock(provider.cleanMux);
  // Registering the same secret again replaces its expiry; there is one entry per secret.
  provider.cleanTable[secret] = expiry;
  return true;
}

void unCleaner(settings *ctx, const char *secret) {
  if (ctx == nullptr || secret == nullptr) return;
  EngineProvider &provider = providerOf(ctx);
  std::lock_guard lock(provider.cleanMux);
  provider.cleanTable.erase(secret);
}

}  // namespace kx
