/*
 * The binding instance and its configuration methods over a real engine
 * instance and the provider emulator: the single-instance refusal at start,
 * the sticky dirty flag, resources by exact name, the quota, the
 * diagnostics package, secret options kept out of the log and out of error
 * texts, and every method's message once the instance is stopped.
 */
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "koravel_fixture.h"
#include "small_fs.h"
#include "vu_cleaner.h"
#include "vxec.h"

namespace koraveltest {
namespace {

using namespace vx::koravel;

/* Runs statements on the engine's database file from outside, as another
 * process would. */
void fileExec(const std::string &path, const std::string &sql) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char *error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

TEST(KoravelInstance, StartWhileAnotherInstanceHoldsTheFolderGives317) {
  kxtest::TempDir tmp;
  std::string dbFile;
  {
    auto [first, err] = NewInstance(tmp / "conf");
    ASSERT_FALSE(err) << err->Error();
    dbFile = kx::settingsGet(first->Ctx(), nullptr)->e->dbFile;
    ASSERT_FALSE(first->Stop());
  }
  // The claim of a live process with a lower id, refreshed just now (and
  // for the next hour, so no clock decides the outcome).
  const long long stamp = static_cast<long long>(time(nullptr)) + 3600;
  fileExec(dbFile, "delete from settings where section = 'CCA'; insert into settings (section, key, value) values "
                   "('CCA', '1', '" + std::to_string(stamp) + "')");

  auto [k, err] = NewInstance(tmp / "conf");
  ASSERT_FALSE(err) << "creation goes ahead while the other runs: " << err->Error();
  const vx::Error started = k->Start();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->Code(), VXEC_CCA_SHUTDOWN);
  EXPECT_EQ(started->Description(), "Failed to start the koravel SDK.");
  EXPECT_FALSE(k->Stop());
}

TEST(KoravelInstance, NewInstanceOnAFolderThatCannotBeMadeFails) {
  kxtest::TempDir tmp;
  kxtest::writeFile(tmp / "file", "not a folder");
  auto [k, err] = NewInstance(tmp / "file/conf");
  EXPECT_EQ(k, nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err->Code(), 0);
  EXPECT_EQ(err->Description(), "New instance failed");
}

/* A creation the engine refuses for want of room on the configuration
 * folder's disk carries the engine's reason, which names the folder, so
 * that the shell can tell the user more than "New instance failed: 70".
 * Needs a small file system of its own (root only). */
TEST(KoravelInstance, NewInstanceOnAFullDiskCarriesTheEnginesReason) {
  kxtest::TempDir tmp;
  const std::string conf = tmp / "conf";
  vxtest::SmallFileSystem small(conf, "16m");
  if (!small.mounted()) GTEST_SKIP() << small.why();
  {
    auto [made, err] = NewInstance(conf);
    ASSERT_FALSE(err) << err->Explained();
    made->Stop();
  }
  ASSERT_NO_FATAL_FAILURE(vxtest::fillToTheLastByte(conf + "/filler"));
  auto [k, err] = NewInstance(conf);
  EXPECT_EQ(k, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code(), VXEC_CANT_WRITE);
  EXPECT_EQ(err->Description(), "New instance failed");
  EXPECT_EQ(err->Error(), "New instance failed: 70");
  EXPECT_NE(err->Reason().find("no room on the disk of the configuration folder '" + conf + "'"), std::string::npos)
      << err->Reason();
  EXPECT_EQ(err->Explained(), err->Error() + " (" + err->Reason() + ")");
}

TEST_F(KoravelTest, DirtyFlagIsSetByAChangeAndClearedOnlyByASuccessfulCheck) {
  const std::string password = emu_->options().password;
  struct Step {
    const char *what;
    std::function<vx::Error()> call;
    bool dirty;
  };
  auto set = [&](const char *value) {
    return [this, value] {
      auto [dirty, err] = k_->SetConfig(ConfigSmtpPort, value);
      EXPECT_EQ(dirty, err ? false : k_->Dirty());
      return err;
    };
  };
  const Step steps[] = {
      {"a change", set("587"), true},
      {"the same value again", set("587"), true},
      {"a wrong password", [&] { return k_->CheckConfig("Wr0ng-pass-99"); }, true},
      {"a value of the wrong kind", set("not a port"), true},
      {"the right password", [&] { return k_->CheckConfig(password); }, false},
      {"the same value after the check", set("587"), false},
      {"another change", set("588"), true},
  };
  EXPECT_FALSE(k_->Dirty());
  for (const Step &step : steps) {
    const vx::Error err = step.call();
    EXPECT_EQ(k_->Dirty(), step.dirty) << step.what;
    if (std::string(step.what) == "a wrong password") {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Code(), VXEC_INVALID_CREDENTIALS);
      EXPECT_EQ(err->Description(), "Failed checking configuration");
    } else if (std::string(step.what) == "a value of the wrong kind") {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Code(), VXEC_INVALID_PARAMETER);
      EXPECT_EQ(err->Description(), "Failed setting config field '127' to 'not a port'.");
    } else {
      EXPECT_FALSE(err) << step.what << ": " << err->Error();
    }
  }
  auto [port, err] = k_->GetConfig(ConfigSmtpPort);
  EXPECT_FALSE(err);
  EXPECT_EQ(port, "588");
  EXPECT_FALSE(k_->ResetConfig(true));
}

