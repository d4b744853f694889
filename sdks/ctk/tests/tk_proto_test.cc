/*
 * Checks the wire format of provider messages: how a request is encrypted and signed, how a reply
 * is verified and decrypted, and how status, code and error text are read from it. The fixture
 * hands every test a context with a ready session, and the helpers rebuild signatures and ciphers
 * independently, so both directions are compared with values worked out here. The signature is a
 * SHA-256 over the clear word, iv, cipher text and key, joined by colons. The status tests share
 * the per-thread lastStatus and set it before each call whose effect on it they check.
 */
#include "tk_proto.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <thread>

#include "lnuvacor.h"
#include "tk_context.h"
#include "tk_misc.h"
#include "tk_session.h"
#include "vu_json.h"
#include "vu_memory.h"
#include "vu_string.h"

namespace {

// 64 hex digits, that is the 32 bytes an AES-256 key needs. The same text also ends the string
// that is signed, so its letter case matters there.
constexpr const char kKey[] = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
constexpr const char kCipher[] = "cbc-aes-256";

struct JsonDeleter {
  void operator()(json *j) const { vuJsonFree(j); }
};
using Json = std::unique_ptr<json, JsonDeleter>;

// A parse failure is reported without ending the test, so the caller then goes on with a null
// tree.
Json parse(const std::string &text) {
  int32_t rc = 0;
  Json tree(vuJsonParse(text.c_str(), &rc));
  EXPECT_NE(tree, nullptr) << text;
  return tree;
}

// Gives the digest as upper-case hex. The buffer holds 64 digits and the terminator, and len goes
// in as the capacity.
std::string sha256(const std::string &text) {
  char hash[65] = {};
  size_t len = sizeof hash;
  EXPECT_EQ(ccStringHash(text.c_str(), "sha-256", CC_ENC_HEX, hash, &len), VXEC_OK);
  return hash;
}

// takeText takes over the cipher buffer. A null result becomes an empty string after the failed
// expectation has been recorded.
std::string encrypt(const std::string &plain, const std::string &iv) {
  char *cipher = nullptr;
  EXPECT_EQ(tkEncryptString(kCipher, plain.c_str(), kKey, iv.c_str(), &cipher), VXEC_OK);
  return vu::takeText(cipher).value_or("");
}

/* A context holding a connected session under kKey. */
class ProtoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(newContext(&ctx_, nullptr, nullptr, nullptr, nullptr), VXEC_OK);
    // Zeroed memory leaves every field not set below empty. The key and url are heap copies, while
    // cipher points at the constant.
    auto *sess = static_cast<tkSession *>(calloc(1, sizeof(tkSession)));
    sess->type = TK_TYPE_SESSION;
    sess->cipher = kCipher;
    sess->key = strdup(kKey);
    sess->url = strdup("http://127.0.0.1:9/vexano2.php?s1");
    sess->connected = true;
    ctx_->sess = sess;
    // Starts each test without error text left by an earlier one on this thread.
    tkClearError();
  }
  void TearDown() override { freeContext(ctx_); }

  /* An encoded reply as the provider makes it. */
  static std::string encodedReply(const std::string &status, const std::string &payload, bool lowerSig = false) {
    const std::string iv = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";
    const std::string encData = encrypt(payload, iv);
    // The key is part of the signed text, so changing the status, iv or cipher text without it
    // gives a different digest. With lowerSig the same digest is sent in lower case.
    std::string sig = sha256(status + ":" + iv + ":" + encData + ":" + kKey);
    if (lowerSig) {
      for (char &c : sig) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return "{\"status\":\"" + status + "\",\"iv\":\"" + iv + "\",\"encData\":\"" + encData + "\",\"sig\":\"" + sig +
           "\"}";
  }

  tkctx *ctx_ = nullptr;
};

