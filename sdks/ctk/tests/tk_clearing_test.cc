/*
 * Transactions and key requests. The offline cases play the clearing
 * service with a key pair of their own; the end-to-end cases run against the
 * provider emulator's clearing service.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "cc_box.h"
#include "tk_clearing.h"
#include "tk_container.h"
#include "tk_install.h"
#include "tk_misc.h"
#include "tk_net_fixture.h"
#include "tk_provider_fixture.h"
#include "tk_session.h"
#include "vu_json.h"
#include "vu_memory.h"

namespace {

using Text = vu::UniqueText;

// 64 characters, as long as the hex SHA-256 that is appended to it in the identity test.
const char *kHash = "AB00000000000000000000000000000000000000000000000000000000000001";

/* The clearing service's side of one exchange, in z-base-32. */
struct ClearingService {
  // Room for the 105 characters of a key pair in this encoding and the closing zero.
  char pair[106] = {};
  ClearingService() {
    size_t len = sizeof pair;
    EXPECT_EQ(cc25519NewKey(pair, &len, CC_ENC_ZBASE32), VXEC_OK);
  }
  // The pair begins with the public key: 32 bytes are 256 bits, which take 52 characters at 5 bits
  // each.
  std::string publicKey() const { return std::string(pair, 52); }
  // Works in two steps: the box is decrypted with the pair, then the payload piece is picked out
  // of the result. The payload is cut at its first zero byte, within the length reported.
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
    // The first call has no buffer and is expected to fail with VXEC_OUT_OF_MEMORY, leaving the
    // needed size in `len`; the second fills a buffer of that size plus one. The third argument is
    // the request's box, where a first message takes a public key, and this ties the answer to
    // that request.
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
  // The base fixture goes first because ctx_ is used right after it. The context gets a pointer
  // into key_, so key_ is a member and must not change while ctx_ is in use. The message receives
  // a crypto object with a fixed container hash, which lets the tests work without a real
  // container.
  void SetUp() override {
    NetTest::SetUp();
    key_ = service_.publicKey();
    ctx_->clearingKey = key_.c_str();
    ctx_->clearingId = 7;
    ASSERT_EQ(newMsg(ctx_, &msg_, YTK_KORAVEL), VXEC_OK);
    ASSERT_EQ(newCryptoObj(ctx_, &msg_->cr, false, nullptr, nullptr), VXEC_OK);
    msg_->cr->containerHash = vuStrDup(kHash);
  }
  void TearDown() override {
    // The message was made from ctx_, so it goes before the base fixture tears down.
    freeMsg(msg_);
    NetTest::TearDown();
  }
  // The map gets heap copies of key and value. A test that sets a second certificate removes the
  // first one beforehand.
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
  tkMessage *msg_ = nullptr;
};

TEST_F(ClearingOfflineTest, RequestBodies) {
  // Setting the recipient twice adds a second address instead of replacing the first; both show up
  // in the bodies below.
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
  // Changed between the two bodies, so the 6 expected next shows that the id is read from the
  // context at the time of the call.
  ctx_->clearingId = 6;
  // The key request carries the first four characters of each address's SHA-256 instead of the
  // address. This body has spaces after its colons, unlike the one above.
  EXPECT_EQ(tkKeyRequestJson(msg_, "BOXED"), std::string(R"({"clearingKeyId": 6, "cKeyAndHash": "BOXED", )") +
                                                 R"("recipientsHash": [")" + std::string(a.get(), 4) + R"(",")" +
                                                 std::string(b.get(), 4) + R"("], "protocol": ""})");
  // A message without recipients still yields both members, as an empty array and an empty string.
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

  // A certificate that describes the default identity changes nothing: the result is the bare
  // container hash, as without a certificate.
  setCertificate("1|PUB|1024|RSA|DATE|1|Prov|organisation|Name|Org|0|");
  ASSERT_EQ(tkRecipientKeyAndHash(msg_, &kh), VXEC_OK);
  EXPECT_EQ(kh, kHash);

  vuMapRemoveData(msg_->cr->headerMap, "certificate", nullptr);
  setCertificate("7|PUB|1024|RSA|DATE|1|Prov|person|Name|Org|3|VAT");
  ASSERT_EQ(tkRecipientKeyAndHash(msg_, &kh), VXEC_OK);
  // The identity is a hash over six certificate fields without separators: PUB, DATE, Name, Org,
  // person and 3. Key size, algorithm, provider and the last field stay out of it, and the order
  // differs from the one in the header.
  Text identity(tkSHA256("PUBDATENameOrgperson3"));
  EXPECT_EQ(kh, std::string(kHash) + identity.get());
  // 64 characters of container hash followed by 64 of the identity's SHA-256.
  EXPECT_EQ(kh.size(), 128u);

  vuMapRemoveData(msg_->cr->headerMap, "certificate", nullptr);
  // The first field is not a number here, so the certificate cannot be read. requestKey has to
  // pass the same code on.
  setCertificate("x|PUB|1024|RSA|DATE|1|Prov|person|Name|Org|3|VAT");
  EXPECT_EQ(tkRecipientKeyAndHash(msg_, &kh), VXEC_HEADER_NOT_FOUND);
  EXPECT_EQ(requestKey(msg_), VXEC_HEADER_NOT_FOUND);
}

