/*
 * What the provider toolkit needs of the box engine above it: its
 * configuration options, its event queue, its note of provider versions, its
 * table of secrets whose removal from the log cleaner is scheduled, and the
 * delay before an internal failure ends the process.
 *
 * The toolkit calls down only. It reaches the engine through one table of
 * function pointers (tkEngineServices) that the engine hands to each context
 * right after making it (tkSetEngineServices). The functions below keep the
 * names the toolkit has always called and dispatch through the table of the
 * context they are given, so the toolkit library links on its own and the
 * engine links above it.
 *
 * A context without a table (or a table entry left NULL) is the toolkit
 * alone: options read as unset, setting one answers 64, events are dropped,
 * versions are not noted, no secret removal is scheduled (registerToClean
 * answers false, so cleanerDel removes at once) and an internal failure
 * ends the process without delay.
 *
 * confField and confKey take no context: the option descriptors are the
 * engine's code, the same for every instance. They answer from the table
 * most recently handed to any context (process-wide by design; a table
 * handed over must therefore stay valid for the life of the process, which a
 * static table does). Inside the toolkit, tkConfField and tkConfKey use the
 * table of the given context instead.
 *
 * The text helpers (escape, unescape, recodeString, decryptString) need no
 * engine state and live in the toolkit (engine_helpers.cc).
 *
 * `ctx` is the engine instance, whose record begins with the toolkit context.
 */
#ifndef CTK_ENGINE_SERVICES_H
#define CTK_ENGINE_SERVICES_H

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

#include "tk_context.h"
#include "vu_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The engine's description of one configuration option (opaque here). */
typedef struct configField configField;

/* The engine's services as the toolkit calls them. Every entry may be NULL
 * (that service is then absent, as described above). The table is not
 * copied: it must outlive every context it is handed to and every call of
 * confField and confKey (in practice a static const table). */
typedef struct tkEngineServices {
  perm_chars (*getConfig)(tkctx *ctx, int32_t param, int32_t *code);
  int64_t (*getConfigNum)(tkctx *ctx, int32_t param, int32_t def);
  const configField *(*confField)(int32_t id);
  perm_chars (*confKey)(int32_t id);
  int32_t (*setConfig)(tkctx *ctx, const configField *fld, trans_chars value, bool *changed);
  /* aevPush's work, with the arguments as a va_list (read once). */
  void (*aevPush)(tkctx *ctx, int32_t code, int64_t number, const char *format, va_list args);
  void (*noteProviderVersion)(tkctx *ctx, trans_chars providerUrl, trans_chars version);
  bool (*registerToClean)(tkctx *ctx, trans_chars secret, sec_t expiry);
  void (*unCleaner)(tkctx *ctx, trans_chars secret);
  /* Milliseconds that a fatal stop of the instance behind `ctx` waits after
   * reporting event 245 before the process ends; the engine changes the
   * value as the instance starts. */
  int32_t (*deathDelay)(const tkctx *ctx);
} tkEngineServices;

/* Hands `services` to a made context (newContext or newContextOfSize; NULL
 * takes them away). Call it before the context is shared with other
 * threads. */
void tkSetEngineServices(tkctx *ctx, const tkEngineServices *services);

/* --- Configuration options ------------------------------------------------------ */

/* The option's current value (borrowed; lives while the option keeps it), or
 * NULL when it has none. */
perm_chars getConfig(tkctx *ctx, int32_t param, int32_t *code);
/* The option read as a decimal 64-bit number, or `def` when unset or not a
 * number to its end; an empty value reads as 0. */
int64_t getConfigNum(tkctx *ctx, int32_t param, int32_t def);
/* The option's descriptor and INI key, or NULL for an unknown id. */
const configField *confField(int32_t id);
perm_chars confKey(int32_t id);
/* The same through the table of `ctx`. */
const configField *tkConfField(tkctx *ctx, int32_t id);
perm_chars tkConfKey(tkctx *ctx, int32_t id);
/* Validates and applies one option value; *changed (optional) tells whether
 * it changed. 77 for a value of the wrong kind; 64 for a missing descriptor
 * or without the engine. */
int32_t setConfig(tkctx *ctx, const configField *fld, trans_chars value, bool *changed);

/* --- Events, versions, secrets ------------------------------------------------------ */

/* Queues an application event (230-250) for the engine's dispatch thread. */
void aevPush(tkctx *ctx, int32_t code, int64_t number, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
/* Notes the version a provider (URL with trailing "/") reports. */
void noteProviderVersion(tkctx *ctx, trans_chars providerUrl, trans_chars version);
/* Schedules the removal of `secret` from the log cleaner at `expiry`; false
 * when the engine keeps no table of secrets (nothing is stored then). */
bool registerToClean(tkctx *ctx, trans_chars secret, sec_t expiry);
/* Cancels a scheduled removal of `secret`. */
void unCleaner(tkctx *ctx, trans_chars secret);
/* The engine's current fatal-stop delay in milliseconds; 0 without it. */
int32_t tkDeathDelay(const tkctx *ctx);

/* --- Text helpers ---------------------------------------------------------------------- */

/* A copy with tab, line feed, double quote and backslash escaped as \t, \n,
 * \q and \\; carriage returns dropped. NULL for NULL. */
alloc_chars escape(trans_chars text);
/* Undoes escape in place; an unknown or trailing escape stays as it is. */
void unescape(char *text);
/* The bytes of `text` in `inEnc` written again in `outEnc` (encodings 20-25). */
alloc_chars recodeString(tkctx *ctx, trans_chars text, int inEnc, int outEnc, int32_t *code);
/* Decrypts one encrypted field (zero padding); a secret result is masked in
 * the log under `name` and never logged, any other is logged with `name`. */
alloc_chars decryptString(tkctx *ctx, trans_chars cipher, trans_chars key, trans_chars alg, trans_chars iv,
                          bool secret, trans_chars name, int32_t *code);

#ifdef __cplusplus
}
#endif

#endif
