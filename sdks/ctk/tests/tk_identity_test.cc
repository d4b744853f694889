/*
 * Checks how identity text becomes a tkIdentity. parseIdentity reads the store entry identity.wdq,
 * or the installation's default identity when there is no entry or useDefault is set, while
 * tkIdentityFromCert builds a record from a bar-separated public certificate. Tests place text in
 * the map behind the context's store, parse it and compare the fields of ctx_->identity, which a
 * successful parse replaces. The default identity comes from process-wide installation settings,
 * so these have to be in place before it is read.
 */
#include "tk_identity.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tk_install_fixture.h"
#include "tk_net_fixture.h"
#include "tk_provider_fixture.h"
#include "vu_kvstore.h"

namespace {

using tkinstall::identityFile;
using tkinstall::installation;

// A null field becomes "(null)", since a std::string must not be built from a null pointer. An
// absent field thus stays distinct from an empty one.
std::string text(const char *p) { return p == nullptr ? "(null)" : p; }

// The values are copied into strings, so a result outlives the identity it was read from, which
// the next parse replaces.
std::vector<std::string> fields(const tkIdentity *id) {
  return {std::to_string(id->userId), text(id->privKey),       text(id->pubKey),       text(id->keyLengthStr),
          text(id->keyType),          text(id->keyDate),       text(id->providerIdStr), text(id->providerName),
          text(id->ownerType),        text(id->ownerName),     text(id->ownerOrg),     text(id->authLevelStr),
          std::to_string(id->authLevel), text(id->vatNumber),  text(id->publicCert),   text(id->identityHash)};
}

class IdentityTest : public tknet::NetTest {
 protected:
  // The settings are process-wide and are written anew for each test. A default identity left
  // behind by another fixture would carry keys other than those key() returns.
  void SetUp() override {
    installation().write();
    NetTest::SetUp();
  }
  const tkinstall::KeyPair &key() { return installation().identity; }
};

TEST_F(IdentityTest, CrlfAndLfLineEndsGiveTheSameFields) {
  std::vector<std::vector<std::string>> parsed;
  for (const char *eol : {"\n", "\r\n"}) {
    map_.values["identity.wdq"] = identityFile(key(), 7, "3", eol, "DE123456789");
    ASSERT_EQ(parseIdentity(ctx_), VXEC_OK);
    parsed.push_back(fields(ctx_->identity));
  }
  EXPECT_EQ(parsed[0], parsed[1]);
  const tkIdentity *id = ctx_->identity;
  EXPECT_EQ(id->userId, 7);
  EXPECT_EQ(text(id->privKey), key().priv);
  EXPECT_EQ(text(id->keyDate), "2026/12/14 09:30:00");
  EXPECT_EQ(text(id->vatNumber), "DE123456789");
  // Twelve pieces in a fixed order, from user ID and public key to authentication level and VAT
  // number. The private key is not among them.
  EXPECT_EQ(text(id->publicCert), "7|" + key().pub +
                                      "|1024|RSA|2026/12/14 09:30:00|1|Test Provider|organisation|Test Owner|"
                                      "Test Organisation|3|DE123456789");
}

// User 5 with level "0" or an empty one comes out at level 5, users 0 and 1 get 0 although their
// files say 4 and 3, and user 7 keeps its 3. The number and its text have to agree afterwards.
TEST_F(IdentityTest, AuthenticationLevelRules) {
  struct Case {
    int userId;
    const char *level;
    int32_t authLevel;
    const char *authLevelStr;
  } cases[] = {{5, "0", 5, "5"}, {5, "", 5, "5"}, {1, "3", 0, "0"}, {0, "4", 0, "0"}, {7, "3", 3, "3"}};
  for (const auto &c : cases) {
    map_.values["identity.wdq"] = identityFile(key(), c.userId, c.level);
    ASSERT_EQ(parseIdentity(ctx_), VXEC_OK);
    EXPECT_EQ(ctx_->identity->authLevel, c.authLevel) << c.userId << "/" << c.level;
    EXPECT_EQ(text(ctx_->identity->authLevelStr), c.authLevelStr) << c.userId << "/" << c.level;
  }
}

TEST_F(IdentityTest, DefaultIdentityWithoutAStoredOne) {
  ASSERT_EQ(parseIdentity(ctx_), VXEC_OK) << ytkLastError();
  const tkIdentity *id = ctx_->identity;
  EXPECT_EQ(id->userId, 1);
  EXPECT_EQ(id->vatNumber, nullptr);
  // The absent VAT number still takes up its place as an empty last piece, so the text ends in a
  // bar and keeps eleven bars for twelve pieces.
  const std::string cert = text(id->publicCert);
  EXPECT_EQ(cert, "1|" + key().pub +
                      "|1024|RSA|2026/12/14 09:30:00|1|Test Provider|organisation|Test Owner|Test Organisation|0|");
  EXPECT_EQ(std::count(cert.begin(), cert.end(), '|'), 11);
  // The hash runs over six values joined without separators, and their order matters: key, date,
  // owner name, organisation, owner type, level. User ID and provider do not enter into it.
  tknet::Text expected(tkSHA256(
      (key().pub + "2026/12/14 09:30:00" + "Test Owner" + "Test Organisation" + "organisation" + "0").c_str()));
  EXPECT_STREQ(id->identityHash, expected.get());
}

TEST_F(IdentityTest, StoredIdentityIsMachineEncryptedAndUseDefaultIgnoresIt) {
  ASSERT_EQ(storeIdentityFile(ctx_, identityFile(key(), 7, "2").c_str()), VXEC_OK);
  EXPECT_EQ(map_.values["identity.wdq"].find("UserID"), std::string::npos);
  ASSERT_EQ(parseIdentity(ctx_), VXEC_OK);
  EXPECT_EQ(ctx_->identity->userId, 7);
  // The stored user 7 is passed over while the flag is set. This also leaves user 1 loaded, the
  // identity that the failed load further down must keep.
  ctx_->useDefault = true;
  ASSERT_EQ(parseIdentity(ctx_), VXEC_OK);
  EXPECT_EQ(ctx_->identity->userId, 1);
  // Cleared so that the next parses read the store again; with the flag set they would not reach
  // the broken entries.
  ctx_->useDefault = false;

  char *other = nullptr;
  // Text that decrypts properly but holds no identity gives VXEC_PROTOCOL_ERROR, whereas an entry
  // that cannot be decrypted at all must give a different error.
  ASSERT_EQ(machineEncrypt(ctx_, "no identity here", &other), VXEC_OK);
  map_.values["identity.wdq"] = tknet::take(other).value_or("");
  EXPECT_EQ(parseIdentity(ctx_), VXEC_PROTOCOL_ERROR);
  EXPECT_EQ(ctx_->identity->userId, 1) << "a failed load keeps the identity";
  map_.values["identity.wdq"] = "not hexadecimal";
  const int32_t rc = parseIdentity(ctx_);
  EXPECT_NE(rc, VXEC_OK);
  EXPECT_NE(rc, VXEC_PROTOCOL_ERROR);
}

TEST_F(IdentityTest, IdentityInAFolderStoreIsAPrivateFile) {
  char templ[] = "/tmp/tk_identity_test.XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string folder = templ;
  int32_t code = -1;
  KvStore *files = vuNewFileStore(folder.c_str(), &code);
  ASSERT_NE(files, nullptr);
  KvStore *kept = ctx_->store;
  ctx_->store = files;
  // Under mask 022 a file created with mode 0666 would end up as 0644, so finding 0600 shows that
  // the store narrows the mode itself. The old mask is put back before the result is checked.
  const mode_t mask = umask(022);
  code = storeIdentityFile(ctx_, identityFile(key(), 7, "2").c_str());
  umask(mask);
  EXPECT_EQ(code, VXEC_OK);
  struct stat st {};
  ASSERT_EQ(stat((folder + "/identity.wdq").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(parseIdentity(ctx_), VXEC_OK);
  EXPECT_EQ(ctx_->identity->userId, 7);
  // The fixture's own store goes back in before the file store is freed, so the context is not
  // left pointing at freed memory.
  ctx_->store = kept;
  vuFreeStore(files);
  std::filesystem::remove_all(folder);
}

TEST_F(IdentityTest, LoadHandsOutOwnershipWithTheText) {
  char *loaded = nullptr;
  // Starts as true, so the false expected below must have been written by the call.
  bool mustFree = true;
  ASSERT_EQ(loadIdentityFile(ctx_, &loaded, &mustFree), VXEC_OK);
  EXPECT_FALSE(mustFree);
  // Two pointers are compared here, not two texts: the caller gets the shared default text itself
  // and must not free it.
  EXPECT_EQ(loaded, tkDefaultIdentity());
  // An entry in plain text is accepted as well as an encrypted one. The caller receives a text of
  // its own and has to release it.
  map_.values["identity.wdq"] = identityFile(key(), 9, "1");
  ASSERT_EQ(loadIdentityFile(ctx_, &loaded, &mustFree), VXEC_OK);
  EXPECT_TRUE(mustFree);
  EXPECT_EQ(tknet::take(loaded).value_or(""), map_.values["identity.wdq"]);
}

// The second parse replaces an identity that has the same private key. Letting go of the old
// record must not end the masking of a key that the new one still uses.
TEST_F(IdentityTest, PrivateKeyStaysMaskedAcrossAReparse) {
  map_.values["identity.wdq"] = identityFile(key(), 7, "3");
  captureLog(VU_LOG_WARN);
  ASSERT_EQ(parseIdentity(ctx_), VXEC_OK);
  ASSERT_EQ(parseIdentity(ctx_), VXEC_OK);
  VU_LOG(VU_LOG_WARN, "key is %s", ctx_->identity->privKey);
  const std::string log = logged();
  EXPECT_EQ(log.find(key().priv), std::string::npos);
  EXPECT_NE(log.find("^^^privKey^^^"), std::string::npos);
  EXPECT_EQ(standinSecrets().count(key().priv), 0u) << "no removal scheduled for the key in use";
}

TEST(PublicCertificate, PieceCounts) {
  // There is no fixture here to write the settings, and the null certificate at the end needs
  // their default identity.
  installation().write();
  // Twelve pieces are the minimum. Cutting at the last bar leaves eleven and fails, a thirteenth
  // piece is ignored, and a trailing bar counts as an empty VAT number.
  const std::string twelve = "8|ABCD|2048|RSA|2026/01/02 03:04:05|4|Prov|person|Ann|Org|2|VAT9";
  struct Case {
    std::string cert;
    int32_t code;
    std::string vat;
  } cases[] = {
      {twelve.substr(0, twelve.rfind('|')), VXEC_PROTOCOL_ERROR, ""},
      {twelve, VXEC_OK, "VAT9"},
      {twelve + "|extra", VXEC_OK, "VAT9"},
      {"8|ABCD|2048|RSA|d|4|Prov|person|Ann|Org|2|", VXEC_OK, ""},
  };
  for (const auto &c : cases) {
    tkIdentity *id = nullptr;
    EXPECT_EQ(tkIdentityFromCert(c.cert.c_str(), &id), c.code) << c.cert;
    if (c.code != VXEC_OK) {
      EXPECT_EQ(id, nullptr);
      continue;
    }
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->userId, 8);
    EXPECT_EQ(text(id->pubKey), "ABCD");
    EXPECT_EQ(text(id->ownerOrg), "Org");
    EXPECT_EQ(id->authLevel, 2);
    EXPECT_EQ(text(id->vatNumber), c.vat);
    // A certificate holds no private key, and the text passed in is not kept as publicCert, so
    // both stay null.
    EXPECT_EQ(id->privKey, nullptr);
    EXPECT_EQ(id->publicCert, nullptr);
    freeIdentity(nullptr, id);
  }
  tkIdentity *def = nullptr;
  // A null certificate stands for the default identity. Its VAT number is an empty string here,
  // while parseIdentity leaves it null for a default identity without one.
  ASSERT_EQ(tkIdentityFromCert(nullptr, &def), VXEC_OK);
  EXPECT_EQ(def->userId, 1);
  EXPECT_EQ(text(def->pubKey), installation().identity.pub);
  EXPECT_EQ(text(def->vatNumber), "");
  freeIdentity(nullptr, def);
}

TEST(PublicCertificate, ReleaseChecksTheRecord) {
  EXPECT_EQ(freeIdentity(nullptr, nullptr), VXEC_PARAMETER_NOT_SET);
  // Just one vu_uint lies behind this pointer, so the release has to refuse the record on that
  // value, before it reads or frees further members.
  vu_uint other = 2354;
  EXPECT_EQ(freeIdentity(nullptr, reinterpret_cast<tkIdentity *>(&other)), VXEC_INVALID_PARAMETER);
}

/* The emulator's installation settings carry the default identity as one
 * escaped line; read back, it is the identity file the emulator checks
 * logins against. */
class DefaultIdentityTest : public tkprovider::ProviderTest {};

TEST_F(DefaultIdentityTest, InstallationSettingGivesTheDefaultIdentity) {
  const std::string expected = emu_->InstallSetting("defaultIdentity");
  ASSERT_NE(expected.find("UserID=1"), std::string::npos);
  ASSERT_NE(tkDefaultIdentity(), nullptr);
  EXPECT_EQ(tkDefaultIdentity(), expected);
  ASSERT_EQ(parseIdentity(ctx_), VXEC_OK);
  const tkIdentity *id = ctx_->identity;
  EXPECT_EQ(id->userId, 1);
  EXPECT_STREQ(id->keyLengthStr, "1024");
  EXPECT_STREQ(id->keyType, "RSA");
  // The line end in the search text shows that the escaped "\n" of the setting was turned back
  // into a real one.
  EXPECT_NE(expected.find("PublicKey=" + text(id->pubKey) + "\n"), std::string::npos);
  const std::string cert = text(id->publicCert);
  EXPECT_EQ(std::count(cert.begin(), cert.end(), '|'), 11);
  EXPECT_EQ(cert.back(), '|') << "an empty VAT number";
}

}  // namespace