TEST_F(ClearingOfflineTest, BoxesOpenOnlyForTheClearingService) {
  char *boxed = nullptr;
  char *pair = nullptr;
  ASSERT_EQ(tkEncryptClearingData(ctx_, "KEYANDHASH", &boxed, &pair), VXEC_OK);
  // Ownership is taken at once, so a failing check further down leaks nothing. The raw pointers
  // stay usable as long as these two objects live.
  Text ownedBoxed(boxed);
  Text ownedPair(pair);
  EXPECT_EQ(strlen(pair), 105u);
  EXPECT_EQ(service_.open(boxed), "KEYANDHASH");
  EXPECT_EQ(tkEncryptClearingData(ctx_, nullptr, &boxed, nullptr), VXEC_PARAMETER_NOT_SET);
  ctx_->clearingKey = "";
  EXPECT_EQ(tkEncryptClearingData(ctx_, "x", &boxed, nullptr), VXEC_INVALID_STATE);
}

/* Without a context the box goes to the clearing service that the
 * environment selects now: the installation's production key, or with
 * VX_CLKEYID "1" its development key. */
TEST_F(ClearingOfflineTest, BoxesWithoutAContextFollowTheEnvironment) {
  // Two separate key pairs, so a box made for one cannot be opened by the other. That is how the
  // cases below tell which key was used.
  const ClearingService production, development;
  const char *before = getenv(TK_INSTALL_SETTINGS_ENV);
  // Copied because a later setenv may invalidate the pointer that getenv returned; after that
  // `before` is just compared with nullptr.
  const std::string previous = before == nullptr ? "" : before;
  // The process id keeps test programs that run at the same time from sharing one file.
  const std::string path = std::string(testing::TempDir()) + "tk_clearing_" + std::to_string(getpid()) + ".ini";
  // The order matters: the temporary stream is closed at the end of its statement, so the file is
  // complete before the variable points to it and the settings are read again.
  auto install = [&](const std::string &text) {
    std::ofstream(path, std::ios::trunc) << "[toolkit]\n" << text;
    setenv(TK_INSTALL_SETTINGS_ENV, path.c_str(), 1);
    tkReloadInstallSettings();
  };
  install("clearingKeyProduction = " + production.publicKey() + "\nclearingKeyDevelopment = " +
          development.publicKey() + "\n");

  // The value "0" has to behave like an unset variable; of the three cases "1" alone selects the
  // development key.
  struct Case {
    const char *clKeyId; /* VX_CLKEYID; NULL: unset */
    const ClearingService *service;
  } cases[] = {{nullptr, &production}, {"1", &development}, {"0", &production}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.clKeyId == nullptr ? "unset" : c.clKeyId);
    if (c.clKeyId == nullptr) unsetenv("VX_CLKEYID");
    else setenv("VX_CLKEYID", c.clKeyId, 1);
    char *boxed = nullptr;
    char *pair = nullptr;
    ASSERT_EQ(encryptClearingData("KEYANDHASH", &boxed, &pair), VXEC_OK);
    Text ownedBoxed(boxed);
    Text ownedPair(pair);
    EXPECT_EQ(strlen(pair), 105u);
    EXPECT_EQ(c.service->open(boxed), "KEYANDHASH");
    // The first box now belongs to ownedBoxed, so the pointer is free for the second call.
    boxed = nullptr;
    ASSERT_EQ(encryptClearingData("KEYANDHASH", &boxed, nullptr), VXEC_OK) << "the key pair is optional";
    free(boxed);
  }
  unsetenv("VX_CLKEYID");

  char *boxed = nullptr;
  EXPECT_EQ(encryptClearingData(nullptr, &boxed, nullptr), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(encryptClearingData("x", nullptr, nullptr), VXEC_PARAMETER_NOT_SET);
  // The section is still there but holds no keys. This needs VX_CLKEYID to be unset already, as
  // done above.
  install("");
  EXPECT_EQ(encryptClearingData("x", &boxed, nullptr), VXEC_INVALID_STATE) << "no clearing key installed";
  EXPECT_EQ(boxed, nullptr);

  // Puts the variable back first and reloads after it, so that later tests do not run with the
  // settings of this file. An unset variable is removed again, not set to an empty string.
  if (before == nullptr) unsetenv(TK_INSTALL_SETTINGS_ENV);
  else setenv(TK_INSTALL_SETTINGS_ENV, previous.c_str(), 1);
  tkReloadInstallSettings();
  unlink(path.c_str());
}

