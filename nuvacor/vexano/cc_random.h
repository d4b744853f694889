/*
 * Random bytes and big-number modular exponentiation. The toolkit and the
 * box engine take their IVs, salts, keys, access codes and websocket keys
 * from ccGenerateRandom; the key agreement of the provider login raises
 * numbers with ccGetRemainderFromGEM. RSA and X25519 (cc_rsa.h, cc_box.h)
 * draw their randomness and time from the same source.
 *
 * Every call makes its own generator: Crypto++'s random pool seeded with 32
 * bytes from the operating system's non-blocking source, discarded after the
 * call. Tests can put a fixed source and a fixed clock in its place for the
 * calling thread (ScopedRandomSource, ScopedClock below).
 *
 * Big-integer text: hexadecimal digits followed by "h" (for example "1Fh").
 * On input either case, other characters skipped, no digits read as 0; on
 * output upper case, an even number of digits (whole bytes), then "h"; zero
 * is "00h".
 */
#ifndef NUVACOR_CC_RANDOM_H
#define NUVACOR_CC_RANDOM_H

#include "cc_conventions.h"
#include "cc_encoding.h"

#ifdef __cplusplus
extern "C" {
#endif

/* byteLen fresh random bytes in the encoding, written to out (capacity
 * *outLen): text encodings with a NUL and *outLen = text length + 1, raw
 * bytes with *outLen = byteLen. Sizes as ccEncodedSize (16 bytes in 20 need
 * 33, 8 in 23 need 13).
 * Fails: 64 for a byteLen or encoding of 0, a missing outLen, or a missing
 * out with a non-zero *outLen; 77 for a negative byteLen or an encoding
 * outside 20 to 25; 68 and the size for a missing or short buffer (68
 * without a size when memory runs out); 99 when the random source fails. */
int32_t ccGenerateRandom(int32_t byteLen, int encoding, void *out, size_t *outLen);

/* The big-integer text of generator to the power exponent modulo modulus,
 * written to result (capacity *charLength; on success *charLength is the
 * text length + 1). The whole exponentiation runs before the size is known.
 * Fails: 64 for a missing number text or charLength, or a missing result
 * with enough capacity; 68 and the size for a short capacity (0 included);
 * 99 with Crypto++'s description for a failure of the arithmetic (a modulus
 * of 0). */
int32_t ccGetRemainderFromGEM(const char *generator, const char *exponent, const char *modulus, char *result,
                              size_t *charLength);

#ifdef __cplusplus
}

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <cryptopp/cryptlib.h>
#include <cryptopp/integer.h>

namespace nuvacor {

/* Fills a buffer with random bytes. */
using RandomSource = std::function<void(uint8_t *out, size_t size)>;
/* The current time in seconds since the epoch. */
using Clock = std::function<int64_t()>;

/* The random generator of one call: the calling thread's fixed source when
 * one is set, else a fresh random pool seeded from the operating system. */
class CallRandom : public CryptoPP::RandomNumberGenerator {
 public:
  CallRandom();
  ~CallRandom() override;
  void GenerateBlock(CryptoPP::byte *output, size_t size) override;
  std::string AlgorithmName() const override { return "CallRandom"; }

 private:
  std::unique_ptr<CryptoPP::RandomNumberGenerator> m_pool;
};

/* The current time of the calling thread's clock (the system's unless a
 * ScopedClock is in place). */
int64_t currentTime();

/* For tests: while the object lives, the calling thread's random bytes come
 * from source (other threads are not affected). Nests. */
class ScopedRandomSource {
 public:
  explicit ScopedRandomSource(RandomSource source);
  ~ScopedRandomSource();
  ScopedRandomSource(const ScopedRandomSource &) = delete;
  ScopedRandomSource &operator=(const ScopedRandomSource &) = delete;

 private:
  RandomSource m_previous;
};

/* For tests: while the object lives, the calling thread's time comes from
 * clock. Nests. */
class ScopedClock {
 public:
  explicit ScopedClock(Clock clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock &) = delete;
  ScopedClock &operator=(const ScopedClock &) = delete;

 private:
  Clock m_previous;
};

/* Reads a big-integer text ("...h" as hexadecimal, skipping other
 * characters; any other text as Crypto++ reads numbers). */
CryptoPP::Integer readBigInteger(const char *text);

/* The big-integer text of a non-negative integer. */
std::string writeBigInteger(const CryptoPP::Integer &value);

}  // namespace nuvacor

#endif

#endif
