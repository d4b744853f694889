/*
 * JSON writer and reader on yajl.
 *
 * Writing: a writer handle (vuJsonStart, or vuJsonNew for a handle that opens
 * every container itself) takes values, keys and containers step by step; a
 * step that does not fit where the writer stands (a value where a key is due,
 * a key outside a map, a close that does not match the innermost container,
 * nesting deeper than 127 containers, anything after a complete top-level
 * value, text that is not UTF-8, a NaN or infinite double) is refused with 77,
 * writes nothing and leaves the writer usable. vuJsonWrite hands out the text.
 * The output of a compact writer (every writer of this system) has no white
 * space: {"a":"x\/y"} only with flag 2, {"n":-5,"d":1.0,"l":[1]} otherwise.
 *
 * Reading: vuJsonParse makes a parsed handle holding the whole tree. The
 * getters take a reference: the parsed handle (its root value) or a node
 * handed out by vuJsonKeyMap, vuJsonKeyArray, vuJsonIdxMap or vuJsonIdxArray.
 * A node is borrowed from its parsed handle: it lives as long as the handle,
 * is never freed by the caller (vuJsonFree ignores it) and is checked like a
 * handle by every getter. Getters return 60 when the key or element is absent
 * or of another kind, 71 for an index past the end, 77 for a reference of the
 * wrong kind (not a map, not an array, a writer) or a number that has no
 * reading of the kind asked for, 64 for NULL arguments.
 *
 * Limits of the reader. A text that nests containers deeper than
 * VU_JSON_MAX_DEPTH is refused as a parse error before any tree is built.
 * A parsed document holds yajl's tree (a record and a copy of the text of
 * every value, arrays of the members and elements of every container) and a
 * record per map and array: at its peak it takes up to 60 times the text's
 * length in memory (measured: 7 for long strings, 36 for an array of small
 * objects, 58 for an array of one-element arrays; 5 million small objects,
 * 40 MB of text, take about 1.7 GB). A reader of outside input therefore
 * parses with vuJsonParseLimited and a length limit of at most a sixtieth
 * of the memory it can spend.
 *
 * Logging. A writer's refused step is logged once (CRIT) and left as the
 * thread's last error, naming keys and numbers but giving only the size of a
 * string value. Each getter writes one VERB line naming the key or index and
 * what it returned or why not, never a value of the document: a text parsed
 * before its secrets are known to the cleaner must not reach the log.
 *
 * Handles have no lock: one thread at a time uses a writer; a parsed handle and
 * its nodes are only read by the getters and may be shared by readers.
 */
#ifndef VU_JSON_H
#define VU_JSON_H

#include <stdbool.h>

#include "vu_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct json *vuJson;
typedef struct List *vuList;

/* Containers nested deeper than this are refused by the reader. */
#define VU_JSON_MAX_DEPTH 512

/* Flags of vuJsonNew. */
enum {
  VU_JSON_BEAUTIFY = 1,       /* indented output, one member per line */
  VU_JSON_ESCAPE_SOLIDUS = 2, /* "/" written as "\/" */
};

/* --- Writer ----------------------------------------------------------------
 * Every operation gives 64 for a NULL handle and 77 for an invalid handle or a
 * parsed one, 0 on success and 77 for a refused step (see above). */

/* A new writer with nothing opened; with VU_JSON_BEAUTIFY indented by `indent`
 * (white space only; four spaces when NULL). NULL when yajl refuses a setting. */
vuJson vuJsonNew(int32_t flags, trans_chars indent);
/* A new compact writer whose top-level map (true) or array (false) is already
 * open; vuJsonWrite closes it. */
vuJson vuJsonStart(bool map);

int32_t vuJsonStartMap(vuJson handle);
int32_t vuJsonEndMap(vuJson handle);
int32_t vuJsonStartArray(vuJson handle);
int32_t vuJsonEndArray(vuJson handle);
int32_t vuJsonSetInt(vuJson handle, int64_t val);
/* Written as printf "%.20g", with ".0" added to an integral result. */
int32_t vuJsonSetDouble(vuJson handle, double val);
/* A string, or null for NULL; inside a map where a key is due it is the key. */
int32_t vuJsonSetStr(vuJson handle, trans_chars val);

/* Keyed steps, inside a map where a key is due: 64 for a NULL key; the key and
 * its value are written together or not at all. */
int32_t vuJsonSetKeyStr(vuJson handle, trans_chars key, trans_chars val); /* NULL val: null */
int32_t vuJsonSetKeyInt(vuJson handle, trans_chars key, int64_t val);
int32_t vuJsonSetKeyDouble(vuJson handle, trans_chars key, double val);
int32_t vuJsonStartKeyMap(vuJson handle, trans_chars key);
int32_t vuJsonStartKeyArray(vuJson handle, trans_chars key);

/* Closes the top container of a vuJsonStart writer and stores the text in
 * *output (NUL-terminated, owned by the handle, valid until vuJsonFree). 64
 * for a NULL output; 77, output untouched, when the top container cannot be
 * closed: a nested container is still open, or it was closed by an earlier
 * call (so call it once per such writer). */
int32_t vuJsonWrite(vuJson handle, perm_chars *output);

/* Releases a writer or parsed handle with everything it holds; NULL, nodes
 * and anything that is not a JSON handle are ignored. Always NULL. */
vuJson vuJsonFree(vuJson handle);

/* --- Reader ------------------------------------------------------------------ */

