/*
 * Random bytes, the per-call generator with its test seam, and modular
 * exponentiation on big-integer texts.
 */
#include "cc_random.h"

#include <cctype>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include <cryptopp/misc.h>
#include <cryptopp/nbtheory.h>
#include <cryptopp/osrng.h>
#include <cryptopp/randpool.h>

namespace nuvacor {

namespace {

// Both hooks are empty unless a ScopedRandomSource or ScopedClock is alive, and empty means the
// real generator or clock. Being thread-local, a replacement on one thread leaves the others
// unaffected.
thread_local RandomSource t_randomSource;
thread_local Clock t_clock;

constexpr size_t kSeedSize = 32;

// Returns -1 for anything but a hexadecimal digit, because 0 is a digit's value.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

CallRandom::CallRandom() {
  // Leaving m_pool null is the mark by which GenerateBlock knows to draw from the replacement.
  if (t_randomSource) return;
  auto pool = std::make_unique<CryptoPP::RandomPool>();
  // SecByteBlock wipes its memory when destroyed, so the seed does not linger after the pool has
  // absorbed it.
  CryptoPP::SecByteBlock seed(kSeedSize);
  CryptoPP::OS_GenerateRandomBlock(false, seed.data(), seed.size());
  pool->IncorporateEntropy(seed.data(), seed.size());
  m_pool = std::move(pool);
}

CallRandom::~CallRandom() = default;

// The choice was made at construction, but the replacement is looked up on each call. An object
// built under a ScopedRandomSource must therefore be used on the same thread and while that scope
// lasts.
void CallRandom::GenerateBlock(CryptoPP::byte *output, size_t size) {
  if (m_pool == nullptr) {
    t_randomSource(output, size);
  } else {
    m_pool->GenerateBlock(output, size);
  }
}

int64_t currentTime() {
  if (t_clock) return t_clock();
  return static_cast<int64_t>(std::time(nullptr));
}

// The current source is saved in the initializer list, before the body overwrites it. Nested
// scopes must end in reverse order, or an older source is put back over a newer one.
ScopedRandomSource::ScopedRandomSource(RandomSource source) : m_previous(std::move(t_randomSource)) {
  t_randomSource = std::move(source);
}

ScopedRandomSource::~ScopedRandomSource() { t_randomSource = std::move(m_previous); }

ScopedClock::ScopedClock(Clock clock) : m_previous(std::move(t_clock)) { t_clock = std::move(clock); }

ScopedClock::~ScopedClock() { t_clock = std::move(m_previous); }

// The text must not be null. Without a final h the reading is left to Crypto++.
CryptoPP::Integer readBigInteger(const char *text) {
  const size_t length = std::strlen(text);
  if (length == 0 || (text[length - 1] != 'h' && text[length - 1] != 'H')) return CryptoPP::Integer(text);
  /* Crypto++'s reader would honour a "-" sign and radix prefixes; the
   * hexadecimal form is read as digits only. */
  std::vector<CryptoPP::byte> bytes;
  bytes.reserve(length / 2 + 1);
  int pending = -1;
  size_t digits = 0;
  // The bound i + 1 < length leaves out the final h. Counting the digits first shows whether the
  // first one stands alone in its byte.
  for (size_t i = 0; i + 1 < length; ++i) {
    if (hexValue(text[i]) >= 0) ++digits;
  }
  /* An odd count of digits gets a leading zero nibble. */
  if (digits % 2 == 1) pending = 0;
  // pending holds the high half of a byte, or -1 when none is waiting. For "ABCh" it starts at 0,
  // so A completes 0A, then B and C give BC. Other characters are skipped, so "-5h" reads as 5.
  for (size_t i = 0; i + 1 < length; ++i) {
    const int value = hexValue(text[i]);
    if (value < 0) continue;
    if (pending < 0) {
      pending = value;
    } else {
      bytes.push_back(static_cast<CryptoPP::byte>(pending << 4 | value));
      pending = -1;
    }
  }
  // A text such as "h" alone has no digits and counts as zero.
  if (bytes.empty()) return CryptoPP::Integer::Zero();
  return CryptoPP::Integer(bytes.data(), bytes.size(), CryptoPP::Integer::UNSIGNED);
}

// Writes whole bytes, most significant first, so the digit count is even: 5 becomes "05h" and zero
// becomes "00h". readBigInteger reads the form back.
std::string writeBigInteger(const CryptoPP::Integer &value) {
  static const char digits[] = "0123456789ABCDEF";
  const size_t size = value.MinEncodedSize(CryptoPP::Integer::UNSIGNED);
  std::vector<CryptoPP::byte> bytes(size);
  value.Encode(bytes.data(), size, CryptoPP::Integer::UNSIGNED);
  std::string text;
  text.reserve(2 * size + 1);
  for (CryptoPP::byte b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  text.push_back('h');
  return text;
}

}  // namespace nuvacor

using namespace nuvacor;

int32_t ccGenerateRandom(int32_t byteLen, int encoding, void *out, size_t *outLen) {
  clearError();
  if (byteLen == 0 || encoding == 0 || outLen == nullptr || (out == nullptr && *outLen != 0)) {
    return VXEC_PARAMETER_NOT_SET;
  }
  if (byteLen < 0) {
    setError("invalid byte count [%d]", byteLen);
    return VXEC_INVALID_PARAMETER;
  }
  if (const int32_t rc = validateEncoding(encoding); rc != VXEC_OK) return rc;
  const size_t count = static_cast<size_t>(byteLen);
  // Sizes are settled before any random byte is drawn: 16 bytes need 33 in hexadecimal and 16 raw.
  const size_t needed = encodedSize(count, encoding);
  if (out == nullptr || *outLen < needed) {
    *outLen = needed;
    return VXEC_OUT_OF_MEMORY;
  }
  try {
    CryptoPP::SecByteBlock bytes;
    try {
      // Running out of memory here also returns 68, but with *outLen unchanged, unlike the
      // short-buffer case above.
      bytes.New(count);
    } catch (const std::bad_alloc &) {
      return VXEC_OUT_OF_MEMORY;
    }
    CallRandom random;
    random.GenerateBlock(bytes.data(), count);
    if (encoding == CC_ENC_RAW) {
      std::memcpy(out, bytes.data(), count);
      *outLen = count;
      return VXEC_OK;
    }
    const std::string text = encodeText(bytes.data(), count, encoding);
    std::memcpy(out, text.c_str(), text.size() + 1);
    *outLen = text.size() + 1;
    return VXEC_OK;
  } catch (const std::exception &e) {
    setErrorFrom(e, "", "random source failed");
    return VXEC_GENERAL;
  }
}

int32_t ccGetRemainderFromGEM(const char *generator, const char *exponent, const char *modulus, char *result,
                              size_t *charLength) {
  clearError();
  if (generator == nullptr || exponent == nullptr || modulus == nullptr || charLength == nullptr) {
    return VXEC_PARAMETER_NOT_SET;
  }
  std::string text;
  try {
    const CryptoPP::Integer base = readBigInteger(generator);
    const CryptoPP::Integer power = readBigInteger(exponent);
    const CryptoPP::Integer mod = readBigInteger(modulus);
    // Zero is rejected before base % mod would divide by it.
    if (mod.IsZero()) throw CryptoPP::Integer::DivideByZero();
    if (mod.IsNegative() || power.IsNegative()) {
      throw CryptoPP::InvalidArgument("modular exponentiation needs a positive modulus and exponent");
    }
    // Reducing the base first brings it into the range from 0 to mod - 1. With 4, 13 and 497 the
    // remainder is 445, written "01BDh".
    text = writeBigInteger(CryptoPP::ModularExponentiation(base % mod, power, mod));
  } catch (const std::exception &e) {
    setErrorFrom(e, "", "big-number arithmetic failed");
    return VXEC_GENERAL;
  }
  // The length is known only once the result exists, so a size query costs the whole
  // exponentiation. For "01BDh" it is 6.
  const size_t needed = text.size() + 1;
  if (*charLength < needed) {
    *charLength = needed;
    return VXEC_OUT_OF_MEMORY;
  }
  // Tested after the size, so a null result with too small a *charLength serves as a size query,
  // and gives 64 only when the capacity would have been enough.
  if (result == nullptr) return VXEC_PARAMETER_NOT_SET;
  std::memcpy(result, text.c_str(), needed);
  *charLength = needed;
  return VXEC_OK;
}
