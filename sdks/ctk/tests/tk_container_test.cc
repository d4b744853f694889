/*
 * The invitation container without a provider: messages, the writer's
 * lines, the reader's leniency and checks, and the pieces that do not need a
 * session. Writing and decrypting through the clearing service run against
 * the provider emulator in tk_clearing_test.cc.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cc_encoding.h"
#include "engine_services.h"
#include "tk_container.h"
#include "tk_identity.h"
#include "tk_install_fixture.h"
#include "tk_misc.h"
#include "tk_net_fixture.h"
#include "vu_memory.h"

namespace {

// Twelve fields separated by bars, the number the reader requires. The tests recognise the
// identity by the first field, user id 5, and the last, VAT9.
const char *kCert = "5|PUBKEY|1024|RSA|2026/12/14 09:30:00|1|Test Provider|person|Ann Owner|Org|3|VAT9";
// 64 hex digits, that is 32 bytes, the key length of the 256-bit ciphers used here.
const char *kBoxKey = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
// 40 hex digits are 160 bits, which gives 32 characters in zbase32 at 5 bits each.
const char *kHexUid = "0123456789ABCDEF0123456789ABCDEF01234567";

using Text = vu::UniqueText;

// Returns only lines closed by a line feed; "a\nb" gives just "a". A count of lines therefore also
// proves that the last one is terminated.
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string recipientAt(const tkMessage *msg, int index) {
  auto *item = static_cast<const char *>(vuListIdxData(msg->recipients, index, nullptr));
  return item == nullptr ? "<none>" : item;
}

// Gives the context a sender identity and keeps every message a test makes or parses, so that
// tests need not free them even when a check fails halfway.
class ContainerTest : public tknet::NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    tkIdentity *id = nullptr;
    ASSERT_EQ(tkIdentityFromCert(kCert, &id), VXEC_OK);
    id->publicCert = vuStrDup(kCert);
    // The context keeps this identity from here on; the fixture does not free it itself. Its
    // certificate is what a written container carries in its Certificate line.
    ctx_->identity = id;
  }
  void TearDown() override {
    // Messages are released while the context they were made with still exists, so this has to
    // come before the base class tears down.
    for (tkMessage *m : msgs_) freeMsg(m);
    NetTest::TearDown();
  }

  /* A composed invitation with every field the engine fills. */
  tkMessage *composed(const char *desc = "Line one\n\t\"quoted\" back\\slash") {
    tkMessage *msg = nullptr;
    EXPECT_EQ(newMsg(ctx_, &msg, YTK_KORAVEL), VXEC_OK);
    // Registered before the fields are filled, so a failing check below does not leak the message.
    msgs_.push_back(msg);
    // The blanks and capitals are deliberate: the written line has to show the address trimmed and
    // in lower case.
    EXPECT_EQ(tkMsgSet(msg, YTK_SENDER, " Sender@Example.ORG "), VXEC_OK);
    EXPECT_EQ(tkMsgSet(msg, YTK_RECIPIENT, "bob@example.org"), VXEC_OK);
    EXPECT_EQ(tkMsgSet(msg, YTK_RECIPIENT, "Carol@Example.org"), VXEC_OK);
    msg->senderName = vuStrDup("Sam Sender");
    msg->owner = vuStrDup("owner@example.org");
    msg->boxId = 4711;
    msg->perms = 16777215;
    msg->boxName = vuStrDup("Team box");
    // A null description stays null, which lets a test tell an absent description from a blank
    // one.
    msg->boxDesc = desc == nullptr ? nullptr : vuStrDup(desc);
    msg->uid = vuStrDup("ybndrfg8ejkmcpqxot1uwisza345h769");
    msg->hexUid = vuStrDup(kHexUid);
    msg->boxUrl = vuStrDup("https://box.example.org/");
    msg->accessCode = vuStrDup("ACCESS-1234");
    msg->boxKey = vuStrDup(kBoxKey);
    return msg;
  }

  // Writes the message with a fresh crypto object keyed by the box key and returns the container
  // text. The text and the IV are copied out before the object is freed.
  std::string written(tkMessage *msg, std::string *iv = nullptr) {
    cryptObj *cr = nullptr;
    EXPECT_EQ(newCryptoObj(ctx_, &cr, true, nullptr, msg->boxKey), VXEC_OK);
    EXPECT_EQ(tkWriteContainer(msg, cr), VXEC_OK);
    std::string text = vuStringGetCString(cr->headers);
    if (iv != nullptr) *iv = cr->cryptoIV;
    freeCryptoObj(cr);
    return text;
  }

  // Whatever tkParse hands back is registered for TearDown, so callers may reuse the same pointer
  // for several parses without losing a message.
  int32_t parse(const std::string &text, tkMessage **out) {
    *out = nullptr;
    const int32_t rc = tkParse(ctx_, reinterpret_cast<trans_bytes>(text.data()), text.size(), out);
    if (*out != nullptr) msgs_.push_back(*out);
    return rc;
  }

  /* A minimal container that tkParse accepts, with `extra` lines in front. */
  static std::string minimal(const std::string &extra = "", const std::string &cipher = "Cipher=AESECB\n") {
    // Callers edit this text by searching for whole pieces such as "BoxName=n" or "BoxZUid=zuid",
    // so changing a value here also means changing those searches.
    return extra + "Type=koravel\n" + cipher + "Certificate=" + kCert +
           "\nBoxId=12\nBoxPermissions=3\nBoxName=n\nBoxDescription=d\nBoxZUid=zuid\nRecipient=a@b.c\n"
           "SenderAddress=s@b.c\nCreationDate=2026/12/14 10:00:00\n";
  }

  // Owns the messages of the running test; a test must not free one of them itself.
  std::vector<tkMessage *> msgs_;
};

