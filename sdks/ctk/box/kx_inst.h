/*
 * The instance handle and the way to one part of its record, for the
 * modules that use only some parts. `settings` begins with the provider
 * toolkit's context (so an engine handle is a tkctx, type word 2350) and
 * continues with the engine's part, kept behind one pointer because it
 * holds C++ members (locks, maps, threads) that the toolkit's calloc cannot
 * construct; that part is made of seven parts, one header each
 * (kx_inst_*.h, kx_record.h lists them).
 *
 * A module includes this header and the part headers it uses, and reaches
 * each part through its accessor below; the whole record (kx_record.h) is
 * for the few modules that use most parts. The accessors are defined out of
 * line (kx_record.cc, beside the whole record): a function that reads a
 * part in a loop takes the reference once, before the loop.
 */
#ifndef KX_INST_H
#define KX_INST_H

#include "tk_context.h"

namespace kx {
struct Engine;
}  // namespace kx

/* The instance record. */
struct settings {
  tkctx tk;
  kx::Engine *e;
};

namespace kx {

struct EngineConfig;
struct EngineThreads;
struct EngineDb;
struct EngineEvents;
struct EngineProvider;
struct EngineRemote;
struct EngineLocal;

/* The parts of the instance `ctx`, which must have its engine part (any
 * handle that settingsGet, kx_life.h, accepted). Any thread; valid until
 * the record is released (kx_record.h). */
EngineConfig &configOf(settings *ctx);
EngineThreads &threadsOf(settings *ctx);
EngineDb &dbOf(settings *ctx);
EngineEvents &eventsOf(settings *ctx);
EngineProvider &providerOf(settings *ctx);
EngineRemote &remoteOf(settings *ctx);
EngineLocal &localOf(settings *ctx);

}  // namespace kx

#endif
