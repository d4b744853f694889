/*
 * RSA keys, encryption and signatures on hexadecimal texts.
 */
#include "cc_rsa.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include <cryptopp/asn.h>
#include <cryptopp/modarith.h>
#include <cryptopp/nbtheory.h>
#include <cryptopp/pssr.h>
#include <cryptopp/sha.h>

#include "cc_encoding.h"
#include "cc_random.h"

using namespace nuvacor;

namespace {

using CryptoPP::Integer;

// Runs RSA key generation, encryption, decryption, signing and verification on hexadecimal texts
// through Crypto++. An entry point clears the thread's error, checks its arguments, makes one
// CallRandom and, unless it generates keys, parses and validates the key text anew, so no key is
// kept between calls. Parsing turns the text into integers, and for a private key also recovers
// the primes, because the text holds only n, e and d. Output of encryption, decryption and signing
// leaves through writeOutput, which also answers size queries. Exceptions end in failure(), which
// turns them into an error text and a return code.
constexpr uint32_t kMaxKeyBits = 16384;
/* Bases tried when a private key's factors are recovered; a valid key
 * yields them with each base with probability at least one half. */
constexpr int kFactoringBases = 100;

using Signer = CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Signer;
using Verifier = CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Verifier;

// Counts characters and not digits, so "61 62" has an odd length of 5.
bool hasOddLength(const char *hex) { return std::strlen(hex) % 2 != 0; }

/* The first checks of a call that takes a key and hex text and writes hex
 * text: everything set (the output may be NULL only with a length of 0, which
 * asks for the size) and the input whole bytes. */
int32_t checkHexCall(const char *key, const char *in, const char *out, const size_t *charLength) {
  // charLength is tested for NULL before the last condition reads through it, so the order of the
  // terms matters.
  if (key == nullptr || in == nullptr || charLength == nullptr || (out == nullptr && *charLength != 0)) {
    return VXEC_PARAMETER_NOT_SET;
  }
  if (hasOddLength(in)) {
    setError("Hex input must be even number of bytes");
    return VXEC_INVALID_PARAMETER;
  }
  return VXEC_OK;
}

// Lenient decoding, used for key texts, plaintexts to encrypt and ciphertexts. Signing and
// verifying use decodeHexInto instead, which refuses anything that is not a hex digit.
std::string hexBytes(const char *hex) { return decodeText(hex, std::strlen(hex), CC_ENC_HEX); }

// A view into s and not a copy: the pointer is good only while the string lives and is not
// changed.
const CryptoPP::byte *bytesOf(const std::string &s) { return reinterpret_cast<const CryptoPP::byte *>(s.data()); }

std::string toHexUpper(const CryptoPP::byte *data, size_t size) {
  // An empty result is a legal outcome of decrypting an empty message; it becomes the empty text,
  // for which writeOutput then asks one byte.
  return size == 0 ? std::string() : encodeText(data, size, CC_ENC_HEX);
}

/* The n, e (and d) of a key text, read as the module header tells. Every
 * one of them is refused beyond the largest key this library makes, before
 * any arithmetic: a larger modulus or exponent only costs time (a key of
 * 65,536 bits took 40 s to reject, one of 32,768 bits 4 s per signature). */
std::vector<Integer> readKeyIntegers(const char *keyText, size_t count) {
  const std::string bytes = hexBytes(keyText);
  CryptoPP::ByteQueue queue;
  queue.Put(bytesOf(bytes), bytes.size());
  std::vector<Integer> values(count);
  CryptoPP::BERSequenceDecoder sequence(queue);
  for (Integer &value : values) {
    BERDecode(sequence, value);
    // Tested as each integer arrives, so an oversized n ends the reading before e is decoded. The
    // exception is caught by getPublicRSAKey or getPrivateRSAKey and becomes an invalid-parameter
    // result.
    if (value.BitCount() > kMaxKeyBits) {
      throw CryptoPP::InvalidArgument("a key integer of " + std::to_string(value.BitCount()) +
                                      " bits exceeds the largest key size of " + std::to_string(kMaxKeyBits) +
                                      " bits");
    }
  }
  // Throws when the sequence still holds data, so the number of integers must match count exactly:
  // a private key text with its three integers does not pass as a public key.
  sequence.MessageEnd();
  return values;
}

/* p and q from n, e and d by the standard probabilistic method, with a
 * bounded number of bases so that a malformed key cannot keep it looping. */
void recoverFactors(const Integer &n, const Integer &e, const Integer &d, Integer *p, Integer *q) {
  const CryptoPP::InvalidArgument invalid("input is not a valid RSA private key");
  // 15 = 3 * 5 is the smallest product of two different odd primes. With e and d at least 2, d * e
  // - 1 is at least 3, so the halving loop below never meets zero, which would stay even for ever.
  if (n < Integer(15L) || n.IsEven() || e < Integer::Two() || d < Integer::Two()) throw invalid;
  // For a valid key d * e - 1 is a multiple of the order of every base prime to n. It is split
  // into 2^s times an odd r. With n = 15 and e = d = 3 it is 8, so s = 3 and r = 1. Base 2 gives x
  // = 2, then 4, then 16 mod 15 = 1, so 4 is a square root of 1 and p = gcd(3, 15) = 3, q = 5.
  Integer r = d * e - Integer::One();
  unsigned s = 0;
  while (r.IsEven()) {
    r >>= 1;
    ++s;
  }
  // d * e - 1 is odd only when d or e is even, and an even exponent has no inverse modulo the even
  // p - 1.
  if (s == 0) throw invalid;
  const CryptoPP::ModularArithmetic modn(n);
  const Integer minusOne = n - Integer::One();
  for (long base = 2; base < 2 + kFactoringBases; ++base) {
    const Integer g(base);
    const Integer common = CryptoPP::GCD(g, n);
    if (common == n) continue;
    // The base itself shares a factor with n, which happens only when n has a small prime factor:
    // n = 21 yields 3 and 7 at base 3. The exponents are not tested on this path; the Validate
    // call of getPrivateRSAKey does that.
    if (common != Integer::One()) {
      *p = common;
      *q = n / common;
      return;
    }
    Integer x = modn.Exponentiate(g, r);
    // Squaring 1 or n-1 gives 1 and reveals no factor, so the next base is tried.
    if (x == Integer::One() || x == minusOne) continue;
    bool nextBase = false;
    for (unsigned i = 0; i < s && !nextBase; ++i) {
      const Integer y = modn.Square(x);
      if (y == Integer::One()) {
        /* x is a square root of 1 other than 1 and n-1: it splits n. */
        *p = CryptoPP::GCD(x - Integer::One(), n);
        *q = n / *p;
        if (*p * *q != n) throw invalid;
        return;
      }
      // Reaching n-1 means the next square is 1 by way of a trivial root, so this base cannot
      // split n. Ending the loop here also keeps the check below from taking the base as proof of
      // a bad key.
      nextBase = y == minusOne;
      x = y;
    }
    /* g^(de-1) is not 1: d does not invert e. */
    if (!nextBase) throw invalid;
  }
  throw invalid;
}

/* The output size rule shared by encryption, decryption and signing. */
int32_t writeOutput(const std::string &text, char *out, size_t *charLength) {
  // One more than the text for the NUL: a 1024-bit signature has 128 bytes, 256 digits and needs
  // 257.
  const size_t needed = text.size() + 1;
  if (*charLength == 0) {
    *charLength = needed;
    return VXEC_OUT_OF_MEMORY;
  }
  if (*charLength < needed) {
    setError("output buffer needs to be %zu bytes but is only %zu bytes", needed, *charLength);
    *charLength = needed;
    return VXEC_OUT_OF_MEMORY;
  }
  std::memcpy(out, text.c_str(), needed);
  *charLength = needed;
  return VXEC_OK;
}

// Returns the code it was given, so that a catch block can record the error and leave in one
// statement.
int32_t failure(const std::exception &e, int32_t code, const char *prefix) {
  setErrorFrom(e, prefix, "unknown failure");
  return code;
}

/* Reads a hex text that is hex throughout. The decoder passes over any
 * other character, so without the check "616263PD" or "61 62 63" would sign
 * and verify as "616263": a text a signature does not cover must not read
 * as one it does. */
int32_t decodeHexInto(const char *hex, std::vector<CryptoPP::byte> *bytes, const char *errorText) {
  // Looks at the digits only; the even length has been checked by the callers before they come
  // here.
  for (const char *at = hex; *at != '\0'; ++at) {
    if (std::isxdigit(static_cast<unsigned char>(*at)) == 0) {
      setError("%s", errorText);
      return VXEC_INVALID_PARAMETER;
    }
  }
  bytes->assign(std::strlen(hex) / 2 + 1, 0); /* never empty: the empty message is a message */
  size_t len = bytes->size();
  if (const int32_t rc = ccDecodeBytes(hex, CC_ENC_HEX, bytes->data(), &len); rc != VXEC_OK) {
    setError("%s", errorText);
    return rc;
  }
  bytes->resize(len);
  return VXEC_OK;
}

}  // namespace

