/*
 * Application events: every engine thread and the provider toolkit queue
 * events (code 230-250, a 64-bit number, an optional text) for the
 * "dispatch" thread, which hands them one at a time, in order, to the host's
 * callback. Queuing never waits for the dispatch thread and never fails.
 *
 * The dispatch thread also refreshes the single-instance marker every 3
 * seconds and stops the engine (event 245 with 317) when another instance
 * with a lower process id took the folder over. Delivering 245 or 246 raises
 * the instance's quit flag.
 */
#ifndef KX_EVENTS_H
#define KX_EVENTS_H

#include <stdarg.h>
#include <stdint.h>

struct settings;

namespace kx {

inline constexpr int32_t kEventCreated = 230;
inline constexpr int32_t kEventError = 233;
inline constexpr int32_t kEventShutdown = 245;
inline constexpr int32_t kEventBug2686 = 246;
inline constexpr int32_t kEventStarted = 247;
inline constexpr int32_t kEventWsFailure = 250;

/* Queues an event; `format` NULL queues it without text. */
void aevPush(settings *ctx, int32_t type, int64_t stuff, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void aevPushV(settings *ctx, int32_t type, int64_t stuff, const char *format, va_list args)
    __attribute__((format(printf, 4, 0)));
/* Queues an event with `text` as it is (NULL: no text). */
void aevPushText(settings *ctx, int32_t type, int64_t stuff, const char *text);

/* The body of the "dispatch" thread. */
void dispatchThread(settings *ctx);

/* The log word of an event code. */
const char *eventWord(int32_t type);

}  // namespace kx

#endif
