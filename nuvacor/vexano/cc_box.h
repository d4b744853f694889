/*
 * X25519 boxes with the library's nonce scheme. Two holders of X25519 key
 * pairs exchange short text messages in NaCl boxes (X25519, XSalsa20,
 * Poly1305; Crypto++'s NaCl layer). The toolkit's key request to the
 * clearing service makes a fresh z-base-32 key pair per request, encrypts
 * the request to the service's public key, and opens the answer together
 * with the request it sent.
 *
 * Encodings: 20 and 25 (hexadecimal; input in either case) and 21
 * (z-base-32); others give 77 with "unsupported encoding [%d].". Lengths in
 * characters, hexadecimal / z-base-32: key 64 / 52, nonce 48 / 39.
 *
 * Key pair text: public key, "-", private key (129 / 105 characters and a
 * NUL). Message string: the sender's public key, "-", the 24-byte nonce,
 * "-", the payload: the whole crypto_box output of the text and its NUL
 * (16 zero bytes, the 16-byte authenticator, the ciphertext). The part
 * before the payload, the overhead, is 114 / 93 characters.
 *
 * Nonce: 17 random bytes (the exchange's prefix), a guard byte 0, the Unix
 * time in seconds (low 32 bits, big-endian), 0, and the side (1 or 2).
 * Bytes 16 to 23 read big-endian form the stamp. Comparing the public keys
 * byte by byte, the holder of the smaller byte at the first difference is
 * side 1 with odd stamps, the other side 2 with even stamps; equal keys are
 * refused. An answer takes the request's prefix with a later time, or the
 * request's stamp plus one within the same second; opening an answer with
 * the own request checks prefix, a greater stamp and the peer's parity.
 *
 * A nonce is never given to two answers: the process keeps, for each pair of
 * keys and request prefix answered in the last minutes, the highest count
 * (bytes 18 to 23) it gave, and a further answer takes that count plus two
 * (the same parity) when the rule above would not go past it. Answering one
 * request twice in a second thus gives stamps +1 and +3, both accepted by
 * the requester.
 */
#ifndef NUVACOR_CC_BOX_H
#define NUVACOR_CC_BOX_H

#include "cc_conventions.h"
#include "cc_encoding.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The pieces of a message string that cc25519Get points at. */
typedef enum ccMsgPiece {
  CC_PIECE_KEY = 30,       /* the sender's public key */
  CC_PIECE_NONCE = 31,     /* the nonce */
  CC_PIECE_KEY_NONCE = 32, /* key, "-" and nonce */
  CC_PIECE_PAYLOAD = 33,   /* everything after the second "-" */
} ccMsgPiece;

/* A new key pair text in outBuf. outLen may be NULL (then outBuf must hold
 * 130 bytes, 106 for z-base-32); a smaller *outLen gives 68 and the size.
 * *outLen is not set on success.
 * Fails: 77 for a wrong encoding; 64 for a missing outBuf; 99 when the
 * random source fails. */
int32_t cc25519NewKey(char *outBuf, size_t *outLen, int encoding);

/* Boxes the text inStr from the own key pair myKey to the peer named by
 * pubNonce: the peer's public key text, optionally followed by "-" and the
 * peer's last nonce (piece 32 of the peer's last message, or that message
 * whole), which makes this message an answer. The message string goes to
 * outStr; the size needed is the overhead plus ccEncodedSize of n + 33
 * bytes (2n + 181 in hexadecimal); a missing or short buffer gives 68 and
 * the size before any key is read. *outLen is not set on success.
 * Fails: 64 for missing arguments; 77 for a wrong encoding; 59 for key
 * texts that are short, misplaced or do not decode to 32 bytes, a nonce that
 * does not decode to 24 bytes, equal keys, a peer nonce of the wrong parity
 * or a stamp that runs into the guard byte; 49 when 65,536 answers with
 * counts that are not yet past are held (only peers that send time stamps
 * from the future make those); 99 when the box cannot be made (a peer key of
 * small order). */
int32_t cc25519Encrypt(const char *inStr, const char *myKey, const char *pubNonce, char *outStr, size_t *outLen,
                       int encoding);

/* Opens the message string cipherStr with the own key pair myKey. lastNonce
 * is NULL or empty, or a text holding the own last nonce as piece 31
 * (normally the own message this one answers), which the nonce must answer.
 * outStr receives the overhead of cipherStr unchanged followed by the text
 * and its NUL, so piece 33 of it is the plaintext. The size needed is the
 * overhead plus the payload's byte count minus 32 (115 + n in hexadecimal
 * for an n-byte text). *outLen is not set on success.
 * Fails: 64 for missing arguments; 77 for a wrong encoding and for a string
 * too short to hold the overhead and a box ("invalid cipher length of %lu
 * bytes."); 68 and the size; 59 for malformed keys, delimiters and nonces,
 * "nonce mismatch", "nonce TS not bigger", "nonce TS not the right modulus";
 * 99 when the box does not open ("failed to decrypt cipher buffer") or the
 * opened text lacks its terminating NUL. */
int32_t cc25519Decrypt(const char *cipherStr, const char *myKey, const char *lastNonce, char *outStr,
                       size_t *outLen, int encoding);

/* Points *outBuf at a piece (30 to 33) of message and sets *outLen to its
 * length; nothing is copied or terminated.
 * Fails: 64 for missing arguments or piece 0; 77 for a wrong encoding or
 * another piece ("unsupported message piece [%d]."); 59 when the
 * delimiters the piece needs are missing. */
int32_t cc25519Get(const char *message, int piece, const char **outBuf, size_t *outLen, int encoding);

#ifdef __cplusplus
}

#include <cstdint>

namespace nuvacor {

/* Reads the public key at the start of keyText, and with priv given the
 * private key after the "-" of a key pair text; 0 or the failure's code. */
int32_t ccParseKey(const char *keyText, uint8_t pub[32], uint8_t *priv, int encoding);

/* Applies the nonce scheme (see above) and writes the nonce to use: fresh
 * without peerNonce; the peer's, checked against ownNonce when given; with
 * doUpdate moved on for an answer. The nonce texts are read for their
 * first 48 (39) characters; with doUpdate the nonce is recorded so that no
 * later answer is given it again. 0 or the failure's code. */
int32_t ccCheckNonce(uint8_t nonce[24], const uint8_t ownPub[32], const uint8_t peerPub[32], const char *peerNonce,
                     const char *ownNonce, int encoding, bool doUpdate);

}  // namespace nuvacor

#endif

#endif
