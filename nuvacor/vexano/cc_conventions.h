/*
 * What every cc function of the cryptography library shares: the library
 * version, the calling thread's last error text, and the padding schemes by
 * which callers name how a block cipher fills its last block.
 *
 * Conventions that hold for every cc function:
 *  - A function that can fail returns a result code of vxec.h (0 is success);
 *    a function that computes a size returns the size and reports a failure
 *    through the thread's error text.
 *  - Nearly every function clears the thread's error on entry and sets it on
 *    failure; read it with ccGetError() on the same thread, right after the
 *    failing call.
 *  - Outputs of unknown size follow the size query: a call with no buffer and
 *    a capacity of 0 answers VXEC_OUT_OF_MEMORY (68) and writes the size it
 *    needs (text sizes count the terminating NUL); the caller allocates and
 *    calls again.
 *  - Inputs are only read during the call; outputs go to the caller's
 *    buffers. Nothing the library allocates outlives a call, except digest
 *    handles (cc_digest.h).
 *  - Key material never reaches an error text: keys show as pointer values.
 *  - No C++ exception leaves a cc function; failures of Crypto++ become
 *    result codes.
 */
#ifndef NUVACOR_CC_CONVENTIONS_H
#define NUVACOR_CC_CONVENTIONS_H

#include <stddef.h>
#include <stdint.h>

#include "vxec.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How a block cipher in ECB or CBC fills and empties its last block. */
typedef enum ccPadScheme {
  CC_PAD_NONE = 0,  /* whole blocks only */
  CC_PAD_ZEROS = 1, /* zero bytes; left in place by the cipher on decryption */
  CC_PAD_PKCS = 2,  /* PKCS#7: 1 to 16 bytes each holding the pad count */
} ccPadScheme;

/* The library's version text, "8.7.0.3-713" (static storage). */
const char *ccVersion(void);

/* The calling thread's last error text, at most 510 characters; " " when the
 * thread has none set. Belongs to the thread and stays valid until the
 * thread's next cc call. */
const char *ccGetError(void);

#ifdef __cplusplus
}

#include <exception>

namespace nuvacor {

/* Marks the calling thread's error as not set (its text stays). */
void clearError();

/* Formats the calling thread's error (cut at 510 characters) and marks it
 * set. Returns nothing; pair it with the result code at the call site. */
void setError(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Sets the error from a failure of Crypto++ or the standard library: the
 * prefix followed by the failure's description, or the fallback text when
 * the failure carries no description. */
void setErrorFrom(const std::exception &failure, const char *prefix, const char *fallback);

/* The description of a failure of Crypto++ or the standard library,
 * borrowed from it. Read a Crypto++ failure only through this: its
 * exceptions come from Crypto++'s own library, whose vtables a sanitized
 * build's check of the virtual call does not take for a std::exception's. */
const char *exceptionText(const std::exception &failure);

/* printf helpers for optional texts and the pointers of error messages. */
inline const char *orNull(const char *text) { return text != nullptr ? text : "(null)"; }
inline const void *ptrOf(const void *p) { return p; }

}  // namespace nuvacor

#endif

#endif
