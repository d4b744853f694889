/*
 * What the provider toolkit needs of the box engine: its configuration
 * options, its event queue, its note of provider versions, its table of
 * secrets whose removal from the log cleaner is scheduled, and a few text
 * helpers. The engine defines these functions; the toolkit only calls them.
 * The text helpers (escape, unescape, recodeString, decryptString) have no
 * engine state and live in the toolkit.
 *
 * `ctx` is the engine instance, whose record begins with the toolkit context.
 */
#ifndef CTK_ENGINE_SERVICES_H
#define CTK_ENGINE_SERVICES_H

#include <stdbool.h>
#include <stdint.h>

#include "tk_context.h"
#include "vu_base.h"

#ifdef __cplusplus
#include <atomic>
extern "C" {
#endif

/* The engine's description of one configuration option. */
typedef struct configField configField;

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
/* Validates and applies one option value; *changed (optional) tells whether
 * it changed. 77 for a value of the wrong kind. */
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

/* --- Text helpers ---------------------------------------------------------------------- */

/* A copy with tab, line feed, double quote and backslash escaped as \t, \n,
 * \q and \\; carriage returns dropped. NULL for NULL. */
alloc_chars escape(trans_chars text);
/* Undoes escape in place; an unknown or trailing escape stays as it is. */
void unescape(char *text);
/* The bytes of `text` in `inEnc` written again in `outEnc` (encodings 20-25). */
alloc_chars recodeString(tkctx *ctx, trans_chars text, int inEnc, int outEnc, int32_t *code);
/* Decrypts one encrypted field (zero padding); a secret result is masked in
 * the log under `name` before it is logged. */
alloc_chars decryptString(tkctx *ctx, trans_chars cipher, trans_chars key, trans_chars alg, trans_chars iv,
                          bool secret, trans_chars name, int32_t *code);

#ifdef __cplusplus
}

/* Milliseconds that a fatal stop waits after reporting event 245 before the
 * process ends; set by the engine. */
extern std::atomic<int32_t> deathDelay;
#endif

#endif
