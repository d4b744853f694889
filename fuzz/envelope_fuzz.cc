/*
 * The protocol envelope: status replies and encoded replies. Input: a reply
 * text. It is read for its status and, as an encoded reply, checked and
 * decrypted under a fixed session. Then its members are signed correctly:
 * such a reply must pass the signature check, and a payload encrypted under
 * the session must come back exactly.
 */
#include <stdlib.h>

#include <string>

#include "fuzz_input.h"
#include "tk_misc.h"
#include "tk_proto.h"
#include "tk_session.h"
#include "vu_json.h"
#include "vu_memory.h"

namespace {

constexpr char kKey[] = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
constexpr char kIv[] = "0F0E0D0C0B0A09080706050403020100";

std::string sign(const std::string &status, const std::string &iv, const std::string &data) {
  vu::UniqueText digest(tkSHA256((status + ":" + iv + ":" + data + ":" + kKey).c_str()));
  return digest == nullptr ? std::string() : digest.get();
}

/* A reply with the given members, signed under the session key. */
std::string signedReply(const std::string &status, const std::string &iv, const std::string &data) {
  vu::UniqueJson out(vuJsonStart(true));
  const std::string sig = sign(status, iv, data);
  if (vuJsonSetKeyStr(out.get(), "status", status.c_str()) != 0 || vuJsonSetKeyStr(out.get(), "iv", iv.c_str()) != 0 ||
      vuJsonSetKeyStr(out.get(), "encData", data.c_str()) != 0 || vuJsonSetKeyStr(out.get(), "sig", sig.c_str()) != 0) {
    return {};  // not UTF-8: the writer refuses it
  }
  const char *text = nullptr;
  if (vuJsonWrite(out.get(), &text) != 0) fuzz::fail("the writer cannot close a reply");
  return text;
}

/* parseEncodedFor on a reply text; its code, the payload in *payload. */
int32_t decode(const tkSession &sess, const std::string &reply, std::string *payload) {
  int32_t rc = 0;
  vu::UniqueJson tree(vuJsonParse(reply.c_str(), &rc));
  if (tree == nullptr) fuzz::fail("a written reply does not read", fuzz::shown(reply));
  char *plain = nullptr;
  rc = parseEncodedFor(&sess, tree.get(), &plain);
  vu::UniqueText owned(plain);
  if (rc == 0 && payload != nullptr) *payload = plain == nullptr ? "" : plain;
  return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static char key[] = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
  tkSession sess{};
  sess.type = TK_TYPE_SESSION;
  sess.cipher = "cbc-aes-256";
  sess.key = key;

  const std::string text(reinterpret_cast<const char *>(data), size);
  int32_t rc = 0;
  vu::UniqueJson reply(vuJsonParse(text.c_str(), &rc));
  if (reply == nullptr) return 0;
  (void)parseStatus(reply.get());
  char *plain = nullptr;
  (void)parseEncodedFor(&sess, reply.get(), &plain);
  free(plain);
  tkSignedReply members{};
  (void)tkCheckSignedReply(&sess, reply.get(), "data", "no data", &members);

  const char *status = vuJsonKeyStr(reply.get(), "status", &rc);
  const char *iv = vuJsonKeyStr(reply.get(), "iv", &rc);
  const char *encData = vuJsonKeyStr(reply.get(), "encData", &rc);
  if (status == nullptr || iv == nullptr || encData == nullptr) return 0;

  /* The same members, signed: the signature must hold. */
  const std::string resigned = signedReply(status, iv, encData);
  if (!resigned.empty()) {
    rc = decode(sess, resigned, nullptr);
    FUZZ_CHECK(rc != VXEC_INVALID_HMAC && rc != VXEC_PROTOCOL_ERROR,
               "a correctly signed reply was refused with " + std::to_string(rc) + ": " + fuzz::shown(resigned));
  }

  /* The encData text as a payload, encrypted as the provider does. */
  char *cipher = nullptr;
  if (tkEncryptString(sess.cipher, encData, key, kIv, &cipher) != 0) return 0;
  vu::UniqueText ownedCipher(cipher);
  const std::string encoded = signedReply(status, kIv, cipher);
  FUZZ_CHECK(!encoded.empty(), "cannot write an encoded reply");
  std::string payload;
  rc = decode(sess, encoded, &payload);
  FUZZ_CHECK(rc == 0, "an encoded reply does not decode: " + std::to_string(rc));
  FUZZ_CHECK(payload == encData, fuzz::shown(encData) + " came back as " + fuzz::shown(payload));
  return 0;
}