TEST_F(KoravelTest, OnlyLogoPngIsAResource) {
  auto [logo, err] = k_->GetResource("Logo.png");
  ASSERT_FALSE(err) << err->Error();
  EXPECT_EQ(std::string(logo.begin(), logo.end()), "\x89PNG vxpeers logo");
  for (const char *name : {"logo.png", "Logo.PNG", "LOGO.PNG", "Logo.png ", "", "../Logo.png", "Logo.png/"}) {
    auto [bytes, failed] = k_->GetResource(name);
    EXPECT_TRUE(bytes.empty()) << name;
    ASSERT_TRUE(failed) << name;
    EXPECT_EQ(failed->Code(), VXEC_FILE_NOT_FOUND) << name;
    EXPECT_EQ(failed->Description(), std::string("Failed getting resource ") + name + ".");
  }
}

TEST_F(KoravelTest, MetricsComeAsTwoFloats) {
  emu_->Configure(R"({"accounts": {")" + email_ + R"(": {"metrics": {"boxCurrent": 2.5, "boxMax": 1024}}}})");
  auto [metrics, err] = k_->GetMetrics();
  ASSERT_FALSE(err) << err->Error();
  EXPECT_FLOAT_EQ(metrics.current, 2.5f);
  EXPECT_FLOAT_EQ(metrics.max, 1024.0f);
  emu_->SetFaults(R"({"reply_getMetrics": {"status": "ERROR", "code": 99, "desc": "nope"}})");
  auto [none, failed] = k_->GetMetrics();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Description(), "Failed getting metrics.");
  EXPECT_NE(failed->Code(), 0);
  EXPECT_EQ(none.current, 0);
  EXPECT_EQ(none.max, 0);
}

TEST_F(KoravelTest, DiagnosticsNamesThePackage) {
  kxtest::writeFile(tmp_ / "host.log", "a host line\n");
  for (const std::string &log : {std::string(), tmp_ / "host.log"}) {
    auto [path, err] = k_->Diagnostics(log);
    ASSERT_FALSE(err) << err->Error();
    EXPECT_TRUE(path.ends_with("koravel-diagnostics.zip")) << path;
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
  }
}

/* Secret options: the values reach the engine and come back, but neither
 * a trace line nor an error text ever shows them; other options are traced
 * with their values. Lines carry the host layout, and registered secrets
 * are masked by the native cleaner. */
