/*
 * The provider setup wiring without windows: the dialog's parameters from
 * the engine's options, and the validator against the provider emulator
 * (the proxy options of each selection, a failed login, the provider found
 * through the lookup service, a value that cannot be stored ending before
 * any login).
 */
#include "boxroot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "koravel.h"
#include "provider.h"
#include "shell_files.h"
#include "tk_install.h"

namespace {

namespace kx = vx::koravel;
using shelltest::TempDir;

/* A Shell with an engine instance (not started) on a folder of `dir`. */
struct Instance {
  // Opens the engine on the "lib" folder under `conf`, the folder whose koravel.ini the last test
  // replaces. A failure is only recorded here, since gtest's ASSERT macros cannot be used in a
  // constructor, so the body runs on and `kxl` may be left null.
  explicit Instance(const std::string &conf) {
    shell.confDir = conf;
    auto [k, err] = kx::NewInstance(conf + "/lib");
    EXPECT_FALSE(err) << err->Error();
    shell.kxl = std::move(k);
  }
  ~Instance() {
    // The check covers a constructor whose NewInstance failed.
    if (shell.kxl) shell.kxl->Stop();
  }
  void Set(kx::ConfigField field, const std::string &value) {
    auto [dirty, err] = shell.kxl->SetConfig(field, value);
    // A failed assertion returns from Set only; the calling test carries on with the option unset.
    ASSERT_FALSE(err) << field << ": " << err->Error();
  }
  // Drops the error half of the answer, so a failed read can only show up as an unexpected value.
  std::string Get(kx::ConfigField field) { return shell.kxl->GetConfig(field).value; }

  shell::Shell shell;
};

TEST(PlsParamsTest, ProxySelectionFollowsTheStoredOptions) {
  // Inputs come first, then the wanted parameters. With neither server nor PAC file the selection
  // is 0 and the stored user and password "u" and "p" are left out. In the last row both are set:
  // the PAC file wins, giving selection 2 and an empty host.
  const struct {
    const char *server, *pacFile, *user, *password;
    int64_t selection;
    const char *host, *pac, *wantUser, *wantPassword;
  } cases[] = {
      {"", "", "u", "p", 0, "", "", "", ""},
      {"proxy.test:3128", "", "u", "p", 1, "proxy.test:3128", "", "u", "p"},
      {"", "http://pac.test/p.pac", "u", "p", 2, "", "http://pac.test/p.pac", "u", "p"},
      {"proxy.test:3128", "http://pac.test/p.pac", "", "", 2, "", "http://pac.test/p.pac", "", ""},
  };
  for (const auto &c : cases) {
    // A new folder and instance for each row keep options from carrying over. `in` is declared
    // after `dir`, so the engine stops before the folder object goes.
    TempDir dir;
    Instance in(dir / "conf");
    in.Set(kx::ConfigProxyServer, c.server);
    in.Set(kx::ConfigProxyPacFile, c.pacFile);
    in.Set(kx::ConfigProxyUser, c.user);
    in.Set(kx::ConfigProxyPass, c.password);
    in.Set(kx::ConfigLocale, "fr");
    const vx::pls::Params p = shell::PlsParams(in.shell);
    const std::string label = std::string(c.server) + "|" + c.pacFile;
    EXPECT_EQ(p.ProxySelection, c.selection) << label;
    EXPECT_EQ(p.ProxyHost, c.host) << label;
    EXPECT_EQ(p.ProxyPacFile, c.pac) << label;
    EXPECT_EQ(p.ProxyUsername, c.wantUser) << label;
    EXPECT_EQ(p.ProxyPassword, c.wantPassword) << label;
    EXPECT_EQ(p.Locale, "fr");
    EXPECT_TRUE(p.Url.empty() && p.Email.empty() && p.Password.empty());
  }
}

class ValidatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_ = std::make_unique<vxpeers::ProviderEmulator>();
    // The emulator's user name becomes a key of the JSON text unescaped, so it must not hold a
    // quote or a backslash.
    emu_->Configure(R"({"accounts": {")" + emu_->options().user + R"(": {"memberInfo": "private+share+koravel"}}})");
    // The emulator has to exist by now, as it supplies the path; the reload follows so that it
    // runs with the variable already set.
    setenv(TK_INSTALL_SETTINGS_ENV, emu_->installSettingsPath().c_str(), 1);
    tkReloadInstallSettings();
  }
  void TearDown() override {
    emu_.reset();
    // Unset before the reload, so that later tests do not keep pointing at this emulator's
    // settings.
    unsetenv(TK_INSTALL_SETTINGS_ENV);
    tkReloadInstallSettings();
  }

  /* The validator's one answer. */
  static vx::utils::UiResult Validate(shell::Shell &shell, const vx::pls::Params &entered) {
    // The callback writes to these locals by reference, so the answer must arrive before
    // HandleGetConfiguration returns. Both no answer and a second one fail the count.
    int calls = 0;
    vx::utils::UiResult got;
    shell::HandleGetConfiguration(shell, entered, [&](const vx::utils::UiResult &r) {
      ++calls;
      got = r;
    });
    EXPECT_EQ(calls, 1);
    return got;
  }

  // Leaves the proxy fields at their defaults, which the first validator test relies on as
  // selection 0.
  vx::pls::Params Entry(const std::string &password, const std::string &url) const {
    vx::pls::Params p;
    p.Email = emu_->options().user;
    p.Password = password;
    p.Url = url;
    return p;
  }

  std::unique_ptr<vxpeers::ProviderEmulator> emu_;
  TempDir dir_;
};

