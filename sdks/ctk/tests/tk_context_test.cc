/*
 * Runs tests on a toolkit context: how it is made and freed, which keys it picks, how account
 * fields are set and stored, and what reaches the log. A fixture builds a fresh context for each
 * test over an in-memory map that acts as its key-value store, so a test can check a field in the
 * context and the stored text side by side. The environment is read and the machine source used
 * when a context is made, so both are set up before the call that creates it. Log lines are
 * gathered in a buffer that is read only after the logger has stopped.
 */
#include "tk_context.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine_standin.h"
#include "tk_http.h"
#include "tk_install.h"
#include "tk_machine.h"
#include "tk_misc.h"
#include "vu_file.h"
#include "vu_kvstore.h"
#include "vu_memory.h"
#include "vu_string.h"

namespace {


const auto take = vu::takeText;

/* A store over a map, counting writes. */
struct MapStore {
  std::map<std::string, std::string> values;
  // Goes up on removals as well as on stores, so an unchanged count means that the setter was not
  // called at all.
  int writes = 0;
};

// A null value removes the key, which is how the tests tell a cleared setting from an empty one.
// The length is ignored and the value is read up to its terminating zero.
int32_t mapSet(KvStore *store, const char *key, const char *val, vusize) {
  auto *m = static_cast<MapStore *>(store->ctx);
  ++m->writes;
  if (val == nullptr) {
    m->values.erase(key);
  } else {
    m->values[key] = val;
  }
  return VXEC_OK;
}

// Hands out a fresh duplicate, so the caller's text does not depend on the map entry, which a
// later set may change or erase. On a miss neither output is touched. The length may be left out.
int32_t mapGet(KvStore *store, const char *key, char **val, vusize *len) {
  auto *m = static_cast<MapStore *>(store->ctx);
  const auto it = m->values.find(key);
  if (it == m->values.end()) return VXEC_FILE_NOT_FOUND;
  *val = vuStrDup(it->second.c_str());
  if (len != nullptr) *len = it->second.size();
  return VXEC_OK;
}

/* Lines that reach the log, to check what is masked. */
struct LogCapture {
  std::mutex mux;
  std::vector<std::string> lines;
};

// The lock lets lines arrive from more than one thread, as a vector must not grow under concurrent
// calls.
void captureLine(ptr user, uint32_t, trans_chars text) {
  if (text == nullptr) return;
  auto *c = static_cast<LogCapture *>(user);
  std::lock_guard lock(c->mux);
  c->lines.emplace_back(text);
}

const char kUuid[] = "0123456789abcdef0123456789abcdef";
const char kMachineCode[] = "3EB1BD439947EB762998E566CCC2E099C791118B2F40579CC4F7DA2B5061B7F9";

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Environment variables outlive a test: the key selection test, for one, leaves VX_PLSKEYID
    // set to "0". Clearing both first gives the fixture's context the default keys whatever ran
    // before.
    unsetenv("VX_CLKEYID");
    unsetenv("VX_PLSKEYID");
    standinReset();
    // Must come before newContext, so that the context is built from this fixed source and not
    // from the host that runs the tests.
    tkSetMachineSourceForTest(kUuid, "");
    store_ = vuNewStore();
    store_->set = mapSet;
    store_->get = mapGet;
    store_->ctx = &map_;
    ASSERT_EQ(newContext(&ctx_, store_, nullptr, nullptr, nullptr), VXEC_OK);
    tkSetEngineServices(ctx_, standinServices());
  }
  void TearDown() override {
    // The logger holds a pointer to log_, so it is stopped while that member still exists. The
    // context goes before the store, because it was created with a pointer to it.
    vuStopLogger();
    freeContext(ctx_);
    vuFreeStore(store_);
    tkSetMachineSourceForTest(std::nullopt, std::nullopt);
  }
  std::string logged() {
    // The lines are read below without the mutex, so the logger has to be stopped first. A test
    // calls this once, after its last logging step.
    vuStopLogger();
    std::string all;
    for (const auto &line : log_.lines) all += line;
    return all;
  }

  MapStore map_;
  KvStore *store_ = nullptr;
  tkctx *ctx_ = nullptr;
  LogCapture log_;
};

