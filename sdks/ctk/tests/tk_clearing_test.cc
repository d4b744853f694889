/*
 * Transactions and key requests. The offline cases play the clearing
 * service with a key pair of their own; the end-to-end cases run against the
 * provider emulator's clearing service.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cc_box.h"
#include "tk_clearing.h"
#include "tk_container.h"
#include "tk_misc.h"
#include "tk_net_fixture.h"
#include "vu_json.h"
#include "vu_memory.h"

namespace {

using Text = vu::UniqueText;

const char *kHash = "AB00000000000000000000000000000000000000000000000000000000000001";

/* The clearing service's side of one exchange, in z-base-32. */
struct ClearingService {
  char pair[106] = {};
  ClearingService() {
    size_t len = sizeof pair;
    EXPECT_EQ(cc25519NewKey(pair, &len, CC_ENC_ZBASE32), VXEC_OK);
  }
  std::string publicKey() const { return std::string(pair, 52); }
  std::string open(const std::string &boxed) const {
    std::vector<char> out(boxed.size() + 1);
    size_t len = out.size();
    EXPECT_EQ(cc25519Decrypt(boxed.c_str(), pair, nullptr, out.data(), &len, CC_ENC_ZBASE32), VXEC_OK)
        << ccGetError();
    const char *plain = nullptr;
    size_t plainLen = 0;
    EXPECT_EQ(cc25519Get(out.data(), CC_PIECE_PAYLOAD, &plain, &plainLen, CC_ENC_ZBASE32), VXEC_OK);
    return plain == nullptr ? "" : std::string(plain, strnlen(plain, plainLen));
  }
  /* The key boxed as the answer to `request`. */
  std::string answer(const std::string &key, const std::string &request) const {
    size_t len = 0;
    EXPECT_EQ(cc25519Encrypt(key.c_str(), pair, request.c_str(), nullptr, &len, CC_ENC_ZBASE32), VXEC_OUT_OF_MEMORY);
    std::vector<char> out(len + 1);
    len = out.size();
    EXPECT_EQ(cc25519Encrypt(key.c_str(), pair, request.c_str(), out.data(), &len, CC_ENC_ZBASE32), VXEC_OK)
        << ccGetError();
    return out.data();
  }
};

class ClearingOfflineTest : public tknet::NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    savedKey_ = globalClearingKey;
    savedId_ = globalClearingId;
    key_ = service_.publicKey();
    globalClearingKey = key_.c_str();
    globalClearingId = 7;
    ASSERT_EQ(newMsg(ctx_, &msg_, YTK_KORAVEL), VXEC_OK);
    ASSERT_EQ(newCryptoObj(ctx_, &msg_->cr, false, nullptr, nullptr), VXEC_OK);
    msg_->cr->containerHash = vuStrDup(kHash);
  }
  void TearDown() override {
    freeMsg(msg_);
    globalClearingKey = savedKey_;
    globalClearingId = savedId_;
    NetTest::TearDown();
  }
  void setCertificate(const char *cert) {
    vuMapPutData(msg_->cr->headerMap, vuStrDup("certificate"), vuStrDup(cert), nullptr);
  }
  static vuJson reply(const std::string &text) {
    int32_t rc = VXEC_OK;
    vuJson tree = vuJsonParse(text.c_str(), &rc);
    EXPECT_NE(tree, nullptr) << text;
    return tree;
  }

  ClearingService service_;
  std::string key_;
  const char *savedKey_ = nullptr;
  int32_t savedId_ = 0;
  tkMessage *msg_ = nullptr;
};

