/*
 * The accessors of the instance's parts (kx_inst.h): the one place that
 * turns the whole record into one of its parts for the modules that see
 * only the parts they use.
 */
#include "kx_record.h"

namespace kx {

EngineConfig &configOf(settings *ctx) { return *ctx->e; }
EngineThreads &threadsOf(settings *ctx) { return *ctx->e; }
EngineDb &dbOf(settings *ctx) { return *ctx->e; }
EngineEvents &eventsOf(settings *ctx) { return *ctx->e; }
EngineProvider &providerOf(settings *ctx) { return *ctx->e; }
EngineRemote &remoteOf(settings *ctx) { return *ctx->e; }
EngineLocal &localOf(settings *ctx) { return *ctx->e; }

}  // namespace kx