TEST_F(ContextTest, NewContextDefaultsAndDeviceHash) {
  EXPECT_EQ(getTkCtx(ctx_), ctx_);
  // A small number cast to a pointer must be refused by its value alone, as reading through it
  // would crash.
  EXPECT_EQ(getTkCtx(reinterpret_cast<void *>(5)), nullptr);
  EXPECT_STREQ(ctx_->appName, "boxtk");
  EXPECT_STREQ(ctx_->appVersion, "3.0.1-10081");
  EXPECT_STREQ(ctx_->appOs, "osx");
  EXPECT_STREQ(ytkVersion(), "3.0.1-10081");
  EXPECT_EQ(ctx_->curlTimeout, 8);
  EXPECT_EQ(ctx_->reminderDefault, 3);
  EXPECT_FALSE(ctx_->devMode);
  EXPECT_EQ(ctx_->clearingId, 7);
  EXPECT_EQ(ctx_->firstPlsKey, 2);
  EXPECT_STREQ(ctx_->deviceHash, "A3310EF18F4B9E7436B0D739D9C16A5393C73CF9");
  EXPECT_EQ(newContext(nullptr, nullptr, nullptr, nullptr, nullptr), VXEC_PARAMETER_NOT_SET);
  tkctx *bogus = nullptr;
  // A refused store must leave the caller's pointer null, so that no half-made context can be used
  // or freed.
  EXPECT_EQ(newContext(&bogus, reinterpret_cast<KvStore *>(3), nullptr, nullptr, nullptr), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(bogus, nullptr);
  EXPECT_EQ(freeContext(nullptr), VXEC_INVALID_PARAMETER);
}

TEST_F(ContextTest, EnvironmentSelectsKeysOnlyForExactlyOne) {
  struct Case {
    const char *clkey;
    // The variable is compared as text, not parsed: "01" would be 1 as a number and "true" would
    // be a yes, yet both give clearing id 7 like an unset variable.
    int32_t clearingId;
    bool dev;
  } cases[] = {{"1", 6, true}, {"01", 7, false}, {"true", 7, false}, {nullptr, 7, false}};
  for (const auto &c : cases) {
    if (c.clkey != nullptr) {
      setenv("VX_CLKEYID", c.clkey, 1);
    } else {
      unsetenv("VX_CLKEYID");
    }
    setenv("VX_PLSKEYID", c.dev ? "1" : "0", 1);
    tkctx *ctx = nullptr;
    ASSERT_EQ(newContext(&ctx, nullptr, nullptr, nullptr, nullptr), VXEC_OK);
    EXPECT_EQ(ctx->clearingId, c.clearingId) << (c.clkey ? c.clkey : "unset");
    EXPECT_EQ(ctx->devMode, c.dev);
    EXPECT_EQ(ctx->firstPlsKey, c.dev ? 1 : 2);
    // With a null store the context makes one and owns it. The fixture's store is passed in
    // instead, and TearDown frees it separately.
    EXPECT_TRUE(ctx->ownStore);
    freeContext(ctx);
  }
}

TEST_F(ContextTest, EachContextKeepsTheKeysChosenWhenItWasMade) {
  setenv("VX_CLKEYID", "1", 1);
  setenv("VX_PLSKEYID", "1", 1);
  tkctx *dev = nullptr;
  ASSERT_EQ(newContext(&dev, nullptr, nullptr, nullptr, nullptr), VXEC_OK);
  unsetenv("VX_CLKEYID");
  unsetenv("VX_PLSKEYID");
  tkctx *prod = nullptr;
  ASSERT_EQ(newContext(&prod, nullptr, nullptr, nullptr, nullptr), VXEC_OK);
  // Both contexts are alive here, so a choice kept in shared state would show up as 7 in the older
  // one.
  EXPECT_EQ(dev->clearingId, 6) << "a later context changes nothing in an earlier one";
  EXPECT_EQ(dev->firstPlsKey, 1);
  EXPECT_EQ(prod->clearingId, 7);
  EXPECT_EQ(prod->firstPlsKey, 2);
  EXPECT_NE(dev->clearingKey, nullptr);
  EXPECT_NE(prod->clearingKey, nullptr);
  freeContext(prod);
  freeContext(dev);
}

TEST_F(ContextTest, SetProviderCutsOneSlashAndStores) {
  setProvider(ctx_, "https://p.example//", true);
  EXPECT_STREQ(ctx_->providerUrl, "https://p.example/");
  EXPECT_STREQ(ctx_->providerUrlSl, "https://p.example//");
  /* Compared before cutting: the same text again changes nothing. */
  setProvider(ctx_, "https://p.example/", true);
  EXPECT_STREQ(ctx_->providerUrl, "https://p.example/");
  setProvider(ctx_, "https://p.example", true);
  EXPECT_STREQ(ctx_->providerUrl, "https://p.example");
  EXPECT_STREQ(ctx_->providerUrlSl, "https://p.example/");
  EXPECT_STREQ(ctx_->protoUrl, "https://p.example/vexano2.php");
  EXPECT_EQ(map_.values["providerUrl"], "https://p.example");
  const tkAccount account = tkAccountCopy(ctx_);
  EXPECT_EQ(account.protoUrl, "https://p.example/vexano2.php");

  // Setting the value already held must return before the store is reached, so the write count
  // stays the same.
  const int writes = map_.writes;
  setProvider(ctx_, "https://p.example", true);
  EXPECT_EQ(map_.writes, writes);

  /* The context keeps its own copy also without the store flag. */
  std::string callers = "https://q.example";
  setProvider(ctx_, callers.c_str(), false);
  // Overwrites the caller's buffer in place with text of the same length. Had the context kept the
  // pointer, its URL would now read as a row of x.
  callers.assign(callers.size(), 'x');
  EXPECT_STREQ(ctx_->providerUrl, "https://q.example");
  EXPECT_EQ(map_.values["providerUrl"], "https://p.example");

  // Blank text counts as no provider: the derived URL is cleared with it and the stored key is
  // removed.
  setProvider(ctx_, "   ", true);
  EXPECT_EQ(ctx_->providerUrl, nullptr);
  EXPECT_EQ(ctx_->protoUrl, nullptr);
  EXPECT_EQ(map_.values.count("providerUrl"), 0u);
}

TEST_F(ContextTest, SetUsernameLowersStoresAndDropsTheIdentity) {
  map_.values["identity.wdq"] = "old user's identity";
  // The two bytes C3 9C are a capital U with umlaut in UTF-8 and become C3 BC, so lowering has to
  // work on characters beyond ASCII.
  setUsername(ctx_, "Anna.M\xc3\x9cLLER@Example.ORG", true);
  EXPECT_STREQ(ctx_->username, "anna.m\xc3\xbcller@example.org");
  EXPECT_EQ(map_.values["vexanoUser"], "anna.m\xc3\xbcller@example.org");
  EXPECT_EQ(map_.values.count("identity.wdq"), 0u);
  // Without the store flag the name is kept exactly as given, capitals included.
  setUsername(ctx_, "Bob@Example.org", false);
  EXPECT_STREQ(ctx_->username, "Bob@Example.org");
  setUsername(ctx_, nullptr, true);
  EXPECT_EQ(ctx_->username, nullptr);
  EXPECT_EQ(map_.values.count("vexanoUser"), 0u);
}

TEST_F(ContextTest, LoadNumberTable) {
  map_.values = {{"zero", "0"}, {"negative", "-4"}, {"word", "soon"}, {"good", "12"}};
  struct Case {
    const char *key;
    int32_t rc;
    int64_t value;
  } cases[] = {{"zero", VXEC_INVALID_PARAMETER, 99},
               {"negative", VXEC_INVALID_PARAMETER, 99},
               {"word", VXEC_INVALID_PARAMETER, 99},
               {"good", VXEC_OK, 12},
               {"absent", VXEC_OK, 5}};
  for (const auto &c : cases) {
    // 99 is neither a stored value nor the default, so finding it afterwards shows that a refused
    // number leaves the output alone. An absent key is no error and yields the default 5.
    int64_t number = 99;
    EXPECT_EQ(loadNumber(ctx_, c.key, 5, &number), c.rc) << c.key;
    EXPECT_EQ(number, c.value) << c.key;
  }
  EXPECT_EQ(loadNumber(ctx_, nullptr, 5, nullptr), VXEC_PARAMETER_NOT_SET);

  int64_t field = 0;
  EXPECT_EQ(setIntOrDefault(ctx_, &field, "days", "7", 3), VXEC_OK);
  EXPECT_EQ(field, 7);
  EXPECT_EQ(map_.values["days"], "7");
  // Zero is refused and the field keeps its 7. Null is different: it succeeds, puts the default 3
  // in the field and removes the key.
  EXPECT_EQ(setIntOrDefault(ctx_, &field, "days", "0", 3), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(field, 7);
  EXPECT_EQ(setIntOrDefault(ctx_, &field, "days", nullptr, 3), VXEC_OK);
  EXPECT_EQ(field, 3);
  EXPECT_EQ(map_.values.count("days"), 0u);
}

TEST_F(ContextTest, MachineBoundEncryptionKnownAnswer) {
  EXPECT_STREQ(getMaschineCode(), kMachineCode);
  char *cipher = nullptr;
  ASSERT_EQ(machineEncrypt(ctx_, "secret-password", &cipher), VXEC_OK);
  EXPECT_EQ(take(cipher), "7B1778DAF52353D84534F221900EF1A7");
  char *plain = nullptr;
  // Decrypts the literal and not the output from above, so each direction is checked against a
  // fixed answer. Two matching mistakes in encryption and decryption could not cancel out.
  ASSERT_EQ(machineDecrypt(ctx_, "7B1778DAF52353D84534F221900EF1A7", &plain), VXEC_OK);
  EXPECT_EQ(take(plain), "secret-password");

  EXPECT_EQ(storeEncrypted(ctx_, "secret", "value"), VXEC_OK);
  EXPECT_NE(map_.values["secret"], "value");
  char *loaded = nullptr;
  EXPECT_EQ(loadEncrypted(ctx_, "secret", &loaded), VXEC_OK);
  EXPECT_EQ(take(loaded), "value");
  EXPECT_EQ(storeEncrypted(ctx_, "secret", nullptr), VXEC_OK);
  EXPECT_EQ(map_.values.count("secret"), 0u);
  EXPECT_EQ(machineEncrypt(nullptr, "x", &cipher), VXEC_PARAMETER_NOT_SET);
}

TEST_F(ContextTest, MachineCodeIsStableAndMasked) {
  vuSetLogger(captureLine, 5, &log_, true, false);
  const char *first = getMaschineCode();
  std::vector<std::thread> threads;
  std::vector<const char *> seen(4);
  // The vector already has its four elements, and each thread writes only its own, so no lock is
  // needed. The index is captured by value because the loop goes on changing it.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&seen, i] { seen[i] = getMaschineCode(); });
  for (auto &t : threads) t.join();
  // Compares addresses, not text: every caller must get the same buffer.
  for (const char *code : seen) EXPECT_EQ(code, first);
  VU_LOG(VU_LOG_INFO, "code %s", first);
  const std::string log = logged();
  EXPECT_EQ(log.find(kMachineCode), std::string::npos);
  // Finding the placeholder proves that the line was captured. With an empty log the check before
  // it would pass as well.
  EXPECT_NE(log.find("^^^machineCode^^^"), std::string::npos);
}

TEST_F(ContextTest, ChangingASecretNeverLogsEitherValue) {
  vuSetLogger(captureLine, 5, &log_, true, false);
  ASSERT_TRUE(stringChanged(ctx_, &ctx_->password, "old-pass-1", true, "password"));
  ASSERT_TRUE(stringChanged(ctx_, &ctx_->password, "new-pass-2", true, "password"));
  // The same value again reports no change, which callers can use to skip further work.
  EXPECT_FALSE(stringChanged(ctx_, &ctx_->password, "new-pass-2", true, "password"));
  const std::string log = logged();
  EXPECT_EQ(log.find("old-pass-1"), std::string::npos);
  EXPECT_EQ(log.find("new-pass-2"), std::string::npos);
  EXPECT_NE(log.find("^^^password^^^"), std::string::npos);
  /* The old one's removal from the cleaner is scheduled with the engine. */
  EXPECT_EQ(standinSecrets().count("old-pass-1"), 1u);
}

TEST_F(ContextTest, ZapForgetsTheAccountButKeepsTheTimeOut) {
  setProvider(ctx_, "https://p.example", true);
  setUsername(ctx_, "user", true);
  stringChanged(ctx_, &ctx_->password, "pw-123", true, "password");
  map_.values["vexanoPass"] = "stored";
  map_.values["configuration.json"] = "{}";
  // Differs from the default of 8, so the two calls can be told apart: false keeps 20, true brings
  // back 8.
  ctx_->curlTimeout = 20;
  EXPECT_EQ(zapTkSettings(ctx_, false), VXEC_OK);
  EXPECT_EQ(ctx_->curlTimeout, 20);
  EXPECT_EQ(ctx_->providerUrl, nullptr);
  EXPECT_EQ(ctx_->username, nullptr);
  EXPECT_EQ(ctx_->password, nullptr);
  // The store must be empty altogether, including the two keys written straight into the map and
  // never set through the context.
  EXPECT_TRUE(map_.values.empty());
  EXPECT_EQ(zapTkSettings(ctx_, true), VXEC_OK);
  EXPECT_EQ(ctx_->curlTimeout, 8);

  /* The handle's type is checked before the record is touched. */
  struct {
    // The record holds nothing but a type, so code that went on to other context fields would read
    // past its end.
    vu_uint type = 2305;
  } other;
  EXPECT_EQ(zapTkSettings(reinterpret_cast<tkctx *>(&other), true), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(zapConfiguration(nullptr), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(zapConfiguration(reinterpret_cast<tkctx *>(&other)), VXEC_INVALID_PARAMETER);
}

TEST_F(ContextTest, FreeReleasesAReplacedAppNameOnly) {
  ctx_->appName = vuStrDup("boxapp");
  ctx_->appVersion = vuStrDup("9.9");
  EXPECT_EQ(freeContext(ctx_), VXEC_OK);
  // Keeps TearDown from freeing the context twice. Its freeContext call then gets null, which is
  // answered with an error code and ignored there.
  ctx_ = nullptr;
}

/* The installation's trusted certificates become a context's certificate
 * path when they name a file or a folder; anything else is not used, and
 * libcurl's defaults alone remain. */
TEST_F(ContextTest, TrustedCertificatesComeFromTheInstallation) {
  // Has to be a writable array, because mkdtemp replaces the X characters in place.
  char folder[] = "/tmp/tkctx-trust-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string dir = folder;
  const std::string file = dir + "/ca.pem";
  const std::string settings = dir + "/installation.ini";
  ASSERT_EQ(vuFileSetContents(file.c_str(), "-----BEGIN CERTIFICATE-----\n", static_cast<vusize>(-1)), VXEC_OK);
  const struct {
    const char *what;
    std::optional<std::string> value;  // none: no such key
    const char *expected;              // none: no certificate path
  } cases[] = {{"a file", file, file.c_str()},
               {"a folder", dir, dir.c_str()},
               {"no key", std::nullopt, nullptr},
               {"empty", "", nullptr},
               {"nothing there", dir + "/missing.pem", nullptr}};
  for (const auto &c : cases) {
    // A case without a value leaves the key out, while the empty case writes the key with nothing
    // after it. Both must end without a certificate path.
    const std::string text = "[toolkit]\nmessageIdDomain = vxpeers.test\n" +
                             (c.value ? std::string(TK_INSTALL_TRUSTED_CERTIFICATES) + " = " + *c.value + "\n" : "");
    ASSERT_EQ(vuFileSetContents(settings.c_str(), text.c_str(), text.size()), VXEC_OK);
    setenv(TK_INSTALL_SETTINGS_ENV, settings.c_str(), 1);
    // Needed after the file and the variable are set and before newContext, so that the context
    // sees this case's settings and not those of the case before.
    tkReloadInstallSettings();
    tkctx *ctx = nullptr;
    ASSERT_EQ(newContext(&ctx, nullptr, nullptr, nullptr, nullptr), VXEC_OK);
    // EXPECT_STREQ takes two null pointers as equal but not null and "", so an unused value must
    // leave the path null.
    EXPECT_STREQ(ctx->certPath, c.expected) << c.what;
    EXPECT_STREQ(getCertPath(ctx), c.expected) << c.what;
    freeContext(ctx);
  }
  // Drops the settings that point into the folder before it is deleted, so later tests do not
  // inherit them.
  unsetenv(TK_INSTALL_SETTINGS_ENV);
  tkReloadInstallSettings();
  std::filesystem::remove_all(dir);
}

TEST_F(ContextTest, ConcurrentAccountReadsSeeWholeValues) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The two URLs differ in length, so a mix of old and new text would match neither. The store
    // flag is false because the map behind the store has no lock.
    for (int i = 0; !stop.load(); ++i) setProvider(ctx_, i % 2 ? "https://a.example" : "https://bb.example", false);
  });
  for (int i = 0; i < 2000; ++i) {
    const tkAccount account = tkAccountCopy(ctx_);
    // An empty URL is allowed, since the first read may come before the writer's first set. This
    // must stay an EXPECT: an ASSERT would return with the thread still joinable, and its
    // destructor would end the program.
    EXPECT_TRUE(account.protoUrl.empty() || account.protoUrl == "https://a.example/vexano2.php" ||
                account.protoUrl == "https://bb.example/vexano2.php");
  }
  stop.store(true);
  writer.join();
}

}  // namespace
