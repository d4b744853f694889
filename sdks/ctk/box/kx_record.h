/*
 * The whole engine instance record, for the modules that use most of its
 * parts: kx_instance.cc, which makes and frees it, kx_record.cc, which
 * gives the accessors of single parts, and the modules that work in four
 * parts or more (activity, boxes, download, events, folder, pull, pulled,
 * pullproc, push, upload). The handle `settings` and those accessors are
 * kx_inst.h's; every other module includes that header and the headers of
 * the parts it uses, never this one:
 *   kx_inst_config.h    paths, the settings file and the current values
 *   kx_inst_threads.h   run and quit flags, the engine clock, the waits,
 *                       the named threads, the fatal stop's delay and notice
 *   kx_inst_db.h        the per-thread connections, the work databases and
 *                       the database layer's calls up into the engine
 *   kx_inst_events.h    the event queue and what the dispatch thread reports
 *   kx_inst_provider.h  provider versions, addresses, credential refusals
 *                       and the box-error handlers, secrets due to leave
 *                       the log cleaner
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

#include "kx_inst.h"
#include "kx_inst_config.h"
#include "kx_inst_db.h"
#include "kx_inst_events.h"
#include "kx_inst_local.h"
#include "kx_inst_provider.h"
#include "kx_inst_remote.h"
#include "kx_inst_threads.h"

namespace kx {

struct Engine : EngineConfig, EngineThreads, EngineDb, EngineEvents, EngineProvider, EngineRemote, EngineLocal {};

}  // namespace kx

#endif