TEST_F(ClearingOfflineTest, RequestBodies) {
  ASSERT_EQ(tkMsgSet(msg_, YTK_RECIPIENT, "a@example.org"), VXEC_OK);
  ASSERT_EQ(tkMsgSet(msg_, YTK_RECIPIENT, "b@example.org"), VXEC_OK);
  ASSERT_EQ(tkMsgSet(msg_, YTK_SENDER, "S@example.org"), VXEC_OK);
  ASSERT_EQ(tkMsgSet(msg_, YTK_SUBJECT, "Invitation"), VXEC_OK);
  ASSERT_EQ(tkMsgSet(msg_, YTK_DAYS, "9"), VXEC_OK);
  const std::string tx = tkTransactionJson(msg_, "BOXED");
  EXPECT_EQ(tx, R"({"protocol":"X","recipientAddress":"a@example.org,b@example.org","subject":"Invitation",)"
                R"("keyAndHash":"BOXED","clearingKeyId":7,"commAddress":"s@example.org","days":9})");

  Text a(tkSHA256("a@example.org"));
  Text b(tkSHA256("b@example.org"));
  globalClearingId = 6;
  EXPECT_EQ(tkKeyRequestJson(msg_, "BOXED"), std::string(R"({"clearingKeyId": 6, "cKeyAndHash": "BOXED", )") +
                                                 R"("recipientsHash": [")" + std::string(a.get(), 4) + R"(",")" +
                                                 std::string(b.get(), 4) + R"("], "protocol": ""})");
  tkMessage *none = nullptr;
  ASSERT_EQ(newMsg(ctx_, &none, YTK_KORAVEL), VXEC_OK);
  EXPECT_NE(tkKeyRequestJson(none, "X").find(R"("recipientsHash": [], )"), std::string::npos);
  EXPECT_NE(tkTransactionJson(none, "X").find(R"("recipientAddress":"")"), std::string::npos);
  freeMsg(none);
}

TEST_F(ClearingOfflineTest, RecipientKeyAndHashFollowsTheSendersIdentity) {
  std::string kh;
  ASSERT_EQ(tkRecipientKeyAndHash(msg_, &kh), VXEC_OK);
  EXPECT_EQ(kh, kHash) << "no certificate: the default identity";

  setCertificate("1|PUB|1024|RSA|DATE|1|Prov|organisation|Name|Org|0|");
  ASSERT_EQ(tkRecipientKeyAndHash(msg_, &kh), VXEC_OK);
  EXPECT_EQ(kh, kHash);

  vuMapRemoveData(msg_->cr->headerMap, "certificate", nullptr);
  setCertificate("7|PUB|1024|RSA|DATE|1|Prov|person|Name|Org|3|VAT");
  ASSERT_EQ(tkRecipientKeyAndHash(msg_, &kh), VXEC_OK);
  Text identity(tkSHA256("PUBDATENameOrgperson3"));
  EXPECT_EQ(kh, std::string(kHash) + identity.get());
  EXPECT_EQ(kh.size(), 128u);

  vuMapRemoveData(msg_->cr->headerMap, "certificate", nullptr);
  setCertificate("x|PUB|1024|RSA|DATE|1|Prov|person|Name|Org|3|VAT");
  EXPECT_EQ(tkRecipientKeyAndHash(msg_, &kh), VXEC_HEADER_NOT_FOUND);
  EXPECT_EQ(requestKey(msg_), VXEC_HEADER_NOT_FOUND);
}

TEST_F(ClearingOfflineTest, BoxesOpenOnlyForTheClearingService) {
  char *boxed = nullptr;
  char *pair = nullptr;
  ASSERT_EQ(encryptClearingData("KEYANDHASH", &boxed, &pair), VXEC_OK);
  Text ownedBoxed(boxed);
  Text ownedPair(pair);
  EXPECT_EQ(strlen(pair), 105u);
  EXPECT_EQ(service_.open(boxed), "KEYANDHASH");
  EXPECT_EQ(encryptClearingData(nullptr, &boxed, nullptr), VXEC_PARAMETER_NOT_SET);
  globalClearingKey = "";
  EXPECT_EQ(encryptClearingData("x", &boxed, nullptr), VXEC_INVALID_STATE);
}