// Composes, writes and parses one invitation, then compares each stage: first the raw lines with
// their fixed order, then the message read back, and last the values that are stored encrypted.
TEST_F(ContainerTest, WrittenContainerHasItsEighteenLinesAndReadsBackTheSame) {
  tkMessage *msg = composed();
  std::string iv;
  const std::string text = written(msg, &iv);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const std::vector<std::string> got = lines(text);
  const char *keys[] = {"Type",         "Recipient",    "Sender",      "SenderAddress", "SenderInfo",  "Cipher",
                        "CreationDate", "Certificate",  "OwnerAddress", "BoxId",        "BoxPermissions", "BoxName",
                        "BoxDescription", "BoxZUid",    "BoxUid",      "ObjectName",    "ProviderUrl", "AccessCode"};
  ASSERT_EQ(got.size(), 18u) << text;
  // Only the part before the first '=' is compared, so this pins names and order of the lines;
  // selected values follow below.
  for (size_t i = 0; i < 18; ++i) EXPECT_EQ(got[i].substr(0, got[i].find('=')), keys[i]) << i;
  EXPECT_EQ(got[0], "Type=koravel");
  // Several recipients share one line, joined by a semicolon, in the order they were added and in
  // lower case.
  EXPECT_EQ(got[1], "Recipient=bob@example.org;carol@example.org");
  EXPECT_EQ(got[3], "SenderAddress=sender@example.org");
  EXPECT_EQ(got[4], "SenderInfo=");
  // The line holds the algorithm, a bar and the IV. The IV has 32 hex digits for the 16 bytes of
  // an AES block.
  EXPECT_EQ(got[5], "Cipher=cbc-aes-256|" + iv);
  EXPECT_EQ(iv.size(), 32u);
  // The date is the moment of writing, so only its length is checked, against a sample of the same
  // format.
  EXPECT_EQ(got[6].size(), std::string("CreationDate=2024/03/01 14:05:09").size());
  EXPECT_EQ(got[7], std::string("Certificate=") + kCert);
  // Line feed, tab, quote and backslash are written as backslash plus n, t, q and backslash. A raw
  // line feed would end the line early and cut the value.
  EXPECT_EQ(got[12], "BoxDescription=Line one\\n\\t\\qquoted\\q back\\\\slash");
  EXPECT_EQ(text.find("https://"), std::string::npos) << "the provider URL travels encrypted";
  EXPECT_EQ(text.find("ACCESS-1234"), std::string::npos);
  EXPECT_EQ(text.find(kBoxKey), std::string::npos) << "the key never travels in the file";

  tkMessage *read = nullptr;
  ASSERT_EQ(parse(text, &read), VXEC_OK) << ytkLastError();
  EXPECT_EQ(read->msgType, 0);
  EXPECT_STREQ(read->sender, "sender@example.org");
  EXPECT_STREQ(read->senderName, "Sam Sender");
  EXPECT_STREQ(read->owner, "owner@example.org");
  EXPECT_EQ(read->boxId, 4711);
  EXPECT_EQ(read->perms, 16777215);
  EXPECT_STREQ(read->boxName, "Team box");
  // Compared with the original message, so the escapes have to be undone completely on reading.
  EXPECT_STREQ(read->boxDesc, msg->boxDesc);
  EXPECT_STREQ(read->uid, msg->uid);
  EXPECT_STREQ(read->hexUid, kHexUid);
  EXPECT_EQ(recipientAt(read, 0), "bob@example.org");
  EXPECT_EQ(recipientAt(read, 1), "carol@example.org");
  EXPECT_EQ(vuListSize(read->recipients, nullptr), 2u);
  EXPECT_STREQ(read->date, got[6].substr(strlen("CreationDate=")).c_str());
  ASSERT_NE(read->identity, nullptr);
  EXPECT_EQ(read->identity->userId, 5);
  EXPECT_STREQ(read->identity->vatNumber, "VAT9");
  EXPECT_STREQ(read->cr->cryptoAlgorithm, "cbc-aes-256");
  EXPECT_EQ(std::string(read->cr->cryptoIV), iv);
  // The container hash covers the complete text as it was read, so changing a single byte of the
  // file changes it.
  Text hash(tkShaMem("sha-256", CC_ENC_HEX, text.data(), text.size()));
  EXPECT_STREQ(read->cr->containerHash, hash.get());
  // Parsing alone decrypts nothing; the encrypted values are still in the header map, under
  // lower-case keys.
  EXPECT_FALSE(read->cr->decrypted);

  // The encrypted values open with the box key, the algorithm and the IV.
  perm_chars url = nullptr;
  ASSERT_EQ(getStrHeaderRef(read->cr->headerMap, "providerurl", &url), VXEC_OK);
  int32_t rc = VXEC_GENERAL;
  Text plain(decryptString(ctx_, url, kBoxKey, "cbc-aes-256", iv.c_str(), false, "url", &rc));
  ASSERT_EQ(rc, VXEC_OK);
  EXPECT_STREQ(plain.get(), "https://box.example.org/");
  perm_chars object = nullptr;
  ASSERT_EQ(getStrHeaderRef(read->cr->headerMap, "objectname", &object), VXEC_OK);
  // ObjectName carries a fixed word, not something taken from the message. The reset frees the
  // previous plain text.
  plain.reset(decryptString(ctx_, object, kBoxKey, "cbc-aes-256", iv.c_str(), false, "o", &rc));
  EXPECT_STREQ(plain.get(), "deprecated");
}