TEST_F(ClearingOfflineTest, KeyReplyIsOpenedAsTheAnswerToItsRequest) {
  char *boxed = nullptr;
  char *pair = nullptr;
  ASSERT_EQ(tkEncryptClearingData(ctx_, kHash, &boxed, &pair), VXEC_OK);
  // The temporary Text takes the C string over and frees it at the end of the statement, after the
  // copy was made. `boxed` and `pair` must not be used from here on.
  const std::string request = Text(boxed).get();
  const std::string keyPair = Text(pair).get();
  const std::string containerKey(64, 'C');
  const std::string answer = service_.answer(containerKey, request);

  // Without messageKey nothing is taken.
  EXPECT_EQ(parseRequestKey(msg_, reply(R"({"tid": "T1"})"), keyPair.c_str(), request.c_str()),
            VXEC_PROTOCOL_ERROR);
  // A refused reply must leave the message as it was: the tid it did carry is not stored either.
  EXPECT_EQ(msg_->cr->containerKey, nullptr);
  EXPECT_EQ(msg_->cr->transActionIds, nullptr);

  // Replayed against another request of the same key pair: refused.
  size_t len = 0;
  // Makes a second request with the same key pair, hash and recipient. Just its nonce is new, so a
  // refusal below can come from nothing else.
  cc25519Encrypt(kHash, keyPair.c_str(), key_.c_str(), nullptr, &len, CC_ENC_ZBASE32);
  std::vector<char> other(len + 1);
  len = other.size();
  ASSERT_EQ(cc25519Encrypt(kHash, keyPair.c_str(), key_.c_str(), other.data(), &len, CC_ENC_ZBASE32), VXEC_OK);
  const std::string replyText = R"({"messageKey": ")" + answer + R"(", "tid": "T1"})";
  // The answer was made for `request`, but is presented as the answer to `other`.
  EXPECT_EQ(parseRequestKey(msg_, reply(replyText), keyPair.c_str(), other.data()), VXEC_PROTOCOL_ERROR);
  EXPECT_NE(std::string(ytkLastError()).find("nonce mismatch"), std::string::npos) << ytkLastError();
  EXPECT_EQ(msg_->cr->containerKey, nullptr);

  // The answer to this request gives the key and the transaction id.
  ASSERT_EQ(parseRequestKey(msg_, reply(replyText), keyPair.c_str(), request.c_str()), VXEC_OK) << ytkLastError();
  EXPECT_EQ(std::string(msg_->cr->containerKey), containerKey);
  EXPECT_STREQ(static_cast<const char *>(vuListIdxData(msg_->cr->transActionIds, 0, nullptr)), "T1");

  // Without tid the key is taken and the reply still fails.
  free(msg_->cr->containerKey);
  // Cleared so that the check after the next call proves the key was stored again.
  msg_->cr->containerKey = nullptr;
  EXPECT_EQ(parseRequestKey(msg_, reply(R"({"messageKey": ")" + answer + "\"}"), keyPair.c_str(), request.c_str()),
            VXEC_PROTOCOL_ERROR);
  // The key is stored before the missing tid is noticed, so a caller that gets VXEC_PROTOCOL_ERROR
  // may still find a container key.
  EXPECT_EQ(std::string(msg_->cr->containerKey), containerKey);
  EXPECT_EQ(parseRequestKey(msg_, nullptr, keyPair.c_str(), request.c_str()), VXEC_PARAMETER_NOT_SET);
}

