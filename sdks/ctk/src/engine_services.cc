/*
 * The engine's services as the toolkit calls them: each function looks up
 * the table of the context it is given and calls the engine's entry, or
 * answers as the toolkit alone when there is none.
 */
#include "engine_services.h"

#include <atomic>

#include "vxec.h"

namespace {

/* The table last handed to any context, for confField and confKey, which
 * take no context (see engine_services.h). */
std::atomic<const tkEngineServices *> g_lastTable{nullptr};

// Gives NULL both for a context that getTkCtx rejects and for one without a table, so every caller
// below treats the two cases alike.
const tkEngineServices *tableOf(const tkctx *ctx) {
  const tkctx *valid = getTkCtx(ctx);
  return valid == nullptr ? nullptr : valid->services;
}

}  // namespace

void tkSetEngineServices(tkctx *ctx, const tkEngineServices *services) {
  if (getTkCtx(ctx) == nullptr) return;
  ctx->services = services;
  // Passing NULL clears only this context's pointer: g_lastTable keeps the earlier table, and
  // confField and confKey go on answering from it. The release store pairs with their acquire
  // loads, so a thread that sees the pointer also sees the entries written before it was handed
  // over.
  if (services != nullptr) g_lastTable.store(services, std::memory_order_release);
}

perm_chars getConfig(tkctx *ctx, int32_t param, int32_t *code) {
  const tkEngineServices *table = tableOf(ctx);
  if (table == nullptr || table->getConfig == nullptr) {
    // Without the engine an option counts as unset, not as an error, so the code is VXEC_OK and
    // only the NULL result tells the caller.
    if (code != nullptr) *code = VXEC_OK;
    return nullptr;
  }
  return table->getConfig(ctx, param, code);
}

int64_t getConfigNum(tkctx *ctx, int32_t param, int32_t def) {
  const tkEngineServices *table = tableOf(ctx);
  if (table == nullptr || table->getConfigNum == nullptr) return def;
  return table->getConfigNum(ctx, param, def);
}

const configField *tkConfField(tkctx *ctx, int32_t id) {
  const tkEngineServices *table = tableOf(ctx);
  return table == nullptr || table->confField == nullptr ? nullptr : table->confField(id);
}

perm_chars tkConfKey(tkctx *ctx, int32_t id) {
  const tkEngineServices *table = tableOf(ctx);
  return table == nullptr || table->confKey == nullptr ? nullptr : table->confKey(id);
}

const configField *confField(int32_t id) {
  // Loaded once into a local, so that the NULL checks and the call use the same table even if
  // another thread hands over a new one in between.
  const tkEngineServices *table = g_lastTable.load(std::memory_order_acquire);
  return table == nullptr || table->confField == nullptr ? nullptr : table->confField(id);
}

perm_chars confKey(int32_t id) {
  const tkEngineServices *table = g_lastTable.load(std::memory_order_acquire);
  return table == nullptr || table->confKey == nullptr ? nullptr : table->confKey(id);
}

int32_t setConfig(tkctx *ctx, const configField *fld, trans_chars value, bool *changed) {
  const tkEngineServices *table = tableOf(ctx);
  if (table == nullptr || table->setConfig == nullptr) {
    // Written on this path too, so that a caller reading its flag after the failure does not find
    // it uninitialised.
    if (changed != nullptr) *changed = false;
    return VXEC_PARAMETER_NOT_SET;
  }
  return table->setConfig(ctx, fld, value, changed);
}

void aevPush(tkctx *ctx, int32_t code, int64_t number, const char *format, ...) {
  const tkEngineServices *table = tableOf(ctx);
  // Leaves before va_start, so a dropped event costs no formatting.
  if (table == nullptr || table->aevPush == nullptr) return;
  va_list args;
  va_start(args, format);
  // The entry has to finish with args before it returns, because va_end follows at once; an event
  // queued for later needs its text formatted by then.
  table->aevPush(ctx, code, number, format, args);
  va_end(args);
}

void noteProviderVersion(tkctx *ctx, trans_chars providerUrl, trans_chars version) {
  const tkEngineServices *table = tableOf(ctx);
  if (table != nullptr && table->noteProviderVersion != nullptr) table->noteProviderVersion(ctx, providerUrl, version);
}

bool registerToClean(tkctx *ctx, trans_chars secret, sec_t expiry) {
  const tkEngineServices *table = tableOf(ctx);
  // False means either that there is no entry or that the entry itself declined; the caller cannot
  // tell which, and in both cases no removal is scheduled.
  return table != nullptr && table->registerToClean != nullptr && table->registerToClean(ctx, secret, expiry);
}

void unCleaner(tkctx *ctx, trans_chars secret) {
  const tkEngineServices *table = tableOf(ctx);
  if (table != nullptr && table->unCleaner != nullptr) table->unCleaner(ctx, secret);
}

int32_t tkDeathDelay(const tkctx *ctx) {
  const tkEngineServices *table = tableOf(ctx);
  return table == nullptr || table->deathDelay == nullptr ? 0 : table->deathDelay(ctx);
}
