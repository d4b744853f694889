/*
 * Checks the X25519 box calls against published vectors and against each other, under a clock that
 * stands still until a test moves it. A message is text: the sender's public key, the nonce and
 * the payload, joined by dashes. In hex the key starts at 0, the nonce at 65 and the payload at
 * 114, and the tests cut and alter messages at these offsets. An exchange runs by passing the
 * request's text back twice: to the encryption, which derives the answer's nonce from it, and to
 * the decryption, which checks the answer against it.
 */
#include "cc_box.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include <cryptopp/naclite.h>

#include "cc_random.h"
#include "test_support.h"

namespace {

using nuvacor_test::fromHex;
using nuvacor_test::toHex;

/* RFC 7748, section 6.1. */
const char kAlicePriv[] = "77076D0A7318A57D3C16C17251B26645DF4C2F87EBC0992AB177FBA51DB92C2A";
const char kAlicePub[] = "8520F0098930A754748B7DDCB43EF75A0DBF3A0D26381AF4EBA4A98EAA9B4E6A";
const char kBobPriv[] = "5DAB087E624A8A4B79E17F8B83800EE66F3BB1292618B6FD1C2F8B27FF88E0EB";
const char kBobPub[] = "DE9EDB7D7B7DC1B4D35B61C2ECE435373F8343C85B78674DADFC7E146F882B4F";
const char kShared[] = "4A5D9D5BA4CE2DE1728E3BF480350F25E07E21C947D19E3376F09B3C1E161742";

// A full key is the public half, a dash and the private half: 64 + 1 + 64 = 129 characters, or 130
// with the NUL, the length that the error texts below count.
const std::string kAliceKey = std::string(kAlicePub) + "-" + kAlicePriv;
const std::string kBobKey = std::string(kBobPub) + "-" + kBobPriv;

// The hex form matters because the time stands as four big-endian bytes in the nonce, where the
// tests compare it as text.
constexpr int64_t kNow = 1700000000; /* 0x6553F100 */

/* Hands out the given bytes, over and over. */
nuvacor::RandomSource fixedBytes(const std::string &bytes) {
  // The position lives in the mutable lambda and carries over from one call to the next, so a
  // second draw goes on where the first stopped and wraps at the end of the bytes.
  return [bytes, at = size_t{0}](uint8_t *out, size_t size) mutable {
    for (size_t i = 0; i < size; ++i, ++at) out[i] = static_cast<uint8_t>(bytes[at % bytes.size()]);
  };
}

// The text is filled in when rc is VXEC_OK and is empty otherwise, so check rc before cutting
// pieces from it.
struct Out {
  int32_t rc;
  std::string text;
};

// Runs the call twice: capacity 0 asks for the size, then a buffer of just that size takes the
// message. A first result other than VXEC_OUT_OF_MEMORY is returned as it is. The size query does
// not look at the keys, so key and nonce errors come from the second call.
Out encrypt(const std::string &text, const std::string &myKey, const std::string &pubNonce,
            int encoding = CC_ENC_HEX) {
  size_t len = 0;
  int32_t rc = cc25519Encrypt(text.c_str(), myKey.c_str(), pubNonce.c_str(), nullptr, &len, encoding);
  if (rc != VXEC_OUT_OF_MEMORY) return {rc, ""};
  // The filler must not be zero: with zeros in the buffer, a missing terminator would go unnoticed
  // by the strlen check below.
  std::string out(len, '\x7f');
  rc = cc25519Encrypt(text.c_str(), myKey.c_str(), pubNonce.c_str(), out.data(), &len, encoding);
  if (rc != VXEC_OK) return {rc, ""};
  EXPECT_EQ(std::strlen(out.c_str()) + 1, out.size()) << "the size asked for is the size written";
  return {rc, out.c_str()};
}

// Same two steps as encrypt. On success the text is again key, nonce and payload, with the payload
// now readable. A null lastNonce opens a message that answers no earlier one.
Out decrypt(const std::string &message, const std::string &myKey, const char *lastNonce,
            int encoding = CC_ENC_HEX) {
  size_t len = 0;
  int32_t rc = cc25519Decrypt(message.c_str(), myKey.c_str(), lastNonce, nullptr, &len, encoding);
  if (rc != VXEC_OUT_OF_MEMORY) return {rc, ""};
  std::string out(len, '\x7f');
  rc = cc25519Decrypt(message.c_str(), myKey.c_str(), lastNonce, out.data(), &len, encoding);
  if (rc != VXEC_OK) return {rc, ""};
  EXPECT_EQ(std::strlen(out.c_str()) + 1, out.size()) << "the size asked for is the size written";
  return {rc, out.c_str()};
}

// Gives "?" on failure, which no expected piece equals. The piece is copied by its length because,
// inside a message, a dash follows it and not a NUL.
std::string piece(const std::string &message, int which, int encoding = CC_ENC_HEX) {
  const char *at = nullptr;
  size_t len = 0;
  if (cc25519Get(message.c_str(), which, &at, &len, encoding) != VXEC_OK) return "?";
  return std::string(at, len);
}

class CcBox : public ::testing::Test {
 protected:
  // The lambda reads now_ whenever the library asks for the time, so a test moves the clock simply
  // by changing now_.
  nuvacor::ScopedClock clock_{[this] { return now_; }};
  int64_t now_ = kNow;
};

TEST_F(CcBox, KeyTextsOfRfc7748) {
  for (const auto &[priv, pub] : {std::pair{kAlicePriv, kAlicePub}, std::pair{kBobPriv, kBobPub}}) {
    // The drawn bytes become the private key and appear in the text unclamped: X25519 clamping
    // would turn Alice's first byte 77 into 70 and her last byte 2A into 6A. The second key below
    // matches too because the source has wrapped back to its first byte.
    nuvacor::ScopedRandomSource fixed(fixedBytes(fromHex(priv)));
    char text[130];
    // With a null length there is no capacity to check, so the buffer must hold the full 130
    // bytes.
    ASSERT_EQ(cc25519NewKey(text, nullptr, CC_ENC_HEX), VXEC_OK);
    EXPECT_EQ(std::string(text), std::string(pub) + "-" + priv);
    size_t len = sizeof text;
    ASSERT_EQ(cc25519NewKey(text, &len, CC_ENC_HEX_LOWER), VXEC_OK);
    std::string lower = std::string(pub) + "-" + priv;
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(std::string(text), lower);
  }
}

TEST_F(CcBox, BoxUsesTheSharedSecretOfRfc7748) {
  // These 17 bytes are the random part of a nonce. One guard byte, four time bytes, a zero and the
  // side byte complete its 24 bytes.
  const std::string prefix = fromHex("0102030405060708090A0B0C0D0E0F1011");
  Out message;
  {
    nuvacor::ScopedRandomSource fixed(fixedBytes(prefix));
    message = encrypt("hello", kAliceKey, kBobPub);
  }
  ASSERT_EQ(message.rc, VXEC_OK) << ccGetError();
  // The head is 64 + 1 + 48 + 1 = 114 characters. The payload is 5 text bytes, a NUL and 32 bytes
  // of overhead, 38 bytes or 76 hex digits, so the message has 190 characters.
  ASSERT_EQ(message.text.size(), 114u + 2 * (5 + 33));
  EXPECT_EQ(piece(message.text, CC_PIECE_KEY), kAlicePub);
  /* A fresh nonce: the prefix, guard 0, the time, 0, side 1 (Alice's key is
   * the smaller at byte 0). */
  EXPECT_EQ(piece(message.text, CC_PIECE_NONCE), "0102030405060708090A0B0C0D0E0F1011" "00" "6553F100" "00" "01");
  const std::string payload = fromHex(piece(message.text, CC_PIECE_PAYLOAD));
  ASSERT_EQ(payload.size(), 38u);
  // The 38 payload bytes are 16 zeros, the 16-byte authenticator and 6 encrypted bytes. The zeros
  // are the padding that NaCl's open call expects in front of a box, so the payload can go to it
  // unchanged.
  EXPECT_EQ(payload.substr(0, 16), std::string(16, '\0'));

  /* Open it without the library: the box key is HSalsa20 of the RFC's
   * shared secret. */
  const std::string shared = fromHex(kShared);
  const std::string nonce = fromHex(piece(message.text, CC_PIECE_NONCE));
  const unsigned char zero[16] = {};
  // HSalsa20 reads 16 bytes of this constant; the NUL of the literal is not part of it.
  const unsigned char sigma[] = "expand 32-byte k";
  unsigned char key[32];
  CryptoPP::NaCl::crypto_core_hsalsa20(key, zero, reinterpret_cast<const unsigned char *>(shared.data()), sigma);
  std::string opened(payload.size(), '\0');
  ASSERT_EQ(CryptoPP::NaCl::crypto_box_open_afternm(reinterpret_cast<unsigned char *>(opened.data()),
                                                    reinterpret_cast<const unsigned char *>(payload.data()),
                                                    payload.size(), reinterpret_cast<const unsigned char *>(nonce.data()),
                                                    key),
            0);
  // NaCl puts 32 zero bytes before the opened message. Length 6 includes the NUL, which is
  // encrypted along with the text.
  EXPECT_EQ(opened.substr(32), std::string("hello", 6));

  const Out plain = decrypt(message.text, kBobKey, nullptr);
  ASSERT_EQ(plain.rc, VXEC_OK) << ccGetError();
  EXPECT_EQ(piece(plain.text, CC_PIECE_PAYLOAD), "hello");
  // Decryption keeps the head as it was, so the sender's key and nonce can be read from the opened
  // text as well.
  EXPECT_EQ(plain.text.substr(0, 114), message.text.substr(0, 114));
}

TEST_F(CcBox, NaclTestVectorThroughThePayloadLayout) {
  /* The NaCl box test: Alice's key to Bob's, its nonce and its 131-byte
   * message, whose box is given without the 16 leading zero bytes. */
  const std::string nonce = "69696EE955B62B73CD62BDA875FC73D68219E0036B7A0B37";
  const std::string box =
      "F3FFC7703F9400E52A7DFB4B3D3305D98E993B9F48681273C29650BA32FC76CE48332EA7164D96A4476FB8C531A1186AC0DFC17C98DCE87B4D"
      "A7F011EC48C97271D2C20F9B928FE2270D6FB863D51738B48EEEE314A7CC8AB932164548E526AE90224368517ACFEABD6BB3732BC0E9DA9983"
      "2B61CA01B6DE56244A9E88D5F9B37973F622A43D14A6599B1F654CB45A74E355A5";
  // The 32 zero digits restore the 16 leading bytes that the payload layout carries. The nonce
  // ends in 37, an odd byte, which suits Alice as side 1 and so passes the parity check.
  const std::string message = std::string(kAlicePub) + "-" + nonce + "-" + std::string(32, '0') + box;

  /* The box opens (the authenticator holds), but the NaCl message is not a
   * NUL-terminated text, so it is refused rather than handed out unended. */
  EXPECT_EQ(decrypt(message, kBobKey, nullptr).rc, VXEC_GENERAL);
  EXPECT_STREQ(ccGetError(), "the opened message is not terminated");

  std::string altered = message;
  // Digit 40 of the box is in its byte 20, past the 16-byte authenticator and so in the encrypted
  // message. The different error text shows that the authenticator is checked before the
  // terminator.
  altered[114 + 32 + 40] = altered[114 + 32 + 40] == '0' ? '1' : '0';
  EXPECT_EQ(decrypt(altered, kBobKey, nullptr).rc, VXEC_GENERAL);
  EXPECT_STREQ(ccGetError(), "failed to decrypt cipher buffer");
}

TEST_F(CcBox, NonceSchemeOfAnExchange) {
  const Out request = encrypt("request", kAliceKey, kBobPub);
  ASSERT_EQ(request.rc, VXEC_OK);
  const std::string requestNonce = piece(request.text, CC_PIECE_NONCE);
  // The side byte is the last of the nonce, digits 46 and 47. Alice's messages carry odd values
  // there and Bob's even ones.
  ASSERT_EQ(requestNonce.substr(46), "01");

  /* Bob answers within the same second: Alice's nonce plus one. */
  const Out quick = encrypt("answer", kBobKey, piece(request.text, CC_PIECE_KEY_NONCE));
  ASSERT_EQ(quick.rc, VXEC_OK) << ccGetError();
  EXPECT_EQ(piece(quick.text, CC_PIECE_NONCE), requestNonce.substr(0, 46) + "02");

  /* Bob answers later: Alice's prefix, the new time, 0 and side 2. */
  now_ += 5;
  const Out later = encrypt("answer", kBobKey, request.text);
  ASSERT_EQ(later.rc, VXEC_OK) << ccGetError();
  // The first 36 digits are the 17 random bytes and the guard byte. They stay the same through an
  // exchange, which ties an answer to its request.
  EXPECT_EQ(piece(later.text, CC_PIECE_NONCE), requestNonce.substr(0, 36) + "6553F105" "00" "02");

  /* Alice opens both answers with her request as the last nonce. */
  for (const Out &answer : {quick, later}) {
    const Out opened = decrypt(answer.text, kAliceKey, request.text.c_str());
    ASSERT_EQ(opened.rc, VXEC_OK) << ccGetError();
    EXPECT_EQ(piece(opened.text, CC_PIECE_PAYLOAD), "answer");
  }

  /* The same answer replayed to another request of Alice's. */
  const Out otherRequest = encrypt("request", kAliceKey, kBobPub);
  // The other request drew its own random prefix, so the prefixes differ although both were made
  // in the same second.
  EXPECT_EQ(decrypt(quick.text, kAliceKey, otherRequest.text.c_str()).rc, VXEC_PROTOCOL_ERROR);
  EXPECT_STREQ(ccGetError(), "nonce mismatch");

  /* An answer whose stamp is the request's own. */
  std::string stale = quick.text;
  // This nonce also has the wrong parity for Bob and no longer fits the box. The error expected
  // below therefore fixes the order: the comparison with the last nonce comes before the parity
  // check and the opening.
  stale.replace(65, 48, requestNonce);
  EXPECT_EQ(decrypt(stale, kAliceKey, request.text.c_str()).rc, VXEC_PROTOCOL_ERROR);
  EXPECT_STREQ(ccGetError(), "nonce TS not bigger");

  /* A message carrying the receiver's own parity. */
  std::string sameParity = request.text;
  // Offset 111 is the side byte. The result is a protocol error and not a failed opening, so
  // parity is checked before the authenticator.
  sameParity.replace(65 + 46, 2, "02");
  EXPECT_EQ(decrypt(sameParity, kBobKey, nullptr).rc, VXEC_PROTOCOL_ERROR);
  EXPECT_STREQ(ccGetError(), "nonce TS not the right modulus");

  // The side comes from comparing the two public keys, so equal keys would leave both parties
  // without a side.
  EXPECT_EQ(encrypt("x", kAliceKey, kAlicePub).rc, VXEC_PROTOCOL_ERROR);
  EXPECT_STREQ(ccGetError(), "equal ECC keys are not supported");

  /* A count that would run into the guard byte. */
  const std::string full = std::string(kAlicePub) + "-" + requestNonce.substr(0, 36) + "FFFFFFFFFFFF";
  EXPECT_EQ(encrypt("x", kBobKey, full).rc, VXEC_PROTOCOL_ERROR);
  EXPECT_STREQ(ccGetError(), "timestamp increment bumped TS+");
}

/* Answering one request twice used to repeat its nonce (same keystream,
 * same authenticator key). Every answer now has a nonce of its own, and
 * each still opens against its request. */
TEST_F(CcBox, AnswersToOneRequestNeverShareANonce) {
  const Out first = encrypt("first request", kAliceKey, kBobPub);
  const Out second = encrypt("second request", kAliceKey, kBobPub);
  ASSERT_EQ(first.rc, VXEC_OK);
  ASSERT_EQ(second.rc, VXEC_OK);
  const std::string firstNonce = piece(first.text, CC_PIECE_NONCE);

  std::set<std::string> nonces;
  // Each call answers the same request text again, so a distinct nonce can only come from what the
  // library remembers between calls. The set catches a repeat across both requests, and opening
  // the answer shows that a counted-up nonce still passes the checks.
  auto answer = [&](const Out &request, const std::string &text) {
    const Out boxed = encrypt(text, kBobKey, request.text);
    EXPECT_EQ(boxed.rc, VXEC_OK) << ccGetError();
    const std::string nonce = piece(boxed.text, CC_PIECE_NONCE);
    EXPECT_TRUE(nonces.insert(nonce).second) << "nonce used twice: " << nonce;
    const Out opened = decrypt(boxed.text, kAliceKey, request.text.c_str());
    EXPECT_EQ(opened.rc, VXEC_OK) << ccGetError();
    EXPECT_EQ(piece(opened.text, CC_PIECE_PAYLOAD), text);
    return nonce;
  };
  /* Within one second, answers alternating between the requests. */
  EXPECT_EQ(answer(first, "a1"), firstNonce.substr(0, 46) + "02");
  answer(second, "b1");
  // Counting goes in steps of two, 02, 04, 06, which keeps the byte even for Bob's side. The
  // answer to the other request in between does not disturb the count.
  EXPECT_EQ(answer(first, "a2"), firstNonce.substr(0, 46) + "04");
  EXPECT_EQ(answer(first, "a3"), firstNonce.substr(0, 46) + "06");
  answer(second, "b2");
  /* Later answers take the new time, once; then they count on from it. */
  now_ += 1;
  EXPECT_EQ(answer(first, "a4"), firstNonce.substr(0, 36) + "6553F101" "00" "02");
  EXPECT_EQ(answer(first, "a5"), firstNonce.substr(0, 36) + "6553F101" "00" "04");
  // Five answers to the first request and two to the second.
  EXPECT_EQ(nonces.size(), 7u);
}

TEST_F(CcBox, SizesAndEmptyMessages) {
  size_t len = 0;
  /* The size query reads no key. */
  EXPECT_EQ(cc25519Encrypt("abc", "not a key", "nor this", nullptr, &len, CC_ENC_HEX), VXEC_OUT_OF_MEMORY);
  // The head of 114, two digits for each of 3 + 33 payload bytes and the NUL: 114 + 72 + 1 = 187.
  EXPECT_EQ(len, 2 * 3 + 181u);
  // The query before left 187 here, more than the next one needs, so the capacity must go back to
  // 0.
  len = 0;
  EXPECT_EQ(cc25519Encrypt("abc", "-", "-", nullptr, &len, CC_ENC_ZBASE32), VXEC_OUT_OF_MEMORY);
  // In this encoding a key takes 52 characters and a nonce 39, so the head and the NUL make 94.
  // The 36 payload bytes are 288 bits, rounded up to 58 characters of 5 bits, 152 in all.
  EXPECT_EQ(len, 94 + (8 * 36 + 4) / 5u);

  const Out empty = encrypt("", kAliceKey, kBobPub);
  ASSERT_EQ(empty.rc, VXEC_OK);
  // An empty text still has its NUL encrypted: 33 bytes, 66 digits.
  EXPECT_EQ(piece(empty.text, CC_PIECE_PAYLOAD).size(), 66u);
  len = 0;
  EXPECT_EQ(cc25519Decrypt(empty.text.c_str(), kBobKey.c_str(), nullptr, nullptr, &len, CC_ENC_HEX),
            VXEC_OUT_OF_MEMORY);
  EXPECT_EQ(len, 115u);
  // An empty last nonce counts as none, like a null pointer.
  const Out opened = decrypt(empty.text, kBobKey, "");
  ASSERT_EQ(opened.rc, VXEC_OK);
  EXPECT_EQ(opened.text.size(), 114u);

  const Out text = encrypt("twelve bytes", kAliceKey, kBobPub);
  len = 0;
  EXPECT_EQ(cc25519Decrypt(text.text.c_str(), kBobKey.c_str(), nullptr, nullptr, &len, CC_ENC_HEX),
            VXEC_OUT_OF_MEMORY);
  // The head, the 12 characters and the NUL; the 32 bytes of overhead are gone.
  EXPECT_EQ(len, 115u + 12);

  /* Strings too short for the overhead, or for the box's own 32 bytes. */
  for (size_t chars : {113u, 114u + 62}) {
    len = 0;
    EXPECT_EQ(cc25519Decrypt(text.text.substr(0, chars).c_str(), kBobKey.c_str(), nullptr, nullptr, &len,
                             CC_ENC_HEX),
              VXEC_INVALID_PARAMETER);
    EXPECT_EQ(ccGetError(), "invalid cipher length of " + std::to_string(chars) + " bytes.");
  }
}

TEST_F(CcBox, TamperedPayloadsAndMalformedPieces) {
  const Out message = encrypt("a secret answer", kAliceKey, kBobPub);
  ASSERT_EQ(message.rc, VXEC_OK);
  // Bytes 16 and 31 are the ends of the authenticator. Byte 32 is the first encrypted byte and 47
  // the last, the NUL after the 15 characters.
  for (size_t byte : {16u, 31u, 32u, 47u}) {
    std::string altered = message.text;
    char &c = altered[114 + 2 * byte];
    // Swapping with a second letter makes sure the digit changes even where it was already A.
    c = c == 'A' ? 'B' : 'A';
    EXPECT_EQ(decrypt(altered, kBobKey, nullptr).rc, VXEC_GENERAL) << byte;
    EXPECT_STREQ(ccGetError(), "failed to decrypt cipher buffer");
  }
  /* The 16 leading bytes are not covered by the authenticator. */
  std::string lead = message.text;
  lead[114] = '7';
  EXPECT_EQ(decrypt(lead, kBobKey, nullptr).rc, VXEC_OK);

  // 128 characters and the NUL make 129; the length in the error text includes the terminator.
  EXPECT_EQ(decrypt(message.text, kBobKey.substr(0, 128), nullptr).rc, VXEC_PROTOCOL_ERROR);
  EXPECT_STREQ(ccGetError(), "wrong key length of 129 instead of 130");
  EXPECT_EQ(encrypt("x", kAliceKey, std::string(kBobPub).substr(1)).rc, VXEC_PROTOCOL_ERROR);
  EXPECT_STREQ(ccGetError(), "wrong key length of 64 instead of 65");
  std::string noDash = kAliceKey;
  // Index 64 is where the dash between the two halves must stand, so the length is right and the
  // delimiter check is what fails.
  noDash[64] = '+';
  EXPECT_EQ(encrypt("x", noDash, kBobPub).rc, VXEC_PROTOCOL_ERROR);
  EXPECT_STREQ(ccGetError(), "key delimiter not in the right place");

  /* Pieces of the right length with characters outside the alphabet do not
   * decode to whole keys or nonces. */
  std::string badKey = kBobPub;
  badKey[7] = 'G';
  EXPECT_EQ(encrypt("x", kAliceKey, badKey).rc, VXEC_PROTOCOL_ERROR);
  std::string badNonce = message.text;
  // Index 70 lies within the nonce, which covers 65 to 112; index 3 below lies within the sender's
  // key.
  badNonce[70] = 'z';
  EXPECT_EQ(decrypt(badNonce, kBobKey, nullptr).rc, VXEC_PROTOCOL_ERROR);
  std::string badSender = message.text;
  badSender[3] = ' ';
  EXPECT_EQ(decrypt(badSender, kBobKey, nullptr).rc, VXEC_PROTOCOL_ERROR);
}

TEST_F(CcBox, ZBase32KeysAndMessages) {
  char alice[106], bob[106];
  // One byte too few for 52 + 1 + 52 characters and the NUL. The refused call stores 106 in len,
  // and the next call uses that as its capacity.
  size_t len = 105;
  EXPECT_EQ(cc25519NewKey(alice, &len, CC_ENC_ZBASE32), VXEC_OUT_OF_MEMORY);
  EXPECT_EQ(len, 106u);
  ASSERT_EQ(cc25519NewKey(alice, &len, CC_ENC_ZBASE32), VXEC_OK);
  ASSERT_EQ(cc25519NewKey(bob, nullptr, CC_ENC_ZBASE32), VXEC_OK);
  EXPECT_EQ(std::strlen(alice), 105u);
  EXPECT_EQ(alice[52], '-');
  const std::string bobPub(bob, 52);

  const Out request = encrypt("{\"keys\":[1,2]}", alice, bobPub, CC_ENC_ZBASE32);
  ASSERT_EQ(request.rc, VXEC_OK) << ccGetError();
  EXPECT_EQ(request.text[52], '-');
  // The second dash follows the 39 nonce characters: 52 + 1 + 39 = 92.
  EXPECT_EQ(request.text[92], '-');
  const Out opened = decrypt(request.text, bob, nullptr, CC_ENC_ZBASE32);
  ASSERT_EQ(opened.rc, VXEC_OK) << ccGetError();
  EXPECT_EQ(piece(opened.text, CC_PIECE_PAYLOAD, CC_ENC_ZBASE32), "{\"keys\":[1,2]}");

  // The keys are random here, so either party may have the smaller key and the odd side; the
  // exchange must work both ways round.
  const Out answer = encrypt("ok", bob, request.text, CC_ENC_ZBASE32);
  ASSERT_EQ(answer.rc, VXEC_OK) << ccGetError();
  EXPECT_EQ(decrypt(answer.text, alice, request.text.c_str(), CC_ENC_ZBASE32).rc, VXEC_OK) << ccGetError();
}

TEST_F(CcBox, PiecesAndArgumentChecks) {
  const Out message = encrypt("abc", kAliceKey, kBobPub);
  ASSERT_EQ(message.rc, VXEC_OK);
  // The joined piece ends before the second dash: 64 + 1 + 48 = 113 characters.
  EXPECT_EQ(piece(message.text, CC_PIECE_KEY_NONCE), message.text.substr(0, 113));
  EXPECT_EQ(piece(kBobPub, CC_PIECE_KEY), kBobPub);
  // A nonce may end at the end of the string as well as at a dash, so a stored key and nonce can
  // be read without a payload.
  EXPECT_EQ(piece(message.text.substr(0, 113), CC_PIECE_NONCE), message.text.substr(65, 48));

  const char *at = nullptr;
  size_t len = 0;
  EXPECT_EQ(cc25519Get(kBobPub, CC_PIECE_NONCE, &at, &len, CC_ENC_HEX), VXEC_PROTOCOL_ERROR);
  EXPECT_STREQ(ccGetError(), "delimiter is not set getting nonce");
  EXPECT_EQ(cc25519Get(message.text.substr(0, 113).c_str(), CC_PIECE_PAYLOAD, &at, &len, CC_ENC_HEX),
            VXEC_PROTOCOL_ERROR);
  EXPECT_STREQ(ccGetError(), "delimiter is not set getting payload");
  EXPECT_EQ(cc25519Get("short", CC_PIECE_KEY, &at, &len, CC_ENC_HEX), VXEC_PROTOCOL_ERROR);
  EXPECT_STREQ(ccGetError(), "delimiter is not set getting key");
  EXPECT_EQ(cc25519Get(kBobPub, 34, &at, &len, CC_ENC_HEX), VXEC_INVALID_PARAMETER);
  EXPECT_STREQ(ccGetError(), "unsupported message piece [34].");
  // Piece 0 counts as a missing argument, while 34 above is a value that names no piece.
  EXPECT_EQ(cc25519Get(kBobPub, 0, &at, &len, CC_ENC_HEX), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(cc25519Get(kBobPub, CC_PIECE_KEY, &at, &len, CC_ENC_BASE64), VXEC_INVALID_PARAMETER);
  EXPECT_STREQ(ccGetError(), "unsupported encoding [23].");

  EXPECT_EQ(cc25519NewKey(nullptr, nullptr, CC_ENC_HEX), VXEC_PARAMETER_NOT_SET);
  // The buffer is missing here too, yet the encoding error is reported, so the encoding is checked
  // first.
  EXPECT_EQ(cc25519NewKey(nullptr, nullptr, CC_ENC_RAW), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(cc25519Encrypt(nullptr, "k", "p", nullptr, &len, CC_ENC_HEX), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(cc25519Decrypt(message.text.c_str(), kBobKey.c_str(), nullptr, nullptr, nullptr, CC_ENC_HEX),
            VXEC_PARAMETER_NOT_SET);
}

}  // namespace
