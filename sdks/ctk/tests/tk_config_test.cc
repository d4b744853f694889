/*
 * Checks how a provider configuration is built from a JSON reply, verified, cached and released.
 * The first group of tests composes replies by hand from ConfigParts and configJson, or plants
 * them in the fixture's store map, so nothing has to be fetched. The second group fetches from the
 * provider emulator and reads its operation counters to tell a request from a cache hit. Signed
 * provider data comes from the shared test installation, and the range of accepted signing keys
 * depends on an environment variable that is read when a context is made. That variable therefore
 * has to be set before the context and cleared after it.
 */
#include "tk_config.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <map>
#include <string>
#include <utility>

#include "tk_install_fixture.h"
#include "tk_net_fixture.h"
#include "tk_provider_fixture.h"

namespace {

using tkinstall::installation;

// Ingredients of one reply for configJson. The three flags at the end start as true, and a test
// clears one to leave that member out; providerData is written in every case.
struct ConfigParts {
  explicit ConfigParts(std::string data, bool withLogo = true, std::map<std::string, std::string> texts = {})
      : providerData(std::move(data)), logo(withLogo), templates(std::move(texts)) {}
  std::string providerData;
  bool logo;
  std::map<std::string, std::string> templates;  // member -> text
  bool chkSum = true, name = true, homePage = true;
};

// The line feeds are taken out because the result goes straight into a JSON string, where a raw
// line feed is not allowed.
std::string b64(const std::string &text) {
  char *out = nullptr;
  EXPECT_EQ(b64Encode(text.data(), text.size(), &out), VXEC_OK);
  std::string joined = tknet::take(out).value_or("");
  std::erase(joined, '\n');
  return joined;
}

// Each optional member brings its own trailing comma and providerData closes the object without
// one, so every combination of flags gives valid JSON. Name, page and provider data are pasted
// without escaping, so a test must not pass a quote or backslash in providerData.
std::string configJson(const ConfigParts &p) {
  std::string json = "{";
  if (p.chkSum) json += R"("confChkSum":"C-17",)";
  if (p.name) json += R"("providerName":"Test Provider",)";
  if (p.homePage) json += R"("providerHomepage":"https://provider.example/",)";
  // The length 6 is given explicitly because the logo holds a zero byte; built from the bare
  // literal, the string would end after "PNG".
  if (p.logo) json += R"("providerLogo":")" + b64(std::string("\x89PNG\0\x01", 6)) + "\",";
  for (const auto &[member, text] : p.templates) json += "\"" + member + "\":\"" + b64(text) + "\",";
  json += R"("providerData":")" + p.providerData + "\"}";
  return json;
}

// Gives "-" both when no map was made and when the map lacks the language, so tests that care
// about the difference check boxInvites themselves. The text is returned as a copy and stays
// usable after the configuration is freed.
std::string templateOf(const tkProviderConfig *config, const char *lang) {
  const char *text = nullptr;
  if (config->boxInvites == nullptr || vuMapGetValue(config->boxInvites, lang, &text) != VXEC_OK) return "-";
  return text;
}

// Fixture for the tests that work on hand-made replies.
class ConfigTest : public tknet::NetTest {
 protected:
  // The variable is cleared and the installation written before the base class sets up, so that a
  // value left over from outside cannot widen the key range of the context used by the test.
  void SetUp() override {
    unsetenv("VX_PLSKEYID");
    installation().write();
    NetTest::SetUp();
  }
  void TearDown() override {
    unsetenv("VX_PLSKEYID");
    NetTest::TearDown();
  }
  /* newContext decides the accepted key range from the environment. */
  void makeContext(bool devKeys) {
    // The variable is only set here and never cleared, so a call with devKeys false relies on the
    // caller having unset it after an earlier round.
    if (devKeys) setenv("VX_PLSKEYID", "1", 1);
    // The old context goes before the store it was made on, and both are replaced together by
    // newStoreContext.
    freeContext(ctx_);
    vuFreeStore(store_);
    ctx_ = newStoreContext(&map_, &store_);
  }
};

