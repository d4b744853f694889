/*
 * The engine's error details and message texts. A failure often needs more
 * than its result code: the file, box or address concerned. Each thread keeps
 * one error JSON object that the failing code fills; its text travels with a
 * warning or error event, or is read by the host with kxErrorJson right after
 * a failed public call on the same thread.
 *
 * The usual pattern: eJsnNew, one eJsnStr per detail, then either queue an
 * event with the text of eJsnOut (and eJsnFree), or return the code and leave
 * the object for the caller's kxErrorJson. The object is closed by its first
 * eJsnOut, so its text is read once. A detail that only travels with an
 * event, never read by the host with kxErrorJson, is built apart from the
 * thread's object (detailJson).
 *
 * The text helpers the provider toolkit also calls back into the engine for
 * (escape, unescape, recodeString, decryptString) carry no engine state and
 * live in the toolkit (engine_services.h); the engine calls them there, with
 * the instance as the toolkit context.
 */
#ifndef KX_STRINGS_H
#define KX_STRINGS_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

struct settings;

namespace kx {

/* Discards the calling thread's object and text and starts a new, empty
 * object. */
void eJsnNew();
/* Adds `key` with `val` (NULL: JSON null) to the calling thread's object, in
 * call order. A value that is not UTF-8 is written with its malformed bytes
 * substituted rather than lost. Never changes the thread's last error, so a
 * failing caller's reason stays as it set it. With no object started on the
 * thread this is an internal fault: the fatal stop (kx_fatal.h) runs on
 * `ctx`. 77 when the object was already closed by eJsnOut (nothing added), 0
 * otherwise. */
int32_t eJsnStr(settings *ctx, const char *key, const char *val);
/* Closes the calling thread's object and gives its JSON text, borrowed until
 * the next eJsnNew or eJsnFree on this thread. NULL when none was started,
 * and for every call after the first on the same object. */
const char *eJsnOut();
/* Discards the calling thread's object and text; called by every engine
 * thread as its last act. */
void eJsnFree();

/* The text of an event's detail object built apart from the thread's: the
 * text members `fields`, in the given order; "{}" when it cannot be
 * written. */
std::string detailJson(const std::vector<std::pair<const char *, std::string>> &fields);

/* The message and the longer description of a result code in the language
 * of the instance's locale option (English without an instance), borrowed
 * static texts; NULL when the code has none. */
const char *getErrorMsg(settings *ctx, int32_t code);
const char *getErrorDesc(settings *ctx, int32_t code);

}  // namespace kx

#endif
