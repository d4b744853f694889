/*
 * Checks the JSON request that sendEmailData builds from a sender, a recipient list and the MIME
 * text, without any network. The text is parsed back into a plain struct, so the tests can compare
 * values and also the exact set and order of keys. The expected signature is computed here on its
 * own as the upper-case SHA-256 of the MIME text.
 */
#include "tk_mail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lnuvacor.h"
#include "vu_json.h"
#include "vu_list.h"
#include "vu_type.h"

namespace {

struct ListHolder {
  vuList list = vuListNew(vuTypeStrDup());
  ~ListHolder() { vuListFree(list); }
  explicit ListHolder(const std::vector<std::string> &items) {
    for (const auto &i : items) vuListAppendPtr(list, i.c_str());
  }
};

struct Data {
  std::string from;
  std::vector<std::string> to;
  std::string sig;
  std::vector<std::string> keys;
};

Data parse(const std::string &text) {
  Data d;
  int32_t st = 0;
  vuJson doc = vuJsonParse(text.c_str(), &st);
  EXPECT_NE(doc, nullptr) << text;
  // EXPECT_NE above does not end the function, so a failed parse has to leave here with empty
  // fields.
  if (doc == nullptr) return d;
  d.from = vuJsonKeyStr(doc, "from", &st);
  vuJson to = vuJsonKeyArray(doc, "to", &st);
  for (vusize i = 0; i < vuJsonArrayLen(to, &st); ++i) d.to.push_back(vuJsonIdxStr(to, i, &st));
  d.sig = vuJsonKeyStr(doc, "mimeSig", &st);
  vuList keys = vuJsonKeys(doc, &st);
  vuListElmt at = vuListHead(keys, nullptr);
  // The end of the list shows in the cursor turning null, not in the data pointer.
  for (void *k = vuListNextData(&at, nullptr); at != nullptr; k = vuListNextData(&at, nullptr)) {
    d.keys.emplace_back(static_cast<const char *>(k));
  }
  vuListFree(keys);
  vuJsonFree(doc);
  return d;
}

std::string sha256Upper(const std::string &text) {
  // 64 hex digits and the terminating zero; len passes the buffer size in.
  char hex[65] = {};
  size_t len = sizeof hex;
  EXPECT_EQ(ccStringHash(text.c_str(), "sha-256", CC_ENC_HEX, hex, &len), VXEC_OK);
  return hex;
}

TEST(SendEmailData, SenderRecipientsAndSignature) {
  const std::string mime = "From: a@example.org\r\n\r\nbody\r\n";
  ListHolder two({"  Bob@Example.org\t", "carl@example.org"});
  const Data d = parse(tk::mail::sendEmailData("  Anna.Smith@EXAMPLE.org \r\n", two.list, mime.c_str()));
  EXPECT_EQ(d.keys, (std::vector<std::string>{"from", "to", "mimeSig"}));
  EXPECT_EQ(d.from, "anna.smith@example.org");
  EXPECT_EQ(d.to, (std::vector<std::string>{"Bob@Example.org", "carl@example.org"}));
  EXPECT_EQ(d.sig, sha256Upper(mime));
  EXPECT_EQ(d.sig.size(), 64u);
  EXPECT_EQ(d.sig.find_first_not_of("0123456789ABCDEF"), std::string::npos);

  // Any byte of the text changes the signature; no recipients give [].
  std::string other = mime;
  // The text ends in "body\r\n", so the third character from the end is the "y", which becomes
  // "Y".
  other[other.size() - 3] = 'Y';
  ListHolder none({});
  const Data e = parse(tk::mail::sendEmailData("a@example.org", none.list, other.c_str()));
  EXPECT_NE(e.sig, d.sig);
  EXPECT_TRUE(e.to.empty());
  EXPECT_EQ(e.keys, (std::vector<std::string>{"from", "to", "mimeSig"}));
}

TEST(SendEmail, MissingArguments) {
  ListHolder one({"b@example.org"});
  // With the other arguments valid, the null context alone must give the error.
  EXPECT_EQ(tkSendEmail(nullptr, "a@example.org", one.list, "m"), VXEC_PARAMETER_NOT_SET);
}

}  // namespace
