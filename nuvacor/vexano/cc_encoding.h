/*
 * Byte encodings: the six numbered ways in which the library hands bytes out
 * as text and takes text for bytes, the functions that encode and decode
 * texts and buffers directly, and the size formulas behind every size query
 * of the library. Hexadecimal and Base64 are Crypto++'s coders, z-base-32 is
 * the library's own (zbase32.h).
 *
 * Decoding never fails on a character outside the encoding's alphabet: it
 * skips it, and a text decodes to as many whole bytes as its valid
 * characters carry. Sizes are computed from lengths alone; for decoding they
 * are upper bounds and the true count comes back in *outLen.
 */
#ifndef NUVACOR_CC_ENCODING_H
#define NUVACOR_CC_ENCODING_H

#include "cc_conventions.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum ccEncoding {
  CC_ENC_HEX = 20,          /* hexadecimal, upper case */
  CC_ENC_ZBASE32 = 21,      /* z-base-32, no padding */
  CC_ENC_BASE64_LINES = 22, /* Base64, a line feed after every 72 characters and the last line */
  CC_ENC_BASE64 = 23,       /* Base64 on one line */
  CC_ENC_RAW = 24,          /* the bytes themselves, no NUL; not a text encoding */
  CC_ENC_HEX_LOWER = 25,    /* hexadecimal, lower case */
} ccEncoding;

/* Bytes a text of byteLen encoded bytes needs with its NUL (20, 25: 2n + 1;
 * 21: ceil(8n/5) + 1; 23: 4 ceil(n/3) + 1; 22: that plus one line feed per
 * started line of 72; 24: n). 0 with the error "invalid encoding [%d]" for
 * an encoding outside 20 to 25; the error is cleared otherwise. */
size_t ccEncodedSize(size_t byteLen, int encoding);

/* Upper bound of the bytes that byteLen encoded characters decode to (no
 * NUL): 0 for 0; ceil(n/2) for 20, 25; floor(5n/8) for 21; floor(6n/8) for
 * 22, 23; n for 24. Exact for valid hexadecimal and z-base-32. 0 with
 * "invalid encoding [%d]" for an encoding outside 20 to 25. */
size_t ccDecodedSize(size_t byteLen, int encoding);

/* Encodes the bytes of the text in before its NUL into out (capacity
 * *outLen); on success *outLen is the text length plus 1. The empty text
 * gives the empty text in every text encoding.
 * Fails: 64 for a missing in or outLen, an encoding of 0, or a missing out
 * with a non-zero *outLen; 77 for an encoding outside 20 to 25, and for 24
 * ("Encode error: invalid encoding"); 68 with *outLen = size needed when out
 * is missing or too small. */
int32_t ccEncodeString(const char *in, int encoding, char *out, size_t *outLen);

/* As ccEncodeString, for len bytes at in. A len of 0 gives 64. */
int32_t ccEncodeBytes(const void *in, size_t len, int encoding, char *out, size_t *outLen);

/* Decodes the text in into out as a NUL-terminated text, cut at the first
 * decoded NUL byte; *outLen becomes its length plus 1. The size asked for is
 * the decoded-size bound of the text's length plus 1.
 * Fails as ccEncodeString, with "Decode error: invalid encoding" for 24, and
 * 99 when the decoded text does not fit. */
int32_t ccDecodeString(const char *in, int encoding, char *out, size_t *outLen);

/* Decodes the first inLen characters of in straight into out; *outLen
 * becomes the byte count, no NUL is written. The size asked for is the
 * decoded-size bound of inLen.
 * Fails: 64 for a missing in or outLen, an encoding of 0, or a missing out
 * with a non-zero *outLen; 77 for an encoding outside 20 to 25 or 24, and,
 * with no error text, when in holds fewer than inLen characters; 68 with
 * *outLen = size needed when out is missing or too small. */
int32_t ccDecodeNBytes(const char *in, size_t inLen, int encoding, void *out, size_t *outLen);

/* ccDecodeNBytes over the whole text in. A missing in gives 64 without
 * touching the thread's error. */
int32_t ccDecodeBytes(const char *in, int encoding, void *out, size_t *outLen);

#ifdef __cplusplus
}

#include <string>

namespace CryptoPP {
class BufferedTransformation;
}

namespace nuvacor {

/* True for the encodings 20 to 25. */
inline bool isEncoding(int encoding) { return encoding >= CC_ENC_HEX && encoding <= CC_ENC_HEX_LOWER; }

/* 0 for an encoding from 20 to 25, else 77 with "invalid encoding [%d]". */
int32_t validateEncoding(int encoding);

/* ccEncodedSize without touching the thread's error; 0 for an invalid
 * encoding. Sizes that do not fit saturate at SIZE_MAX. */
size_t encodedSize(size_t byteLen, int encoding);

/* ccDecodedSize without touching the thread's error. */
size_t decodedSize(size_t byteLen, int encoding);

/* Buffer size for a digest of bitLen bits in the encoding, NUL included
 * (raw bytes: bitLen / 8, no NUL). */
size_t ccGetBufferSize(size_t bitLen, int encoding);

/* A new Crypto++ encoder for a text encoding (20 to 23, 25), writing into
 * attachment, which it takes over. Throws std::invalid_argument with
 * "invalid encoding" for any other encoding. */
CryptoPP::BufferedTransformation *newEncoder(int encoding, CryptoPP::BufferedTransformation *attachment);

/* A new Crypto++ decoder for a text encoding, as newEncoder. */
CryptoPP::BufferedTransformation *newDecoder(int encoding, CryptoPP::BufferedTransformation *attachment);

/* The text of len bytes in a text encoding; "" for no bytes. Throws as
 * newEncoder. */
std::string encodeText(const void *data, size_t len, int encoding);

/* The bytes of len characters of text in a text encoding. Throws as
 * newDecoder. */
std::string decodeText(const char *text, size_t len, int encoding);

}  // namespace nuvacor

#endif

#endif
