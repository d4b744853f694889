/*
 * Logging calls of the process-wide logger. Every module asks vuDoesLog first
 * so that a line's arguments are built only when the line is written; the
 * VU_LOG macro does both and adds the source file, function and line. Before
 * a logger is set up nothing is written.
 */
#ifndef VU_LOG_H
#define VU_LOG_H

#include <stdbool.h>
#include <stdint.h>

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

/* True when a line of `level` would be written now; false for level 0 and
 * before the first set-up. */
bool vuDoesLog(uint32_t level);

/* Builds a line with the header of the log line format and hands it to the
 * current logger. */
void vuDoLog(uint32_t level, const char *path, const char *function, int32_t line,
             const char *format, ...) __attribute__((format(printf, 5, 6)));

#ifdef __cplusplus
}
#endif

#define VU_LOG(level, ...)                                             \
  do {                                                                 \
    if (vuDoesLog(level)) vuDoLog(level, __FILE__, __func__, __LINE__, __VA_ARGS__); \
  } while (0)

#endif
