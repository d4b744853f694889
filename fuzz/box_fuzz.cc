/*
 * X25519 boxes. Input: an encoding byte (20, 21 or 25 by its value modulo
 * 3), then the own key pair text, the message string, the own last nonce, a
 * text to answer with and (optional) the sender's key pair, separated by NUL
 * bytes. The message is opened (with and without the last nonce), its
 * pieces are taken, and it is answered twice.
 */
#include <string.h>

#include <string>
#include <vector>

#include "cc_box.h"
#include "fuzz_input.h"

namespace {

constexpr int kEncodings[] = {CC_ENC_HEX, CC_ENC_ZBASE32, CC_ENC_HEX_LOWER};

/* Opens a message; the plaintext when it opened. */
bool open(const std::string &message, const char *myKey, const char *lastNonce, int encoding, std::string *text) {
  size_t len = 0;
  int32_t rc = cc25519Decrypt(message.c_str(), myKey, lastNonce, nullptr, &len, encoding);
  if (rc != 68) return false;
  std::vector<char> out(len + 1, 'x');
  size_t have = len;
  rc = cc25519Decrypt(message.c_str(), myKey, lastNonce, out.data(), &have, encoding);
  if (rc != 0) return false;
  FUZZ_CHECK(memchr(out.data(), '\0', len) != nullptr, "opened text not terminated within its size");
  const char *payload = nullptr;
  size_t payloadLen = 0;
  if (cc25519Get(out.data(), CC_PIECE_PAYLOAD, &payload, &payloadLen, encoding) != 0) return true;
  if (text != nullptr) *text = payload;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const int encoding = kEncodings[data[0] % 3];
  const std::vector<std::string> parts = fuzz::fields(data + 1, size - 1, 5);
  const std::string &myKey = parts[0];
  const std::string &message = parts[1];
  for (int piece = CC_PIECE_KEY; piece <= CC_PIECE_PAYLOAD; ++piece) {
    const char *at = nullptr;
    size_t len = 0;
    if (cc25519Get(message.c_str(), piece, &at, &len, encoding) == 0) {
      FUZZ_CHECK(at >= message.c_str() && at + len <= message.c_str() + message.size(), "piece outside the message");
    }
  }
  (void)open(message, myKey.c_str(), nullptr, encoding, nullptr);
  (void)open(message, myKey.c_str(), parts[2].c_str(), encoding, nullptr);

  /* Answer the message twice: the two answers must not share a nonce. With
   * the sender's key pair given, each answer must open for the sender, with
   * its message as the last nonce, and give back the text. */
  /* The sender's key pair counts when its public key is the message's and
   * its two halves belong together (a probe boxed to it opens with it). */
  const char *senderPub = nullptr;
  size_t senderPubLen = 0;
  bool senderKnown = !parts[4].empty() &&
                     cc25519Get(message.c_str(), CC_PIECE_KEY, &senderPub, &senderPubLen, encoding) == 0 &&
                     parts[4].compare(0, parts[4].find('-'), senderPub, senderPubLen) == 0;
  /* Opening takes the own last nonce as piece 31 of the own message, which
   * an answer may also be made to as key and nonce alone. */
  const char *nonceAt = nullptr;
  size_t nonceLen = 0;
  senderKnown = senderKnown && cc25519Get(message.c_str(), CC_PIECE_NONCE, &nonceAt, &nonceLen, encoding) == 0;
  if (senderKnown) {
    const std::string pub(senderPub, senderPubLen);
    size_t len = 0;
    (void)cc25519Encrypt("probe", myKey.c_str(), pub.c_str(), nullptr, &len, encoding);
    std::vector<char> probe(len + 1);
    senderKnown = cc25519Encrypt("probe", myKey.c_str(), pub.c_str(), probe.data(), &len, encoding) == 0 &&
                  open(probe.data(), parts[4].c_str(), nullptr, encoding, nullptr);
  }
  std::string nonces[2];
  for (std::string &nonce : nonces) {
    size_t len = 0;
    if (cc25519Encrypt(parts[3].c_str(), myKey.c_str(), message.c_str(), nullptr, &len, encoding) != 68) return 0;
    std::vector<char> answer(len + 1, 'x');
    size_t have = len;
    if (cc25519Encrypt(parts[3].c_str(), myKey.c_str(), message.c_str(), answer.data(), &have, encoding) != 0) {
      return 0;
    }
    FUZZ_CHECK(memchr(answer.data(), '\0', len) != nullptr, "answer not terminated within its size");
    const char *at = nullptr;
    size_t nonceLen = 0;
    if (cc25519Get(answer.data(), CC_PIECE_NONCE, &at, &nonceLen, encoding) != 0) fuzz::fail("answer without nonce");
    nonce.assign(at, nonceLen);
    if (!senderKnown) continue;
    std::string text;
    FUZZ_CHECK(open(answer.data(), parts[4].c_str(), message.c_str(), encoding, &text),
               "the answer does not open for its sender: " + std::string(ccGetError()));
    FUZZ_CHECK(text == parts[3], "the answer opened to " + fuzz::shown(text));
  }
  FUZZ_CHECK(nonces[0] != nonces[1], "two answers to one message share the nonce " + nonces[0]);
  return 0;
}