TEST_F(ConfigTest, ParsesAVerifiedConfiguration) {
  ConfigParts parts(installation().providerData(3));
  // The member suffix is in capitals while the finished map is asked in lower case: boxInviteEN is
  // read back as "en".
  parts.templates = {{"boxInviteEN", "Hello {name}"}, {"boxInviteDE", "Hallo"}, {"boxInviteFR", "Bonjour"},
                     {"boxInviteCN", "\xe4\xbd\xa0\xe5\xa5\xbd"}};
  tkProviderConfig *config = nullptr;
  ASSERT_EQ(parseProviderConfig(&config, configJson(parts).c_str()), VXEC_OK) << ytkLastError();
  EXPECT_EQ(config->type, static_cast<vu_uint>(TK_TYPE_PROVIDER_CONFIG));
  EXPECT_STREQ(config->key, installation().provider.pub.c_str());
  EXPECT_EQ(config->data, parts.providerData);
  EXPECT_STREQ(config->name, "Test Provider");
  EXPECT_STREQ(config->homePage, "https://provider.example/");
  EXPECT_STREQ(config->chkSum, "C-17");
  EXPECT_EQ(config->version, nullptr);
  // Six bytes including the embedded zero, which is why the content is compared as a sized string
  // and not with a C string check.
  ASSERT_EQ(config->logoLen, 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(config->logo), 6), std::string("\x89PNG\0\x01", 6));
  EXPECT_EQ(templateOf(config, "en"), "Hello {name}");
  EXPECT_EQ(templateOf(config, "de"), "Hallo");
  EXPECT_EQ(templateOf(config, "fr"), "Bonjour");
  EXPECT_EQ(templateOf(config, "cn"), "\xe4\xbd\xa0\xe5\xa5\xbd");
  EXPECT_EQ(freeProviderConfig(config), VXEC_OK);
}

// Templates are taken in the order EN, DE, FR, and the first gap ends the reading. With EN and FR
// but no DE only "en" is stored; with DE alone the map exists but stays empty. Without a logo no
// map is made, even if EN is there.
TEST_F(ConfigTest, TemplatesOnlyWithALogoAndUpToTheFirstMissingOne) {
  struct Case {
    bool logo;
    std::map<std::string, std::string> templates;
    bool mapMade;
    std::string en, de, fr;
  } cases[] = {
      {false, {{"boxInviteEN", "Hello"}}, false, "-", "-", "-"},
      {true, {{"boxInviteEN", "Hello"}, {"boxInviteFR", "Bonjour"}}, true, "Hello", "-", "-"},
      {true, {{"boxInviteDE", "Hallo"}}, true, "-", "-", "-"},
      {true, {{"boxInviteEN", "Hello"}, {"boxInviteDE", "Hallo"}, {"boxInviteFR", "Bonjour"}}, true, "Hello",
       "Hallo", "Bonjour"},
  };
  const std::string data = installation().providerData(2);
  for (const auto &c : cases) {
    ConfigParts parts(data, c.logo, c.templates);
    tkProviderConfig *config = nullptr;
    ASSERT_EQ(parseProviderConfig(&config, configJson(parts).c_str()), VXEC_OK);
    EXPECT_EQ(config->boxInvites != nullptr, c.mapMade);
    EXPECT_EQ(config->logo != nullptr, c.logo);
    EXPECT_EQ(templateOf(config, "en"), c.en);
    EXPECT_EQ(templateOf(config, "de"), c.de);
    EXPECT_EQ(templateOf(config, "fr"), c.fr);
    freeProviderConfig(config);
  }
}

// Each mandatory member is left out in turn, the fourth case lacking providerData. A status reply
// is valid JSON without any of these members, and the last case is not JSON. The output pointer
// has to stay null in all of them.
TEST_F(ConfigTest, MalformedRepliesAreRefused) {
  const std::string data = installation().providerData(2);
  ConfigParts noSum(data), noName(data), noHome(data);
  noSum.chkSum = false;
  noName.name = false;
  noHome.homePage = false;
  struct Case {
    std::string json;
    int32_t code;
  } cases[] = {
      {configJson(noSum), VXEC_PROTOCOL_ERROR},
      {configJson(noName), VXEC_PROTOCOL_ERROR},
      {configJson(noHome), VXEC_PROTOCOL_ERROR},
      {R"({"confChkSum":"C","providerName":"P","providerHomepage":"H"})", VXEC_PROTOCOL_ERROR},
      {R"({"status":"ERROR","code":12,"desc":"no such provider"})", VXEC_PROTOCOL_ERROR},
      {"<html>busy</html>", VXEC_PROTOCOL_ERROR},
  };
  for (const auto &c : cases) {
    tkProviderConfig *config = nullptr;
    EXPECT_EQ(parseProviderConfig(&config, c.json.c_str()), c.code) << c.json;
    EXPECT_EQ(config, nullptr);
  }
}