namespace nuvacor {

// The size is taken for an unsigned value, so 128 is written as 02 01 80 and 65537 as 02 03 01 00
// 01. BERDecode must read with the same signedness, or a value with its top bit set would come
// back negative.
void BEREncode(CryptoPP::ByteQueue &queue, const Integer &value) {
  const size_t size = value.MinEncodedSize(Integer::UNSIGNED);
  std::vector<CryptoPP::byte> magnitude(size);
  value.Encode(magnitude.data(), size, Integer::UNSIGNED);
  queue.Put(CryptoPP::INTEGER);
  CryptoPP::DERLengthEncode(queue, size);
  queue.Put(magnitude.data(), size);
}

void BERDecode(CryptoPP::BufferedTransformation &in, Integer &value) {
  CryptoPP::byte tag = 0;
  // BERDecodeError throws, so nothing after a failed test runs.
  if (!in.Get(tag) || tag != CryptoPP::INTEGER) CryptoPP::BERDecodeError();
  size_t length = 0;
  if (!CryptoPP::BERLengthDecode(in, length)) CryptoPP::BERDecodeError();
  // Compared before the vector is made, so that a length field claiming more than the text holds
  // cannot decide how much memory is allocated.
  if (in.MaxRetrievable() < length) CryptoPP::BERDecodeError();
  std::vector<CryptoPP::byte> magnitude(length);
  in.Get(magnitude.data(), length);
  value.Decode(magnitude.data(), length, Integer::UNSIGNED);
}

std::string GetHexString(const CryptoPP::ByteQueue &queue) {
  // Get removes what it reads, so the bytes are taken from a copy.
  CryptoPP::ByteQueue copy(queue);
  std::string bytes(static_cast<size_t>(copy.MaxRetrievable()), '\0');
  copy.Get(reinterpret_cast<CryptoPP::byte *>(bytes.data()), bytes.size());
  return toHexUpper(bytesOf(bytes), bytes.size());
}

namespace {

// The integers are encoded first because the sequence header in front of them carries their total
// length. Two length bytes hold up to 65,535; the largest generated private key needs 2052 bytes
// each for n and d and 5 for e, 4109 in all, written as 10 0D.
std::string keyString(const std::vector<Integer> &values) {
  CryptoPP::ByteQueue content;
  for (const Integer &value : values) BEREncode(content, value);
  const size_t length = static_cast<size_t>(content.MaxRetrievable());
  CryptoPP::ByteQueue text;
  text.Put(0x30); /* SEQUENCE, constructed */
  text.Put(0x82);
  text.Put(static_cast<CryptoPP::byte>(length >> 8));
  text.Put(static_cast<CryptoPP::byte>(length & 0xff));
  content.TransferTo(text);
  return GetHexString(text);
}

}  // namespace

std::string getPublicRSAKeyString(const CryptoPP::RSA::PublicKey &key) {
  return keyString({key.GetModulus(), key.GetPublicExponent()});
}

// The order n, e, d is the one getPrivateRSAKey takes by position. The primes are not written and
// have to be recovered on reading.
std::string getPrivateRSAKeyString(const CryptoPP::RSA::PrivateKey &key) {
  return keyString({key.GetModulus(), key.GetPublicExponent(), key.GetPrivateExponent()});
}

// The key is filled before it is validated, so after a failure its contents must not be used.
int32_t getPublicRSAKey(CryptoPP::RandomNumberGenerator &rng, const char *keyText, CryptoPP::RSA::PublicKey *key) {
  try {
    const std::vector<Integer> values = readKeyIntegers(keyText, 2);
    key->Initialize(values[0], values[1]);
  } catch (const std::exception &e) {
    return failure(e, VXEC_INVALID_PARAMETER, "Failed to parse RSA public key: ");
  }
  if (!key->Validate(rng, 3)) {
    setError("Rsa public key validation failed");
    return VXEC_INVALID_PARAMETER;
  }
  return VXEC_OK;
}

int32_t getPrivateRSAKey(CryptoPP::RandomNumberGenerator &rng, const char *keyText, CryptoPP::RSA::PrivateKey *key) {
  try {
    const std::vector<Integer> values = readKeyIntegers(keyText, 3);
    const Integer &n = values[0], &e = values[1], &d = values[2];
    Integer p, q;
    recoverFactors(n, e, d, &p, &q);
    // The larger prime comes first, and the values derived from p and q must be computed after the
    // swap. For 3 and 5 this makes p = 5, q = 3, and with d = 3 the remainders 3 and 1 and the
    // inverse of 3 modulo 5, which is 2.
    if (p < q) std::swap(p, q);
    key->Initialize(n, e, d, p, q, d % (p - Integer::One()), d % (q - Integer::One()), q.InverseMod(p));
  } catch (const std::exception &e) {
    return failure(e, VXEC_INVALID_PARAMETER, "Failed to parse RSA key: ");
  }
  if (!key->Validate(rng, 3)) {
    setError("Rsa key validation failed");
    return VXEC_INVALID_PARAMETER;
  }
  return VXEC_OK;
}

}  // namespace nuvacor

