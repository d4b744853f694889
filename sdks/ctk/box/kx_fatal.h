/*
 * The engine's fatal stop: the one way out for a condition the engine cannot
 * continue from (an SQL error other than busy, an unfinished cached
 * statement, a duplicate SQL-text registration, a failed database open). It
 * logs the message at CRIT, tells the host through the instance's fatal
 * notice (event 245 with 307 and the message, kx_events.h noticeFatalStop),
 * writes the message to standard error, waits the instance's deathDelay
 * milliseconds so that the dispatch thread can deliver the event, and calls
 * the exit function. Every layer may stop here, the database layer first:
 * this module includes none of them, and reaches the event queue only
 * through the notice the instance was handed when made.
 *
 * The exit function is process-wide and replaceable, so that tests can see a
 * fatal stop in their own process: a replacement may throw; when it returns,
 * the process aborts.
 */
#ifndef KX_FATAL_H
#define KX_FATAL_H

#include <stdint.h>

struct settings;

namespace kx {

using ExitFunction = void (*)(int status);
/* Installs the exit function (NULL: the default, _exit) and returns the one
 * it replaces. */
ExitFunction setExitFunction(ExitFunction fn);

/* The exit status of a fatal stop. */
inline constexpr int kFatalExitStatus = 3;

/* The fatal stop; `ctx` may be NULL (no event is queued then, and the exit
 * comes without delay). */
[[noreturn]] void fatalStop(settings *ctx, const char *format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace kx

#endif
