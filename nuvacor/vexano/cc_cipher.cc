/*
 * Algorithm-string parsing and cipher resolution.
 */
#include "cc_cipher.h"

#include <cctype>
#include <cstring>
#include <sstream>
#include <vector>

#include <cryptopp/aes.h>
#include <cryptopp/gcm.h>
#include <cryptopp/hex.h>
#include <cryptopp/modes.h>
#include <cryptopp/twofish.h>

using nuvacor::setError;

// Turns an algorithm string, key text and IV text into a keyed Crypto++ cipher for one direction.
// CipherDef splits the string and leaves its fields empty when that fails, so bad strings surface
// later as an unsupported cipher. getCipherComps checks the parsed parts and texts, decodes key
// and IV into the caller's buffers, and has the make functions build the cipher from those bytes.
// The checks must come before the building, since the make functions accept whatever mode and
// sizes they are handed.
CipherDef::CipherDef(const char *alg) { init(alg != nullptr ? std::string(alg) : std::string()); }

CipherDef::CipherDef(std::string alg) { init(std::move(alg)); }

void CipherDef::init(std::string alg) {
  // Resetting first means that a failed parse on a reused object leaves empty fields instead of
  // the previous algorithm.
  m_mode.clear();
  m_cipher.clear();
  m_keyLength = 0;
  for (char &c : alg) {
    // Only ASCII letters are folded, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (alg.find('-') == std::string::npos) return;
  std::vector<std::string> parts;
  size_t start = 0;
  // The last part has no dash after it and ends the loop: "cbc-aes-256" gives "cbc", "aes" and
  // "256", while "cbc--256" gives an empty middle part and still counts as three.
  for (;;) {
    const size_t dash = alg.find('-', start);
    parts.push_back(alg.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  if (parts.size() != 3) return;
  std::istringstream number(parts[2]);
  size_t keyLength = 0;
  // The fields are assigned only after the number has been read, so they are either all filled or
  // all empty.
  if (!(number >> keyLength)) return;
  m_mode = parts[0];
  m_cipher = parts[1];
  m_keyLength = keyLength;
}

namespace {

using CryptoPP::AuthenticatedSymmetricCipher;
using CryptoPP::StreamTransformation;

bool isHexText(const char *text) {
  for (; *text != '\0'; ++text) {
    // The cast matters because isxdigit is undefined for negative char values other than EOF.
    if (!std::isxdigit(static_cast<unsigned char>(*text))) return false;
  }
  return true;
}

/* Decodes a text already known to hold only hexadecimal digits, an even
 * number of them, into exactly size bytes. */
bool hexDecodeExact(const char *text, uint8_t *out, size_t size) {
  // The decoder owns the sink and the source owns the decoder, so the raw pointer stays valid
  // until source is destroyed, after the return value has been computed.
  CryptoPP::ArraySink *sink = new CryptoPP::ArraySink(out, size);
  CryptoPP::StringSource source(text, true, new CryptoPP::HexDecoder(sink));
  return sink->TotalPutLength() == size;
}

// Encryption and Decryption are distinct types that share the StreamTransformation base, hence the
// two branches. A null iv selects SetKey, which suits ECB; CBC needs the IV.
template <template <class> class Mode, class Cipher>
std::unique_ptr<StreamTransformation> makeBlockMode(bool doEncrypt, const uint8_t *key, size_t keySize,
                                                    const uint8_t *iv) {
  if (doEncrypt) {
    auto made = std::make_unique<typename Mode<Cipher>::Encryption>();
    if (iv != nullptr) {
      made->SetKeyWithIV(key, keySize, iv, nuvacor::kBlockSize);
    } else {
      made->SetKey(key, keySize);
    }
    return made;
  }
  auto made = std::make_unique<typename Mode<Cipher>::Decryption>();
  if (iv != nullptr) {
    made->SetKeyWithIV(key, keySize, iv, nuvacor::kBlockSize);
  } else {
    made->SetKey(key, keySize);
  }
  return made;
}

template <class Cipher>
std::unique_ptr<StreamTransformation> makeEcbOrCbc(const std::string &mode, bool doEncrypt, const uint8_t *key,
                                                   size_t keySize, const uint8_t *iv) {
  if (mode == "ecb") return makeBlockMode<CryptoPP::ECB_Mode, Cipher>(doEncrypt, key, keySize, nullptr);
  // Every mode other than "ecb" ends up as CBC here, so the caller must have refused unknown modes
  // already.
  return makeBlockMode<CryptoPP::CBC_Mode, Cipher>(doEncrypt, key, keySize, iv);
}

std::unique_ptr<AuthenticatedSymmetricCipher> makeGcm(bool doEncrypt, const uint8_t *key, size_t keySize,
                                                      const uint8_t *iv) {
  std::unique_ptr<AuthenticatedSymmetricCipher> made;
  if (doEncrypt) {
    made = std::make_unique<CryptoPP::GCM<CryptoPP::AES>::Encryption>();
  } else {
    made = std::make_unique<CryptoPP::GCM<CryptoPP::AES>::Decryption>();
  }
  // Only 8 of the 16 decoded IV bytes are passed. GCM derives its starting counter from the IV and
  // its length, so another length would make existing ciphertext undecryptable.
  made->SetKeyWithIV(key, keySize, iv, nuvacor::kGcmIvSize);
  return made;
}

}  // namespace

// The order of the checks decides which error a call with several faults reports. The cipher
// object and the size and padding outputs are written only after all checks have passed.
int32_t getCipherComps(const char *alg, const char *keyStr, const char *ivector, int padScheme, bool doEncrypt,
                       std::unique_ptr<StreamTransformation> *st, std::unique_ptr<AuthenticatedSymmetricCipher> *asc,
                       size_t *blockSize, size_t *keySize, uint8_t *key, uint8_t *iv,
                       CryptoPP::BlockPaddingSchemeDef::BlockPaddingScheme *bps) {
  if (alg == nullptr || keyStr == nullptr || st == nullptr || blockSize == nullptr || keySize == nullptr ||
      key == nullptr || iv == nullptr || bps == nullptr) {
    setError("All parameters must be set. We have alg:%s keyStr:%p ivector:%p st:%p blockSize:%p keySize:%p "
             "key:%p iv:%p bps:%p",
             nuvacor::orNull(alg), nuvacor::ptrOf(keyStr), nuvacor::ptrOf(ivector), nuvacor::ptrOf(st),
             nuvacor::ptrOf(blockSize), nuvacor::ptrOf(keySize), nuvacor::ptrOf(key), nuvacor::ptrOf(iv),
             nuvacor::ptrOf(bps));
    return VXEC_PARAMETER_NOT_SET;
  }
  const CipherDef def(alg);
  const std::string mode = def.getMode();
  const std::string cipher = def.getCipher();
  // A string that did not parse has an empty cipher name and is refused here.
  if (cipher != "aes" && cipher != "tf") {
    setError("unsupported cipher [%s].", cipher.c_str());
    return VXEC_INVALID_PARAMETER;
  }
  const size_t keyLength = def.getKeyLength();
  if (keyLength != 128 && keyLength != 256) {
    setError("unsupported keysize [%d].", static_cast<int>(keyLength));
    return VXEC_INVALID_PARAMETER;
  }
  // 256 bits give 32 bytes and a key text of 64 characters; 128 bits give 16 and 32. The key size
  // check above keeps this within the 32-byte key buffer.
  const size_t bytes = keyLength / 8;
  const size_t keyTextLength = std::strlen(keyStr);
  if (keyTextLength != 2 * bytes) {
    setError("key length is [%zu] bytes, but not a multiple of the key size [%d].", keyTextLength,
             static_cast<int>(2 * bytes));
    return VXEC_INVALID_PARAMETER;
  }
  // An unknown mode also counts as needing an IV, so "ctr-aes-128" without one reports the missing
  // IV, not the mode.
  const bool needsIv = mode != "ecb";
  if (needsIv) {
    if (ivector == nullptr) {
      setError("cbc requires the initialization vector to be set.");
      return VXEC_PARAMETER_NOT_SET;
    }
    const size_t ivTextLength = std::strlen(ivector);
    if (ivTextLength != nuvacor::kIvTextLength) {
      setError("Initialization vector is the wrong size it is [%zu] bytes, but should be [%d] bytes.",
               ivTextLength, static_cast<int>(nuvacor::kIvTextLength));
      return VXEC_PARAMETER_NOT_SET;
    }
  }
  // The unsigned cast turns negative values into large ones, so one comparison covers both ends of
  // the range.
  if (static_cast<unsigned>(padScheme) > CC_PAD_PKCS) {
    setError("unsupported padScheme [%d].", padScheme);
    return VXEC_INVALID_PARAMETER;
  }
  /* Crypto++'s decoder skips characters that are not digits, which would
   * leave key bytes undefined: such texts are refused instead. */
  try {
    if (!isHexText(keyStr)) {
      setError("Failed to hexdecode the input: the key text holds a character that is not a hexadecimal digit");
      return VXEC_INVALID_PARAMETER;
    }
    if (needsIv && !isHexText(ivector)) {
      setError("Failed to hexdecode the input: the IV text holds a character that is not a hexadecimal digit");
      return VXEC_INVALID_PARAMETER;
    }
    // For "ecb" the caller's iv buffer is left untouched.
    if (!hexDecodeExact(keyStr, key, bytes) || (needsIv && !hexDecodeExact(ivector, iv, nuvacor::kBlockSize))) {
      setError("Failed to hexdecode the input: short result");
      return VXEC_INVALID_PARAMETER;
    }
  } catch (const std::exception &e) {
    nuvacor::setErrorFrom(e, "Failed to hexdecode the input: ", "Failed to hexdecode the input: unknown failure");
    return VXEC_INVALID_PARAMETER;
  }

  // GCM with Twofish, or without asc to receive the result, fails the next test as an unsupported
  // mode.
  const bool gcm = mode == "gcm" && cipher == "aes" && asc != nullptr;
  if (!gcm && mode != "ecb" && mode != "cbc") {
    setError("unsupported mode [%s].", mode.c_str());
    return VXEC_INVALID_PARAMETER;
  }
  const uint8_t *ivBytes = needsIv ? iv : nullptr;
  try {
    if (gcm) {
      *asc = makeGcm(doEncrypt, key, bytes, ivBytes);
    } else if (cipher == "aes") {
      *st = makeEcbOrCbc<CryptoPP::AES>(mode, doEncrypt, key, bytes, ivBytes);
    } else {
      *st = makeEcbOrCbc<CryptoPP::Twofish>(mode, doEncrypt, key, bytes, ivBytes);
    }
  } catch (const std::exception &e) {
    nuvacor::setErrorFrom(e, "failed getting cipher: ", "failed getting cipher: unknown failure");
    return VXEC_GENERAL;
  }
  *blockSize = nuvacor::kBlockSize;
  *keySize = bytes;
  switch (padScheme) {
    case CC_PAD_ZEROS:
      *bps = CryptoPP::BlockPaddingSchemeDef::ZEROS_PADDING;
      break;
    case CC_PAD_PKCS:
      *bps = CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING;
      break;
    // The range check above leaves only CC_PAD_NONE for this branch.
    default:
      *bps = CryptoPP::BlockPaddingSchemeDef::NO_PADDING;
      break;
  }
  return VXEC_OK;
}
