/*
 * Symmetric encryption of strings, byte buffers and files with the ciphers
 * that algorithm strings name (cc_cipher.h). Box contents travel as chunks
 * of 5,242,879 bytes through ccEncryptBytes/ccDecryptBytes with
 * "cbc-aes-256", PKCS#7 padding and raw bytes (each chunk becomes exactly
 * 5,242,880 bytes); encrypted fields and the toolkit's strings use the
 * string functions with zero padding.
 *
 * Formats, fixed because stored data and the provider depend on them:
 *  - An encrypted string is the ciphertext in upper-case hexadecimal.
 *  - An encrypted buffer is the ciphertext in the caller's encoding
 *    (cc_encoding.h), text encodings followed by a NUL.
 *  - An encrypted file is the raw ciphertext, nothing else.
 *  - GCM (AES only) uses a 64-bit IV, no additional data, and a 12-byte tag
 *    appended to the ciphertext; decryption verifies it and fails with 99 on
 *    a mismatch.
 * The padded length L of n plaintext bytes: n + 12 for GCM; for padding
 * scheme 2 the next multiple of 16 above n (16 more when n is a multiple,
 * 0 included); otherwise n rounded up to a multiple of 16.
 *
 * Every call resolves its cipher anew; failures of resolution give the codes
 * and texts of getCipherComps.
 */
#ifndef NUVACOR_CC_SYMMETRIC_H
#define NUVACOR_CC_SYMMETRIC_H

#include "cc_conventions.h"
#include "cc_encoding.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Encrypts the bytes of inStr before its NUL into upper-case hexadecimal in
 * outStr (capacity *outLen); on success *outLen is the text length plus 1.
 * *outLen 0 is a size query: 68 and the size (the padding scheme is not
 * checked then; a missing alg gives 64, "cipher must be set").
 * Fails: 64 for a missing inStr (error untouched), outStr or outLen; 77 for
 * input that is not whole blocks under padding 0; 68 ("Needed %ld but got
 * %ld", *outLen unchanged) when the text does not fit; 99 when the cipher
 * fails; resolution failures. */
int32_t ccEncryptString(const char *alg, const char *inStr, const char *keyStr, char *outStr, size_t *outLen,
                        int padScheme, const char *ivector);

/* Decrypts the hexadecimal text inStr (either case) into outStr; the result
 * ends at its first NUL byte, which removes zero padding. *outLen 0 is a
 * size query (alg not looked at). Fails as ccEncryptString; a wrong GCM tag
 * or PKCS#7 padding gives 99. */
int32_t ccDecryptString(const char *alg, const char *inStr, const char *keyStr, char *outStr, size_t *outLen,
                        int padScheme, const char *ivector);

/* Bytes ccEncryptString needs for a text of byteLen characters, NUL
 * included. 0 with "Algoritm must be set." for a missing alg. */
size_t ccEncryptedStringSize(const char *alg, size_t byteLen, int padScheme);

/* Bytes ccDecryptString needs for an encrypted string of byteLen
 * characters: 1 for 0, else ceil(byteLen / 2) + 1. */
size_t ccDecryptedStringSize(size_t byteLen);

/* Encrypts inLen bytes at inBuf into outBuf in the encoding (a NUL follows
 * text encodings; *outLen becomes the text length plus 1, or the byte count
 * for raw). A *outLen below ccEncryptedSize gives 68 and the size.
 * Fails: 64 for a missing alg, inBuf, keyStr or outLen, or a missing outBuf
 * with enough capacity ("outbuf not set"); 77 for a bad encoding, padding
 * scheme, or input that is not whole blocks under padding 0; 99 when the
 * cipher fails; resolution failures. */
int32_t ccEncryptBytes(const char *alg, const void *inBuf, size_t inLen, const char *keyStr, void *outBuf,
                       size_t *outLen, int padScheme, int encoding, const char *ivector);

/* Decrypts inLen bytes of encoded ciphertext into outBuf; *outLen becomes
 * the plaintext length, no NUL. For inLen above 0 a *outLen below
 * ccDecryptedSize gives 68 and the size. Padding 1 removes up to 15 trailing
 * zero bytes; padding 2 is verified and removed (99 when it is malformed,
 * also for an empty plaintext). Fails otherwise as ccEncryptBytes; a wrong
 * GCM tag gives 99. */
int32_t ccDecryptBytes(const char *alg, const void *inBuf, size_t inLen, const char *keyStr, void *outBuf,
                       size_t *outLen, int padScheme, int encoding, const char *ivector);

/* Bytes ccEncryptBytes needs for byteLen plaintext bytes. 0 with the error
 * set for a missing alg, a bad encoding or padding scheme. */
size_t ccEncryptedSize(const char *alg, size_t byteLen, int encoding, int padScheme);

/* Upper bound of the plaintext bytes of byteLen encoded ciphertext
 * characters (ccDecodedSize). 0 with "invalid encoding [%d]" for a bad
 * encoding. */
size_t ccDecryptedSize(size_t byteLen, int encoding);

/* Encrypts the file inFile into outFile (created or emptied), streaming.
 * Fails: 64 for a missing path; 99 "Unable to stat [%s]." for an input that
 * cannot be examined; 77 for a file that is not whole blocks under padding
 * 0 (outFile is left empty); 99 for failures of reading, writing or the
 * cipher; resolution failures. */
int32_t ccEncryptFile(const char *alg, const char *inFile, const char *keyStr, const char *outFile, int padScheme,
                      const char *ivector);

/* Decrypts the file inFile into outFile, streaming; fails as ccEncryptFile.
 * Every mode writes to a temporary file beside outFile (owner-only, or with
 * the permission bits of the outFile it replaces), syncs it to the disk,
 * renames it over outFile and syncs the folder, all only once the whole
 * input has decrypted (for GCM: once the tag has verified). On any failure,
 * the 77 for a file that is not whole blocks included, outFile is left as
 * it was and no temporary file or plaintext remains. */
int32_t ccDecryptFile(const char *alg, const char *inFile, const char *keyStr, const char *outFile, int padScheme,
                      const char *ivector);

/* A decrypting cipher keyed once, for many short texts under one key (the
 * names a pull decrypts): ccDecryptBytes of raw input without resolving the
 * algorithm and decoding the key for every text. ECB and CBC only. */
typedef struct ccDecryptor ccDecryptor;

/* A decryptor for alg and keyStr (as ccDecryptBytes takes them) that
 * removes padding padScheme; *out is the caller's, released with
 * ccDecryptorFree. Fails: 64 for a missing argument; 77 for a bad padding
 * scheme or a GCM algorithm; resolution failures as ccDecryptBytes. */
int32_t ccDecryptorNew(const char *alg, const char *keyStr, int padScheme, ccDecryptor **out);

/* Decrypts inLen raw bytes (whole blocks) under the IV text ivector (as
 * ccDecryptBytes takes it; not looked at for ECB) into outBuf; *outLen
 * becomes the plaintext length, no NUL, the padding removed as
 * ccDecryptBytes removes it. Fails: 64 for a missing argument; 68 and the
 * size when *outLen is below inLen; 77 for input that is not whole blocks
 * or an IV text that is not 32 hexadecimal digits; 99 for malformed
 * padding. */
int32_t ccDecryptorRun(ccDecryptor *dec, const void *inBuf, size_t inLen, const char *ivector, void *outBuf,
                       size_t *outLen);

/* Releases the decryptor (its key wiped); NULL. */
ccDecryptor *ccDecryptorFree(ccDecryptor *dec);

#ifdef __cplusplus
}
#endif

#endif
