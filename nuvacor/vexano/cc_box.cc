/*
 * X25519 boxes, their text layout and the nonce scheme.
 *
 * An answer's nonce is derived from the request's (its prefix, then the
 * time or the request's count plus one), so two answers to one request in
 * the same second would share a nonce, and with it the keystream and the
 * authenticator's key. The answer ledger below keeps, for every pair of keys
 * and request prefix answered lately, the highest count given out, and each
 * new answer goes past it: still the request's prefix, a greater count and
 * the answering side's parity, which is all the receiver checks.
 */
#include "cc_box.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <cryptopp/misc.h>
#include <cryptopp/naclite.h>

#include "cc_random.h"

using namespace nuvacor;

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 24;
/* crypto_box works on 32 zero bytes before the message; its output starts
 * with 16 zero bytes that travel unchanged. */
constexpr size_t kBoxZeroBytes = 32;
constexpr size_t kPrefixBytes = 17;
constexpr size_t kGuardByte = 17;
constexpr size_t kTimeAt = 18;
constexpr size_t kSideByte = 23;
constexpr size_t kStampAt = 16;

/* Character positions of the text forms in one encoding. */
struct Layout {
  size_t key;       /* characters of a key */
  size_t nonce;     /* characters of a nonce */
  size_t d1;        /* the "-" after the key */
  size_t d2;        /* the "-" after the nonce */
  size_t overhead;  /* characters before the payload */
  size_t pair;      /* characters of a key pair text */
};

bool isBoxEncoding(int encoding) {
  return encoding == CC_ENC_HEX || encoding == CC_ENC_HEX_LOWER || encoding == CC_ENC_ZBASE32;
}

Layout layoutOf(int encoding) {
  if (encoding == CC_ENC_ZBASE32) return {52, 39, 52, 92, 93, 105};
  return {64, 48, 64, 113, 114, 129};
}

int32_t checkEncoding(int encoding) {
  if (isBoxEncoding(encoding)) return VXEC_OK;
  setError("unsupported encoding [%d].", encoding);
  return VXEC_INVALID_PARAMETER;
}

/* Decodes exactly size bytes from chars characters; 59 when the text holds
 * characters outside the alphabet and so decodes short. */
int32_t decodeExact(const char *text, size_t chars, int encoding, uint8_t *out, size_t size, const char *what) {
  uint8_t buffer[kKeyBytes + 1];
  size_t len = sizeof buffer;
  if (const int32_t rc = ccDecodeNBytes(text, chars, encoding, buffer, &len); rc != VXEC_OK) return rc;
  if (len != size) {
    setError("%s does not decode to %zu bytes", what, size);
    CryptoPP::SecureWipeArray(buffer, sizeof buffer);
    return VXEC_PROTOCOL_ERROR;
  }
  std::memcpy(out, buffer, size);
  CryptoPP::SecureWipeArray(buffer, sizeof buffer);
  return VXEC_OK;
}

/* Sign of the first difference of two public keys, bytes compared as
 * unsigned numbers. */