TEST_F(ClearingOfflineTest, KeyReplyIsOpenedAsTheAnswerToItsRequest) {
  char *boxed = nullptr;
  char *pair = nullptr;
  ASSERT_EQ(encryptClearingData(kHash, &boxed, &pair), VXEC_OK);
  const std::string request = Text(boxed).get();
  const std::string keyPair = Text(pair).get();
  const std::string containerKey(64, 'C');
  const std::string answer = service_.answer(containerKey, request);

  // Without messageKey nothing is taken.
  EXPECT_EQ(parseRequestKey(msg_, reply(R"({"tid": "T1"})"), keyPair.c_str(), request.c_str()),
            VXEC_PROTOCOL_ERROR);
  EXPECT_EQ(msg_->cr->containerKey, nullptr);
  EXPECT_EQ(msg_->cr->transActionIds, nullptr);

  // Replayed against another request of the same key pair: refused.
  size_t len = 0;
  cc25519Encrypt(kHash, keyPair.c_str(), key_.c_str(), nullptr, &len, CC_ENC_ZBASE32);
  std::vector<char> other(len + 1);
  len = other.size();
  ASSERT_EQ(cc25519Encrypt(kHash, keyPair.c_str(), key_.c_str(), other.data(), &len, CC_ENC_ZBASE32), VXEC_OK);
  const std::string replyText = R"({"messageKey": ")" + answer + R"(", "tid": "T1"})";
  EXPECT_EQ(parseRequestKey(msg_, reply(replyText), keyPair.c_str(), other.data()), VXEC_PROTOCOL_ERROR);
  EXPECT_NE(std::string(ytkLastError()).find("nonce mismatch"), std::string::npos) << ytkLastError();
  EXPECT_EQ(msg_->cr->containerKey, nullptr);

  // The answer to this request gives the key and the transaction id.
  ASSERT_EQ(parseRequestKey(msg_, reply(replyText), keyPair.c_str(), request.c_str()), VXEC_OK) << ytkLastError();
  EXPECT_EQ(std::string(msg_->cr->containerKey), containerKey);
  EXPECT_STREQ(static_cast<const char *>(vuListIdxData(msg_->cr->transActionIds, 0, nullptr)), "T1");

  // Without tid the key is taken and the reply still fails.
  free(msg_->cr->containerKey);
  msg_->cr->containerKey = nullptr;
  EXPECT_EQ(parseRequestKey(msg_, reply(R"({"messageKey": ")" + answer + "\"}"), keyPair.c_str(), request.c_str()),
            VXEC_PROTOCOL_ERROR);
  EXPECT_EQ(std::string(msg_->cr->containerKey), containerKey);
  EXPECT_EQ(parseRequestKey(msg_, nullptr, keyPair.c_str(), request.c_str()), VXEC_PARAMETER_NOT_SET);
}

TEST_F(ClearingOfflineTest, TransactionIdsOfARegistrationReply) {
  struct Case {
    const char *reply;
    std::vector<std::string> tids;
  } cases[] = {
      {R"({"status": "OK"})", {}},
      {R"({"status": "OK", "tids": ["T1", "T2"]})", {"T1", "T2"}},
      {R"({"status": "OK", "tids": ["T1", 5, "T3"]})", {"T1"}},
  };
  for (const Case &c : cases) {
    vuJson tree = reply(c.reply);
    vuList tids = nullptr;
    ASSERT_EQ(parseNewTransaction(tree, &tids), VXEC_OK) << c.reply;
    ASSERT_NE(tids, nullptr);
    ASSERT_EQ(vuListSize(tids, nullptr), c.tids.size()) << c.reply;
    for (size_t i = 0; i < c.tids.size(); ++i) {
      EXPECT_EQ(static_cast<const char *>(vuListIdxData(tids, static_cast<int32_t>(i), nullptr)), c.tids[i]);
    }
    vuListFree(tids);
    vuJsonFree(tree);
  }
  vuList tids = nullptr;
  EXPECT_EQ(parseNewTransaction(nullptr, &tids), VXEC_PARAMETER_NOT_SET);
}

}  // namespace
