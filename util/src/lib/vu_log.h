/*
 * The process-wide logger. Every native module writes lines through it, and
 * the host side hands it lines it formats itself. A line passes the
 * process-wide cleaner (registered secrets become their labels), then either
 * goes straight to the sink (synchronous) or through a bounded queue of
 * 100,000 lines to a logger thread that calls the sink. The logger thread
 * sleeps on its queue: it flushes the sink once the queue stayed dry for
 * 250 ms after a line, and every 60 s, idle or not. The file sink writes
 * a log file that may be moved away or replaced at any time.
 *
 * A native line reads:
 *   2026-12-14 10:00:00.000123 [4242.4243]:[pull]: INFO: func(file.cc:42): text
 * with the thread tag "]:" on the main thread, ".<tid>]:[<name>]:" on a named
 * thread, ".<tid>]:[thread-NNN]:" on others.
 *
 * Modules ask vuDoesLog first so that a line's arguments are built only when
 * the line is written; VU_LOG does both. Before the first vuSetLogger nothing
 * is written. The logger can be replaced or stopped while other threads log:
 * a line is then written by the old logger or dropped, never lost in freed
 * memory.
 */
#ifndef VU_LOG_H
#define VU_LOG_H

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "vu_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Log levels; a line of level L is written when 1 <= L <= the current level. */
enum vuLogLevel : uint32_t {
  VU_LOG_NONE = 0,
  VU_LOG_CRIT = 1,
  VU_LOG_WARN = 2,
  VU_LOG_INFO = 3,
  VU_LOG_VERB = 4,
  VU_LOG_DBUG = 5,
};

typedef struct sinkCtx *vuSinkCtx;
typedef struct preCtx *vuPreCtx;

/* A sink: `text` is one finished line ending in a line feed; NULL with level 1
 * asks it to flush, NULL with level 0 to close. */
typedef void (*vuLogFunc)(ptr userData, uint32_t level, trans_chars text);
/* Writes one line onto the open log file, as fputs does (its default); a
 * negative result is a failed write. */
typedef int (*vuWriteFunc)(trans_chars line, FILE *file);
/* Called with its context when the file sink closes. */
typedef void (*vuCloseFunc)(perm_ptr closeCtx);

/* --- Logging ---------------------------------------------------------------- */

/* True when a line of `level` would be written now. */
bool vuDoesLog(uint32_t level);
/* Builds a line and hands it to the current logger. */
void vuDoLog(uint32_t level, const char *path, const char *function, int32_t line, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
void vuDoLogV(uint32_t level, const char *path, const char *function, int32_t line, const char *format,
              va_list args) __attribute__((format(printf, 5, 0)));
/* Hands a finished line (with its own header) to the current logger. */
void vuRawLog(uint32_t level, trans_chars text);
/* The finished line as new text (caller frees), whatever the current level. */
alloc_chars vuMakeLogMsg(uint32_t level, const char *path, const char *function, int32_t line,
                         const char *format, ...) __attribute__((format(printf, 5, 6)));
alloc_chars vuMakeLogMsgV(uint32_t level, const char *path, const char *function, int32_t line,
                          const char *format, va_list args) __attribute__((format(printf, 5, 0)));
/* Builds a line of level 1 and prints it to standard output at once, past
 * the logger (which need not be set up). */
void vuLogDbg(const char *path, const char *function, int32_t line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

/* --- Set-up ------------------------------------------------------------------ */

/* Replaces the logger; the old one drains its queue and closes its sink
 * first. `cleaned` passes lines through the process-wide cleaner, `threaded`
 * hands them to a logger thread. A NULL sink turns logging off. */
void vuSetLogger(vuLogFunc sink, uint32_t level, ptr userData, bool cleaned, bool threaded);
/* Drains and closes the current sink; afterwards nothing is logged. */
void vuStopLogger(void);
void vuSetLogLevel(uint32_t level);
/* The current level; 0 before the first set-up. */
uint32_t vuGetLogLevel(void);
/* The current sink's user data; NULL without a logger. */
perm_ptr vuGetLogCtx(void);
/* Asks the sink to flush (vuFlushLog) or to close its file until the next
 * line (vuLastLog), and waits until it has been asked. */
void vuFlushLog(void);
void vuLastLog(void);
/* Lifts the current logger's queue bound so that no writer waits for room
 * (the queue then grows without limit), and logs that at INFO with the
 * result of lifting (64 for a logger without a queue). */
void vuLoggerUnblock(void);

/* --- Sinks ------------------------------------------------------------------- */

/* The file sink; its user data is a vuSinkCtx. The file is opened for
 * appending on the first line after each close, and reopened when the path
 * has been moved or deleted (looked at every 3 s). */
void vuFileLogSink(ptr userData, uint32_t level, trans_chars text);
/* Writes each line to standard error. */
void vuStdErrLogSink(ptr userData, uint32_t level, trans_chars text);
/* A file sink context for `filePath`; NULL for a NULL path. */
vuSinkCtx vuSinkCtxNew(trans_chars filePath, vuCloseFunc closeCb, perm_ptr closeCtx);
/* Sets the function that writes each line onto the open file; NULL restores
 * fputs. 64 for a NULL context, 77 for an invalid one. */
int32_t vuSinkWriteCb(vuSinkCtx ctx, vuWriteFunc writer);
/* Switches the log to another file at the sink's next close, and asks the
 * current logger to close now. 64 for an empty path. */
int32_t vuSinkCtxPath(vuSinkCtx ctx, trans_chars path);
/* Frees the context (not an open file: stop the logger using it first). */
vuSinkCtx vuSinkCtxFree(vuSinkCtx ctx);

/* A sink that keeps lines until a real logger exists. */
vuPreCtx vuPreCtxNew(void);
void vuPreLogSink(ptr userData, uint32_t level, trans_chars text);
/* With `flush`, hands the kept lines to the current logger; frees the
 * context; returns NULL. */
vuPreCtx vuPreCtxFree(vuPreCtx ctx, bool flush);

#ifdef __cplusplus
}
#endif

#define VU_LOG(level, ...)                                                             \
  do {                                                                                 \
    if (vuDoesLog(level)) vuDoLog(level, __FILE__, __func__, __LINE__, __VA_ARGS__); \
  } while (0)

#endif