int ccComp(const uint8_t a[32], const uint8_t b[32]) {
  for (size_t i = 0; i < kKeyBytes; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

uint32_t ld32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

void st32(uint8_t *p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

uint64_t ld64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

void st64(uint8_t *p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

/* The 48-bit time-and-count part of a nonce, bytes 18 to 23. */
uint64_t ld48(const uint8_t *nonce) { return ld64(nonce + kStampAt) & 0xffffffffffffULL; }

/* The counts of the answers given lately, process-wide and guarded: the
 * nonces they protect belong to key pairs, not to any one caller. Keyed by
 * the own public key, the peer's and the request's prefix (bytes 0 to 17);
 * the value is the highest count (bytes 18 to 23) given out under that key.
 *
 * Every new answer's count is at least the current second's, so an entry
 * whose count lies more than kForgetAfter seconds in the past can never be
 * reached again and is dropped (the margin covers a clock set back a
 * little). Entries with counts in the future, which only a peer's own
 * future time stamps make, stay until their time has passed; when
 * kMaxEntries of them are held, further answers are refused rather than
 * given a nonce that might repeat. */
class AnswerLedger {
 public:
  static AnswerLedger &instance() {
    static AnswerLedger ledger;
    return ledger;
  }

  /* Moves the count of `nonce` past every count given out under the same
   * keys and prefix, and records it. 0; 59 when the count would run into
   * the guard byte; 49 when the ledger is full. */
  int32_t reserve(uint8_t nonce[24], const uint8_t ownPub[32], const uint8_t peerPub[32], uint32_t now) {
    std::string key(reinterpret_cast<const char *>(ownPub), kKeyBytes);
    key.append(reinterpret_cast<const char *>(peerPub), kKeyBytes);
    key.append(reinterpret_cast<const char *>(nonce), kTimeAt);
    uint64_t count = ld48(nonce);

    std::lock_guard lock(mux_);
    if (entries_.size() >= pruneAt_) prune(now);
    auto it = entries_.find(key);
    if (it == entries_.end() && entries_.size() >= kMaxEntries) {
      setError("too many answers given lately to keep their nonces apart");
      return VXEC_LIMIT_REACHED_OR_EXCEEDED;
    }
    /* Counts given out have the own parity, and so has count + 2. */
    if (it != entries_.end() && count <= it->second) count = it->second + 2;
    if (count > kCountMask) {
      setError("timestamp increment bumped TS+");
      return VXEC_PROTOCOL_ERROR;
    }
    st64(nonce + kStampAt, (ld64(nonce + kStampAt) & ~kCountMask) | count);
    if (it != entries_.end()) it->second = count;
    else entries_.emplace(std::move(key), count);
    return VXEC_OK;
  }

 private:
  static constexpr uint64_t kCountMask = 0xffffffffffffULL;
  static constexpr uint32_t kForgetAfter = 600;
  static constexpr size_t kMaxEntries = 1 << 16;
  static constexpr size_t kFirstPrune = 256;

  void prune(uint32_t now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      const uint64_t time = it->second >> 16;
      if (time + kForgetAfter < now) it = entries_.erase(it);
      else ++it;
    }
    pruneAt_ = std::max(kFirstPrune, 2 * entries_.size());
  }

  std::mutex mux_;
  std::map<std::string, uint64_t> entries_;
  size_t pruneAt_ = kFirstPrune;
};

/* A buffer that is wiped when it goes: it holds keys or plaintext. */
struct Wiped {
  explicit Wiped(size_t size) : bytes(size) {}
  ~Wiped() {
    if (!bytes.empty()) CryptoPP::SecureWipeArray(bytes.data(), bytes.size());
  }
  uint8_t *data() { return bytes.data(); }
  std::vector<uint8_t> bytes;
};

}  // namespace

namespace nuvacor {

int32_t ccParseKey(const char *keyText, uint8_t pub[32], uint8_t *priv, int encoding) {
  clearError();
  if (keyText == nullptr || pub == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (const int32_t rc = checkEncoding(encoding); rc != VXEC_OK) return rc;
  const Layout layout = layoutOf(encoding);
  const size_t length = std::strlen(keyText);
  const size_t needed = priv != nullptr ? layout.pair : layout.key;
  if (length < needed) {
    setError("wrong key length of %lu instead of %lu", static_cast<unsigned long>(length + 1),
             static_cast<unsigned long>(needed + 1));
    return VXEC_PROTOCOL_ERROR;
  }
  if (priv != nullptr && keyText[layout.key] != '-') {
    setError("key delimiter not in the right place");
    return VXEC_PROTOCOL_ERROR;
  }
  if (const int32_t rc = decodeExact(keyText, layout.key, encoding, pub, kKeyBytes, "public key"); rc != VXEC_OK) {
    return rc;
  }
  if (priv == nullptr) return VXEC_OK;
  return decodeExact(keyText + layout.key + 1, layout.key, encoding, priv, kKeyBytes, "private key");
}

int32_t ccCheckNonce(uint8_t nonce[24], const uint8_t ownPub[32], const uint8_t peerPub[32], const char *peerNonce,
                     const char *ownNonce, int encoding, bool doUpdate) {
  clearError();
  if (nonce == nullptr || ownPub == nullptr || peerPub == nullptr) return VXEC_PARAMETER_NOT_SET;
  const int order = ccComp(ownPub, peerPub);
  if (order == 0) {
    setError("equal ECC keys are not supported");
    return VXEC_PROTOCOL_ERROR;
  }
  const uint8_t ownSide = order < 0 ? 1 : 2;
  const bool imEven = ownSide == 2;

  if (peerNonce == nullptr) {
    CallRandom random;
    random.GenerateBlock(nonce, kPrefixBytes);
    nonce[kGuardByte] = 0;
    st32(nonce + kTimeAt, static_cast<uint32_t>(currentTime()));
    nonce[22] = 0;
    nonce[kSideByte] = ownSide;
    return VXEC_OK;
  }

  if (const int32_t rc = checkEncoding(encoding); rc != VXEC_OK) return rc;
  const Layout layout = layoutOf(encoding);
  uint8_t theirs[kNonceBytes];
  if (const int32_t rc = decodeExact(peerNonce, layout.nonce, encoding, theirs, kNonceBytes, "nonce");
      rc != VXEC_OK) {
    return rc;
  }
  if (ownNonce != nullptr) {
    uint8_t mine[kNonceBytes];
    if (const int32_t rc = decodeExact(ownNonce, layout.nonce, encoding, mine, kNonceBytes, "own nonce");
        rc != VXEC_OK) {
      return rc;
    }
    if (std::memcmp(theirs, mine, kTimeAt) != 0) {
      setError("nonce mismatch");
      return VXEC_PROTOCOL_ERROR;
    }
    if (ld48(theirs) <= ld48(mine)) {
      setError("nonce TS not bigger");
      return VXEC_PROTOCOL_ERROR;
    }
  }
  const bool theirsOdd = (theirs[kSideByte] & 1) != 0;
  if (theirsOdd != imEven) {
    setError("nonce TS not the right modulus");
    return VXEC_PROTOCOL_ERROR;
  }
  std::memcpy(nonce, theirs, kNonceBytes);
  if (!doUpdate) return VXEC_OK;

  const uint32_t theirTime = ld32(nonce + kTimeAt);
  const uint32_t now = static_cast<uint32_t>(currentTime());
  if (theirTime < now) {
    st32(nonce + kTimeAt, now);
    nonce[22] = 0;
    nonce[kSideByte] = ownSide;
  } else {
    st64(nonce + kStampAt, ld64(nonce + kStampAt) + 1);
    if (nonce[kGuardByte] != 0) {
      setError("timestamp increment bumped TS+");
      return VXEC_PROTOCOL_ERROR;
    }
  }
  return AnswerLedger::instance().reserve(nonce, ownPub, peerPub, now);
}

}  // namespace nuvacor

int32_t cc25519Get(const char *message, int piece, const char **outBuf, size_t *outLen, int encoding) {
  clearError();
  if (message == nullptr || outBuf == nullptr || outLen == nullptr || piece == 0) return VXEC_PARAMETER_NOT_SET;
  if (const int32_t rc = checkEncoding(encoding); rc != VXEC_OK) return rc;
  const Layout layout = layoutOf(encoding);
  const size_t length = std::strlen(message);
  const bool dashAtD1 = length > layout.d1 && message[layout.d1] == '-';
  const bool dashAtD2 = length > layout.d2 && message[layout.d2] == '-';
  switch (piece) {
    case CC_PIECE_NONCE:
    case CC_PIECE_KEY_NONCE:
      if (!dashAtD1 || (length != layout.d2 && !dashAtD2)) {
        setError("delimiter is not set getting nonce");
        return VXEC_PROTOCOL_ERROR;
      }
      if (piece == CC_PIECE_NONCE) {
        *outBuf = message + layout.d1 + 1;
        *outLen = layout.nonce;
      } else {
        *outBuf = message;
        *outLen = layout.d2;
      }
      return VXEC_OK;
    case CC_PIECE_PAYLOAD:
      if (!dashAtD1 || !dashAtD2) {
        setError("delimiter is not set getting payload");
        return VXEC_PROTOCOL_ERROR;
      }
      *outBuf = message + layout.d2 + 1;
      *outLen = length - layout.d2 - 1;
      return VXEC_OK;
    case CC_PIECE_KEY:
      if (length != layout.d1 && !dashAtD1) {
        setError("delimiter is not set getting key");
        return VXEC_PROTOCOL_ERROR;
      }
      *outBuf = message;
      *outLen = layout.d1;
      return VXEC_OK;
    default:
      setError("unsupported message piece [%d].", piece);
      return VXEC_INVALID_PARAMETER;
  }
}

int32_t cc25519NewKey(char *outBuf, size_t *outLen, int encoding) {
  clearError();
  if (const int32_t rc = checkEncoding(encoding); rc != VXEC_OK) return rc;
  const Layout layout = layoutOf(encoding);
  if (outLen != nullptr && *outLen < layout.pair + 1) {
    *outLen = layout.pair + 1;
    return VXEC_OUT_OF_MEMORY;
  }
  if (outBuf == nullptr) return VXEC_PARAMETER_NOT_SET;
  try {
    Wiped secret(kKeyBytes);
    uint8_t pub[kKeyBytes];
    CallRandom random;
    random.GenerateBlock(secret.data(), kKeyBytes);
    CryptoPP::NaCl::crypto_scalarmult_base(pub, secret.data());
    const std::string text =
        encodeText(pub, kKeyBytes, encoding) + "-" + encodeText(secret.data(), kKeyBytes, encoding);
    std::memcpy(outBuf, text.c_str(), text.size() + 1);
    return VXEC_OK;
  } catch (const std::exception &e) {
    setErrorFrom(e, "", "random source failed");
    return VXEC_GENERAL;
  }
}

int32_t cc25519Encrypt(const char *inStr, const char *myKey, const char *pubNonce, char *outStr, size_t *outLen,
                       int encoding) {
  clearError();
  if (inStr == nullptr || myKey == nullptr || pubNonce == nullptr || outLen == nullptr) {
    return VXEC_PARAMETER_NOT_SET;
  }
  if (const int32_t rc = checkEncoding(encoding); rc != VXEC_OK) return rc;
  const Layout layout = layoutOf(encoding);
  const size_t textLength = std::strlen(inStr);
  const size_t boxLength = textLength + 1 + kBoxZeroBytes;
  const size_t needed = layout.overhead + encodedSize(boxLength, encoding);
  if (outStr == nullptr || *outLen < needed) {
    *outLen = needed;
    return VXEC_OUT_OF_MEMORY;
  }
  try {
    uint8_t myPub[kKeyBytes], peerPub[kKeyBytes];
    Wiped myPriv(kKeyBytes);
    if (const int32_t rc = ccParseKey(myKey, myPub, myPriv.data(), encoding); rc != VXEC_OK) return rc;
    if (const int32_t rc = ccParseKey(pubNonce, peerPub, nullptr, encoding); rc != VXEC_OK) return rc;
    const char *piece = nullptr;
    size_t pieceLength = 0;
    if (const int32_t rc = cc25519Get(pubNonce, CC_PIECE_KEY, &piece, &pieceLength, encoding); rc != VXEC_OK) {
      return rc;
    }
    uint8_t nonce[kNonceBytes];
    const int32_t got = cc25519Get(pubNonce, CC_PIECE_NONCE, &piece, &pieceLength, encoding);
    if (got != VXEC_OK && got != VXEC_PROTOCOL_ERROR) return got;
    const char *peerNonce = got == VXEC_OK ? piece : nullptr;
    if (const int32_t rc = ccCheckNonce(nonce, myPub, peerPub, peerNonce, nullptr, encoding, true); rc != VXEC_OK) {
      return rc;
    }

    Wiped message(boxLength);
    std::memcpy(message.data() + kBoxZeroBytes, inStr, textLength + 1);
    std::vector<uint8_t> boxed(boxLength);
    if (CryptoPP::NaCl::crypto_box(boxed.data(), message.data(), boxLength, nonce, peerPub, myPriv.data()) != 0) {
      setError("failed to encrypt cipher buffer");
      return VXEC_GENERAL;
    }
    const std::string text = std::string(myKey, layout.key) + "-" + encodeText(nonce, kNonceBytes, encoding) + "-" +
                             encodeText(boxed.data(), boxed.size(), encoding);
    std::memcpy(outStr, text.c_str(), text.size() + 1);
    return VXEC_OK;
  } catch (const std::exception &e) {
    setErrorFrom(e, "", "box failed");
    return VXEC_GENERAL;
  }
}

int32_t cc25519Decrypt(const char *cipherStr, const char *myKey, const char *lastNonce, char *outStr,
                       size_t *outLen, int encoding) {
  clearError();
  if (cipherStr == nullptr || myKey == nullptr || outLen == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (const int32_t rc = checkEncoding(encoding); rc != VXEC_OK) return rc;
  const Layout layout = layoutOf(encoding);
  const size_t length = std::strlen(cipherStr);
  /* A payload must at least hold the box's 32 leading bytes; shorter
   * strings are refused before any size is computed from them. */
  if (length < layout.overhead || decodedSize(length - layout.overhead, encoding) < kBoxZeroBytes) {
    setError("invalid cipher length of %lu bytes.", static_cast<unsigned long>(length));
    return VXEC_INVALID_PARAMETER;
  }
  const size_t payloadBytes = decodedSize(length - layout.overhead, encoding);
  const size_t needed = layout.overhead + payloadBytes - kBoxZeroBytes;
  if (outStr == nullptr || *outLen < needed) {
    *outLen = needed;
    return VXEC_OUT_OF_MEMORY;
  }
  try {
    uint8_t myPub[kKeyBytes], senderPub[kKeyBytes];
    Wiped myPriv(kKeyBytes);
    if (const int32_t rc = ccParseKey(myKey, myPub, myPriv.data(), encoding); rc != VXEC_OK) return rc;
    if (cipherStr[layout.d1] != '-') {
      setError("delimiter is not set getting key");
      return VXEC_PROTOCOL_ERROR;
    }
    if (const int32_t rc = ccParseKey(cipherStr, senderPub, nullptr, encoding); rc != VXEC_OK) return rc;
    const char *peerNonce = nullptr;
    const char *ownNonce = nullptr;
    size_t pieceLength = 0;
    if (const int32_t rc = cc25519Get(cipherStr, CC_PIECE_NONCE, &peerNonce, &pieceLength, encoding);
        rc != VXEC_OK) {
      return rc;
    }
    if (lastNonce != nullptr && *lastNonce != '\0') {
      if (const int32_t rc = cc25519Get(lastNonce, CC_PIECE_NONCE, &ownNonce, &pieceLength, encoding);
          rc != VXEC_OK) {
        return rc;
      }
    }
    uint8_t nonce[kNonceBytes];
    if (const int32_t rc = ccCheckNonce(nonce, myPub, senderPub, peerNonce, ownNonce, encoding, false);
        rc != VXEC_OK) {
      return rc;
    }
    const char *payload = nullptr;
    size_t payloadChars = 0;
    if (const int32_t rc = cc25519Get(cipherStr, CC_PIECE_PAYLOAD, &payload, &payloadChars, encoding);
        rc != VXEC_OK) {
      return rc;
    }
    std::vector<uint8_t> boxed(payloadBytes);
    size_t boxedLength = boxed.size();
    if (const int32_t rc = ccDecodeNBytes(payload, payloadChars, encoding, boxed.data(), &boxedLength);
        rc != VXEC_OK) {
      return rc;
    }
    Wiped opened(boxedLength);
    if (boxedLength < kBoxZeroBytes ||
        CryptoPP::NaCl::crypto_box_open(opened.data(), boxed.data(), boxedLength, nonce, senderPub,
                                        myPriv.data()) != 0) {
      setError("failed to decrypt cipher buffer");
      return VXEC_GENERAL;
    }
    /* The sender boxes the text with its NUL; without it the text would
     * run past what was asked for. */
    if (boxedLength == kBoxZeroBytes || opened.bytes[boxedLength - 1] != 0) {
      setError("the opened message is not terminated");
      return VXEC_GENERAL;
    }
    std::memcpy(outStr, cipherStr, layout.overhead);
    std::memcpy(outStr + layout.overhead, opened.data() + kBoxZeroBytes, boxedLength - kBoxZeroBytes);
    return VXEC_OK;
  } catch (const std::exception &e) {
    setErrorFrom(e, "", "opening the box failed");
    return VXEC_GENERAL;
  }
}
