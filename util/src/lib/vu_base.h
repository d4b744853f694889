/*
 * Library base of the utility library: the type vocabulary that every native
 * signature uses, the calling thread's last error, checked allocation, and a
 * few system helpers (version, host name, environment, a cheap spread number,
 * version comparison, errno mapping).
 *
 * Conventions that hold for every vu function:
 *  - Functions return a result code (vxec.h) and give results through
 *    out-parameters, or return a value and write the code through an optional
 *    last parameter `code`, which may be NULL.
 *  - Ownership is in the type names: alloc_* is new memory the caller frees
 *    with free(); perm_* is borrowed from an object or static storage; trans_*
 *    is an argument read only during the call.
 *  - Objects are typed handles (vu_handle.h); release functions end in Free,
 *    accept a missing or invalid handle, and return NULL for assigning back.
 *  - A function that fails with a reason writes it to the calling thread's
 *    last error, read right after the failing call.
 *  - Allocation failure ends the process with a message on standard error.
 */
#ifndef VU_BASE_H
#define VU_BASE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "vxec.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Ownership vocabulary. */
typedef char *alloc_chars;
typedef void *alloc_ptr;
typedef uint8_t *alloc_bytes;
typedef char16_t *alloc_uni;
typedef const char *perm_chars;
typedef const void *perm_ptr;
typedef const uint8_t *perm_bytes;
typedef const char16_t *perm_uni;
typedef const char *trans_chars;
typedef const void *trans_ptr;
typedef const uint8_t *trans_bytes;
typedef const char16_t *trans_uni;
typedef void *ptr; /* user context passed through callbacks */

/* Sizes, counters, times and system identities. */
typedef size_t vusize;
typedef ssize_t vusize_s;
typedef intptr_t vu_int;
typedef uintptr_t vu_uint;
typedef int64_t sec_t;
typedef int64_t msec_t;
typedef int64_t usec_t;
typedef pid_t vu_pid;
typedef uint64_t vu_tid;
typedef uint64_t vu_inode;

typedef struct vuTimeVal {
  sec_t sec;
  usec_t usec; /* 0 ... 999,999 */
} vuTimeVal;

/* Size of the per-thread last-error buffer; texts are cut at one less. */
#define VU_LAST_ERROR_SIZE 2048

/* The calling thread's last error text; "" on a thread that never set one.
 * Valid until the thread's next library call. */
perm_chars vuLastError(void);
/* Makes the calling thread's last error empty. */
void vuClearError(void);
/* Formats into the calling thread's last error, cut at 2,047 characters;
 * a NULL format makes it empty. */
void vuSetError(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Zero-filled memory of count x size bytes; NULL when either is 0. Ends the
 * process when the system refuses or the product does not fit in a size. */
alloc_ptr vuMallocSize(vusize count, vusize size);
/* The buffer resized to count x size bytes, contents kept; NULL with the
 * buffer untouched when the buffer is NULL or either count is 0. */
alloc_ptr vuReallocSize(alloc_ptr buffer, vusize count, vusize size);
/* A new copy of size bytes; NULL for a NULL buffer or a size of 0. */
alloc_ptr vuMemDup(trans_ptr buffer, vusize size);

/* The library version, "2.0.0-4254". */
perm_chars vuVersion(void);
/* The operating-system word the provider knows this client by. */
perm_chars vuGetOs(void);
/* The machine's host name as new text; NULL when the system call fails. */
alloc_chars vuGetHostname(void);
/* The environment value of a variable (use it at once); NULL for a NULL name
 * or an unset variable. */
trans_chars vuGetenv(trans_chars name);

/* A number in offset ... offset + max, spread by the clock and a process-wide
 * counter; not random. Serves to pick among a few equivalent servers. */
long vuSemiRandomNumber(unsigned long max, long offset);

/* Compares dotted numeric versions such as "3.0.1-18440" number by number:
 * -1, 0 or 1. NULL sorts before any version; "1.2" is below "1.2.0". */
int32_t vuVersionComp(trans_chars ver1, trans_chars ver2);

/* The result code of a system error number. */
int32_t errno2vxec(int err);

/* The containers these helpers hand out (vu_list.h, vu_map.h). */
typedef struct List *vuList;
typedef struct Map *vuMap;

/* The machine's interface addresses as a new list of texts, in the system's
 * order, loopback and link-local ones included; bit 1 of `ipfilter` selects
 * IPv4, bit 2 IPv6. The caller releases the list with vuListFree. NULL when
 * none matched, or when the system call failed (last error). */
vuList vuIpAddrs(int32_t ipfilter);
/* Parses a command line with getopt `opts` into a new map at *parms from
 * one-letter option texts to their arguments (NULL for none), stopping at the
 * first argument that is no option: 0, the map the caller's; 60 when there is
 * no option, 77 for an unknown option or a missing option argument, 64 for a
 * missing parameter (then no map). Not thread-safe: getopt keeps globals. */
int32_t vuGetOptMap(vuMap *parms, trans_chars opts, int32_t argc, char *const argv[]);

#ifdef __cplusplus
}
#endif

#endif
