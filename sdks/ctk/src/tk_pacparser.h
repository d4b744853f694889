/*
 * pacparser, the proxy auto-configuration evaluator, loaded at run time: the
 * program runs without it, and only refuses PAC locations then. The library
 * is looked for once per process, on the first PAC location set. This file
 * is the only one that knows how a shared library is opened.
 *
 * The evaluator behind these calls is process-wide and not thread-safe: the
 * proxy resolver (tk_proxy.h) lets one resolver hold it and uses it only
 * under that resolver's mutex.
 */
#ifndef CTK_TK_PACPARSER_H
#define CTK_TK_PACPARSER_H

#include <stdint.h>

#include "vu_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The library file opened on this platform. */
#define TK_PACPARSER_LIBRARY "libpacparser.so.1"

/* The five calls the resolver uses; NULL until the library is loaded. */
extern int (*parser_init)(void);                          /* non-zero: ready */
extern void (*parser_cleanup)(void);                      /* releases the evaluator */
extern int (*parser_parse)(const char *script);           /* non-zero: loaded */
extern void (*parser_myip)(const char *address);          /* the script's own address */
extern char *(*parser_find)(const char *url, const char *host); /* answer or NULL; not to be freed */

/* Looks for the library once: 0 when loaded, 97 when it or one of its calls
 * is missing (logged at level 2). Later calls give the first answer. */
int32_t loadParser(void);
/* The state: 64 not looked for yet, 0 loaded, 97 not available. */
int32_t pacParserState(void);

/* Testing: forget the previous look-up and look for `library` (NULL: the
 * platform's name) on the next loadParser. Only while no resolver holds the
 * evaluator. */
void pacParserTestLibrary(trans_chars library);

#ifdef __cplusplus
}
#endif

#endif
