/*
 * Logging entry points. Until the logger with its sinks, queue and cleaner is
 * set up, the current level is 0 and nothing is written, so these bodies only
 * keep that promise; the logger module takes them over.
 */
#include "vu_log.h"

bool vuDoesLog(uint32_t) { return false; }

void vuDoLog(uint32_t, const char *, const char *, int32_t, const char *, ...) {}