TEST_F(ContainerTest, BlankDescriptionIsWrittenEmptyAndMissingSecretsFailTheWrite) {
  const std::string text = written(composed("   "));
  // Three blanks count as no description, yet the line itself must be there because the reader
  // refuses a container without it.
  EXPECT_NE(text.find("\nBoxDescription=\n"), std::string::npos);
  EXPECT_EQ(lines(written(composed(nullptr)))[12], "BoxDescription=");

  tkMessage *msg = composed();
  free(msg->accessCode);
  // Set to null after the free because TearDown releases the message again with freeMsg.
  msg->accessCode = nullptr;
  cryptObj *cr = nullptr;
  ASSERT_EQ(newCryptoObj(ctx_, &cr, true, nullptr, msg->boxKey), VXEC_OK);
  // A failed write has to leave no header text at all, so a half-written container cannot be taken
  // for a complete one.
  EXPECT_NE(tkWriteContainer(msg, cr), VXEC_OK);
  EXPECT_EQ(vuStringLen(cr->headers, nullptr), 0u);
  freeCryptoObj(cr);
}

TEST_F(ContainerTest, ReaderTakesKeysInAnyCaseAndKeepsValuesByteForByte) {
  // The line splits at its first '='; the later one belongs to the value, so key "x" reads "a=b".
  std::string text = minimal("X=a=b\n");
  // The 9 is the length of "BoxName=n". The key is written in capitals and is still found, while
  // the capital in the value is kept.
  text.replace(text.find("BoxName=n"), 9, "BOXNAME=Capital box");
  tkMessage *read = nullptr;
  ASSERT_EQ(parse(text, &read), VXEC_OK) << ytkLastError();
  EXPECT_STREQ(read->boxName, "Capital box");
  perm_chars x = nullptr;
  ASSERT_EQ(getStrHeaderRef(read->cr->headerMap, "x", &x), VXEC_OK);
  EXPECT_STREQ(x, "a=b");
  EXPECT_STREQ(read->owner, "s@b.c") << "without OwnerAddress the owner is the sender";

  // A carriage return before each line feed stays in every value.
  std::string crlf;
  for (char c : minimal()) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  cryptObj *cr = nullptr;
  ASSERT_EQ(newCryptoObj(ctx_, &cr, false, nullptr, nullptr), VXEC_OK);
  // Called directly because tkParse refuses this text, and the point here is what the scan itself
  // stores.
  ASSERT_EQ(parseHeaders(reinterpret_cast<trans_bytes>(crlf.data()), crlf.size(), cr), VXEC_OK);
  perm_chars name = nullptr;
  ASSERT_EQ(getStrHeaderRef(cr->headerMap, "boxname", &name), VXEC_OK);
  EXPECT_STREQ(name, "n\r");
  freeCryptoObj(cr);
  // The Type line is spoiled by the carriage return as well, but the error is about the cipher, so
  // that is judged first.
  EXPECT_EQ(parse(crlf, &read), VXEC_UNSUPPORTED_ENC_COMP_METHOD) << "its Cipher is \"AESECB\\r\"";
  crlf.clear();
  for (char c : written(composed())) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // In a written container the carriage return of the Cipher line falls behind the bar, into the
  // IV, so the algorithm name still passes and Type is what fails.
  EXPECT_EQ(parse(crlf, &read), VXEC_PROTOCOL_ERROR) << "its Type is \"koravel\\r\"";
}