TEST_F(ProtoTest, EncodedRequestCarriesOpInClearAndSignedCipherOfTheJson) {
  // The "secret" member gives a phrase to search for in the encoded body, where it must not appear
  // in clear.
  const std::string plain = R"({"op":"newTransaction","boxId":"B-1","secret":"only inside"})";
  char *out = nullptr;
  ASSERT_EQ(encodeRequest(ctx_, "newTransaction", plain.c_str(), &out), VXEC_OK);
  const std::string body = vu::takeText(out).value_or("");
  Json tree = parse(body);
  const std::string iv = vuJsonKeyStr(tree.get(), "iv", nullptr);
  const std::string encData = vuJsonKeyStr(tree.get(), "encData", nullptr);
  const std::string sig = vuJsonKeyStr(tree.get(), "sig", nullptr);
  // Pins the exact text, including the spaces and the order of members, which comparing parsed
  // trees would not notice.
  EXPECT_EQ(body, "{ \"op\": \"newTransaction\", \"iv\": \"" + iv + "\", \"encData\": \"" + encData +
                      "\", \"sig\": \"" + sig + "\"}");
  auto upperHex = [](const std::string &t) {
    return !t.empty() && t.find_first_not_of("0123456789ABCDEF") == std::string::npos;
  };
  // 32 hex digits are 16 bytes, one AES block.
  EXPECT_EQ(iv.size(), 32u);
  EXPECT_TRUE(upperHex(iv) && upperHex(encData) && upperHex(sig)) << body;
  EXPECT_EQ(body.find("only inside"), std::string::npos);
  // In a request the op stands where a reply has its status, so the op sent in clear is covered by
  // the signature too.
  EXPECT_EQ(sig, sha256("newTransaction:" + iv + ":" + encData + ":" + kKey));
  char *decrypted = nullptr;
  ASSERT_EQ(tkDecryptString(kCipher, encData.c_str(), kKey, iv.c_str(), &decrypted), VXEC_OK);
  EXPECT_EQ(vu::takeText(decrypted).value_or(""), plain);

  char *again = nullptr;
  ASSERT_EQ(encodeRequest(ctx_, "newTransaction", plain.c_str(), &again), VXEC_OK);
  EXPECT_NE(vu::takeText(again).value_or(""), body) << "a new iv for every request";
}