int32_t ccGenerateRSAKey(uint32_t bitLen, char *pubKey, char *privKey, size_t *charLength) {
  clearError();
  if (bitLen == 0 || charLength == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (bitLen > kMaxKeyBits) {
    setError("unsupported key size [%u] bits", bitLen);
    return VXEC_INVALID_PARAMETER;
  }
  // Room for the longer, private text and more: at 1024 bits n and d take at most 131 bytes each,
  // e 5 and the header 4, so 271 bytes or 543 characters with the NUL, out of 615.
  const uint64_t needed = 4 * ((static_cast<uint64_t>(bitLen) + 7) / 8) + 103;
  if (*charLength == 0) {
    *charLength = static_cast<size_t>(needed);
    return VXEC_OUT_OF_MEMORY;
  }
  if (*charLength < needed) {
    setError("The given %zu byte buffer isn't big enough. %zu Bytes are needed.", *charLength,
             static_cast<size_t>(needed));
    return VXEC_OUT_OF_MEMORY;
  }
  // Tested after the size query, so a caller may ask for the size with both buffers NULL.
  if (pubKey == nullptr || privKey == nullptr) return VXEC_PARAMETER_NOT_SET;
  // Emptied at the start and again in the catch block, so a failed generation leaves two empty
  // texts and not half a pair.
  pubKey[0] = '\0';
  privKey[0] = '\0';
  try {
    CallRandom rng;
    CryptoPP::RSA::PrivateKey key;
    key.Initialize(rng, bitLen, 65537);
    const std::string privText = getPrivateRSAKeyString(key);
    const std::string pubText = getPublicRSAKeyString(key);
    std::memcpy(privKey, privText.c_str(), privText.size() + 1);
    std::memcpy(pubKey, pubText.c_str(), pubText.size() + 1);
    return VXEC_OK;
  } catch (const std::exception &e) {
    pubKey[0] = '\0';
    privKey[0] = '\0';
    return failure(e, VXEC_GENERAL, "");
  }
}

int32_t ccRSAEncrypt(const char *pubKeyStr, const char *msg, char *cipher, size_t *charLength) {
  clearError();
  if (const int32_t rc = checkHexCall(pubKeyStr, msg, cipher, charLength); rc != VXEC_OK) return rc;
  const size_t keyLength = std::strlen(pubKeyStr);
  // The first test keeps keyLength - 22 from wrapping around. This is a rough limit: a 1024-bit
  // key text has 280 characters and lets 258 digits through, 129 bytes, while the padding leaves
  // room for 117. The encryptor enforces the exact limit by throwing.
  if (keyLength <= 21 || std::strlen(msg) > keyLength - 22) {
    setError("The key is not large enough to encrypt the message");
    return VXEC_INVALID_PARAMETER;
  }
  try {
    CallRandom rng;
    CryptoPP::RSA::PublicKey key;
    if (const int32_t rc = getPublicRSAKey(rng, pubKeyStr, &key); rc != VXEC_OK) return rc;
    const std::string plain = hexBytes(msg);
    CryptoPP::RSAES_PKCS1v15_Encryptor encryptor(key);
    std::vector<CryptoPP::byte> out(encryptor.FixedCiphertextLength());
    // The padding is random, so a size query followed by the real call encrypts twice with
    // different results, but of the same length.
    encryptor.Encrypt(rng, bytesOf(plain), plain.size(), out.data());
    return writeOutput(toHexUpper(out.data(), out.size()), cipher, charLength);
  } catch (const std::exception &e) {
    return failure(e, VXEC_GENERAL, "");
  }
}

int32_t ccRSADecrypt(const char *privKeyStr, const char *cipher, char *msg, size_t *charLength) {
  clearError();
  if (const int32_t rc = checkHexCall(privKeyStr, cipher, msg, charLength); rc != VXEC_OK) return rc;
  try {
    CallRandom rng;
    CryptoPP::RSA::PrivateKey key;
    if (const int32_t rc = getPrivateRSAKey(rng, privKeyStr, &key); rc != VXEC_OK) return rc;
    const std::string sealed = hexBytes(cipher);
    CryptoPP::RSAES_PKCS1v15_Decryptor decryptor(key);
    // The extra byte keeps the buffer from being empty when the modulus leaves no room for
    // plaintext.
    std::vector<CryptoPP::byte> out(decryptor.FixedMaxPlaintextLength() + 1);
    const CryptoPP::DecodingResult result = decryptor.Decrypt(rng, bytesOf(sealed), sealed.size(), out.data());
    // Bad padding is reported in the result and not by an exception, so this must be tested before
    // messageLength is used.
    if (!result.isValidCoding) {
      setError("RSA decryption failed: the ciphertext does not hold a valid PKCS #1 v1.5 block");
      return VXEC_GENERAL;
    }
    return writeOutput(toHexUpper(out.data(), result.messageLength), msg, charLength);
  } catch (const std::exception &e) {
    return failure(e, VXEC_GENERAL, "");
  }
}

int32_t ccRSASign(const char *privKeyStr, const char *msg, char *signature, size_t *charLength) {
  clearError();
  if (const int32_t rc = checkHexCall(privKeyStr, msg, signature, charLength); rc != VXEC_OK) return rc;
  try {
    CallRandom rng;
    CryptoPP::RSA::PrivateKey key;
    if (const int32_t rc = getPrivateRSAKey(rng, privKeyStr, &key); rc != VXEC_OK) return rc;
    std::vector<CryptoPP::byte> message;
    if (const int32_t rc = decodeHexInto(msg, &message, "Invalid Hex input"); rc != VXEC_OK) return rc;
    std::string text;
    // The inner handler marks failures of the signing itself with their own prefix; whatever else
    // throws reaches the outer one.
    try {
      Signer signer(key);
      std::vector<CryptoPP::byte> out(signer.MaxSignatureLength());
      const size_t size = signer.SignMessage(rng, message.data(), message.size(), out.data());
      text = toHexUpper(out.data(), size);
    } catch (const std::exception &e) {
      return failure(e, VXEC_GENERAL, "failed signing: ");
    }
    return writeOutput(text, signature, charLength);
  } catch (const std::exception &e) {
    return failure(e, VXEC_GENERAL, "");
  }
}

// A signature that does not match and an unexpected exception return different codes, so a caller
// can tell a refused signature from a check that did not run to its end.
int32_t ccRSAVerify(const char *pubKeyStr, const char *msg, const char *signature) {
  clearError();
  if (msg == nullptr || pubKeyStr == nullptr || signature == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (hasOddLength(msg)) {
    setError("Hex msg input must be even number of bytes");
    return VXEC_INVALID_PARAMETER;
  }
  if (hasOddLength(signature)) {
    setError("Hex signature input must be even number of bytes");
    return VXEC_INVALID_PARAMETER;
  }
  try {
    CallRandom rng;
    CryptoPP::RSA::PublicKey key;
    if (const int32_t rc = getPublicRSAKey(rng, pubKeyStr, &key); rc != VXEC_OK) return rc;
    std::vector<CryptoPP::byte> sig, message;
    if (const int32_t rc = decodeHexInto(signature, &sig, "Invalid Hex signature input"); rc != VXEC_OK) return rc;
    if (const int32_t rc = decodeHexInto(msg, &message, "Invalid Hex msg input"); rc != VXEC_OK) return rc;
    const Verifier verifier(key);
    /* The signature is read as exactly one modulus length: a shorter or
     * longer one is invalid, never read past its end. */
    if (sig.size() != verifier.SignatureLength()) {
      setError("failed verifying: the signature has %zu bytes, the modulus %zu", sig.size(),
               verifier.SignatureLength());
      return VXEC_GENERAL;
    }
    if (!verifier.VerifyMessage(message.data(), message.size(), sig.data(), sig.size())) {
      setError("failed verifying: the signature does not match the message");
      return VXEC_GENERAL;
    }
    return VXEC_OK;
  } catch (const std::exception &e) {
    return failure(e, VXEC_PROTOCOL_ERROR, "");
  }
}