TEST_F(ClearingOfflineTest, TransactionIdsOfARegistrationReply) {
  // Reading stops at the first entry that is not a string: of "T1", 5 and "T3" just "T1" is kept,
  // without an error. A reply without tids gives an empty list, not nullptr.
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

/* --- Against the provider emulator's clearing service ----------------------------------- */

const char *kBoxKey = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

// Runs whole exchanges against the emulator `emu_`. Messages are collected in msgs_ and the last
// attachment in att_, so the tests can stop at a failed assertion without leaking them.
class ClearingTest : public tkprovider::ProviderTest {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    setProvider(ctx_, emu_->url().c_str(), false);
  }
  void TearDown() override {
    for (tkMessage *m : msgs_) freeMsg(m);
    if (att_ != nullptr) freeAttachment(att_);
    unsetenv("VX_CLKEYID");
    // A count of 0 means that the session users the test added were released again. It has to be
    // read before the base fixture tears the context down.
    EXPECT_EQ(ctx_->susers, 0);
    ProviderTest::TearDown();
  }

  /* An invitation to the emulator's account, written and registered. */
  std::string encrypted() {
    // Returns the container's text, or an empty string after a failure, which the callers check
    // before they go on. The message fields set here are the values that the tests compare after
    // decryption.
    tkMessage *msg = nullptr;
    EXPECT_EQ(newMsg(ctx_, &msg, YTK_KORAVEL), VXEC_OK);
    msgs_.push_back(msg);
    EXPECT_EQ(tkMsgSet(msg, YTK_RECIPIENT, emu_->options().user.c_str()), VXEC_OK);
    EXPECT_EQ(tkMsgSet(msg, YTK_RECIPIENT, "bob@example.org"), VXEC_OK);
    EXPECT_EQ(tkMsgSet(msg, YTK_SUBJECT, "Team box"), VXEC_OK);
    msg->senderName = vuStrDup("Alice");
    msg->boxId = 31;
    msg->perms = 7;
    msg->boxName = vuStrDup("Team box");
    msg->boxDesc = vuStrDup("for the team");
    msg->uid = vuStrDup("ybndrfg8ejkmcpqxot1uwisza345h769");
    msg->hexUid = vuStrDup("0123456789ABCDEF0123456789ABCDEF01234567");
    msg->boxUrl = vuStrDup("https://box.example.org/");
    msg->accessCode = vuStrDup("ACCESS-1234");
    msg->boxKey = vuStrDup(kBoxKey);
    // Some tests call this twice, so the attachment of the earlier call is freed first. Resetting
    // the pointer keeps TearDown from freeing it again if tkEncrypt fails.
    if (att_ != nullptr) freeAttachment(att_);
    att_ = nullptr;
    const int32_t rc = tkEncrypt(msg, &att_);
    EXPECT_EQ(rc, VXEC_OK) << ytkLastError();
    if (rc != VXEC_OK || att_ == nullptr) return "";
    EXPECT_TRUE(msg->registered);
    return std::string(reinterpret_cast<char *>(att_->data), att_->length);
  }

  // The message returned belongs to msgs_ and must not be freed by the test; it is nullptr when
  // parsing failed.
  tkMessage *parsed(const std::string &text) {
    tkMessage *read = nullptr;
    EXPECT_EQ(tkParse(ctx_, reinterpret_cast<trans_bytes>(text.data()), text.size(), &read), VXEC_OK);
    if (read != nullptr) msgs_.push_back(read);
    return read;
  }

  std::vector<tkMessage *> msgs_;
  tkAttachment *att_ = nullptr;
};