// The scan does not report why it stopped. Each text is built so that a required line lies behind
// the stopping point, and the missing header is what makes tkParse fail.
TEST_F(ContainerTest, ScanStopsAtARepeatedKeyABrokenLineOrAByteFF) {
  struct Case {
    std::string text;
    const char *why;
  } cases[] = {
      {"BoxName=first\n" + minimal(), "a repeated key ends the scan before BoxDescription"},
      {minimal().insert(minimal().find("BoxDescription"), "no value here\n"), "line feed before any ="},
      {minimal().insert(minimal().find("BoxDescription"), "\xFF"), "byte 0xFF"},
      {minimal().substr(0, minimal().size() - 1), "a last line without line feed is not taken"},
  };
  for (const Case &c : cases) {
    tkMessage *read = nullptr;
    EXPECT_EQ(parse(c.text, &read), VXEC_HEADER_NOT_FOUND) << c.why;
    EXPECT_EQ(read, nullptr);
  }
  cryptObj *cr = nullptr;
  ASSERT_EQ(newCryptoObj(ctx_, &cr, false, nullptr, nullptr), VXEC_OK);
  const std::string dup = "BoxName=first\nBOXNAME=second\n";
  // The scan returns VXEC_OK although it stopped at the second line. Keys differing only in case
  // count as repeated, and the first value stays.
  EXPECT_EQ(parseHeaders(reinterpret_cast<trans_bytes>(dup.data()), dup.size(), cr), VXEC_OK);
  perm_chars name = nullptr;
  ASSERT_EQ(getStrHeaderRef(cr->headerMap, "boxname", &name), VXEC_OK);
  EXPECT_STREQ(name, "first");
  EXPECT_EQ(parseHeaders(nullptr, 3, cr), VXEC_PARAMETER_NOT_SET);
  // A size of zero is refused like a missing buffer, even though the pointer is valid.
  EXPECT_EQ(parseHeaders(reinterpret_cast<trans_bytes>("a=b\n"), 0, cr), VXEC_PARAMETER_NOT_SET);
  freeCryptoObj(cr);
}

