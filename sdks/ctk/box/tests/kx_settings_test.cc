/*
 * The settings: defaults on a first start, the file round trip with
 * machine-bound secrets, a change of machine, the legacy cipher and keys,
 * validation of every kind, the toolkit's store path, and settings files
 * that must not be used.
 */
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "kx_fixture.h"
#include "kx_record.h"
#include "engine_services.h"
#include "kx_settings.h"
#include "tk_machine.h"
#include "tk_misc.h"
#include "vu_ini.h"
#include "vu_kvstore.h"
#include "vu_memory.h"
#include "vxec.h"

using kxtest::Instance;
using kxtest::TempDir;

namespace {

/* The settings file's keys and values. */
std::map<std::string, std::string> iniOf(const std::string &path) {
  // A file that cannot be read gives an empty map, the same as a file without keys. Callers that
  // use at() on a key then get an exception, which fails the test instead of passing it quietly.
  std::map<std::string, std::string> out;
  vuIni ini = nullptr;
  if (vuIniRead(path.c_str(), &ini) != VXEC_OK) return out;
  vuList keys = nullptr;
  vuIniKeys(ini, nullptr, &keys);
  vuListElmt at = vuListHead(keys, nullptr);
  // vuListNextData gets the address of the cursor and moves it on, so the loop has no step of its
  // own and ends once the cursor is null.
  while (at != nullptr) {
    const char *key = static_cast<const char *>(vuListNextData(&at, nullptr));
    if (key == nullptr) break;
    // The text goes into a std::string here, so the map stays valid after the key list and the
    // document are freed below.
    out[key] = vuIniGetDef(ini, nullptr, key, "", nullptr);
  }
  vuListFree(keys);
  vuIniFree(ini);
  return out;
}

std::string value(kxbCtx ctx, int32_t id) {
  int32_t rc = VXEC_OK;
  const char *text = kx::getConfig(ctx, id, &rc);
  return text == nullptr ? "<none:" + std::to_string(rc) + ">" : text;
}

// Goes through kx::setConfig, the path that validates the text and writes the settings file. A
// caller that passes dirty also learns whether the value changed.
int32_t set(kxbCtx ctx, int32_t id, const char *text, bool *dirty = nullptr) {
  return kx::setConfig(ctx, kx::confField(id), text, dirty);
}

// Decrypts with the machine code in force at the time of the call, so the result depends on
// whether a test has replaced the machine source. Failure gives a marker text, which keeps it
// apart from a secret that decrypts to the empty string.
std::string machineDecrypted(kxbCtx ctx, const std::string &cipher) {
  char *plain = nullptr;
  if (machineDecrypt(&ctx->tk, cipher.c_str(), &plain) != VXEC_OK) return "<undecryptable>";
  return vu::takeText(plain).value_or("");
}

// Builds a value as the older cipher stored it: "ecb-tf-256" keyed with this machine's own code,
// so that a start on the same machine can still read it.
std::string legacyEncrypted(const char *text) {
  char *cipher = nullptr;
  tkEncryptString("ecb-tf-256", text, getMaschineCode(), nullptr, &cipher);
  return vu::takeText(cipher).value_or("");
}

/* Puts the platform's machine code back after a test that changed it. */
struct MachineGuard {
  // A destructor does this because a failing ASSERT returns from the test early; the replaced
  // machine source would otherwise leak into the tests that run later in the same process.
  ~MachineGuard() { tkSetMachineSourceForTest(std::nullopt, std::nullopt); }
};

TEST(KxSettings, FirstStartTakesDefaultsAndStoresTheKeyTest) {
  TempDir tmp;
  Instance inst(tmp.path());
  ASSERT_EQ(inst.rc(), VXEC_OK);
  // A new folder has no stored key test that could fail to decrypt, so a first start does not
  // count as a change of hardware.
  EXPECT_EQ(value(inst.get(), KXB_conf_NewHardware), "0");
  EXPECT_EQ(value(inst.get(), KXB_conf_NeedsConfig), "1");
  EXPECT_EQ(value(inst.get(), KXB_conf_MaxFolderThreads), "5");
  EXPECT_EQ(value(inst.get(), KXB_conf_NetworkMode), "239");
  // The last argument is the fallback. With -1 there, an 8 can only come from the option's
  // default, and the next check shows that the default reached the toolkit without any call to
  // set.
  EXPECT_EQ(kx::getConfigNum(inst.get(), KXB_conf_ConnectTimeout, -1), 8);
  EXPECT_EQ(inst.get()->tk.curlTimeout, 8);
  const auto file = iniOf(tmp / "koravel.ini");
  ASSERT_TRUE(file.count("keyTest"));
  EXPECT_EQ(machineDecrypted(inst.get(), file.at("keyTest")), kx::kKeyTestSentence);
  EXPECT_EQ(file.count("needsConfig"), 0u) << "computed options stay out of the file";
  // The mask drops the file type bits, leaving the permissions: 0600 is read and write for the
  // owner and nothing for group or others.
  struct stat st {};
  ASSERT_EQ(stat((tmp / "koravel.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds secrets";
}

TEST(KxSettings, RoundTripWithMachineBoundSecret) {
  TempDir tmp;
  {
    // The inner scope ends this instance before a second one opens the same folder, so what the
    // second one knows must have come from the file.
    Instance inst(tmp.path());
    ASSERT_EQ(inst.rc(), VXEC_OK);
    EXPECT_EQ(set(inst.get(), KXB_conf_VexanoUser, "Someone@Example.org"), VXEC_OK);
    EXPECT_EQ(set(inst.get(), KXB_conf_VexanoPass, "pass word"), VXEC_OK);
    EXPECT_EQ(set(inst.get(), KXB_conf_SmtpServer, "  mail.example.org "), VXEC_OK);
    EXPECT_EQ(inst.get()->tk.hasAuth, 2);
    // The toolkit's copy of the login is in lower case, while the file checked below keeps the
    // capitals that were given.
    EXPECT_STREQ(inst.get()->tk.username, "someone@example.org");
  }
  const auto file = iniOf(tmp / "koravel.ini");
  EXPECT_EQ(file.at("smtpServer"), "mail.example.org") << "values are trimmed";
  EXPECT_EQ(file.at("vexanoUser"), "Someone@Example.org") << "the file keeps the login as given";
  EXPECT_NE(file.at("vexanoPass"), "pass word");
  // Searches the raw text of the whole file, so the password may not appear in clear under another
  // key either.
  EXPECT_EQ(kxtest::readFile(tmp / "koravel.ini").find("pass word"), std::string::npos);

  Instance again(tmp.path());
  ASSERT_EQ(again.rc(), VXEC_OK);
  EXPECT_EQ(value(again.get(), KXB_conf_VexanoPass), "pass word");
  EXPECT_EQ(value(again.get(), KXB_conf_SmtpServer), "mail.example.org");
  EXPECT_STREQ(again.get()->tk.password, "pass word");
  EXPECT_EQ(again.get()->tk.hasAuth, 2);
}

// The key test is a known sentence encrypted for the machine. When it no longer decrypts at a
// start, the stored secrets are emptied, the plain settings stay, and a key test for the present
// machine is written.
TEST(KxSettings, AnotherMachineBlanksTheSecrets) {
  TempDir tmp;
  {
    Instance inst(tmp.path());
    ASSERT_EQ(inst.rc(), VXEC_OK);
    ASSERT_EQ(set(inst.get(), KXB_conf_SmtpPass, "smtp secret"), VXEC_OK);
    ASSERT_EQ(set(inst.get(), KXB_conf_SmtpUser, "smtp user"), VXEC_OK);
  }
  // Declared before the second instance, so it is destroyed after it: the instance lives its whole
  // life under the replaced machine source.
  MachineGuard guard;
  // This has to come after the first instance is gone, since the file must hold a key test and a
  // password encrypted under the real machine code.
  tkSetMachineSourceForTest(std::string("another-machine-uuid"), std::string());
  Instance inst(tmp.path());
  ASSERT_EQ(inst.rc(), VXEC_OK);
  EXPECT_EQ(value(inst.get(), KXB_conf_NewHardware), "1");
  EXPECT_EQ(value(inst.get(), KXB_conf_SmtpPass), "");
  EXPECT_EQ(value(inst.get(), KXB_conf_SmtpUser), "smtp user");
  const auto file = iniOf(tmp / "koravel.ini");
  EXPECT_EQ(file.at("smtpPass"), "");
  EXPECT_EQ(machineDecrypted(inst.get(), file.at("keyTest")), kx::kKeyTestSentence) << "a new key test";
}

TEST(KxSettings, LegacyCipherIsReencrypted) {
  TempDir tmp;
  kxtest::writeFile(tmp / "koravel.ini", "keyTest = " + legacyEncrypted(kx::kKeyTestSentence) +
                                             "\nproxyPass = " + legacyEncrypted("old proxy pass") + "\n");
  Instance inst(tmp.path());
  ASSERT_EQ(inst.rc(), VXEC_OK);
  EXPECT_EQ(value(inst.get(), KXB_conf_ProxyPass), "old proxy pass");
  // A key test in the legacy cipher that yields the right sentence counts as the same machine, so
  // the proxy password is kept and not blanked.
  EXPECT_EQ(value(inst.get(), KXB_conf_NewHardware), "0");
  const auto file = iniOf(tmp / "koravel.ini");
  EXPECT_EQ(machineDecrypted(inst.get(), file.at("keyTest")), kx::kKeyTestSentence);
  EXPECT_EQ(machineDecrypted(inst.get(), file.at("proxyPass")), "old proxy pass");
}

// The migration happens while the instance starts and is written back at once, so each case
// prepares a file, starts an instance and looks at the file again without setting anything.
TEST(KxSettings, LegacyKeysAreMigratedAndRemoved) {
  struct Case {
    const char *name;
    std::string file;
    // A text is the value the key must have in the file afterwards; nullopt means the key must be
    // gone from it.
    std::map<std::string, std::optional<std::string>> expect;
  };
  // The outcome can hang on a neighbouring key. smtpUseTls = 1 gives smtpTlsUse 3 with port 25 but
  // 0 with port 465, and an smtpTlsUse that is already there wins. Network mode 241 falls back to
  // the default 239 only if enableNetworkMode is 0, and 99 folder threads, above the limit of 50,
  // become the default 5.
  const Case cases[] = {
      {"proxySelection 2 drops the server",
       "proxySelection = 2\nproxyServer = http://proxy:3128\nproxyPacFile = http://pac/x.pac\n",
       {{"proxySelection", std::nullopt}, {"proxyServer", std::nullopt}, {"proxyPacFile", "http://pac/x.pac"}}},
      {"proxySelection 0 drops both", "proxySelection = 0\nproxyServer = http://proxy:3128\n",
       {{"proxySelection", std::nullopt}, {"proxyServer", std::nullopt}}},
      {"smtpUseTls on port 25 becomes STARTTLS", "smtpUseTls = 1\nsmtpServer = mail.example.org\nsmtpPort = 25\n",
       {{"smtpUseTls", std::nullopt}, {"smtpTlsUse", "3"}}},
      {"smtpUseTls on another port becomes default", "smtpUseTls = 1\nsmtpServer = mail.example.org\nsmtpPort = 465\n",
       {{"smtpUseTls", std::nullopt}, {"smtpTlsUse", "0"}}},
      {"smtpUseTls beside smtpTlsUse is only removed", "smtpUseTls = 1\nsmtpTlsUse = 2\n",
       {{"smtpUseTls", std::nullopt}, {"smtpTlsUse", "2"}}},
      {"enableNetworkMode 0 means none", "networkMode = 241\nenableNetworkMode = 0\n",
       {{"enableNetworkMode", std::nullopt}, {"networkMode", "239"}}},
      {"enableNetworkMode 1 keeps the mode", "networkMode = 241\nenableNetworkMode = 1\n",
       {{"enableNetworkMode", std::nullopt}, {"networkMode", "241"}}},
      {"an invalid value is reset and written back", "maxFolderThreads = 99\n", {{"maxFolderThreads", "5"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    kxtest::writeFile(tmp / "koravel.ini", c.file);
    Instance inst(tmp.path());
    ASSERT_EQ(inst.rc(), VXEC_OK);
    const auto file = iniOf(tmp / "koravel.ini");
    for (const auto &[key, want] : c.expect) {
      if (want) {
        // The marker turns a missing key into a readable mismatch; at() would throw and end the
        // remaining cases too.
        EXPECT_EQ(file.count(key) ? file.at(key) : "<missing>", *want) << key;
      } else {
        EXPECT_EQ(file.count(key), 0u) << key;
      }
    }
  }
}

TEST(KxSettings, ValidationOfKindsAndRanges) {
  TempDir tmp;
  Instance inst(tmp.path());
  ASSERT_EQ(inst.rc(), VXEC_OK);
  struct Case {
    int32_t id;
    const char *value;
    int32_t rc;
  };
  // The large numbers probe for narrowing. 4294967535 cut to 32 bits would be 239 and 4294967301
  // would be 5, both valid, so the range check must see the full value. 9223372036854775808 is one
  // more than a signed 64-bit number can hold, while SmtpPort accepts both ends of that range.
  const Case cases[] = {
      {KXB_conf_NetworkMode, "243", VXEC_INVALID_PARAMETER},
      {KXB_conf_NetworkMode, "240", VXEC_OK},
      {KXB_conf_NetworkMode, "4294967535", VXEC_INVALID_PARAMETER},  // 239 + 2^32
      {KXB_conf_SmtpTlsUse, "4", VXEC_INVALID_PARAMETER},
      {KXB_conf_SmtpTlsUse, "-1", VXEC_INVALID_PARAMETER},
      {KXB_conf_SmtpTlsUse, "3", VXEC_OK},
      {KXB_conf_MaxFolderThreads, "0", VXEC_INVALID_PARAMETER},
      {KXB_conf_MaxFolderThreads, "51", VXEC_INVALID_PARAMETER},
      {KXB_conf_MaxFolderThreads, "4294967301", VXEC_INVALID_PARAMETER},  // 5 + 2^32
      {KXB_conf_MaxFolderThreads, "9223372036854775808", VXEC_INVALID_PARAMETER},
      {KXB_conf_MaxFolderThreads, " 50 ", VXEC_OK},
      {KXB_conf_Locale, "es", VXEC_INVALID_PARAMETER},
      {KXB_conf_Locale, "fr", VXEC_OK},
      {KXB_conf_SmtpPort, "abc", VXEC_INVALID_PARAMETER},
      {KXB_conf_SmtpPort, "25x", VXEC_INVALID_PARAMETER},
      {KXB_conf_SmtpPort, "", VXEC_INVALID_PARAMETER},
      {KXB_conf_SmtpPort, "9223372036854775807", VXEC_OK},
      {KXB_conf_SmtpPort, "-9223372036854775808", VXEC_OK},
      {KXB_conf_SmtpPort, "9223372036854775808", VXEC_INVALID_PARAMETER},
      {KXB_conf_SmtpCopyMe, "maybe", VXEC_INVALID_PARAMETER},
      {KXB_conf_SmtpCopyMe, "true", VXEC_OK},
      {KXB_conf_ReplyTo, "two\nlines", VXEC_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    // Read anew for each case, because all cases share one instance and accepted values pile up:
    // after "3" was accepted for SmtpTlsUse, for example, a refusal would have to leave "3".
    const std::string before = value(inst.get(), c.id);
    EXPECT_EQ(set(inst.get(), c.id, c.value), c.rc) << c.id << " = '" << c.value << "'";
    if (c.rc != VXEC_OK) {
      EXPECT_EQ(value(inst.get(), c.id), before) << "a refused value changes nothing";
    }
  }
  const auto file = iniOf(tmp / "koravel.ini");
  // The file holds the last accepted value of each option, in trimmed form: " 50 " was stored as
  // "50", and the refused 9223372036854775808 did not displace the lowest port number.
  EXPECT_EQ(file.at("maxFolderThreads"), "50");
  EXPECT_EQ(file.at("smtpPort"), "-9223372036854775808");
  EXPECT_EQ(file.count("replyTo") ? file.at("replyTo") : "", "");
}

TEST(KxSettings, SameValueWritesNothingAndNegativeLimitsReadAsZero) {
  TempDir tmp;
  Instance inst(tmp.path());
  ASSERT_EQ(inst.rc(), VXEC_OK);
  bool dirty = false;
  ASSERT_EQ(set(inst.get(), KXB_conf_VexanoPass, "same", &dirty), VXEC_OK);
  EXPECT_TRUE(dirty);
  struct stat before {};
  ASSERT_EQ(stat((tmp / "koravel.ini").c_str(), &before), 0);
  // dirty is still true from the first call, so the false expected below shows that setConfig
  // writes the flag in both cases and does not merely leave it alone.
  ASSERT_EQ(set(inst.get(), KXB_conf_VexanoPass, "same", &dirty), VXEC_OK);
  EXPECT_FALSE(dirty);
  struct stat after {};
  ASSERT_EQ(stat((tmp / "koravel.ini").c_str(), &after), 0);
  // Replacing a file by renaming a new one over it gives the name another inode, so an equal inode
  // number means no replacement took place. This holds even where two writes would fall within one
  // timestamp tick.
  EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged value does not replace the file";

  // The option and the toolkit's limit part ways here: the file keeps "-5" as given, while the
  // limit derived from it is held at 0. A positive value is multiplied by 1024, so 3 becomes 3072.
  ASSERT_EQ(set(inst.get(), KXB_conf_SpeedDownload, "-5"), VXEC_OK);
  EXPECT_EQ(inst.get()->tk.downloadLimit, 0);
  ASSERT_EQ(set(inst.get(), KXB_conf_SpeedUpload, "3"), VXEC_OK);
  EXPECT_EQ(inst.get()->tk.uploadLimit, 3 * 1024);
  EXPECT_EQ(iniOf(tmp / "koravel.ini").at("speedDownload"), "-5");
}

TEST(KxSettings, OptionIdsByKeyAndTheLookupTest) {
  kxbCtxOpt opt{};
  bool numeric = false;
  EXPECT_EQ(kxConfigOptFrom("smtpPort", &opt, &numeric), VXEC_OK);
  EXPECT_EQ(opt, KXB_conf_SmtpPort);
  EXPECT_TRUE(numeric);
  EXPECT_EQ(kxConfigOptFrom("smtpServer", &opt, &numeric), VXEC_OK);
  EXPECT_FALSE(numeric);
  // The two refusals differ: keyTest is a key the table knows but does not hand out as an option,
  // whereas a name it lacks is reported as not found.
  EXPECT_EQ(kxConfigOptFrom("keyTest", &opt, &numeric), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(kxConfigOptFrom("noSuchKey", &opt, &numeric), VXEC_FILE_NOT_FOUND);
  EXPECT_EQ(kxConfigOptFrom("", &opt, &numeric), VXEC_FILE_NOT_FOUND);

  TempDir tmp;
  // NeedsConfig was "1" on a first start without a file. These four keys being present, with no
  // values, is enough to turn it to "0".
  kxtest::writeFile(tmp / "koravel.ini", "email =\nproviderUrl =\nvexanoUser =\nvexanoPass =\n");
  Instance inst(tmp.path());
  ASSERT_EQ(inst.rc(), VXEC_OK);
  EXPECT_EQ(value(inst.get(), KXB_conf_NeedsConfig), "0") << "present keys count, even empty";
  int32_t rc = VXEC_OK;
  EXPECT_EQ(kx::getConfig(inst.get(), kx::kOptKeyTest, &rc), nullptr);
  EXPECT_EQ(rc, VXEC_INVALID_PARAMETER);
  EXPECT_EQ(kx::getConfig(inst.get(), 99, &rc), nullptr);
  EXPECT_EQ(rc, VXEC_INVALID_PARAMETER);
}

TEST(KxSettings, TheToolkitsStore) {
  TempDir tmp;
  Instance inst(tmp.path());
  ASSERT_EQ(inst.rc(), VXEC_OK);
  KvStore *store = inst.get()->tk.store;
  // The length -1, converted to the unsigned size type, asks for the text up to its terminating
  // zero; the file must then hold exactly those seven characters.
  EXPECT_EQ(store->set(store, "configuration.json", "{\"a\":1}", static_cast<vusize>(-1)), VXEC_OK);
  EXPECT_EQ(kxtest::readFile(tmp / "configuration.json"), "{\"a\":1}");
  char *got = nullptr;
  vusize len = 0;
  ASSERT_EQ(store->get(store, "configuration.json", &got, &len), VXEC_OK);
  EXPECT_EQ(vu::takeText(got).value_or(""), "{\"a\":1}");
  // A null value removes the entry, and for this key the entry is a file of its own beside the
  // settings.
  EXPECT_EQ(store->set(store, "configuration.json", nullptr, 0), VXEC_OK);
  EXPECT_FALSE(vuFileExists((tmp / "configuration.json").c_str()));
  EXPECT_EQ(store->set(store, "identity.wdq", "x", 1), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(store->set(store, "noSuchKey", "x", 1), VXEC_INVALID_PARAMETER);

  // Setting the provider through the toolkit ends in the settings file and in the option as well,
  // without the trailing slash.
  setProvider(&inst.get()->tk, "https://provider.example.org/", true);
  EXPECT_EQ(iniOf(tmp / "koravel.ini").at("providerUrl"), "https://provider.example.org");
  EXPECT_EQ(value(inst.get(), KXB_conf_ProviderUrl), "https://provider.example.org");
  EXPECT_EQ(::getConfigNum(&inst.get()->tk, KXB_conf_SmtpPort, -1), 25) << "the toolkit reads through the table";
}

/* setConf and getConf work on the in-memory value only: the file never
 * hears of them. */
TEST(KxSettings, InMemoryValuesLeaveTheFileAlone) {
  TempDir tmp;
  Instance inst(tmp.path());
  ASSERT_EQ(inst.rc(), VXEC_OK);
  const std::string before = kxtest::readFile(tmp / "koravel.ini");
  char *val = nullptr;
  kx::getConf(inst.get(), KXB_conf_ChkSum, &val);
  EXPECT_EQ(vu::takeText(val), "0") << "the default";
  // setConf takes no value: the call itself moves this option from "0" to "1".
  kx::setConf(inst.get(), KXB_conf_ChkSum);
  kx::getConf(inst.get(), KXB_conf_ChkSum, &val);
  EXPECT_EQ(vu::takeText(val), "1");
  kx::getConf(inst.get(), KXB_conf_SmtpPort, &val);
  EXPECT_EQ(vu::takeText(val), "25");
  // val still holds the pointer from the previous call, so the null expected next shows that
  // getConf resets its output for an unknown option. The call with a null context relies on the
  // same rule.
  kx::getConf(inst.get(), 99, &val);
  EXPECT_EQ(val, nullptr) << "no such option";
  kx::getConf(nullptr, KXB_conf_SmtpPort, &val);
  EXPECT_EQ(val, nullptr);
  // There is no result to compare; the call passes if it returns without writing through the null
  // output pointer.
  kx::getConf(inst.get(), KXB_conf_SmtpPort, nullptr);
  EXPECT_EQ(kxtest::readFile(tmp / "koravel.ini"), before);
}

/* The toolkit's keys name their options through tkToKxb, spelled as the
 * options' INI keys: what the toolkit stores under them is the option's
 * value, and the option's value is what it reads back. */
TEST(KxSettings, TheToolkitsKeysNameTheirOptions) {
  const std::pair<const char *, int32_t> expected[] = {
      {"providerUrl", KXB_conf_ProviderUrl}, {"vexanoUser", KXB_conf_VexanoUser}, {"vexanoPass", KXB_conf_VexanoPass}};
  // Must stop the test on a mismatch, because the loop below runs to the length of expected and
  // indexes tkToKxb with the same number.
  ASSERT_EQ(std::size(kx::tkToKxb), std::size(expected));
  TempDir tmp;
  Instance inst(tmp.path());
  ASSERT_EQ(inst.rc(), VXEC_OK);
  KvStore *store = inst.get()->tk.store;
  for (size_t i = 0; i < std::size(expected); ++i) {
    const kx::TkKeyOption &entry = kx::tkToKxb[i];
    SCOPED_TRACE(entry.tkKey);
    EXPECT_STREQ(entry.tkKey, expected[i].first);
    EXPECT_EQ(entry.option, expected[i].second);
    EXPECT_STREQ(kx::confKey(entry.option), entry.tkKey);
    // The key is part of the value, as in "stored-vexanoUser", so an entry wired to another
    // entry's option would show a text that does not match.
    const std::string stored = std::string("stored-") + entry.tkKey;
    ASSERT_EQ(store->set(store, entry.tkKey, stored.c_str(), static_cast<vusize>(-1)), VXEC_OK);
    EXPECT_EQ(value(inst.get(), entry.option), stored);
    // Now the other direction: the option is set and the toolkit's store reads it. One text serves
    // all three options, since only the wiring is under test and not the meaning of the value.
    ASSERT_EQ(kx::setConfig(inst.get(), kx::confField(entry.option), "https://set-as.example.org", nullptr), VXEC_OK);
    char *got = nullptr;
    vusize len = 0;
    ASSERT_EQ(store->get(store, entry.tkKey, &got, &len), VXEC_OK);
    EXPECT_EQ(vu::takeText(got).value_or(""), "https://set-as.example.org");
  }
}

TEST(KxSettings, UnusableSettingsFilesAreRefusedAndKept) {
  const struct {
    const char *name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"torn", "smtpServer = mail.example.org\nvexanoUs"},
      {"not INI", "[broken\nsmtpServer = x\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    kxtest::writeFile(tmp / "koravel.ini", c.text);
    kxbCtx ctx = nullptr;
    // Called directly and not through Instance, so that both the return code and the untouched
    // null context can be checked.
    EXPECT_EQ(kxNewInstance(tmp.path().c_str(), true, &ctx), VXEC_FILE_CORRUPT);
    EXPECT_EQ(ctx, nullptr);
    // Compares the full text: a refused start must not write defaults or a key test over a file
    // that someone may still want to repair.
    EXPECT_EQ(kxtest::readFile(tmp / "koravel.ini"), c.text);
  }
}

/* The empty key twice without a value reads as the empty key with an empty
 * value, which the engine can write back: it starts, and later changes reach
 * the file, which keeps the key. */
TEST(KxSettings, SettingsFileWithTheEmptyKeyTwiceStartsAndTakesChanges) {
  // Both separators are covered: the second text repeats the empty key with a colon in place of
  // the equals sign.
  for (const char *twice : {"=\n=\n", "=\n:\n"}) {
    SCOPED_TRACE(twice);
    TempDir tmp;
    kxtest::writeFile(tmp / "koravel.ini", std::string("smtpServer = mail.example.org\n") + twice);
    {
      Instance inst(tmp.path());
      ASSERT_EQ(inst.rc(), VXEC_OK);
      EXPECT_EQ(value(inst.get(), KXB_conf_SmtpServer), "mail.example.org");
      EXPECT_EQ(set(inst.get(), KXB_conf_SmtpServer, "other.example.org"), VXEC_OK);
    }
    const auto file = iniOf(tmp / "koravel.ini");
    EXPECT_EQ(file.at("smtpServer"), "other.example.org");
    EXPECT_TRUE(file.count("keyTest")) << "the first start's own write went through";
    // The map folds repeated keys into one, so a count of 1 says that the empty key is still in
    // the file after two writes.
    EXPECT_EQ(file.count(""), 1u);
    Instance again(tmp.path());
    ASSERT_EQ(again.rc(), VXEC_OK);
    EXPECT_EQ(value(again.get(), KXB_conf_SmtpServer), "other.example.org");
  }
}

TEST(KxSettings, SettingsFileThatCannotBeReplacedKeepsTheOldValue) {
  TempDir tmp;
  Instance inst(tmp.path());
  ASSERT_EQ(inst.rc(), VXEC_OK);
  ASSERT_EQ(set(inst.get(), KXB_conf_SmtpServer, "old.example.org"), VXEC_OK);
  /* A folder in the file's place: no rename can replace it, root or not. */
  ASSERT_EQ(rename((tmp / "koravel.ini").c_str(), (tmp / "saved.ini").c_str()), 0);
  ASSERT_EQ(vuMkdir((tmp / "koravel.ini/in-the-way").c_str(), 0755, true), VXEC_OK);
  // Only failure is asked for, not a particular code. The value in memory must then be the old
  // one, so that it agrees with the saved file.
  EXPECT_NE(set(inst.get(), KXB_conf_SmtpServer, "new.example.org"), VXEC_OK);
  EXPECT_EQ(value(inst.get(), KXB_conf_SmtpServer), "old.example.org");
  EXPECT_TRUE(vuIsDir((tmp / "koravel.ini/in-the-way").c_str()));
  // The folder has to go first, because rename cannot put a plain file in the place of a
  // directory.
  vuFolderRemove((tmp / "koravel.ini").c_str());
  ASSERT_EQ(rename((tmp / "saved.ini").c_str(), (tmp / "koravel.ini").c_str()), 0);
  // Uses the very value that failed before. Setting an unchanged value writes nothing, so if the
  // failed call had left "new.example.org" in the document, this call would succeed without a
  // write and the file would still say "old.example.org".
  ASSERT_EQ(set(inst.get(), KXB_conf_SmtpServer, "new.example.org"), VXEC_OK) << "the document was not left changed";
  EXPECT_EQ(iniOf(tmp / "koravel.ini").at("smtpServer"), "new.example.org");
}

}  // namespace
