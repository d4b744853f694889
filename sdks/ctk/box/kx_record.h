/*
 * The engine instance record. `settings` begins with the provider toolkit's
 * context (so an engine handle is a tkctx, type word 2350) and continues
 * with the engine's own part, kept behind one pointer because it holds C++
 * members (locks, maps, threads) that the toolkit's calloc cannot construct.
 *
 * The engine's part is made of the parts below, one header each, so that a
 * module that needs only one part's types includes that header alone:
 *   kx_inst_config.h    paths, the settings file and the current values
 *   kx_inst_threads.h   run and quit flags, the engine clock, the waits and
 *                       the named threads
 *   kx_inst_db.h        the per-thread connections and the work databases
 *   kx_inst_events.h    the event queue and what the dispatch thread reports
 *   kx_inst_provider.h  provider versions, addresses, credential refusals,
 *                       secrets due to leave the log cleaner
 *   kx_inst_remote.h    push, notifications, pull and download
 *   kx_inst_local.h     posting and upload, the activity queue and its
 *                       folder threads, the folder monitor
 * The instance's life inside the engine (handle rule, quit) is kx_life.h's.
 *
 * Lifetime: the record is released when the instance is freed and no engine
 * thread still runs in it. A thread that does not end within its time at
 * kxStop keeps the record alive through its share of `life`; the last share
 * released frees everything, so nothing is freed under a running thread.
 *
 * Every field that several threads touch is either atomic or guarded by the
 * lock named beside it.
 */
#ifndef KX_RECORD_H
#define KX_RECORD_H

#include "kx_inst_config.h"
#include "kx_inst_db.h"
#include "kx_inst_events.h"
#include "kx_inst_local.h"
#include "kx_inst_provider.h"
#include "kx_inst_remote.h"
#include "kx_inst_threads.h"
#include "tk_context.h"

namespace kx {

struct Engine : EngineConfig, EngineThreads, EngineDb, EngineEvents, EngineProvider, EngineRemote, EngineLocal {};

}  // namespace kx

/* The instance record. */
struct settings {
  tkctx tk;
  kx::Engine *e;
};

#endif