// Without a Cipher line, or with the exact word AESECB, the algorithm is ecb-aes-256. Otherwise
// the part before the bar has to be a known name with its mode, in any case, and is kept as
// written. So "aes-256" fails for want of a mode and "cbc-aes-2561" because of one extra digit.
TEST_F(ContainerTest, CipherLineIsChecked) {
  struct Case {
    const char *line;  // nullptr: no Cipher line
    int32_t code;
    const char *alg;
    const char *iv;
  } cases[] = {
      {nullptr, VXEC_OK, "ecb-aes-256", nullptr},
      {"AESECB", VXEC_OK, "ecb-aes-256", nullptr},
      {"CBC-AES-256|00FF00FF00FF00FF00FF00FF00FF00FF", VXEC_OK, "CBC-AES-256", "00FF00FF00FF00FF00FF00FF00FF00FF"},
      {"cbc-tf-256", VXEC_OK, "cbc-tf-256", nullptr},
      {"aesecb", VXEC_UNSUPPORTED_ENC_COMP_METHOD, nullptr, nullptr},
      {"aes-256|00", VXEC_UNSUPPORTED_ENC_COMP_METHOD, nullptr, nullptr},
      {"|00", VXEC_UNSUPPORTED_ENC_COMP_METHOD, nullptr, nullptr},
      {"cbc-aes-2561|00", VXEC_UNSUPPORTED_ENC_COMP_METHOD, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    // An empty string leaves the line out altogether, which is different from a Cipher line
    // without a value.
    const std::string line = c.line == nullptr ? "" : std::string("Cipher=") + c.line + "\n";
    tkMessage *read = nullptr;
    ASSERT_EQ(parse(minimal("", line), &read), c.code) << line;
    // After a refusal there is no message to look into.
    if (c.code != VXEC_OK) continue;
    EXPECT_STREQ(read->cr->cryptoAlgorithm, c.alg) << line;
    // With no bar in the line the IV stays null and does not become an empty string.
    if (c.iv == nullptr) {
      EXPECT_EQ(read->cr->cryptoIV, nullptr) << line;
    } else {
      EXPECT_STREQ(read->cr->cryptoIV, c.iv) << line;
    }
  }
}

TEST_F(ContainerTest, ReaderChecksItsFields) {
  // Cuts from the key up to and including the line feed; the + 1 takes the line feed too, since an
  // empty line left behind would end the scan.
  auto without = [](const std::string &key) {
    std::string text = minimal();
    const size_t at = text.find(key + "=");
    text.erase(at, text.find('\n', at) + 1 - at);
    return text;
  };
  // Replaces the first occurrence only, so the piece searched for has to be specific enough to hit
  // the intended line.
  auto with = [](const std::string &line, const std::string &by) {
    std::string text = minimal();
    const size_t at = text.find(line);
    return text.replace(at, line.size(), by);
  };
  // A missing box id and one that reads as zero or as no number give the same error. Without
  // BoxZUid the reader falls back to BoxUid, which the minimal text lacks too, hence the different
  // code. Removing "|VAT9" leaves eleven certificate fields, one too few.
  struct Case {
    std::string text;
    int32_t code;
  } cases[] = {
      {without("Type"), VXEC_HEADER_NOT_FOUND},
      {with("Type=koravel", "Type=orvinel"), VXEC_PROTOCOL_ERROR},
      {without("BoxId"), VXEC_INVALID_INVITATION},
      {with("BoxId=12", "BoxId=0"), VXEC_INVALID_INVITATION},
      {with("BoxId=12", "BoxId=twelve"), VXEC_INVALID_INVITATION},
      {without("BoxName"), VXEC_HEADER_NOT_FOUND},
      {without("BoxDescription"), VXEC_HEADER_NOT_FOUND},
      {without("Recipient"), VXEC_HEADER_NOT_FOUND},
      {without("SenderAddress"), VXEC_HEADER_NOT_FOUND},
      {without("CreationDate"), VXEC_HEADER_NOT_FOUND},
      {without("BoxZUid"), VXEC_PARAMETER_NOT_SET},
      {with("|VAT9", ""), VXEC_PROTOCOL_ERROR},
  };
  for (const Case &c : cases) {
    tkMessage *read = nullptr;
    EXPECT_EQ(parse(c.text, &read), c.code) << c.text;
    // Even when the failure comes late, after several fields were read, no partly filled message
    // may be handed out.
    EXPECT_EQ(read, nullptr);
  }
  tkMessage *read = nullptr;
  EXPECT_EQ(tkParse(ctx_, nullptr, 4, &read), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(tkParse(ctx_, reinterpret_cast<trans_bytes>("T"), 0, &read), VXEC_PARAMETER_NOT_SET);

  // Thirteen certificate fields: the first twelve are read.
  ASSERT_EQ(parse(with("|VAT9", "|VAT9|extra"), &read), VXEC_OK);
  EXPECT_STREQ(read->identity->vatNumber, "VAT9");
}

// Covers what the reader fills in when a line is absent, and which of two lines wins when both
// could supply a value.
TEST_F(ContainerTest, DefaultsForPermissionsUidAndCertificate) {
  auto with = [](const std::string &line, const std::string &by) {
    std::string text = minimal();
    const size_t at = text.find(line);
    return text.replace(at, line.size(), by);
  };
  // A permission value of 0 is treated like a missing line: both become 65535.
  for (const char *perms : {"BoxPermissions=0\n", ""}) {
    tkMessage *read = nullptr;
    ASSERT_EQ(parse(with("BoxPermissions=3\n", perms), &read), VXEC_OK) << perms;
    EXPECT_EQ(read->perms, 65535) << perms;
  }

  // Without BoxZUid the uid comes from BoxUid; non-hex characters are skipped.
  int32_t rc = VXEC_GENERAL;
  // Computes the expected value with the library's own conversion from hex to zbase32, so the
  // check below is about which source is used and what is skipped.
  Text expected(recodeString(ctx_, kHexUid, CC_ENC_HEX, CC_ENC_ZBASE32, &rc));
  ASSERT_EQ(rc, VXEC_OK);
  // The second position counts in the string that already holds the dash, so the blank lands after
  // 19 of the original digits. Neither mark falls on a byte boundary that the reader could rely on
  // for grouping.
  std::string grouped = std::string(kHexUid).insert(8, "-").insert(20, " ");
  tkMessage *read = nullptr;
  ASSERT_EQ(parse(with("BoxZUid=zuid", "BoxUid=" + grouped), &read), VXEC_OK);
  EXPECT_STREQ(read->uid, expected.get());
  EXPECT_EQ(strlen(read->uid), 32u);

  // Recipients split at ";" and lowered; the owner line wins over the sender.
  ASSERT_EQ(parse(with("Recipient=a@b.c", "Recipient=A@B.c;Second@X.ORG\nOwnerAddress=o@b.c"), &read), VXEC_OK);
  EXPECT_EQ(vuListSize(read->recipients, nullptr), 2u);
  EXPECT_EQ(recipientAt(read, 0), "a@b.c");
  EXPECT_EQ(recipientAt(read, 1), "second@x.org");
  EXPECT_STREQ(read->owner, "o@b.c");

  // Without Certificate the default identity stands for the sender.
  tkinstall::installation().write();  // in force again after other suites' settings
  std::string text = minimal();
  const size_t at = text.find("Certificate=");
  // Removes the whole line with its line feed, so the scan goes on to the box lines behind it.
  text.erase(at, text.find('\n', at) + 1 - at);
  ASSERT_EQ(parse(text, &read), VXEC_OK) << ytkLastError();
  ASSERT_NE(read->identity, nullptr);
  // User id 1 comes from the installed default identity; the context's own identity from SetUp has
  // id 5 and is not used here.
  EXPECT_EQ(read->identity->userId, 1);
  EXPECT_STREQ(read->identity->ownerName, "Test Owner");
}

TEST_F(ContainerTest, HeaderGetters) {
  cryptObj *cr = nullptr;
  ASSERT_EQ(newCryptoObj(ctx_, &cr, false, nullptr, nullptr), VXEC_OK);
  // The suffix in "name_2" is how a repeated header gets a key of its own, as repeated keys would
  // end the scan.
  const std::string text = "name=value\nname_2=second\nnum= 42x\nneg=-7\nword=x1\nblank=\n";
  ASSERT_EQ(parseHeaders(reinterpret_cast<trans_bytes>(text.data()), text.size(), cr), VXEC_OK);
  char *value = nullptr;
  // Index 2 asks for "name_2". The value is not freed here, in contrast to the copy made by
  // getStrHeaderCp below.
  EXPECT_EQ(getStrHeader(cr->headerMap, "name", 2, &value, false), VXEC_OK);
  EXPECT_STREQ(value, "second");
  EXPECT_EQ(getStrHeader(cr->headerMap, "name", 3, &value, false), VXEC_HEADER_NOT_FOUND);
  Text copy;
  ASSERT_EQ(getStrHeaderCp(cr->headerMap, "name", &value), VXEC_OK);
  // The copy belongs to the caller, so it goes into a Text that frees it.
  copy.reset(value);
  EXPECT_STREQ(copy.get(), "value");
  EXPECT_EQ(getStrHeaderRef(cr->headerMap, "missing", const_cast<perm_chars *>(&value)), VXEC_HEADER_NOT_FOUND);
  EXPECT_EQ(getStrHeader(nullptr, "name", 0, &value, false), VXEC_PARAMETER_NOT_SET);
  struct Case {
    const char *key;
    int32_t code;
    int64_t number;
  } cases[] = {{"num", VXEC_OK, 42}, {"neg", VXEC_OK, -7}, {"word", VXEC_HEADER_NOT_FOUND, 0},
               {"blank", VXEC_HEADER_NOT_FOUND, 0}, {"missing", VXEC_HEADER_NOT_FOUND, 0}};
  for (const Case &c : cases) {
    int64_t n = 0;
    EXPECT_EQ(getIntHeader(cr->headerMap, c.key, 0, &n), c.code) << c.key;
    EXPECT_EQ(n, c.number) << c.key;
  }
  EXPECT_EQ(getIntHeader(cr->headerMap, "num", 0, nullptr), VXEC_PARAMETER_NOT_SET);
  freeCryptoObj(cr);
}

// Checks how tkMsgSet normalises and refuses values, and that a refused value leaves the earlier
// one in place.
TEST_F(ContainerTest, SettingFields) {
  tkMessage *msg = nullptr;
  ASSERT_EQ(newMsg(ctx_, &msg, YTK_KORAVEL), VXEC_OK);
  msgs_.push_back(msg);
  EXPECT_EQ(msg->days, ctx_->reminderDefault);
  EXPECT_EQ(tkMsgSet(msg, YTK_RECIPIENT, "Bob@Example.org"), VXEC_OK);
  EXPECT_EQ(tkMsgSet(msg, YTK_RECIPIENT, " bob@EXAMPLE.org "), VXEC_OK);
  // The second address equals the first once trimmed and lowered, so it is accepted without being
  // added again.
  EXPECT_EQ(vuListSize(msg->recipients, nullptr), 1u);
  EXPECT_EQ(recipientAt(msg, 0), "bob@example.org");
  EXPECT_EQ(tkMsgSet(msg, YTK_RECIPIENT, "not an address"), VXEC_INVALID_EMAIL);
  EXPECT_NE(std::string(ytkLastError()).find("following email failed to validate: not an address"),
            std::string::npos);
  EXPECT_EQ(tkMsgSet(msg, YTK_SUBJECT, "  Hello  "), VXEC_OK);
  EXPECT_STREQ(msg->subject, "Hello");
  EXPECT_EQ(tkMsgSet(msg, YTK_SENDER_NAME, "x"), VXEC_INVALID_PARAMETER);
  // The rows build on each other: the 12 set by the first has to survive the three refusals after
  // it. "30days" is read by its leading digits, and a blank text brings back the context's
  // default.
  struct Days {
    const char *text;
    int32_t code;
    int32_t days;
  } days[] = {{"12", VXEC_OK, 12}, {"0", VXEC_INVALID_PARAMETER, 12}, {"-3", VXEC_INVALID_PARAMETER, 12},
              {"word", VXEC_INVALID_PARAMETER, 12}, {"30days", VXEC_OK, 30},
              {"  ", VXEC_OK, static_cast<int32_t>(ctx_->reminderDefault)}};
  for (const Days &d : days) {
    EXPECT_EQ(tkMsgSet(msg, YTK_DAYS, d.text), d.code) << d.text;
    EXPECT_EQ(msg->days, d.days) << d.text;
  }

  tkMessage *felcast = nullptr;
  ASSERT_EQ(newMsg(ctx_, &felcast, YTK_FELCAST), VXEC_OK);
  msgs_.push_back(felcast);
  EXPECT_EQ(tkMsgSet(felcast, YTK_RECIPIENT, "a@example.org"), VXEC_OK);
  // Repeating the only recipient in other capitals is no second recipient, so the limit is not
  // reached until the next line.
  EXPECT_EQ(tkMsgSet(felcast, YTK_RECIPIENT, "A@example.org"), VXEC_OK);
  EXPECT_EQ(tkMsgSet(felcast, YTK_RECIPIENT, "b@example.org"), VXEC_NO_MULTIPLE_RECIPIENTS);
  EXPECT_STREQ(ytkLastError(), "felcasts and dunmaros may only have 1 recipient");

  tkAttachment *att = nullptr;
  // The type is checked before anything else is needed, so this works on a message with hardly any
  // field set and without a session.
  EXPECT_EQ(tkEncrypt(felcast, &att), VXEC_INVALID_PARAMETER);
  EXPECT_STREQ(ytkLastError(), "Only koravel invitations can be encrypted and not type: 4 (P)");
  EXPECT_EQ(att, nullptr);
}

TEST_F(ContainerTest, SmallRules) {
  // The valid types are the range 3 to 6; the second list tests both neighbours, 2 and 7.
  for (int32_t t : {3, 4, 5, 6}) EXPECT_TRUE(validateMsgType(t)) << t;
  for (int32_t t : {0, 2, 7, 8}) EXPECT_FALSE(validateMsgType(t)) << t;
  for (int32_t c : {13, 14, 17, 20, 21, 22, 23, 24, 25, 40, 98}) EXPECT_TRUE(isPermanentError(c)) << c;
  for (int32_t c : {0, 1, 15, 18, 19, 26, 59, 99}) EXPECT_FALSE(isPermanentError(c)) << c;
  EXPECT_EQ(freeMsg(nullptr), nullptr);
  EXPECT_EQ(freeCryptoObj(nullptr), VXEC_PARAMETER_NOT_SET);
  // The pointer refers to no message, so the function has to answer null without reading through
  // it.
  EXPECT_EQ(getYtkMessage(reinterpret_cast<void *>(0x100)), nullptr);

  // Decrypting needs a message read from a container, and only once.
  tkMessage *msg = composed();
  // This message was composed, not parsed, so there is nothing to decrypt.
  EXPECT_EQ(tkDecrypt(msg), VXEC_INVALID_PARAMETER);
  tkMessage *read = nullptr;
  ASSERT_EQ(parse(minimal(), &read), VXEC_OK);
  // The flag is set by hand to stand for an earlier decryption, which would otherwise need a
  // session.
  read->cr->decrypted = true;
  EXPECT_EQ(tkDecrypt(read), VXEC_INVALID_STATE);

  // A container key made without a box key is random, XORed with the body's
  // digest when there is a body.
  cryptObj *a = nullptr;
  cryptObj *b = nullptr;
  ASSERT_EQ(newCryptoObj(ctx_, &a, true, nullptr, nullptr), VXEC_OK);
  ASSERT_EQ(newCryptoObj(ctx_, &b, true, "body", nullptr), VXEC_OK);
  // 64 hex digits, the same length as a box key, with or without a body.
  EXPECT_EQ(strlen(a->containerKey), 64u);
  EXPECT_EQ(strlen(b->containerKey), 64u);
  EXPECT_STRNE(a->containerKey, b->containerKey);
  // An object made for writing starts as decrypted, while a parsed container starts with the flag
  // false.
  EXPECT_TRUE(a->decrypted);
  EXPECT_EQ(strlen(a->cryptoIV), 32u);
  // Each object draws its own IV, so two containers written with the same box key still differ.
  EXPECT_STRNE(a->cryptoIV, b->cryptoIV);
  freeCryptoObj(a);
  freeCryptoObj(b);
}

}  // namespace
