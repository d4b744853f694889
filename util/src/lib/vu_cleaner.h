/*
 * The cleaner: a streaming multi-string search-and-replace filter. Search
 * strings, each with its replacement, are kept in a byte trie; text run
 * through the cleaner comes out with every found search string replaced.
 *
 * It masks secrets in the log (the process-wide cleaner of vuGetCleaner),
 * encodes markup in the HTML text encoder, and fills mail templates.
 *
 * Matching is leftmost-longest: at each position the longest search string
 * that starts there is replaced; where none does, the byte passes and the
 * search goes on at the next byte. So with the entries "ab" and "abcd" the
 * text "abce" becomes "<ab's replacement>ce", and the entry "aab" is found in
 * "aaab". Matching is exact and case-sensitive, on bytes; search strings hold
 * no zero byte.
 *
 * Every operation holds the cleaner's lock for its whole duration, so one
 * cleaner may be shared by all threads. A writer is called with the lock held
 * and must not call back into the same cleaner.
 */
#ifndef VU_CLEANER_H
#define VU_CLEANER_H

#include "vu_base.h"
#include "vu_string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Cleaner *vuCleaner;

/* Takes up to `length` bytes; returns how many it took (fewer makes the
 * cleaner offer the rest again), negative on failure. */
typedef vusize_s (*rcWriteFn)(perm_ptr ctx, trans_chars buffer, vusize length);
/* Fills up to `length` bytes and returns how many; fewer than asked marks the
 * end of the input. */
typedef vusize_s (*rcReadFn)(perm_ptr ctx, char *buffer, vusize length);
/* Receives one trie node of vuCleanDump: its path and its replacement (NULL
 * where no entry ends). */
typedef void (*vuCleanerCb)(ptr userData, trans_chars search, trans_chars replacement);

/* A new empty cleaner whose buffers hold `chunkSize` bytes (0: 1 MiB). */
vuCleaner vuCleanNew(vusize chunkSize);
/* Frees the cleaner; when it is the process-wide one, the next vuGetCleaner
 * makes a new one. Returns NULL. */
vuCleaner vuCleanFree(vuCleaner cleaner);

/* Adds an entry, or replaces the replacement of an existing search string.
 * 64 for a NULL cleaner, a NULL or empty search string or a NULL replacement;
 * 77 for an invalid handle. */
int32_t vuCleanAdd(vuCleaner cleaner, trans_chars search, trans_chars replacement);
/* Removes an entry; 0 whether it was there or not. */
int32_t vuCleanRemove(vuCleaner cleaner, trans_chars search);

/* Runs `length` bytes of `text` (0: to its end; a zero byte ends it earlier)
 * through the cleaner to the writer. 70 when the writer fails or keeps taking
 * nothing; what was written before stays written. */
int32_t vuCleanToWriter(vuCleaner cleaner, trans_chars text, vusize length, rcWriteFn writer, perm_ptr writerCtx);
/* The cleaned text in a new string (*out, freed by the caller; NULL on
 * failure). */
int32_t vuCleanToString(vuCleaner cleaner, trans_chars text, vusize length, vuString *out);
/* Runs everything the reader gives through the cleaner to the writer; a
 * search string may span two reads. */
int32_t vuCleanIo(vuCleaner cleaner, rcReadFn reader, perm_ptr readerCtx, rcWriteFn writer, perm_ptr writerCtx);
/* Calls `cb` for every trie node, children first in byte order, the root
 * last with an empty path. */
int32_t vuCleanDump(vuCleaner cleaner, vuCleanerCb cb, ptr userData);

/* The process-wide cleaner of the logger, made on first use; the toolkit and
 * the engine register secrets in it. */
vuCleaner vuGetCleaner(void);

#ifdef __cplusplus
}
#endif

#endif