TEST_F(ProtoTest, EncodingNeedsASession) {
  char *out = nullptr;
  // Storing the return value replaces the freed pointer, which TearDown would otherwise hand to
  // freeContext.
  ctx_->sess = freeSession(ctx_->sess);
  EXPECT_EQ(encodeRequest(ctx_, "op", "{}", &out), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(encodeRequest(nullptr, "op", "{}", &out), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(out, nullptr);
}

// Each row gives the status held before the call, the code returned and the status afterwards. OK
// sets 0 and INVALID sets 1, ERROR keeps the old value, and an unknown, missing or non-text status
// sets 2. Without a numeric code, INVALID and ERROR return VXEC_PROTOCOL_ERROR.
TEST(ParseStatus, CodesAndThreadStatus) {
  struct Case {
    const char *reply;
    int32_t before;
    int32_t code;
    int32_t after;
  } cases[] = {
      {R"({"status":"OK","code":7})", 2, 0, 0},                     // OK wins over any code
      {R"({"status":"INVALID","code":10})", 0, 10, 1},              //
      {R"({"status":"INVALID"})", 0, VXEC_PROTOCOL_ERROR, 1},       //
      {R"({"status":"ERROR","code":12})", 1, 12, 1},                // ERROR leaves the status
      {R"({"status":"ERROR"})", 0, VXEC_PROTOCOL_ERROR, 0},         //
      {R"({"status":"ERROR","code":"12"})", 1, VXEC_PROTOCOL_ERROR, 1},  // a code text is no code
      {R"({"status":"MAYBE","code":3})", 0, 3, 2},                  //
      {R"({"code":3})", 0, 3, 2},                                   // no status at all
      {R"({"status":7,"code":4})", 1, 4, 2},                        //
  };
  for (const auto &c : cases) {
    // Seeding makes the effect visible: the first row starts at 2 to show that OK resets it, and
    // ERROR is tried from both 0 and 1.
    lastStatus = c.before;
    Json tree = parse(c.reply);
    EXPECT_EQ(parseStatus(tree.get()), c.code) << c.reply;
    EXPECT_EQ(lastStatus, c.after) << c.reply;
  }
  lastStatus = 1;
  EXPECT_EQ(parseStatus(nullptr), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(lastStatus, 1);
}

TEST(ParseStatus, DescriptionBecomesTheErrorOnlyWhenGiven) {
  // This text must survive a reply without "desc"; only the second reply may replace it.
  TK_SET_ERROR("earlier");
  Json plain = parse(R"({"status":"ERROR"})");
  EXPECT_EQ(parseStatus(plain.get()), VXEC_PROTOCOL_ERROR);
  EXPECT_STREQ(ytkLastError(), "earlier");
  Json described = parse(R"({"status":"ERROR","code":33,"desc":"quota exceeded"})");
  EXPECT_EQ(parseStatus(described.get()), 33);
  EXPECT_STREQ(ytkLastError(), "quota exceeded");
}

TEST(ParseStatus, LastStatusIsPerThread) {
  lastStatus = 1;
  // -1 is no status value, so a thread that never stored its result would be noticed.
  int32_t seen = -1;
  std::thread other([&] {
    Json ok = parse(R"({"status":"OK"})");
    // The other thread moves its own copy from 2 to 0, while this thread's copy must stay 1.
    lastStatus = 2;
    parseStatus(ok.get());
    seen = lastStatus;
  });
  other.join();
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(lastStatus, 1);
}

TEST_F(ProtoTest, EncodedReplyIsCheckedAndDecrypted) {
  const std::string payload = R"({"emails":["a@example.org","b@example.org"]})";
  Json reply = parse(encodedReply("OK", payload));
  char *out = nullptr;
  ASSERT_EQ(parseEncoded(ctx_, reply.get(), &out), VXEC_OK);
  EXPECT_EQ(vu::takeText(out).value_or(""), payload);
}

TEST_F(ProtoTest, EncodedReplyRefusals) {
  const std::string good = encodedReply("OK", R"({"a":1})");
  // Rebuilds the good reply with one member left out. A comma is added only once text is longer
  // than the opening brace, so the JSON stays valid whichever member is missing.
  auto without = [&](const std::string &member) {
    Json tree = parse(good);
    std::string text = "{";
    for (const char *key : {"status", "iv", "encData", "sig"}) {
      if (key == member) continue;
      if (text.size() > 1) text += ",";
      text += std::string("\"") + key + "\":\"" + vuJsonKeyStr(tree.get(), key, nullptr) + "\"";
    }
    return text + "}";
  };
  std::string tampered = good;
  // 11 is the length of the searched text, quotes and colon included, so enc is the index of the
  // first cipher digit.
  const size_t enc = tampered.find("\"encData\":\"") + 11;
  // The replacement is another upper-case hex digit, so the cipher text stays well formed and just
  // the signature no longer fits.
  tampered[enc] = tampered[enc] == 'A' ? 'B' : 'A';
  // A missing member is a protocol error, while a complete reply with a wrong signature is
  // VXEC_INVALID_HMAC. In the row that replaces the status, index 11 is the O of OK, since
  // {"status":" takes up indexes 0 to 10.
  struct Case {
    std::string reply;
    int32_t code;
  } cases[] = {
      {without("status"), VXEC_PROTOCOL_ERROR},
      {without("encData"), VXEC_PROTOCOL_ERROR},
      {without("iv"), VXEC_PROTOCOL_ERROR},
      {without("sig"), VXEC_PROTOCOL_ERROR},
      {encodedReply("OK", R"({"a":1})", true), VXEC_INVALID_HMAC},  // the right digest in lower case
      {encodedReply("OK", R"({"a":1})").replace(11, 2, "NO"), VXEC_INVALID_HMAC},  // status is signed
      {tampered, VXEC_INVALID_HMAC},
  };
  for (const auto &c : cases) {
    Json tree = parse(c.reply);
    char *out = nullptr;
    EXPECT_EQ(parseEncoded(ctx_, tree.get(), &out), c.code) << c.reply;
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_TRUE(tkSessionConnected(ctx_->sess)) << "a bad signature leaves the session";
}

TEST_F(ProtoTest, UndecryptableReplyGivesTheCiphersCode) {
  const std::string iv = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";
  const std::string encData = "ABC";  // odd, and no whole block
  // The signature is correct for the bad cipher text, so the reply passes that check and the
  // failure has to come from decryption.
  const std::string sig = sha256("OK:" + iv + ":" + encData + ":" + kKey);
  Json tree = parse(R"({"status":"OK","iv":")" + iv + R"(","encData":")" + encData + R"(","sig":")" + sig + "\"}");
  char *out = nullptr;
  const int32_t rc = parseEncoded(ctx_, tree.get(), &out);
  // The exact code is left to the cipher; it just has to differ from success and from a signature
  // failure.
  EXPECT_NE(rc, VXEC_OK);
  EXPECT_NE(rc, VXEC_INVALID_HMAC);
  EXPECT_EQ(out, nullptr);
}

TEST(ConstantTimeEquals, SameResultAsComparison) {
  // Covers equal texts, letter case, a length where one text is a prefix of the other, and a
  // difference in the last character alone.
  EXPECT_TRUE(tkConstantTimeEquals("", ""));
  EXPECT_TRUE(tkConstantTimeEquals("ABC", "ABC"));
  EXPECT_FALSE(tkConstantTimeEquals("ABC", "abc"));
  EXPECT_FALSE(tkConstantTimeEquals("ABC", "ABCD"));
  EXPECT_FALSE(tkConstantTimeEquals("ABD", "ABC"));
}

TEST(MsgTypeTables, LettersAndWords) {
  // Type 3 has a word but no letter, and 6 and 7 share a word but not a letter. Types outside the
  // table, such as -1 and 8, give empty strings; a null pointer would fail EXPECT_STREQ.
  struct Case {
    int32_t type;
    const char *letter;
    const char *word;
  } cases[] = {{2, "", ""},          {3, "", "orvinel"},        {4, "P", "felcast"}, {5, "A", "dunmaro"},
               {6, "X", "koravel"}, {7, "XO", "koravel"}, {8, "", ""},          {-1, "", ""}};
  for (const auto &c : cases) {
    EXPECT_STREQ(getMsgTypeProtocol(c.type), c.letter) << c.type;
    EXPECT_STREQ(getMsgTypeField(c.type), c.word) << c.type;
  }
}

}  // namespace
