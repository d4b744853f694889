/*
 * Byte encodings: size formulas, the encoder and decoder factory, and the
 * cc coding functions.
 */
#include "cc_encoding.h"

#include <cstring>
#include <memory>
#include <stdexcept>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>

#include "zbase32.h"

namespace nuvacor {

namespace {

using Wide = unsigned __int128;

// Capping keeps an enormous length from wrapping round to a small size that a short buffer would
// satisfy.
size_t saturate(Wide value) { return value > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(value); }

// Rounds up by adding b - 1 before the division: for 8 and 5, 12 / 5 gives 2. The 128-bit type
// keeps the sum and the callers' products from overflowing for any size_t input.
Wide ceilDiv(Wide a, Wide b) { return (a + b - 1) / b; }

/* Base64 characters of n bytes, "=" padding included. */
Wide base64Chars(Wide n) { return 4 * ceilDiv(n, 3); }

}  // namespace

// Unlike isEncoding, this records an error text, so it is for the cc functions that report to the
// caller.
int32_t validateEncoding(int encoding) {
  if (isEncoding(encoding)) return VXEC_OK;
  setError("invalid encoding [%d]", encoding);
  return VXEC_INVALID_PARAMETER;
}

// Five bytes need 11 in hexadecimal, 8 + 1 = 9 in z-base-32 and 4 * 2 + 1 = 9 in Base64. Raw has
// no NUL, so its size is the plain byte count.
size_t encodedSize(size_t byteLen, int encoding) {
  const Wide n = byteLen;
  switch (encoding) {
    case CC_ENC_HEX:
    case CC_ENC_HEX_LOWER:
      return saturate(2 * n + 1);
    case CC_ENC_ZBASE32:
      return saturate(ceilDiv(8 * n, 5) + 1);
    case CC_ENC_BASE64:
      return saturate(base64Chars(n) + 1);
    // The last line ends with a line feed too, hence the rounding up. 54 bytes give 72 characters
    // and 72 + 1 + 1 = 74; 55 bytes give 76 characters on two lines and 76 + 2 + 1 = 79.
    case CC_ENC_BASE64_LINES: {
      const Wide chars = base64Chars(n);
      return saturate(chars + ceilDiv(chars, 72) + 1);
    }
    case CC_ENC_RAW:
      return byteLen;
    default:
      return 0;
  }
}

size_t decodedSize(size_t byteLen, int encoding) {
  const Wide n = byteLen;
  if (n == 0) return 0;
  switch (encoding) {
    case CC_ENC_HEX:
    case CC_ENC_HEX_LOWER:
      // An odd character count is rounded up, so 3 characters reserve 2 bytes.
      return saturate(ceilDiv(n, 2));
    case CC_ENC_ZBASE32:
      return saturate(5 * n / 8);
    case CC_ENC_BASE64_LINES:
    case CC_ENC_BASE64:
      // Padding and line feeds are counted as if they carried data, which makes this an upper
      // bound: "QQ==" reserves 6 * 4 / 8 = 3 bytes but decodes to one.
      return saturate(6 * n / 8);
    case CC_ENC_RAW:
      return byteLen;
    default:
      return 0;
  }
}

// Takes bits where encodedSize takes bytes. For whole bytes both give the same result, which
// matters because digests are sized here but written by encodeText.
size_t ccGetBufferSize(size_t bitLen, int encoding) {
  const Wide bits = bitLen;
  switch (encoding) {
    case CC_ENC_HEX:
    case CC_ENC_HEX_LOWER:
      return saturate(bits / 4 + 1);
    case CC_ENC_ZBASE32:
      return saturate(ceilDiv(bits, 5) + 1);
    case CC_ENC_BASE64:
    case CC_ENC_BASE64_LINES: {
      // Base64 works in groups of 24 bits, and pad counts the "=" signs that fill the last one.
      // For 160 bits rest is 16 and pad is 1, so chars is 27 + 1 = 28, the same as for 20 bytes in
      // encodedSize.
      const Wide rest = bits % 24;
      const Wide pad = rest == 0 ? 0 : ceilDiv(24 - rest, 8);
      const Wide chars = ceilDiv(bits, 6) + pad;
      if (encoding == CC_ENC_BASE64) return saturate(chars + 1);
      return saturate(chars + ceilDiv(chars, 72) + 1);
    }
    case CC_ENC_RAW:
      return bitLen / 8;
    default:
      return 0;
  }
}

CryptoPP::BufferedTransformation *newEncoder(int encoding, CryptoPP::BufferedTransformation *attachment) {
  // The attachment is owned from the first line, so the throw for an unknown encoding deletes it;
  // release then passes it on to the new coder.
  std::unique_ptr<CryptoPP::BufferedTransformation> sink(attachment);
  switch (encoding) {
    case CC_ENC_HEX:
      // A group size of 0 means that no separator is written, so the ":" never shows up in the
      // text.
      return new CryptoPP::HexEncoder(sink.release(), true, 0, ":", "");
    case CC_ENC_HEX_LOWER:
      return new CryptoPP::HexEncoder(sink.release(), false, 0, ":", "");
    case CC_ENC_ZBASE32:
      return new ZBase32Encoder(sink.release(), 0, ":", "");
    case CC_ENC_BASE64_LINES:
      // The line length must stay equal to the 72 in encodedSize and ccGetBufferSize, or the sizes
      // promised to callers no longer match the text.
      return new CryptoPP::Base64Encoder(sink.release(), true, 72);
    case CC_ENC_BASE64:
      return new CryptoPP::Base64Encoder(sink.release(), false);
    default:
      throw std::invalid_argument("invalid encoding");
  }
}

// Takes over the attachment as newEncoder does. Each pair of hexadecimal and of Base64 encodings
// shares a decoder, since letter case and line feeds make no difference to it.
CryptoPP::BufferedTransformation *newDecoder(int encoding, CryptoPP::BufferedTransformation *attachment) {
  std::unique_ptr<CryptoPP::BufferedTransformation> sink(attachment);
  switch (encoding) {
    case CC_ENC_HEX:
    case CC_ENC_HEX_LOWER:
      return new CryptoPP::HexDecoder(sink.release());
    case CC_ENC_ZBASE32:
      return new ZBase32Decoder(sink.release());
    case CC_ENC_BASE64_LINES:
    case CC_ENC_BASE64:
      return new CryptoPP::Base64Decoder(sink.release());
    default:
      throw std::invalid_argument("invalid encoding");
  }
}

std::string encodeText(const void *data, size_t len, int encoding) {
  std::string text;
  /* Crypto++'s Base64 coder with line breaks writes a lone line feed for no
   * input, which the size formula does not count: no bytes give no text. */
  if (len == 0) {
    // An empty input never reaches newEncoder, so the encoding is checked here to throw the same
    // exception as for other lengths.
    if (encoding == CC_ENC_RAW || !isEncoding(encoding)) throw std::invalid_argument("invalid encoding");
    return text;
  }
  // The true argument pumps all input inside the constructor, so text is complete on the next
  // line. The source owns the encoder, which owns the sink.
  CryptoPP::StringSource source(static_cast<const CryptoPP::byte *>(data), len, true,
                                newEncoder(encoding, new CryptoPP::StringSink(text)));
  return text;
}

std::string decodeText(const char *text, size_t len, int encoding) {
  std::string bytes;
  CryptoPP::StringSource source(reinterpret_cast<const CryptoPP::byte *>(text), len, true,
                                newDecoder(encoding, new CryptoPP::StringSink(bytes)));
  return bytes;
}

}  // namespace nuvacor