TEST_F(ClearingTest, EncryptRegistersAndDecryptGetsTheKeyOnce) {
  const std::string text = encrypted();
  ASSERT_FALSE(text.empty());
  // A copy of the emulator's state at this moment; it has to be fetched again to see later
  // requests.
  vxpeers::ClearingView view = emu_->Clearing();
  ASSERT_EQ(view.transactions.size(), 1u);
  const vxpeers::TransactionRecord &tx = view.transactions[0];
  ASSERT_EQ(tx.tids.size(), 1u);
  EXPECT_EQ(std::string(att_->filename), "koravel_" + tx.tids[0] + ".kxbx");
  EXPECT_EQ(tx.container_key, kBoxKey);
  // The hash registered with the clearing service covers the whole container text, which is why a
  // change of one byte matters in the next test.
  Text hash(tkShaMem("sha-256", CC_ENC_HEX, text.data(), text.size()));
  EXPECT_EQ(tx.container_hash, hash.get());
  EXPECT_EQ(tx.identity_hash, "");
  EXPECT_EQ(tx.recipients, (std::vector<std::string>{emu_->options().user, "bob@example.org"}));
  EXPECT_EQ(tx.clearing_key_id, 7);
  EXPECT_NE(text.find("\nSenderAddress=" + emu_->options().user + "\n"), std::string::npos)
      << "the sender defaults to the session's main address";

  tkMessage *read = parsed(text);
  ASSERT_NE(read, nullptr);
  // Parsing alone does not reveal the box key; it appears after tkDecrypt has fetched the
  // container key.
  EXPECT_EQ(read->boxKey, nullptr);
  ASSERT_EQ(tkDecrypt(read), VXEC_OK) << ytkLastError();
  EXPECT_STREQ(read->boxKey, kBoxKey);
  EXPECT_STREQ(read->boxUrl, "https://box.example.org/");
  EXPECT_STREQ(read->accessCode, "ACCESS-1234");
  EXPECT_TRUE(read->cr->decrypted);
  EXPECT_EQ(std::string(static_cast<const char *>(vuListIdxData(read->cr->transActionIds, 0, nullptr))),
            tx.tids[0]);
  EXPECT_EQ(tkDecrypt(read), VXEC_INVALID_STATE);
  // `tx` refers into the old value of `view` and must not be used after this assignment.
  view = emu_->Clearing();
  ASSERT_EQ(view.key_requests.size(), 1u) << "the second call asks no key";
  EXPECT_TRUE(view.key_requests[0].ok);
}

TEST_F(ClearingTest, AFileChangedInOneByteGetsNoKey) {
  std::string text = encrypted();
  ASSERT_FALSE(text.empty());
  std::string changed = text;
  // "BoxName=" has 8 characters, so this turns the T of "Team" into a lower-case t. The file still
  // parses, but its hash no longer matches a registered transaction.
  changed[changed.find("BoxName=Team box") + 8] = 't';
  tkMessage *read = parsed(changed);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(tkDecrypt(read), VXEC_TID_NOT_FOUND);
  EXPECT_FALSE(read->cr->decrypted);
  EXPECT_EQ(read->boxKey, nullptr);
  EXPECT_EQ(read->cr->containerKey, nullptr);
  // The unchanged text still works, so the refusal came from the changed byte and not from the
  // emulator's state.
  read = parsed(text);
  EXPECT_EQ(tkDecrypt(read), VXEC_OK) << ytkLastError();
}

TEST_F(ClearingTest, AnswersThatDoNotAnswerTheRequestAreRefused) {
  const std::string text = encrypted();
  ASSERT_FALSE(text.empty());
  // One exchange without faults shows that the container can be decrypted before the cases
  // interfere with it.
  ASSERT_EQ(tkDecrypt(parsed(text)), VXEC_OK) << ytkLastError();
  struct Case {
    const char *faults;
    int32_t code;
    const char *error;
  } cases[] = {
      {R"({"clearing_replay": true})", VXEC_PROTOCOL_ERROR, "nonce mismatch"},
      {R"({"clearing_nonce": "prefix"})", VXEC_PROTOCOL_ERROR, "nonce mismatch"},
      {R"({"clearing_nonce": "same"})", VXEC_PROTOCOL_ERROR, "not bigger"},
      {R"({"clearing_nonce": "parity"})", VXEC_PROTOCOL_ERROR, "modulus"},
      {R"({"clearing_flip_byte": true})", VXEC_GENERAL, ""},
      {R"({"clearing_omit": "messageKey"})", VXEC_PROTOCOL_ERROR, ""},
      {R"({"clearing_refuse": 21})", 21, ""},
  };
  for (const Case &c : cases) {
    emu_->SetFaults(c.faults);
    // A new message for each case, because a message that was decrypted once refuses a second
    // call.
    tkMessage *read = parsed(text);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(tkDecrypt(read), c.code) << c.faults;
    EXPECT_NE(std::string(ytkLastError()).find(c.error), std::string::npos) << c.faults << ": " << ytkLastError();
    EXPECT_FALSE(read->cr->decrypted) << c.faults;
    EXPECT_EQ(read->boxUrl, nullptr) << c.faults;
    const std::string faults = c.faults;
    // Position 1 holds the opening quote, so the search from 2 finds the closing one.
    // {"clearing_replay": true} is cut after the name and becomes {"clearing_replay": null}, which
    // switches the fault off again.
    const size_t keyEnd = faults.find('"', 2);
    emu_->SetFaults(faults.substr(0, keyEnd + 1) + ": null}");
    // The same message is used again: a refused answer must not leave it in a state that blocks
    // another attempt.
    EXPECT_EQ(tkDecrypt(read), VXEC_OK) << c.faults << ": a later call asks again";
  }
}

