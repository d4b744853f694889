/*
 * The instance's life inside the engine, for every module that runs in it:
 * the handle rule, the quit request and its wait, and the mark of the
 * instance's own threads. Making, starting and stopping an instance are
 * kx_instance.cc's (the public entry points kxNewInstance, kxStart, kxStop
 * and kxFree, kx_api_instance.h); the record itself is kx_record.h's.
 */
#ifndef KX_LIFE_H
#define KX_LIFE_H

#include <stdint.h>

struct settings;

namespace kx {

/* The handle rule: the record, or NULL with 64 / 77 in *code. */
settings *settingsGet(const void *handle, int32_t *code);
/* Raises the quit flag and wakes every waiting engine thread. */
void requestQuit(settings *ctx);
/* Waits until quit is raised or `ms` milliseconds have passed; true when
 * quit is raised. */
bool waitForQuit(settings *ctx, int64_t ms);
/* Marks the calling thread as one of the instance's own (its named threads
 * and folder threads mark themselves as they begin), on which kxStop
 * refuses to run: it would wait for, and join, the thread it runs on. */
void markInstanceThread(const settings *ctx);
/* True on a thread that markInstanceThread marked for `ctx`. */
bool onInstanceThread(const settings *ctx);

}  // namespace kx

#endif
