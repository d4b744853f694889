/*
 * The instance part of the box engine's public interface (kx_engine.h
 * gathers it with the other areas): one engine instance per configuration
 * folder, created with kxNewInstance, started with kxStart and ended with
 * kxStop (which also frees it); the release of every object the engine
 * hands out, the event callback, the thread's error details and the option
 * ids by INI key. The rules every function of the interface follows (the
 * handle check, the one failure path) stand in kx_engine.h.
 *
 * Inside the engine, a module that needs only these declarations includes
 * this header rather than kx_engine.h, which would bring every area with it.
 */
#ifndef KX_API_INSTANCE_H
#define KX_API_INSTANCE_H

#include <stdbool.h>
#include <stdint.h>

#include "kxb_options.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An engine instance (type word 2350, shared with the toolkit context). */
typedef struct settings *kxbCtx;

/* Option ids, network modes and TLS choices: kxb_options.h. */

/* The host's event callback: event code (230-250), number, text (or NULL,
 * valid during the call only) and the user data given at registration. */
typedef void (*eventHandler)(int32_t type, int64_t stuff, const char *text, void *userData);

/* Creates an instance on the configuration folder `dirPath` (made with its
 * parents; backslashes read as "/"; a relative path is made absolute): its
 * working folders, its database at the current schema, its settings. The
 * handle is written only on success. 64 for a missing argument; 317 without
 * `force` when another live instance holds the folder; 308 when the database
 * cannot be opened (not a database, locked by another process); 70 when the
 * folder cannot be made or written, or when its disk has no room for the
 * database's reads and writes (the reason names the folder; a full disk is
 * no damaged database); the settings' code when they cannot be loaded.
 * Nothing is left half-written on failure. */
int32_t kxNewInstance(const char *dirPath, bool force, kxbCtx *oInstance);
/* Starts the engine's threads. 325 when it runs already; 317 when another
 * instance holds the folder, 315 when the folder's marker is missing; 70,
 * at once and with nothing written, when the configuration folder's disk
 * has no room for the marker (the reason names the folder): the start may
 * be tried again once there is room. */
int32_t kxStart(kxbCtx instance);
/* Stops everything and frees the instance; the handle is gone afterwards,
 * whatever the result, except for 325: called on one of the instance's own
 * threads (from the event callback, which runs on its dispatch thread), the
 * stop would wait for itself, so it is refused and nothing changes; stop
 * the instance from another thread. */
int32_t kxStop(kxbCtx instance);
/* Releases an object the engine handed out, by its type word; returns NULL,
 * except for a running instance, which is returned unchanged. */
void *kxFree(void *kxObj);
/* "koraveltk-<engine> vexano-util-<utility> nuvacor-<cryptography>",
 * borrowed, the same text on every call. */
const char *kxVersion(void);
/* The calling thread's error details as JSON, borrowed, or NULL. */
const char *kxErrorJson(void);
/* Routes the process logger (CRIT and WARN) to "error.log.txt" in the
 * configuration folder. 0, or the handle check's code. */
int32_t kxSetWarnLogger(kxbCtx instance);
/* Names the calling thread for the log lines. */
void kxSetThreadName(const char *name);
/* Registers the event callback (replacing an earlier one). */
int32_t kxSetEventCallback(kxbCtx instance, eventHandler cb, void *userdata);
/* The option id of an INI key, and whether the option is numeric (integer
 * or boolean). 60 for an unknown or empty key, 77 for an option that is not
 * offered through the public interface, 64 for a missing output. */
int32_t kxConfigOptFrom(const char *iniKey, kxbCtxOpt *opt, bool *numeric);
/* For tests only, never for a shipped program: from now on the instance's
 * clock runs `scale` times as fast as the system clock (1 or less: real
 * time), so that every delay, settle time and back-off measured on it passes
 * `scale` times sooner. Call it before kxStart; the clock never runs
 * backwards. 0, or the handle check's code. */
int32_t kxSetTimeScale(kxbCtx instance, int64_t scale);

#ifdef __cplusplus
}
#endif

#endif