// Indexes 2 to 4 are accepted by default, index 1 only when VX_PLSKEYID was set as the context was
// made, and 0 and 5 in neither setting tried here.
TEST_F(ConfigTest, KeyIndexRange) {
  const auto &inst = installation();
  struct Case {
    int index;
    bool devKeys;
    int32_t code;
  } cases[] = {{1, false, VXEC_PROTOCOL_ERROR}, {1, true, VXEC_OK}, {2, false, VXEC_OK}, {4, false, VXEC_OK},
               {5, false, VXEC_PROTOCOL_ERROR}, {5, true, VXEC_PROTOCOL_ERROR}, {0, true, VXEC_PROTOCOL_ERROR}};
  for (const auto &c : cases) {
    makeContext(c.devKeys);
    // For 0 and 5 the data is signed with key 4 and its first character is then overwritten, so
    // "4|..." becomes "5|...". For 1 to 4 the replacement changes nothing. The expected protocol
    // error shows that the index is refused as such, since a bad signature would give
    // VXEC_GENERAL.
    std::string data = c.index >= 1 && c.index <= 4 ? inst.providerData(c.index) : inst.providerData(4);
    data.replace(0, 1, std::to_string(c.index));
    char *key = nullptr;
    EXPECT_EQ(verifyProviderData(data.c_str(), &key), c.code) << c.index << (c.devKeys ? " dev" : "");
    EXPECT_EQ(tknet::take(key).has_value(), c.code == VXEC_OK);
    // Clears the variable for the next round, which may expect the narrow range.
    unsetenv("VX_PLSKEYID");
  }
}

// Provider data is index, signature and public key joined by bars. A wrong number of fields or an
// index that is no number is a protocol error, while well-formed data whose signature does not
// match gives VXEC_GENERAL.
TEST_F(ConfigTest, ProviderDataShapeAndSignature) {
  const auto &inst = installation();
  const std::string good = inst.providerData(2);
  std::string tamperedKey = good;
  // Forty places after the last bar lies within the key, so only signed content changes and the
  // three fields stay intact.
  const size_t mid = good.rfind('|') + 40;
  // Picks '1' where a '0' stands and '0' otherwise, so the character is certain to change.
  tamperedKey[mid] = tamperedKey[mid] == '0' ? '1' : '0';
  // Signed with key 3 but labelled 2. Both indexes are in range, so only the signature check can
  // catch it.
  std::string otherSigner = inst.providerData(3);
  otherSigner[0] = '2';
  struct Case {
    std::string data;
    int32_t code;
  } cases[] = {
      {good + "|extra", VXEC_PROTOCOL_ERROR},
      {"2|" + inst.provider.pub, VXEC_PROTOCOL_ERROR},
      {"two|AB|" + inst.provider.pub, VXEC_PROTOCOL_ERROR},
      {tamperedKey, VXEC_GENERAL},
      {otherSigner, VXEC_GENERAL},
  };
  for (const auto &c : cases) {
    char *key = nullptr;
    EXPECT_EQ(verifyProviderData(c.data.c_str(), &key), c.code) << c.data.substr(0, 40);
    EXPECT_EQ(key, nullptr);
  }
  // The verification error has to come through the JSON parser unchanged and not turn into a
  // protocol error.
  ConfigParts parts(tamperedKey);
  tkProviderConfig *config = nullptr;
  EXPECT_EQ(parseProviderConfig(&config, configJson(parts).c_str()), VXEC_GENERAL);
  EXPECT_EQ(config, nullptr);
}

