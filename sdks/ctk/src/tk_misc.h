/*
 * Small services shared by the toolkit and the box engine: the thread's last
 * toolkit error, request parameter lists (posted by the HTTP client as
 * multipart form parts), the hooks that register secrets with the log
 * cleaner, the e-mail test, hexadecimal XOR, Base64 shortcuts, digest
 * shortcuts, wrappers over the cryptography library, and the machine code
 * (a fingerprint of this machine, the key of machine-bound encryption).
 *
 * Every wrapper allocates its result itself: it asks the cryptography library
 * for the size first (answered with 68 and the size), then calls it again.
 * Results marked alloc_ are freed by the caller with free().
 */
#ifndef CTK_TK_MISC_H
#define CTK_TK_MISC_H

#include <stdbool.h>
#include <stdint.h>

#include "tk_context.h"
#include "tk_failure.h"
#include "vu_base.h"
#include "vu_log.h"

#ifdef __cplusplus
extern "C" {
#endif

/* --- Quit ------------------------------------------------------------------ */

/* Waits up to `ms` milliseconds for the quit flag of `ctx` (tkctx.quit);
 * true when it is raised. Without a context or flag it waits the whole
 * time. The engine that raises a flag calls tkWakeQuitWaiters afterwards,
 * which ends the wait at once. */
bool tkWaitQuit(const tkctx *ctx, int64_t ms);
/* Wakes every tkWaitQuit of the process to look at its flag again; called
 * after a quit flag was raised. Any thread. */
void tkWakeQuitWaiters(void);

/* --- Last error ------------------------------------------------------------ */

/* The calling thread's last toolkit error ("" when none). */
perm_chars ytkLastError(void);
void tkClearError(void);
/* Formats the thread's last error (cut at 2,047 characters) and logs it at
 * INFO under the given place; a NULL format only empties it. The toolkit
 * itself sets its text with TK_SET_ERROR and logs at its boundary instead
 * (tk_failure.h). */
void setError(const char *file, const char *function, int32_t line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
/* tkSetErrorText, the setter without a log line, is in tk_failure.h. */

/* --- Request parameter lists --------------------------------------------------- */

/* One form part; a list is its first item, in posting order. */
typedef struct tkKvList {
  vu_uint type; /* TK_TYPE_KV_LIST */
  char *key;
  char *val; /* the value, or the path of the file whose contents are posted */
  char *mimeType;
  bool filePath;
  struct tkKvList *next;
} tkKvList;

int32_t newKvList(tkKvList **list, trans_chars key, trans_chars val);
/* Negative lengths copy whole texts. */
int32_t newKvListN(tkKvList **list, trans_chars key, int64_t keyLen, trans_chars val, int64_t valLen);
int32_t addKv(tkKvList *list, trans_chars key, trans_chars val);
int32_t addKvN(tkKvList *list, trans_chars key, int64_t keyLen, trans_chars val, int64_t valLen);
/* A part whose contents are those of the file at `path`. */
int32_t newKvListFile(tkKvList **list, trans_chars key, trans_chars path, trans_chars mimeType);
int32_t addKvFile(tkKvList *list, trans_chars key, trans_chars path, trans_chars mimeType);
/* key=percent-encoded value pairs joined by "&". */
int32_t kvListToString(const tkKvList *list, alloc_chars *out);
/* Frees the list from this item to its tail. */
int32_t freeKvList(tkKvList *list);

/* --- Secrets in the log -------------------------------------------------------- */

/* Masks `secret` in every log line as "^^^<label>^^^" ("^^^SECRET^^^"
 * without a label); with a context it is remembered there for cleanerClear. */
void cleanerAdd(tkctx *ctx, trans_chars secret, trans_chars label);
/* Unmasks `secret` 120 s from now (at once when the engine keeps no table of
 * secrets) and forgets it in the context. */
void cleanerDel(tkctx *ctx, trans_chars secret);
/* Unmasks every secret the context registered. */
void cleanerClear(tkctx *ctx);
/* Installs the process-wide logger, cleaned and threaded. */
void setCleanLogger(vuLogFunc logger, uint32_t level, ptr userData);

/* --- Texts ---------------------------------------------------------------------- */

/* True when the whole address is an e-mail address; *code the matcher's. */
bool isValidEmail(trans_chars address, int32_t *code);
/* XORs the hexadecimal digits of `first` into `second` (upper case), over
 * the shorter length. */
int32_t XorHexStrings(trans_chars first, char *second);
/* Base64 in lines of 72 characters. */
int32_t b64Encode(const void *bytes, vusize count, alloc_chars *out);
/* Decodes Base64; without `length` the bytes are terminated as text. */
int32_t b64Decode(trans_chars text, alloc_bytes *out, vusize *length);
/* Points after a leading UTF-8 or UTF-16 byte order mark. */
perm_chars stripBOM(perm_chars text);

/* --- Digests (new texts; "" on failure) ------------------------------------------ */

alloc_chars tkSha1(trans_chars text, int encoding);
/* SHA-1 of a file in lower-case hex; NULL on failure. A file that exists but
 * cannot be read (held or being replaced by another program) is tried three
 * times, a second apart, while it exists; the pause ends at once, without a
 * digest, when the quit flag of `ctx` is raised (tkWaitQuit). NULL `ctx`:
 * the pauses run their whole time. */
alloc_chars tkSha1FileCtx(tkctx *ctx, trans_chars path);
/* tkSha1FileCtx without a context. */
alloc_chars tkSha1File(trans_chars path);
alloc_chars tkShaMem(trans_chars alg, int encoding, const void *bytes, vusize count);
alloc_chars tkSha1Mem(const void *bytes, vusize count);
/* SHA-256 in upper-case hex. */
alloc_chars tkSHA256(trans_chars text);

/* --- Cryptography wrappers ------------------------------------------------------- */

/* generator ^ exponent mod modulus, hexadecimal texts in and out. */
int32_t tkRemFromGEM(trans_chars generator, trans_chars exponent, trans_chars modulus, alloc_chars *remainder,
                     trans_chars description);
/* String encryption with zero padding; the ciphertext in upper-case hex. */
int32_t tkEncryptString(trans_chars alg, trans_chars text, trans_chars key, trans_chars iv, alloc_chars *out);
int32_t tkDecryptString(trans_chars alg, trans_chars cipher, trans_chars key, trans_chars iv, alloc_chars *out);
/* RSA signature (hexadecimal) of `message` with a hexadecimal DER key. */
int32_t tkRsaSign(trans_chars privKey, trans_chars message, alloc_chars *signature);
/* `count` random bytes in `encoding`; NULL on failure. */
alloc_chars tkRandom(vusize count, int encoding);

/* --- Machine code ------------------------------------------------------------------ */

/* 64 upper-case hex characters: SHA-256 of this machine's UUID and serial
 * number joined. The same text on every call; masked in the log. */
perm_chars getMaschineCode(void);
/* One property of the platform registry ("IOPlatformUUID",
 * "IOPlatformSerialNumber"), read as getMaschineCode reads it, as new text
 * of at most 255 bytes; NULL for another or a missing name. */
alloc_chars getMacRegistryEntry(trans_chars property);

#ifdef __cplusplus
}

/* tkDecryptString without its log line, for callers that log the failure in
 * their own words (decryptString). */
int32_t tkDecryptStringUnlogged(trans_chars alg, trans_chars cipher, trans_chars key, trans_chars iv,
                                alloc_chars *out);

#include <memory>

namespace tk {

/* Owns a parameter list until the end of its scope. */
struct KvListDeleter {
  void operator()(tkKvList *list) const { freeKvList(list); }
};
using UniqueKvList = std::unique_ptr<tkKvList, KvListDeleter>;

}  // namespace tk
#endif

#endif
