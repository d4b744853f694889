/*
 * INI documents: the engine's settings file is read into a document once,
 * read and changed key by key, and written back whole after each change.
 *
 * Syntax read (and its writer's form):
 *  - a UTF-8 byte-order mark on the first line is skipped; lines are trimmed
 *    of white space at both ends; blank lines and lines starting with ";" or
 *    "#" are comments;
 *  - "key = value" or "key: value": the key runs to the first "=" or ":", the
 *    value is the rest, trimmed; a line without either is a key without value;
 *  - a ";" right after white space starts an inline comment (key = v ; note);
 *  - "[name]" starts a section (the name exactly as written, blanks kept;
 *    text after "]" is ignored); "[name" without "]" is a syntax error;
 *  - an indented line after a key continues that key: its text is appended
 *    to the value without separator; a repeated key likewise appends its value
 *    to the first one ("a = x" then "a = y" gives "xy"), and when both are
 *    empty the key has no value, but for the empty key, which keeps the
 *    empty value ("=" twice), as no line can carry it without one;
 *  - lines are read whole, whatever their length.
 * Keys before the first header belong to no section (section NULL). Written,
 * a key is "key = value" or "key" alone, sections follow those keys with a
 * blank line before a header once any key was written, keys and sections in
 * the order of their maps (by hash, not by reading). The empty key is written
 * "= value", a value starting with ";" as "key =;value", and a first line
 * starting with a byte-order mark gets a second one before it, so that all
 * three read back. There is no quoting: what would read back differently is
 * refused by vuIniSet with 77 and nothing changes: a line break anywhere; a
 * key with white space at either end, holding "=", ":" or a ";" after white
 * space, or starting with "[", ";" or "#"; a value with white space at either
 * end or a ";" after white space; a section name holding "]" or a ";" after
 * white space. Written files are created private (0600).
 *
 * The document has no lock: one thread at a time uses it.
 */
#ifndef VU_INI_H
#define VU_INI_H

#include <stdbool.h>

#include "vu_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Ini *vuIni;
typedef struct List *vuList;

/* Handler of iniParseString: section (NULL before the first header), key
 * (NULL for a section header), value (NULL for a key without value), line
 * number. False marks the line as an error line and parsing goes on. */
typedef bool (*vuIniCallback)(ptr user, const char *section, const char *key, const char *value, int line);

/* A new empty document. */
vuIni vuIniNew(void);
/* Reads a file into a new document in *iniOb (NULL on any failure, untouched
 * for NULL arguments). The file layer's code when it cannot be opened (60 for
 * a missing file), 69 when it cannot be read to its end, 99 with the last
 * error "Failed parsing ini file '<file>' error on line <n>" for a syntax
 * error (the first one; the whole file is read first). */
int32_t vuIniRead(trans_chars filename, vuIni *iniOb);
/* Replaces the file with the whole document, atomically: on any failure the
 * file keeps its old contents and the file layer's code is returned. A new
 * file is private (0600); a replaced one keeps its permission bits. 77 when
 * the document holds what would not read back (see above). */
int32_t vuIniWrite(vuIni ini, trans_chars filename);
/* *value receives the borrowed value (NULL for a key without value) with 0,
 * or NULL with 99 when the section or key is absent. */
int32_t vuIniGet(vuIni ini, trans_chars section, trans_chars key, perm_chars *value);
/* The borrowed value of the key, or `def` (when given) for a missing section,
 * a missing key, a key without value or an empty value; code 0. Without
 * `def`, a missing section or key gives NULL with 99. 64 for a NULL key. */
perm_chars vuIniGetDef(vuIni ini, trans_chars section, trans_chars key, trans_chars def, int32_t *code);
/* Stores a copy of value under key, creating the section when missing. A
 * NULL value removes the key (99 when absent); a NULL key with a section only
 * creates the section; neither section nor key gives 64; a section, key or
 * value that would not read back as written (see above) gives 77 with the
 * last error and changes nothing. */
int32_t vuIniSet(vuIni ini, trans_chars section, trans_chars key, trans_chars value);
/* New lists of copies of a section's keys (the section is created when
 * missing; 77 for a name that vuIniSet refuses) and of the section names; the
 * caller frees them. */
int32_t vuIniKeys(vuIni ini, trans_chars section, vuList *keys);
int32_t vuIniSections(vuIni ini, vuList *sections);
/* Releases the document; anything else is ignored. Always NULL. */
vuIni vuIniFree(vuIni ini);

/* Parses INI text from memory with the syntax above, calling the handler at
 * each section header and for every value. 0, or 99 with the last error
 * "Failed parsing ini file content, error on line <n>" for the first syntax
 * error or refused line. 64 for a NULL text or handler. */
int32_t iniParseString(trans_chars text, vuIniCallback handler, ptr user);

#ifdef __cplusplus
}
#endif

#endif
