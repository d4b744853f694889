/*
 * RSA: key pairs, RSAES-PKCS1-v1_5 encryption of short messages, and
 * RSASSA-PKCS1-v1_5 signatures over SHA-1. The toolkit verifies the
 * provider's and the lookup service's signatures and signs with the user's
 * identity key; the identity file keeps its key pair as key texts.
 *
 * Key text: upper-case hexadecimal (either case on input) of a SEQUENCE
 * (30 82 and two length bytes, always) of INTEGERs n, e (public) or n, e, d
 * (private). Each INTEGER is 02, its DER length and the unsigned magnitude
 * in the fewest bytes, without the 00 sign byte that standard DER puts in
 * front of a set top bit. Readers take INTEGERs as unsigned and accept any
 * BER length of the SEQUENCE and short or long lengths of the INTEGERs, so
 * a standard PKCS#1 RSAPublicKey reads as a public key text. A key text
 * whose n, e or d has more than 16,384 bits (the largest key generated
 * here) is refused with 77 before any arithmetic. A private key's factors
 * are recomputed from n, e and d whenever it is read, and every key is
 * checked thoroughly before use.
 *
 * Messages, ciphertexts and signatures are hexadecimal texts of an even
 * length; outputs are upper case, ciphertexts and signatures exactly as long
 * as the modulus.
 *
 * Output size rule of ccRSAEncrypt, ccRSADecrypt and ccRSASign: the
 * operation always runs first. *charLength 0 is a size query: 68 and the
 * size (text + NUL), no error text. A smaller capacity gives 68, the size,
 * and "output buffer needs to be %zu bytes but is only %zu bytes". An output
 * buffer may be NULL only with *charLength 0.
 */
#ifndef NUVACOR_CC_RSA_H
#define NUVACOR_CC_RSA_H

#include "cc_conventions.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new key pair with a modulus of exactly bitLen bits and exponent 65537,
 * as key texts in pubKey and privKey (each of *charLength bytes; the size
 * needed for each is 4 ceil(bitLen/8) + 103, 615 for 1024 bits).
 * *charLength 0: 68 and the size. A capacity above 0 but short: 68 with
 * "The given %zu byte buffer isn't big enough. %zu Bytes are needed." and
 * *charLength unchanged. On success *charLength is unchanged.
 * Fails: 64 for bitLen 0, a missing charLength, pubKey or privKey; 77 for a
 * bitLen above 16384 ("unsupported key size [%u] bits"); 99 when generation
 * fails. */
int32_t ccGenerateRSAKey(uint32_t bitLen, char *pubKey, char *privKey, size_t *charLength);

/* Encrypts the hexadecimal message with the public key text into cipher.
 * Fails: 64 for missing arguments; 77 for an odd message length ("Hex input
 * must be even number of bytes"), a message text not at least 22 characters
 * shorter than the key text ("The key is not large enough to encrypt the
 * message"), and a key text that does not read or check; 68 by the size
 * rule; 99 for a message over k - 11 bytes and other failures. */
int32_t ccRSAEncrypt(const char *pubKeyStr, const char *msg, char *cipher, size_t *charLength);

/* Decrypts the hexadecimal ciphertext with the private key text into msg
 * (upper-case hexadecimal of the plaintext). Fails as ccRSAEncrypt; a
 * ciphertext of the wrong length or padding gives 99. */
int32_t ccRSADecrypt(const char *privKeyStr, const char *cipher, char *msg, size_t *charLength);

/* Signs the bytes of the hexadecimal message (the empty message too) with
 * the private key text: RSASSA-PKCS1-v1_5 with SHA-1, into signature.
 * Fails: 64, 77 and 68 as ccRSAEncrypt; 99 "failed signing: %s". */
int32_t ccRSASign(const char *privKeyStr, const char *msg, char *signature, size_t *charLength);

/* 0 when signature is a valid RSASSA-PKCS1-v1_5 SHA-1 signature of the
 * bytes of the hexadecimal message under the public key text.
 * Fails: 64 for missing arguments; 77 for odd lengths ("Hex msg input ..."
 * or "Hex signature input must be even number of bytes") or a key text that
 * does not read or check; 99 "failed verifying: %s" for an invalid
 * signature, also one that is not exactly the modulus length; 59 for any
 * other failure. */
int32_t ccRSAVerify(const char *pubKeyStr, const char *msg, const char *signature);

#ifdef __cplusplus
}

#include <string>

#include <cryptopp/cryptlib.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>

namespace nuvacor {

/* Reads a public key text into key and checks it; 0, or 77 with the
 * thread's error set. */
int32_t getPublicRSAKey(CryptoPP::RandomNumberGenerator &rng, const char *keyText, CryptoPP::RSA::PublicKey *key);

/* Reads a private key text into key, recomputes its factors and checks it;
 * 0, or 77 with the thread's error set. */
int32_t getPrivateRSAKey(CryptoPP::RandomNumberGenerator &rng, const char *keyText, CryptoPP::RSA::PrivateKey *key);

/* Writes one INTEGER of a key text (02, DER length, unsigned magnitude). */
void BEREncode(CryptoPP::ByteQueue &queue, const CryptoPP::Integer &value);

/* Reads one INTEGER (02, definite length, unsigned magnitude); throws
 * CryptoPP::BERDecodeErr ("BER decode error") otherwise. */
void BERDecode(CryptoPP::BufferedTransformation &in, CryptoPP::Integer &value);

/* Upper-case hexadecimal of everything in queue, which is left unchanged. */
std::string GetHexString(const CryptoPP::ByteQueue &queue);

/* The public and private key texts of a key. */
std::string getPublicRSAKeyString(const CryptoPP::RSA::PublicKey &key);
std::string getPrivateRSAKeyString(const CryptoPP::RSA::PrivateKey &key);

}  // namespace nuvacor

#endif

#endif
