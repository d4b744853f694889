/*
 * Process and time services: ending the process with a message, freeing with
 * assign-back, sleeping, the wall clock in seconds, milliseconds and
 * microseconds, deadline tests, the retry loop of the engine's threads, date
 * parsing and formatting, the unreserved URI characters, the user's language
 * and a child-process runner.
 *
 * All clocks are the wall clock since the Unix epoch; a change of the system
 * time moves every deadline.
 */
#ifndef VU_TIME_H
#define VU_TIME_H

#include <stdbool.h>

#include "vu_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A retry loop kept by the caller, usually on its stack. */
typedef struct vuTryLoop {
  msec_t start;  /* time of vuTryLoopInit */
  msec_t finish; /* start plus the time-out */
  msec_t retry;  /* pause between two attempts */
} vuTryLoop;

/* Writes the message and a line break to standard error, then aborts. */
[[noreturn]] void vuAbortf(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void vuAbortm(const char *message);

/* Frees `mem` (NULL allowed) and returns NULL, for `p = vuClear(p)`. */
void *vuClear(void *mem);

vu_pid vuProcessId(void);

/* Sleep; a signal resumes the sleep with the remaining time. */
void vuSleepMs(msec_t ms);
void vuSleepUs(usec_t us);

/* 64 for a NULL destination, else fills in now and gives 0. */
int32_t vuGetTimeVal(vuTimeVal *tv);
sec_t vuTimeSec(void);
msec_t vuTimeMs(void);
usec_t vuTimeUs(void);

/* True when now is at or after the stamp; a stamp of 0 is always reached. */
bool vuTimeEllapsed(sec_t stamp);
bool vuTimeMsEllapsed(msec_t stamp);
bool vuTimeUsEllapsed(usec_t stamp);

/* Starts a loop that gives up `timeoutMs` from now, pausing `retryMs` between
 * attempts. A NULL loop is ignored. */
void vuTryLoopInit(vuTryLoop *loop, msec_t retryMs, msec_t timeoutMs);
/* Pauses before the next attempt (never past the deadline) and tells whether
 * the time is up; true for a NULL loop. */
bool vuTryLoopDone(vuTryLoop *loop);

/* Seconds since the epoch of `text` read by strptime `format` as local time
 * (vuTimeParse) or UTC (vuUtcParse); -1 when either argument is NULL. Fields
 * the format does not reach stay zero. */
sec_t vuTimeParse(trans_chars format, trans_chars text);
sec_t vuUtcParse(trans_chars format, trans_chars text);

/* strftime of `seconds` (0 = now) in local time or UTC into `buffer` of `len`
 * bytes. Gives -1 and writes nothing for a NULL format or buffer or a length
 * of 0; the microseconds of now when `seconds` was 0, else 0. A text that does
 * not fit leaves the buffer "". */
int64_t vuTimeFormat(trans_chars format, vusize len, char *buffer, sec_t seconds);
int64_t vuUtcFormat(trans_chars format, vusize len, char *buffer, sec_t seconds);

/* The stamp minus (vuTimeLocalToUtc) or plus (vuTimeUtcToLocal) the local
 * zone's offset from UTC at that time. */
sec_t vuTimeLocalToUtc(sec_t seconds);
sec_t vuTimeUtcToLocal(sec_t seconds);

/* True for the unreserved URI characters of RFC 3986: A-Z a-z 0-9 - . _ ~ */
bool isUnReserved(unsigned char c);

/* The system's language as new text: the first two characters of the
 * language part of the locale that the environment names for messages
 * (LC_ALL, else LC_MESSAGES, else LANG; "de_DE.UTF-8" gives "de"), whether or
 * not the process has called setlocale; "C" for the POSIX locale, also when
 * none of the three is set. NULL when out of memory. */
alloc_chars vuGetLanguage(void);

/* Runs argv[0] with the arguments of the NULL-terminated `argv` and an empty
 * environment. `timeout` -1 runs it detached and gives its status when it
 * ended within 10 ms, else 0; 0 waits for it; above 0 kills it after that many
 * seconds and gives -3. -1 when fork fails, -2 when exec failed. */
int32_t vuRunProg(char *const argv[], int32_t timeout);

#ifdef __cplusplus
}
#endif

#endif