using namespace nuvacor;

namespace {

/* Steps shared by the two encoding functions once the size is known. */
int32_t encodeInto(const void *in, size_t len, int encoding, char *out, size_t *outLen) {
  std::string text;
  try {
    text = encodeText(in, len, encoding);
  } catch (const std::exception &e) {
    setErrorFrom(e, "Encode error: ", "Encode error: unknown failure");
    return VXEC_INVALID_PARAMETER;
  } catch (...) {
    setError("Encode error: unknown failure");
    return VXEC_INVALID_PARAMETER;
  }
  if (text.size() + 1 > *outLen) {
    setError("needed %zu bytes but had %zu, check ccGetBufferSize!", text.size() + 1, *outLen);
    return VXEC_GENERAL;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  *outLen = text.size() + 1;
  return VXEC_OK;
}

}  // namespace

size_t ccEncodedSize(size_t byteLen, int encoding) {
  // The order matters: an invalid encoding keeps the error that validateEncoding has just set, and
  // only a valid one clears the thread's error.
  if (validateEncoding(encoding) != VXEC_OK) return 0;
  clearError();
  return encodedSize(byteLen, encoding);
}

size_t ccDecodedSize(size_t byteLen, int encoding) {
  // A result of 0 is also correct for a length of 0, so the error text is what tells the two cases
  // apart.
  if (validateEncoding(encoding) != VXEC_OK) return 0;
  clearError();
  return decodedSize(byteLen, encoding);
}

int32_t ccEncodeString(const char *in, int encoding, char *out, size_t *outLen) {
  clearError();
  // An encoding of 0 counts as a missing argument and gives 64; other values outside the range
  // give 77 below.
  if (in == nullptr || encoding == 0 || outLen == nullptr || (out == nullptr && *outLen != 0)) {
    return VXEC_PARAMETER_NOT_SET;
  }
  if (const int32_t rc = validateEncoding(encoding); rc != VXEC_OK) return rc;
  const size_t len = std::strlen(in);
  // Raw has a size as well, so encoding 24 with a short buffer is answered with 68, and the
  // refusal comes only once the buffer is large enough.
  const size_t needed = encodedSize(len, encoding);
  if (out == nullptr || *outLen < needed) {
    *outLen = needed;
    return VXEC_OUT_OF_MEMORY;
  }
  return encodeInto(in, len, encoding, out, outLen);
}

int32_t ccEncodeBytes(const void *in, size_t len, int encoding, char *out, size_t *outLen) {
  clearError();
  if (in == nullptr || len == 0 || outLen == nullptr || (out == nullptr && *outLen != 0)) {
    return VXEC_PARAMETER_NOT_SET;
  }
  if (const int32_t rc = validateEncoding(encoding); rc != VXEC_OK) return rc;
  const size_t needed = encodedSize(len, encoding);
  if (out == nullptr || *outLen < needed) {
    *outLen = needed;
    return VXEC_OUT_OF_MEMORY;
  }
  return encodeInto(in, len, encoding, out, outLen);
}

int32_t ccDecodeString(const char *in, int encoding, char *out, size_t *outLen) {
  clearError();
  if (in == nullptr || encoding == 0 || outLen == nullptr || (out == nullptr && *outLen != 0)) {
    return VXEC_PARAMETER_NOT_SET;
  }
  if (const int32_t rc = validateEncoding(encoding); rc != VXEC_OK) return rc;
  const size_t len = std::strlen(in);
  const size_t needed = decodedSize(len, encoding) + 1;
  if (out == nullptr || *outLen < needed) {
    *outLen = needed;
    return VXEC_OUT_OF_MEMORY;
  }
  std::string bytes;
  try {
    // Thrown rather than returned, so that the handler below adds the "Decode error: " prefix as
    // for other failures.
    if (encoding == CC_ENC_RAW) throw std::invalid_argument("invalid encoding");
    bytes = decodeText(in, len, encoding);
  } catch (const std::exception &e) {
    setErrorFrom(e, "Decode error: ", "Decode error: unknown failure");
    return VXEC_INVALID_PARAMETER;
  } catch (...) {
    setError("Decode error: unknown failure");
    return VXEC_INVALID_PARAMETER;
  }
  // The decoded bytes may contain a NUL, and the result is a C string, so it ends there:
  // hexadecimal 41420043 decodes to four bytes, but textLen is 2 and *outLen becomes 3.
  const size_t textLen = std::strlen(bytes.c_str());
  if (textLen + 1 > *outLen) {
    setError("needed %zu bytes but had %zu, check ccGetBufferSize!", textLen + 1, *outLen);
    return VXEC_GENERAL;
  }
  std::memcpy(out, bytes.c_str(), textLen + 1);
  *outLen = textLen + 1;
  return VXEC_OK;
}

int32_t ccDecodeNBytes(const char *in, size_t inLen, int encoding, void *out, size_t *outLen) {
  clearError();
  if (in == nullptr || encoding == 0 || outLen == nullptr || (out == nullptr && *outLen != 0)) {
    return VXEC_PARAMETER_NOT_SET;
  }
  if (const int32_t rc = validateEncoding(encoding); rc != VXEC_OK) return rc;
  // strnlen looks at no more than inLen characters, so in needs no NUL of its own; a NUL found
  // earlier means the text is shorter than claimed.
  if (strnlen(in, inLen) < inLen) return VXEC_INVALID_PARAMETER;
  // With inLen 0 this is 0, yet a null out still takes the branch below and returns 68 with a size
  // of 0.
  const size_t needed = decodedSize(inLen, encoding);
  if (out == nullptr || *outLen < needed) {
    *outLen = needed;
    return VXEC_OUT_OF_MEMORY;
  }
  try {
    if (encoding == CC_ENC_RAW) throw std::invalid_argument("invalid encoding");
    // The sink is limited to needed bytes, which the check above has shown to fit in out. The
    // pointer stays usable only while source lives, so the count must be read inside this block.
    auto *sink = new CryptoPP::ArraySink(static_cast<CryptoPP::byte *>(out), needed);
    CryptoPP::StringSource source(reinterpret_cast<const CryptoPP::byte *>(in), inLen, true,
                                  newDecoder(encoding, sink));
    *outLen = static_cast<size_t>(sink->TotalPutLength());
  } catch (const std::exception &e) {
    setErrorFrom(e, "Decode error: ", "Decode error: unknown failure");
    return VXEC_INVALID_PARAMETER;
  } catch (...) {
    setError("Decode error: unknown failure");
    return VXEC_INVALID_PARAMETER;
  }
  return VXEC_OK;
}

int32_t ccDecodeBytes(const char *in, int encoding, void *out, size_t *outLen) {
  // Tested here because strlen would read the pointer before ccDecodeNBytes could refuse it.
  if (in == nullptr) return VXEC_PARAMETER_NOT_SET;
  return ccDecodeNBytes(in, std::strlen(in), encoding, out, outLen);
}