TEST_F(KoravelTest, SecretOptionsAreNeverTracedAndLogLinesAreCleaned) {
  const std::string secrets[] = {"Vx-pass-7d1e", "Smtp-pass-3c9a", "Proxy-pass-55b0"};
  const ConfigField secretKeys[] = {ConfigVexanoPass, ConfigSmtpPass, ConfigProxyPass};
  const std::string masked = "Cleaner-masks-9f2";
  ASSERT_EQ(vuCleanAdd(vuGetCleaner(), masked.c_str(), "<masked>"), VXEC_OK);
  FileLog log(tmp_ / "host.log");
  for (int i = 0; i < 3; i++) {
    auto [changed, setErr] = k_->SetConfig(secretKeys[i], secrets[i]);
    ASSERT_FALSE(setErr) << setErr->Error();
    auto [value, getErr] = k_->GetConfig(secretKeys[i]);
    ASSERT_FALSE(getErr) << getErr->Error();
    EXPECT_EQ(value, secrets[i]);
  }
  ASSERT_FALSE(k_->SetConfig(ConfigSmtpServer, "smtp.vxpeers.test").err);
  ASSERT_FALSE(k_->GetConfig(ConfigSmtpServer).err);
  Log()->Verbf("a line with %s inside", masked);

  // Failing writes after the stop: the error text of a secret has no value.
  ASSERT_FALSE(k_->Stop());
  for (int i = 0; i < 3; i++) {
    const vx::Error err = k_->SetConfig(secretKeys[i], secrets[i]).err;
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Description(),
              "Failed setting config field '" + std::to_string(static_cast<int>(secretKeys[i])) + "' to ''.");
  }
  const vx::Error plain = k_->SetConfig(ConfigSmtpServer, "smtp2.vxpeers.test").err;
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Description(), "Failed setting config field '129' to 'smtp2.vxpeers.test'.");

  const std::string text = log.text();
  vuCleanRemove(vuGetCleaner(), masked.c_str());
  for (const std::string &secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
  for (ConfigField key : secretKeys) {
    const std::string id = std::to_string(static_cast<int>(key));
    EXPECT_NE(text.find(": key: " + id + "\n"), std::string::npos) << id;
    EXPECT_EQ(text.find("key: " + id + " got val"), std::string::npos) << id;
    EXPECT_EQ(text.find("done setting key: " + id), std::string::npos) << id;
  }
  EXPECT_NE(text.find("key: 129 got val: 'smtp.vxpeers.test'"), std::string::npos) << text;
  EXPECT_NE(text.find("done setting key: 129 to: 'smtp2.vxpeers.test'"), std::string::npos) << "traced whatever the result";
  EXPECT_NE(text.find("a line with <masked> inside"), std::string::npos) << text;
  EXPECT_EQ(text.find(masked), std::string::npos);
  const std::regex layout(R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \[\d+\]:\[HOST\]: VERB: )"
                          R"(koravel::Koravel::GetConfig\(koravel\.cc:\d+\): key: 122\n)");
  EXPECT_TRUE(std::regex_search(text, layout)) << text;
}

/* After Stop the engine handle is gone: every method fails with the code of
 * a missing instance and its own message, and nothing crashes. */
TEST_F(KoravelTest, EveryMethodFailsWithItsMessageAfterStop) {
  ASSERT_FALSE(k_->Stop());
  EXPECT_EQ(k_->Ctx(), nullptr);
  const struct {
    std::function<vx::Error()> call;
    const char *message;
  } cases[] = {
      {[&] { return k_->Start(); }, "Failed to start the koravel SDK."},
      {[&] { return k_->Stop(); }, "Failed to stop the koravel SDK."},
      {[&] { return k_->Diagnostics("/x.log").err; }, "Failed getting diagnostics with extra path /x.log."},
      {[&] { return k_->GetMetrics().err; }, "Failed getting metrics."},
      {[&] { return k_->GetConfig(ConfigEmail).err; }, "Failed getting config field 106."},
      {[&] { return k_->SetConfig(ConfigEmail, "a@b.test").err; }, "Failed setting config field '106' to 'a@b.test'."},
      {[&] { return k_->ResetConfig(false); }, "Failed resetting configuration"},
      {[&] { return k_->CheckConfig("pw"); }, "Failed checking configuration"},
      {[&] { return k_->GetResource("Logo.png").err; }, "Failed getting resource Logo.png."},
      {[&] { return k_->SetEventCallback(nullptr, {}); }, "Failed set event callback."},
  };
  for (const auto &c : cases) {
    const vx::Error err = c.call();
    ASSERT_TRUE(err) << c.message;
    EXPECT_EQ(err->Code(), VXEC_PARAMETER_NOT_SET) << c.message;
    EXPECT_EQ(err->Description(), c.message);
  }
  EXPECT_FALSE(k_->Dirty());
}

}  // namespace
}  // namespace koraveltest
