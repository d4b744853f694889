/*
 * Regular expressions on UTF-8 text, compiled once into a handle and reused.
 *
 * The pattern language, the flags and the replacement syntax ("$n" inserts
 * group n, "\" escapes the next character) are ICU's. A handle may be shared
 * by threads: it carries the matcher's state, so every search and replacement
 * holds the handle's lock from start to end. Freeing a handle while another
 * thread uses it is the caller's error.
 *
 * Every search and replacement may take at most VU_REGEX_TIME_LIMIT of ICU's
 * time units (each 10,000 steps of ICU's matcher: the limit is some 50
 * million steps, about half a second, where matching a name or an address
 * takes microseconds). A pattern that backtracks without end, or never
 * advances (ICU's whole-text match of a lazily repeated anchor such as
 * "$+?x" over an empty subject never ends), then fails with 49 instead of
 * holding the handle's lock for ever. The steps are
 * counted, not timed, so the outcome does not depend on the machine's load.
 *
 * Codes: 0 on success (text that does not match is a success with false or
 * NULL), 64 for a NULL handle or text, 77 for an invalid handle or a text that
 * cannot be converted, 49 when the match ran out of steps (last error
 * "error in uregex_matches64 error=U_REGEX_TIME_OUT", or uregex_replaceAll),
 * 99 for another failure inside ICU. Every function clears the calling
 * thread's last error on entry and sets it where a failure has a reason.
 * Returned texts and lists belong to the caller.
 */
#ifndef VU_REGEX_H
#define VU_REGEX_H

#include <stdbool.h>

#include "vu_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct regex *vuRegex;

/* ICU's time limit of every search and replacement, in its units. */
#define VU_REGEX_TIME_LIMIT 5000
typedef struct List *vuList;

/* Option bits, combined with "|"; each is the ICU flag of the same meaning. */
typedef uint32_t vuRegexFlag;
enum : uint32_t {
  VUREGEX_NULL = 0,
  VUREGEX_UNIX_LINES = 1,                 /* only "\n" ends a line */
  VUREGEX_CASE_INSENSITIVE = 2,
  VUREGEX_COMMENTS = 4,                   /* white space and "#" comments in the pattern */
  VUREGEX_MULTILINE = 8,                  /* "^" and "$" at line boundaries */
  VUREGEX_LITERAL = 16,                   /* the pattern is literal text */
  VUREGEX_DOTALL = 32,                    /* "." matches line ends */
  VUREGEX_CANON_EQ = 128,                 /* as far as ICU supports it */
  VUREGEX_UWORD = 256,                    /* Unicode word boundaries for "\b" */
  VUREGEX_ERROR_ON_UNKNOWN_ESCAPES = 512,
};

/* Compiles a UTF-8 pattern. NULL with 64 for a NULL pattern, with 77 for ""
 * and for a pattern ICU refuses (last error "Syntax error in regex?
 * error=<ICU's error name>"). */
vuRegex vuRegexNew(const char *pattern, vuRegexFlag flags, int32_t *code);
/* Releases the handle; anything else is ignored. Always NULL. */
vuRegex vuRegexFree(vuRegex handle);

/* True when the whole text matches. */
bool vuRegexMatch(vuRegex handle, const char *text, int32_t *code);
/* True when the expression matches anywhere in the text. */
bool vuRegexFind(vuRegex handle, const char *text, int32_t *code);
/* When the whole text matches (Match) or some part of it (Find, the leftmost
 * match): a new list of new UTF-8 texts, the whole match first, then groups 1
 * to n; a group that took no part in the match gives "". NULL otherwise. */
vuList vuRegexMatchGroups(vuRegex handle, const char *text, int32_t *code);
vuList vuRegexFindGroups(vuRegex handle, const char *text, int32_t *code);
/* The routine behind the four above: a whole-text match when `fully`, else a
 * search; on a match, appends the group texts to `matches` when given. */
bool vuRegexSearch(vuRegex handle, const char *text, bool fully, vuList matches, int32_t *code);

/* New text with every match in `original` replaced by `replacement` (ICU's
 * syntax); "" for an empty original. NULL on failure. */
char *vuRegexReplace(vuRegex handle, const char *original, const char *replacement, int32_t *code);

#ifdef __cplusplus
}
#endif

#endif