TEST_F(ConfigTest, StoredConfigurationIsUsedWithoutARequest) {
  map_.values["configuration.json"] = configJson(ConfigParts(installation().providerData(2)));
  ASSERT_EQ(getConfiguration(ctx_), VXEC_OK) << ytkLastError();
  ASSERT_NE(ctx_->provider, nullptr);
  EXPECT_STREQ(ctx_->provider->chkSum, "C-17");

  /* A stored reply that no longer verifies leaves the configuration in use. */
  tkProviderConfig *before = ctx_->provider;
  ConfigParts bad(installation().providerData(2));
  // Index 5 is outside the accepted range, so the stored reply still parses as JSON but fails
  // verification.
  bad.providerData[0] = '5';
  map_.values["configuration.json"] = configJson(bad);
  EXPECT_EQ(getConfiguration(ctx_), VXEC_PROTOCOL_ERROR);
  // Compares the pointer, not the content: the record must not even be replaced by an equal one.
  EXPECT_EQ(ctx_->provider, before);
  EXPECT_EQ(getConfiguration(nullptr), VXEC_PARAMETER_NOT_SET);
}

TEST_F(ConfigTest, AnotherProviderUrlDropsTheCachedConfiguration) {
  map_.values["configuration.json"] = configJson(ConfigParts(installation().providerData(2)));
  ASSERT_EQ(getConfiguration(ctx_), VXEC_OK);
  setProvider(ctx_, "https://one.example", true);  // the first URL: the cache is its own
  // A trailing slash does not make it another provider, so the cache survives this call.
  setProvider(ctx_, "https://one.example/", true);
  EXPECT_EQ(map_.values.count("configuration.json"), 1u);
  EXPECT_NE(ctx_->provider, nullptr);
  // A different host removes both the stored reply and the configuration already loaded in the
  // context.
  setProvider(ctx_, "https://two.example", true);
  EXPECT_EQ(map_.values.count("configuration.json"), 0u);
  EXPECT_EQ(ctx_->provider, nullptr);
}