/* A parsed handle of any JSON value (comments allowed); NULL with 64 for NULL,
 * NULL with 77 and the last error "parse_error: '<reason>' Content: '<text>'"
 * for text that is not JSON or nests too deep. No limit on the length. */
vuJson vuJsonParse(trans_chars jsonStr, int32_t *status);
/* vuJsonParse of a text of at most maxBytes bytes (the NUL not counted): a
 * longer text gives NULL with 49 (VXEC_LIMIT_REACHED_OR_EXCEEDED) and the last
 * error "JSON text of more than <maxBytes> bytes refused", and no more than
 * maxBytes + 1 of its bytes are read. Nesting deeper than VU_JSON_MAX_DEPTH
 * gives 77 and "parse_error: 'containers nested deeper than 512' ...". */
vuJson vuJsonParseLimited(trans_chars jsonStr, vusize maxBytes, int32_t *status);

/* A new list of the map's keys in document order (element type StrRef: the
 * texts are borrowed from the tree); NULL with 77 when ref is not a map. */
vuList vuJsonKeys(vuJson ref, int32_t *status);
/* Number of elements; 0 with 77 when ref is not an array. */
vusize vuJsonArrayLen(vuJson ref, int32_t *status);

/* The reference's own value, converted as the key getters below do. */
perm_chars vuJsonStr(vuJson ref, int32_t *status);
int64_t vuJsonInt(vuJson ref, int32_t *status);
int64_t vuJsonParseInt(vuJson ref, int32_t *status);
bool vuJsonBool(vuJson ref, int32_t *status);
bool vuJsonParseBool(vuJson ref, int32_t *status);

/* --- Getters by key (ref must be a map; with duplicate keys the first counts)
 * and by index (ref must be an array: 77 otherwise, 71 past the end). ------- */

/* Borrowed text of a string value. */
perm_chars vuJsonKeyStr(vuJson ref, trans_chars key, int32_t *status);
perm_chars vuJsonIdxStr(vuJson ref, vusize index, int32_t *status);
/* New copy of a string value; NULL when absent. */
alloc_chars vuJsonKeyStrDup(vuJson ref, trans_chars key, int32_t *status);
alloc_chars vuJsonIdxStrDup(vuJson ref, vusize index, int32_t *status);
/* New text of any scalar: a string's copy, an integer "%ld", another number
 * "%f" ("1.500000"), "true", "false"; null gives NULL with 0, a map or an
 * array NULL with 77. */
alloc_chars vuJsonKeyToStr(vuJson ref, trans_chars key, int32_t *status);
/* A number with an integer reading; another number gives 0 with 77. */
int64_t vuJsonKeyInt(vuJson ref, trans_chars key, int32_t *status);
int64_t vuJsonIdxInt(vuJson ref, vusize index, int32_t *status);
/* A number's integer reading (0 with 77 when it has none: a fraction, an
 * exponent, more than 64 bits), or a string read with vuStrToInt64 ("12abc"
 * gives 12, "abc" 0, both with 0); any other kind 0 with 60. */
int64_t vuJsonKeyParseInt(vuJson ref, trans_chars key, int32_t *status);
int64_t vuJsonIdxParseInt(vuJson ref, vusize index, int32_t *status);
/* A number with a floating reading (integers included); otherwise 0 with 77. */
double vuJsonKeyDouble(vuJson ref, trans_chars key, int32_t *status);
double vuJsonIdxDouble(vuJson ref, vusize index, int32_t *status);
/* The literals true and false; any other kind false with 77. */
bool vuJsonKeyBool(vuJson ref, trans_chars key, int32_t *status);
bool vuJsonIdxBool(vuJson ref, vusize index, int32_t *status);
/* The literals, the numbers 0 and 1, a string that vuIsBool accepts; any
 * other value false with 60. */
bool vuJsonKeyParseBool(vuJson ref, trans_chars key, int32_t *status);
bool vuJsonIdxParseBool(vuJson ref, vusize index, int32_t *status);
/* Borrowed nodes of a map or array value. */
vuJson vuJsonKeyMap(vuJson ref, trans_chars key, int32_t *status);
vuJson vuJsonIdxMap(vuJson ref, vusize index, int32_t *status);
vuJson vuJsonKeyArray(vuJson ref, trans_chars key, int32_t *status);
vuJson vuJsonIdxArray(vuJson ref, vusize index, int32_t *status);

#ifdef __cplusplus
}

#include <memory>
#include <string>
#include <string_view>

namespace vu {

/* Owns a writer or a parsed document until the end of its scope. */
struct JsonDeleter {
  void operator()(vuJson json) const { vuJsonFree(json); }
};
using UniqueJson = std::unique_ptr<struct json, JsonDeleter>;

/* Where a quoted text goes. */
enum class JsonQuoting {
  Text, /* a JSON text read by a JSON reader */
  Page, /* a page's script too: nothing in it may end a <script> element or
         * a JavaScript line, and the page's text decoder sees valid UTF-8 */
};

/* `text` as a JSON string literal, quotes included: the quote, the backslash
 * and every control character escaped (the short forms where JSON has one,
 * as JSON.stringify writes them), all other bytes as they are (the caller's
 * UTF-8). For the few places that build a JSON line by hand. For a page,
 * also "<", ">", "&" as \u003c, \u003e, \u0026, U+2028 and U+2029 as
 * \u2028, \u2029, and each maximal invalid UTF-8 sequence as U+FFFD. */
std::string JsonQuoted(std::string_view text, JsonQuoting quoting = JsonQuoting::Text);

}  // namespace vu
#endif

#endif