TEST_F(ValidatorTest, WrongPasswordFailsRightOneLogsInAndSelectionZeroClearsTheProxy) {
  Instance in(dir_ / "conf");
  in.Set(kx::ConfigBoxRoot, dir_.path());
  in.Set(kx::ConfigProxyServer, "proxy.test:3128");
  in.Set(kx::ConfigProxyPacFile, "http://pac.test/p.pac");
  in.Set(kx::ConfigProxyUser, "pu");
  in.Set(kx::ConfigProxyPass, "pp");

  // The failed login runs first, while no configuration has been accepted yet; afterwards
  // ConfigNeedsConfig would already be "0" and the check below would prove nothing.
  vx::utils::UiResult wrong = Validate(in.shell, Entry("not the password", emu_->url()));
  EXPECT_FALSE(wrong.IsOk());
  // The answer must not repeat the password that was entered.
  EXPECT_EQ(wrong.ToJson().find("not the password"), std::string::npos) << wrong.ToJson();
  EXPECT_NE(in.Get(kx::ConfigNeedsConfig), "0");

  vx::utils::UiResult right = Validate(in.shell, Entry(emu_->options().password, emu_->url()));
  EXPECT_TRUE(right.IsOk()) << right.ToJson();
  EXPECT_EQ(in.Get(kx::ConfigNeedsConfig), "0");
  EXPECT_EQ(in.Get(kx::ConfigVexanoUser), emu_->options().user);
  EXPECT_EQ(in.Get(kx::ConfigProviderUrl), emu_->url());
  for (auto field : {kx::ConfigProxyServer, kx::ConfigProxyPacFile, kx::ConfigProxyUser, kx::ConfigProxyPass})
    EXPECT_EQ(in.Get(field), "") << field;
}

TEST_F(ValidatorTest, SelectionStoresItsProxyOptions) {
  Instance in(dir_ / "conf");
  vx::pls::Params p = Entry("whatever", emu_->url());
  p.ProxySelection = 2;
  p.ProxyHost = "ignored:1";
  p.ProxyPacFile = "http://pac.test/p.pac";
  p.ProxyUsername = "pu";
  p.ProxyPassword = "pp";
  // The answer is ignored on purpose: the password is made up, and the options must be stored
  // whatever the login says.
  Validate(in.shell, p);
  EXPECT_EQ(in.Get(kx::ConfigProxyPacFile), "http://pac.test/p.pac");
  EXPECT_EQ(in.Get(kx::ConfigProxyServer), "");
  EXPECT_EQ(in.Get(kx::ConfigProxyUser), "pu");
  EXPECT_EQ(in.Get(kx::ConfigProxyPass), "pp");
}

TEST_F(ValidatorTest, ProviderFoundThroughTheLookupServiceWhenNoUrlIsGiven) {
  Instance in(dir_ / "conf");
  in.Set(kx::ConfigBoxRoot, dir_.path());
  vx::utils::UiResult r = Validate(in.shell, Entry(emu_->options().password, ""));
  EXPECT_TRUE(r.IsOk()) << r.ToJson();
  EXPECT_EQ(in.Get(kx::ConfigNeedsConfig), "0");
  // A lower bound, so repeated lookups do not fail the test.
  EXPECT_GE(emu_->Counter("lookup_ok"), 1);
}

TEST_F(ValidatorTest, AValueThatCannotBeStoredEndsBeforeTheLogin) {
  // A working account first, then an entry whose e-mail cannot be stored:
  // the answer is that failure, never a login with the old values.
  Instance in(dir_ / "conf");
  in.Set(kx::ConfigBoxRoot, dir_.path());
  // Fatal, because without a stored working account a login with old values could not succeed and
  // go unnoticed.
  ASSERT_TRUE(Validate(in.shell, Entry(emu_->options().password, emu_->url())).IsOk());
  // The settings file replaced by a folder: nothing can be written.
  std::filesystem::remove(dir_ / "conf/lib/koravel.ini");
  // The child "x" keeps the folder non-empty, so a plain remove cannot clear it out of the way.
  std::filesystem::create_directories(dir_ / "conf/lib/koravel.ini/x");
  vx::pls::Params p = Entry(emu_->options().password, emu_->url());
  // Differs from the e-mail stored by the first login, so there is a new value to write.
  p.Email = "other@vxpeers.test";
  vx::utils::UiResult r = Validate(in.shell, p);
  // The store's failure, not the login's answer.
  EXPECT_NE(r.ToJson().find(R"("status":"ERROR","ec":70)"), std::string::npos) << r.ToJson();
}

}  // namespace