TEST_F(ConfigTest, ReleaseChecksTheRecord) {
  EXPECT_EQ(freeProviderConfig(nullptr), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(freeAdConfig(nullptr), VXEC_PARAMETER_NOT_SET);
  // Only one vu_uint lies behind the pointer, so the release functions have to refuse from the
  // record's leading type number without touching later fields.
  vu_uint other = 2350;
  EXPECT_EQ(freeProviderConfig(reinterpret_cast<tkProviderConfig *>(&other)), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(freeAdConfig(reinterpret_cast<tkAdConfig *>(&other)), VXEC_INVALID_PARAMETER);
  // calloc leaves the remaining fields zero, and the URL is a heap copy because the record is
  // handed over to freeAdConfig.
  auto *ads = static_cast<tkAdConfig *>(calloc(1, sizeof(tkAdConfig)));
  ads->type = TK_TYPE_AD_CONFIG;
  ads->url = strdup("https://ads.example/");
  EXPECT_EQ(freeAdConfig(ads), VXEC_OK);
}

}  // namespace

/* --- Against the provider emulator ------------------------------------------- */

namespace {

class ConfigNetTest : public tkprovider::ProviderTest {};

TEST_F(ConfigNetTest, FetchedOnceThenReadFromTheStore) {
  setProvider(ctx_, emu_->url().c_str(), false);
  ASSERT_EQ(getConfiguration(ctx_), VXEC_OK) << ytkLastError();
  ASSERT_NE(ctx_->provider, nullptr);
  EXPECT_STREQ(ctx_->provider->chkSum, "CHK-1");
  // The provider's invitation mail of each language, with every placeholder
  // the invitation dialog fills.
  for (const char *lang : {"en", "de", "fr", "cn"}) {
    const std::string text = templateOf(ctx_->provider, lang);
    EXPECT_NE(text.find(std::string("<html lang=\"") + lang + "\">"), std::string::npos) << lang << ": " << text;
    for (const char *placeholder :
         {"[NAME]", "[SENDER]", "[TITLE]", "[MESSAGE]", "[PROVIDERNAME]", "[PROVIDERURL]", "[PROVIDERHOMEPAGE]"}) {
      EXPECT_NE(text.find(placeholder), std::string::npos) << lang << ": " << placeholder;
    }
  }
  // One fetch has been made and its reply is now in the store, which the following steps rely on.
  EXPECT_EQ(emu_->Counter("op_getConfiguration"), 1);
  ASSERT_EQ(map_.values.count("configuration.json"), 1u);

  // The first call finds the configuration already loaded; after renewContext the next one has to
  // take it from the store. Neither may raise the counter.
  ASSERT_EQ(getConfiguration(ctx_), VXEC_OK);
  renewContext(false);  // a new start on the same store
  ASSERT_EQ(getConfiguration(ctx_), VXEC_OK);
  EXPECT_STREQ(ctx_->provider->chkSum, "CHK-1");
  EXPECT_EQ(emu_->Counter("op_getConfiguration"), 1) << "no second request";
}

// No setProvider here: getConfiguration has to find the URL by a lookup first, and then keeps it
// in the account as well as in the store.
TEST_F(ConfigNetTest, WithoutAProviderUrlTheLookupComesFirst) {
  ASSERT_EQ(getConfiguration(ctx_), VXEC_OK) << ytkLastError();
  EXPECT_EQ(tkAccountCopy(ctx_).providerUrl, emu_->url());
  EXPECT_EQ(map_.values["providerUrl"], emu_->url());
  EXPECT_EQ(emu_->Counter("lookup_ok"), 1);
  EXPECT_EQ(emu_->Counter("op_getConfiguration"), 1);
}

TEST_F(ConfigNetTest, TemplatesOnlyWhenALogoIsPresent) {
  setProvider(ctx_, emu_->url().c_str(), false);
  emu_->SetFaults(R"({"config_override": {"providerLogo": null}})");
  ASSERT_EQ(getConfiguration(ctx_), VXEC_OK);
  EXPECT_EQ(ctx_->provider->logo, nullptr);
  EXPECT_EQ(ctx_->provider->boxInvites, nullptr);

  // Without dropping the configuration, the next call would be answered from the cache and never
  // see the new override. The final count of 2 confirms the second fetch.
  zapConfiguration(ctx_);
  emu_->SetFaults(R"({"config_override": {"boxInviteDE": null}})");
  ASSERT_EQ(getConfiguration(ctx_), VXEC_OK);
  EXPECT_NE(templateOf(ctx_->provider, "en").find("<html lang=\"en\">"), std::string::npos);
  // The French text was offered but comes after the missing German one, so it is not read.
  EXPECT_EQ(templateOf(ctx_->provider, "fr"), "-");
  EXPECT_EQ(emu_->Counter("op_getConfiguration"), 2);
}

TEST_F(ConfigNetTest, LookupKeyIndexesAndSignatures) {
  struct Case {
    const char *faults;
    bool devKeys;
    int32_t code;
  } cases[] = {
      {R"({"config_key_index": 1})", false, VXEC_PROTOCOL_ERROR},
      {R"({"config_key_index": 1})", true, VXEC_OK},
      {R"({"config_key_index": 4})", false, VXEC_OK},
      {R"({"config_key_index": 5})", true, VXEC_PROTOCOL_ERROR},
      {R"({"config_bad_signature": true})", false, VXEC_GENERAL},
      {R"({"config_key_index": 3, "config_sign_index": 2})", false, VXEC_GENERAL},
  };
  for (const auto &c : cases) {
    // A fresh context per case, because the key range is fixed when the context is made.
    renewContext(c.devKeys);
    setProvider(ctx_, emu_->url().c_str(), false);
    // Settings of an earlier case stay in force until overwritten, so all three are reset before
    // the case's own are applied.
    emu_->SetFaults(R"({"config_key_index": null, "config_sign_index": null, "config_bad_signature": null})");
    emu_->SetFaults(c.faults);
    EXPECT_EQ(getConfiguration(ctx_), c.code) << c.faults << (c.devKeys ? " dev" : "");
    EXPECT_EQ(ctx_->provider != nullptr, c.code == VXEC_OK) << c.faults;
    EXPECT_EQ(map_.values.count("configuration.json"), c.code == VXEC_OK ? 1u : 0u) << "only a verified reply is kept";
    // Removes the reply kept by a successful case, so that the next case has to fetch and verify
    // its own.
    map_.values.erase("configuration.json");
    unsetenv("VX_PLSKEYID");
  }
}

TEST_F(ConfigNetTest, AStatusReplyIsNoConfiguration) {
  setProvider(ctx_, emu_->url().c_str(), false);
  emu_->SetFaults(R"({"reply_getConfiguration": {"status": "ERROR", "code": 12}})");
  EXPECT_EQ(getConfiguration(ctx_), VXEC_PROTOCOL_ERROR);
  EXPECT_EQ(map_.values.count("configuration.json"), 0u);
  EXPECT_EQ(ctx_->provider, nullptr);
}

}  // namespace
