/*
 * The six encodings. Input: one selector byte, then the text. Every decoder
 * takes any text (skipping what is outside its alphabet) within the size it
 * announces; bytes encoded in a text encoding decode to themselves.
 */
#include <string.h>

#include <string>
#include <vector>

#include "cc_encoding.h"
#include "fuzz_input.h"

namespace {

// Puts one text through the three decoders in turn, each first asked for its size with a null
// buffer and then run into a buffer of that size. A text that a decoder refuses is no failure;
// only a broken size or terminator is.
void decodeAll(const std::string &text, int encoding) {
  const size_t bound = ccDecodedSize(text.size(), encoding);
  /* Size queries first, then a buffer of the size asked for. */
  size_t len = 0;
  int32_t rc = ccDecodeBytes(text.c_str(), encoding, nullptr, &len);
  // Code 68 comes with the needed size in len; on another code this decoder has nothing more to
  // check.
  if (rc == 68) {
    FUZZ_CHECK(len <= bound + 1, "ccDecodeBytes asks for more than the bound");
    // The extra byte keeps the vector non-empty when len is 0, so data() is not null and the call
    // is not taken for another size query.
    std::vector<uint8_t> out(len + 1);
    size_t have = len;
    rc = ccDecodeBytes(text.c_str(), encoding, out.data(), &have);
    if (rc == 0) FUZZ_CHECK(have <= len, "ccDecodeBytes wrote past the size it asked for");
  }
  len = 0;
  rc = ccDecodeNBytes(text.data(), text.size(), encoding, nullptr, &len);
  if (rc == 68) {
    std::vector<uint8_t> out(len + 1);
    size_t have = len;
    rc = ccDecodeNBytes(text.data(), text.size(), encoding, out.data(), &have);
    if (rc == 0) FUZZ_CHECK(have <= len, "ccDecodeNBytes wrote past the size it asked for");
  }
  len = 0;
  rc = ccDecodeString(text.c_str(), encoding, nullptr, &len);
  if (rc == 68) {
    // Filled with 'x' so that a NUL found at have - 1 was written by the decoder. The length
    // counts that NUL: "ab" gives have = 3 and strlen 2.
    std::vector<char> out(len + 1, 'x');
    size_t have = len;
    rc = ccDecodeString(text.c_str(), encoding, out.data(), &have);
    if (rc == 0) {
      FUZZ_CHECK(have >= 1 && have <= len, "ccDecodeString's length is outside the buffer");
      FUZZ_CHECK(out[have - 1] == '\0' && strlen(out.data()) == have - 1, "ccDecodeString's text is not terminated");
    }
  }
}

void roundTrip(const std::string &bytes, int encoding) {
  if (bytes.empty() || encoding == CC_ENC_RAW) return;
  size_t len = 0;
  if (ccEncodeBytes(bytes.data(), bytes.size(), encoding, nullptr, &len) != 68) fuzz::fail("no size for encoding");
  // Both sizes include the terminating NUL, so two bytes in hex need 5.
  FUZZ_CHECK(len == ccEncodedSize(bytes.size(), encoding), "encoded size differs from ccEncodedSize");
  std::vector<char> text(len);
  if (ccEncodeBytes(bytes.data(), bytes.size(), encoding, text.data(), &len) != 0) fuzz::fail("encoding failed");
  FUZZ_CHECK(strlen(text.data()) + 1 == len, "encoded length differs from the text");
  size_t outLen = ccDecodedSize(strlen(text.data()), encoding);
  std::vector<uint8_t> back(outLen + 1);
  if (ccDecodeBytes(text.data(), encoding, back.data(), &outLen) != 0) fuzz::fail("decoding its own text failed");
  // Compared by length, since the bytes may hold NULs.
  FUZZ_CHECK(std::string(reinterpret_cast<char *>(back.data()), outLen) == bytes,
             "encoding " + std::to_string(encoding) + " of " + fuzz::shown(bytes) + " gives " +
                 fuzz::shown(text.data()) + " which decodes to " +
                 fuzz::shown(std::string(reinterpret_cast<char *>(back.data()), outLen)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  // Picks the encoding for the round trip only: byte 8 gives CC_ENC_HEX + 2.
  const int selected = CC_ENC_HEX + data[0] % 6;
  const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  /* The decoders read texts: up to the first NUL. */
  const std::string text(rest.c_str());
  for (int encoding = CC_ENC_HEX; encoding <= CC_ENC_HEX_LOWER; ++encoding) decodeAll(text, encoding);
  // The raw selector byte doubles as an unknown encoding number, which the decoders must survive.
  if (!nuvacor::isEncoding(data[0])) decodeAll(text, data[0]);
  // Takes rest, not text, so bytes from the first NUL on are encoded too.
  roundTrip(rest, selected);
  return 0;
}
