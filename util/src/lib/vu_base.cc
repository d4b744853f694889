/*
 * Library base: last error, checked allocation and the system helpers.
 */
#include "vu_base.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "vu_time.h"

namespace {

// One buffer per thread: an error set on one thread is not seen on another, and the pointer from
// vuLastError shows whatever that thread set last.
thread_local char t_lastError[VU_LAST_ERROR_SIZE];

std::atomic<unsigned long> g_spreadCounter{0};

/* count x size, ending the process when the product does not fit. */
vusize checkedProduct(vusize count, vusize size, const char *what) {
  vusize total = 0;
  if (__builtin_mul_overflow(count, size, &total)) {
    vuAbortf("failed to %s %lu x %lu bytes", what, static_cast<unsigned long>(count),
             static_cast<unsigned long>(size));
  }
  return total;
}

}  // namespace

perm_chars vuLastError(void) { return t_lastError; }

void vuClearError(void) { t_lastError[0] = '\0'; }

void vuSetError(const char *format, ...) {
  if (format == nullptr) {
    t_lastError[0] = '\0';
    return;
  }
  va_list args;
  va_start(args, format);
  // A message longer than the buffer is cut to fit; a formatting failure leaves an empty text
  // rather than a partial one.
  if (vsnprintf(t_lastError, sizeof t_lastError, format, args) < 0) t_lastError[0] = '\0';
  va_end(args);
}

alloc_ptr vuMallocSize(vusize count, vusize size) {
  // NULL here means that nothing was asked for, not that memory ran out, which ends the process.
  if (count == 0 || size == 0) return nullptr;
  const vusize total = checkedProduct(count, size, "allocate");
  void *mem = calloc(count, size);
  if (mem == nullptr) vuAbortf("failed to allocate %lu bytes", static_cast<unsigned long>(total));
  return mem;
}

alloc_ptr vuReallocSize(alloc_ptr buffer, vusize count, vusize size) {
  // Unlike realloc, a NULL buffer is not allocated afresh, and a zero size does not free the
  // buffer: the caller still owns it. Bytes gained by growing are not zeroed.
  if (buffer == nullptr || count == 0 || size == 0) return nullptr;
  const vusize total = checkedProduct(count, size, "reallocate");
  void *mem = realloc(buffer, total);
  if (mem == nullptr) vuAbortf("failed to reallocate %lu bytes", static_cast<unsigned long>(total));
  return mem;
}

alloc_ptr vuMemDup(trans_ptr buffer, vusize size) {
  if (buffer == nullptr || size == 0) return nullptr;
  void *mem = malloc(size);
  if (mem == nullptr) vuAbortf("failed to allocate %lu bytes", static_cast<unsigned long>(size));
  std::memcpy(mem, buffer, size);
  return mem;
}

perm_chars vuVersion(void) { return "2.0.0-4254"; }

perm_chars vuGetOs(void) { return "osx"; }

alloc_chars vuGetHostname(void) {
  char name[256] = {};
  // The last byte stays zero, so the name is terminated even if gethostname cuts it without adding
  // a terminator.
  if (gethostname(name, sizeof name - 1) != 0) return nullptr;
  return static_cast<alloc_chars>(vuMemDup(name, strlen(name) + 1));
}

trans_chars vuGetenv(trans_chars name) { return name == nullptr ? nullptr : getenv(name); }

long vuSemiRandomNumber(unsigned long max, long offset) {
  vuTimeVal now{};
  vuGetTimeVal(&now);
  // The counter makes calls within the same microsecond give different sums.
  const unsigned long counter = g_spreadCounter.fetch_add(1, std::memory_order_relaxed);
  unsigned long spread = (static_cast<unsigned long>(now.sec) ^ static_cast<unsigned long>(now.usec)) + counter;
  /* max + 1 wraps to 0 at the largest maximum: the whole range is wanted. */
  if (max != static_cast<unsigned long>(-1)) spread %= max + 1;
  // The result lies between offset and offset + max, both included: with max 9 and offset 5, a
  // spread of 23 becomes 3 and gives 8. Adding as unsigned lets a negative offset work too.
  return static_cast<long>(static_cast<unsigned long>(offset) + spread);
}

int32_t vuVersionComp(trans_chars ver1, trans_chars ver2) {
  if (ver1 == nullptr || ver2 == nullptr) {
    if (ver1 == ver2) return 0;
    return ver1 == nullptr ? -1 : 1;
  }
  const char *p1 = ver1;
  const char *p2 = ver2;
  for (;;) {
    char *end1 = nullptr;
    char *end2 = nullptr;
    const unsigned long n1 = strtoul(p1, &end1, 10);
    const unsigned long n2 = strtoul(p2, &end2, 10);
    // Parts compare as numbers, so "1.10" is newer than "1.9".
    if (n1 != n2) return n1 < n2 ? -1 : 1;
    // When all parts so far are equal, the text that ends first is older: "1.2" against "1.2.0"
    // gives -1.
    if (*end1 == '\0') return *end2 == '\0' ? 0 : -1;
    if (*end2 == '\0') return 1;
    p1 = end1 + 1;
    p2 = end2 + 1;
  }
}

// Call it only after a failure: 0 has no case of its own and becomes VXEC_GENERAL.
int32_t errno2vxec(int err) {
  switch (err) {
    case EPERM:
    case EACCES:
    case EMFILE:
      return VXEC_CANT_OPEN_FILE;
    case ENOENT:
    case ENOTDIR:
      return VXEC_FILE_NOT_FOUND;
    case EEXIST:
      return VXEC_FILE_EXISTS;
    case EINVAL:
      return VXEC_INVALID_PARAMETER;
    case EROFS:
      return VXEC_CANT_WRITE;
    default:
      return VXEC_GENERAL;
  }
}