TEST_F(ClearingTest, FileNameFollowsTheTransactionIds) {
  // Without transaction ids the name is the bare stem; with several they are appended in order,
  // separated by underscores.
  emu_->SetFaults(R"({"clearing_tids": []})");
  ASSERT_FALSE(encrypted().empty());
  EXPECT_STREQ(att_->filename, "koravel.kxbx");
  emu_->SetFaults(R"({"clearing_tids": ["t1", "t2"]})");
  ASSERT_FALSE(encrypted().empty());
  EXPECT_STREQ(att_->filename, "koravel_t1_t2.kxbx");

  // The service's own error code has to reach the caller unchanged, with no attachment made and
  // the message not marked as registered.
  emu_->SetFaults(R"({"reply_newTransaction": {"status": "ERROR", "code": 24}})");
  tkMessage *msg = nullptr;
  ASSERT_EQ(newMsg(ctx_, &msg, YTK_KORAVEL_OWNER), VXEC_OK);
  msgs_.push_back(msg);
  msg->boxUrl = vuStrDup("u");
  msg->accessCode = vuStrDup("c");
  msg->boxKey = vuStrDup(kBoxKey);
  tkAttachment *att = nullptr;
  EXPECT_EQ(tkEncrypt(msg, &att), 24);
  EXPECT_EQ(att, nullptr);
  EXPECT_FALSE(msg->registered);
}

TEST_F(ClearingTest, DevelopmentClearingKeyIsUsedForBothRequests) {
  setenv("VX_CLKEYID", "1", 1);
  // The context is made anew after the variable is set, since the one from SetUp was created
  // without it. The new context knows no provider yet, hence the repeated setProvider.
  renewContext(false);
  setProvider(ctx_, emu_->url().c_str(), false);
  const std::string text = encrypted();
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(tkDecrypt(parsed(text)), VXEC_OK) << ytkLastError();
  const vxpeers::ClearingView view = emu_->Clearing();
  ASSERT_EQ(view.transactions.size(), 1u);
  // 6 is the id of the development key; the same container is registered under 7 in the earlier
  // test without the variable.
  EXPECT_EQ(view.transactions[0].clearing_key_id, 6);
  ASSERT_EQ(view.key_requests.size(), 1u);
  EXPECT_TRUE(view.key_requests[0].ok);
}

TEST_F(ClearingTest, ContainersFetchedFromTheProvider) {
  const std::string text = encrypted();
  ASSERT_FALSE(text.empty());
  emu_->StoreContainer("inv-1", text);
  bool registered = false;
  // `registered` tells whether this call added a user to the session, and the test gives back just
  // what it took. Otherwise the count checked in TearDown would not be 0.
  ASSERT_EQ(tkGetSessionFn(ctx_, &registered, __func__, __FILE__, __LINE__), VXEC_OK);
  tkMessage *read = nullptr;
  ASSERT_EQ(loadVxn(ctx_, "inv-1", &read), VXEC_OK) << ytkLastError();
  // The loaded message joins the others, so TearDown frees it.
  msgs_.push_back(read);
  EXPECT_EQ(std::string(read->cr->vxnContent), text);
  EXPECT_STREQ(read->boxName, "Team box");
  tkMessage *none = nullptr;
  // The provider's code for an unknown container comes back as it is, unlike the malformed reply
  // below, which becomes VXEC_PROTOCOL_ERROR.
  EXPECT_EQ(loadVxn(ctx_, "unknown", &none), 48);
  emu_->SetFaults(R"({"reply_getVxn": {"status": "OK"}})");
  EXPECT_EQ(loadVxn(ctx_, "inv-1", &none), VXEC_PROTOCOL_ERROR) << "a status OK carries no container";
  EXPECT_EQ(none, nullptr);
  if (registered) tkReleaseSessionFn(ctx_, __func__, __FILE__, __LINE__);
}

}  // namespace
