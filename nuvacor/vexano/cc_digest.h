/*
 * Digests: SHA-1, SHA-2 and SHA-3 of a string, a memory block or a file in
 * one call, or of a stream of bytes through a digest handle, handed back as
 * text in one of the library's encodings. The toolkit hashes with "sha-1"
 * and "sha-256"; box uids are the z-base-32 SHA-1 of a provider's box.
 *
 * Names, compared whole and without regard to ASCII case: "SHA-1",
 * "SHA-224", "SHA-256", "SHA-384", "SHA-512", "SHA3-224", "SHA3-256",
 * "SHA3-384", "SHA3-512". Anything else gives 77 with "Algorithm [%s] not
 * found".
 *
 * Encodings: every function accepts 20 to 25 in its argument check and
 * answers size queries for all of them, but ccStringHash produces only 20,
 * 21, 22, 23 and 25, and the others only 20, 21 and 25; an encoding that
 * is not produced fails once the digest is made (99, ccFileHash 69) with
 * "invalid encoding".
 *
 * Sizes (text and NUL) for b digest bits: hexadecimal b/4 + 1, z-base-32
 * ceil(b/5) + 1, Base64 as cc_encoding.h, raw b/8 without a NUL.
 */
#ifndef NUVACOR_CC_DIGEST_H
#define NUVACOR_CC_DIGEST_H

#include "cc_conventions.h"
#include "cc_encoding.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Starts a digest of the named algorithm; *hashCtx is set to NULL first and
 * to the new handle on success. The handle belongs to the caller until
 * ccHashFinish returns 0 or 99, or until ccHashFree.
 * Fails: 64 for a missing alg or hashCtx (handle untouched); 77 for an
 * unknown name; 99 when the digest cannot be made. */
int32_t ccHashInit(const char *alg, void **hashCtx);

/* Feeds len bytes (0 allowed) to a running digest.
 * Fails: 64 for a missing handle or buf; 99 when the digest fails. */
int32_t ccHashUpdate(void *hashCtx, const void *buf, size_t len);

/* Produces the digest of everything fed as text in out (capacity *outLen;
 * on success *outLen is the text length plus 1) and releases the handle.
 * 64 (missing argument), 77 (encoding outside 20 to 25) and 68 (size query
 * or short buffer, *outLen = size needed) leave the handle running, so the
 * caller can finish it again; after 0 or 99 the handle is gone. */
int32_t ccHashFinish(void *hashCtx, int encoding, char *out, size_t *outLen);

/* Releases a digest handle that will not be finished; accepts NULL and
 * returns NULL for assigning back. */
void *ccHashFree(void *hashCtx);

/* Digest of the bytes of data before its NUL. Fails: 64 for a missing data,
 * alg or outLen, or a missing out with a non-zero *outLen; 77 for a bad
 * encoding or name; 68 and the size for a missing or short buffer; 99
 * ("invalid encoding") for encoding 24. On failures after the size check
 * out holds "". */
int32_t ccStringHash(const char *data, const char *alg, int encoding, char *out, size_t *outLen);

/* Digest of len bytes at buf (buf must be given even for len 0). Fails as
 * ccStringHash; 22, 23 and 24 give 99 with "invalid encoding". */
int32_t ccMemoryHash(const void *buf, size_t len, const char *alg, int encoding, char *out, size_t *outLen);

/* Digest of the whole content of a file, streamed. Fails as ccMemoryHash,
 * but 69 where that gives 99, and 69 with Crypto++'s message (naming the
 * file) for a file that cannot be opened or read. */
int32_t ccFileHash(const char *filename, const char *alg, int encoding, char *out, size_t *outLen);

#ifdef __cplusplus
}

#include <memory>

namespace CryptoPP {
class HashTransformation;
}

namespace nuvacor {

/* A new running digest for a name of the table, or 77 with "Algorithm [%s]
 * not found" and *hash untouched. */
int32_t getHashTransformation(const char *alg, std::unique_ptr<CryptoPP::HashTransformation> *hash);

/* The digest length in bits of a name of the table; 0 with "Algorithm [%s]
 * not found" otherwise. */
size_t ccGetHashBitlen(const char *alg);

}  // namespace nuvacor

#endif

#endif
