/*
 * The proxy dialog in real windows under Xvfb, opened by the common page
 * base's doProxySettings from a main page whose natives getConfig,
 * setConfig and checkProxy work on a real engine instance (not started)
 * and the real proxy tester; tinyproxy with Basic authentication in front
 * of the test HTTP server is the proxy tried.
 */
#include "proxy_window.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "koravel.h"
#include "logger.h"
#include "main_loop.h"
#include "peer.h"
#include "proxy.h"
#include "ui_engine.h"
#include "utils.h"

/* pacparser keeps a copy of every URL it is asked about and never frees
 * them: not this program's leaks. */
extern "C" const char *__lsan_default_suppressions() { return "leak:libpacparser.so\n"; }

namespace {

using vx::koravel::ConfigField;

class AppEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // App receives the addresses of argc and argv, so these are static and stay valid after SetUp
    // has returned; the argument list ends with a null pointer as in main.
    static int argc = 1;
    static char name[] = "vxproxy_window_tests";
    static char *args[] = {name, nullptr};
    static char **argv = args;
    app_ = std::make_unique<ui::App>(&argc, &argv);
  }
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<ui::App> app_;
};
// Runs during static initialisation, before main starts the tests. GoogleTest takes ownership of
// the environment and deletes it, so the pointer is not freed here.
const auto *kEnvironment = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

using vxtest::RunUntil;

// Gives a quoted JSON string, which is also a valid JavaScript literal. The tests use it both for
// expected results and to splice values into scripts without breaking their quoting.
std::string Q(const std::string &s) { return "\"" + vx::utils::JSONEscape(s) + "\""; }

constexpr const char *kUser = "puser";
constexpr const char *kPassword = "Dialog-pw-4711";

// Each test gets a fresh engine instance in its own folder, a main window and a tester, while the
// HTTP server and the proxy serve the whole suite. The natives tie these together: the page's
// calls arrive as JSON, act on the engine or the tester, and go back as JSON.
class ProxyDialog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<vxpeers::HttpServer>();
    vxpeers::ProxyOptions auth;
    auth.user = kUser;
    auth.password = kPassword;
    proxy_ = std::make_unique<vxpeers::Proxy>(auth);
  }
  static void TearDownTestSuite() {
    proxy_.reset();
    server_.reset();
  }

  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char templ[] = "/tmp/vxproxy-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    auto mu = mu_;
    auto lines = lines_;
    vx::utils::SetLogger(std::make_shared<vx::logger::Conf>(
        vx::logger::LogDbug, "", [mu, lines](vx::logger::LogLevel, const std::string &line) {
          std::lock_guard lock(*mu);
          lines->push_back(line);
        }));
    auto [instance, err] = vx::koravel::NewInstance(dir_ + "/conf");
    ASSERT_FALSE(err) << err->Error();
    k_ = std::move(instance);

    window_ = ui::App::Current()->CreateWindow(ui::WindowOptions{});
    // Registration and natives come before Load, so that they are in place when the page's scripts
    // first call them.
    vx::proxy::Register(*window_);
    DefineNatives();
    // Dialogs are kept in the order they open: the proxy dialog first, then an error dialog if its
    // test fails. The handler points to this fixture, so TearDown removes it.
    ui::App::Current()->OnDialog([this](std::shared_ptr<ui::Window> d) { dialogs_.push_back(std::move(d)); });
    window_->Show();
    std::optional<ui::Result> loaded;
    // Set before Load, so the result cannot slip by before someone listens for it.
    window_->OnLoaded([&](const ui::Result &r) { loaded = r; });
    window_->Load("app://proxytests/index.html");
    ASSERT_TRUE(RunUntil([&] { return loaded.has_value(); }));
    ASSERT_TRUE(loaded->ok) << loaded->error;
  }
  void TearDown() override {
    tester_.Stop();  // no answer is under way when the windows go
    ui::App::Current()->OnDialog(nullptr);
    for (auto &w : ui::App::Current()->Windows()) w->Close();
    RunUntil([] { return ui::App::Current()->Windows().empty(); });
    dialogs_.clear();
    // The natives of this window reach into the engine through the fixture, so the window is let
    // go before the engine, and the folder with the engine's configuration is deleted last.
    window_.reset();
    k_.reset();
    vx::utils::SetLogger(nullptr);
    std::filesystem::remove_all(dir_);
  }

  // getConfig, setConfig and checkProxy as the shell answers them.
  void DefineNatives() {
    // Splits the argument array into elements that are still JSON text. Malformed input gives an
    // empty list, which the size checks of the natives then turn away.
    auto args = [](const std::string &json) {
      return vx::utils::SplitJsonArray(json).value_or(std::vector<std::string>{});
    };
    // Wrong parameters fail the call itself, whereas an error from the engine is a successful call
    // whose JSON describes the error.
    window_->DefineNative("getConfig", [this, args](const std::string &json) {
      auto a = args(json);
      auto field = a.empty() ? std::nullopt : vx::utils::JsonIntValue(a[0]);
      if (!field) return ui::Result::Fail("getConfig params");
      auto [value, err] = k_->GetConfig(static_cast<ConfigField>(*field));
      return ui::Result::Ok((err ? vx::utils::UiError(*err) : vx::utils::UiOk({{"data", value}})).ToJson());
    });
    window_->DefineNative("setConfig", [this, args](const std::string &json) {
      auto a = args(json);
      // With fewer than two arguments both values stay empty and the elements are not touched, so
      // a single test below covers a short list as well as wrong types.
      auto field = a.size() < 2 ? std::nullopt : vx::utils::JsonIntValue(a[0]);
      auto value = a.size() < 2 ? std::nullopt : vx::utils::JsonStringValue(a[1]);
      if (!field || !value) return ui::Result::Fail("setConfig params");
      auto [dirty, err] = k_->SetConfig(static_cast<ConfigField>(*field), *value);
      return ui::Result::Ok((err ? vx::utils::UiError(*err) : vx::utils::UiOk({{"dirty", dirty}})).ToJson());
    });
    // The arguments are selection, server, script, user, password and the id of the page's
    // callback. The return value only says that the test has started; its outcome reaches the page
    // later through that callback.
    window_->DefineNative("checkProxy", [this, args](const std::string &json) {
      auto a = args(json);
      if (a.size() < 6) return ui::Result::Fail("checkProxy params");
      auto text = [&](size_t i) { return vx::utils::JsonStringValue(a[i]).value_or(""); };
      // A selection that is not a number becomes -1, which picks neither the server nor the
      // script.
      const int selection = static_cast<int>(vx::utils::JsonIntValue(a[0]).value_or(-1));
      const auto id = ui::CallbackId(a[5]);
      if (!id) return ui::Result::Fail("checkProxy callback");
      // Counted after the parameters have been accepted, so the tests can tell whether the dialog
      // really asked for a check.
      ++checks_;
      vx::proxy::ProxyCheck check;
      check.target = server_->url("/echo");
      // Only the chosen field is passed on; text left in the other one has no influence on the
      // test.
      if (selection == vx::proxy::ProxyStatic) check.server = text(1);
      if (selection == vx::proxy::ProxyPac) check.pacFile = text(2);
      if (selection != vx::proxy::ProxyNone) {
        check.user = text(3);
        check.password = text(4);
      }
      // A weak reference, because the answer may come when the window is already gone; it is then
      // dropped instead of keeping the window alive.
      std::weak_ptr<ui::Window> w = window_;
      tester_.Start(check, [w, id = *id](const vx::utils::UiResult &r) {
        if (auto win = w.lock()) win->InvokeCallback(id, "[" + r.ToJson() + "]", true);
      });
      return ui::Result::Ok(vx::utils::UiOk().ToJson());
    });
  }

  // Runs the body as a function in the page, which is why the scripts end in a return, and waits
  // for the result as JSON text. A string thus comes back with its quotes and true as the word
  // true. No result in time gives an empty string and a recorded failure.
  std::string Eval(const std::shared_ptr<ui::Window> &w, const std::string &body) {
    std::optional<ui::Result> r;
    w->Evaluate(body, [&](const ui::Result &res) { r = res; });
    EXPECT_TRUE(RunUntil([&] { return r.has_value(); })) << body;
    if (!r) return "";
    EXPECT_TRUE(r->ok) << body.substr(0, 300) << ": " << r->error;
    return r->json;
  }
  std::string Config(ConfigField f) { return k_->GetConfig(f).value; }
  void Store(ConfigField f, const std::string &v) { ASSERT_FALSE(k_->SetConfig(f, v).err); }

  // Opens the dialog from the main page; returns it once its page is ready.
  std::shared_ptr<ui::Window> OpenDialog(const std::string &lang = "en") {
    // The promise of doProxySettings is deliberately not awaited: it settles when the dialog is
    // done, so waiting would block the script that opens it. Its value is wrapped in an object, so
    // dialogValue becomes defined even if the promise yields undefined.
    Eval(window_, R"(const c = await import("app://ts/common.js");
      await c.commonReady(window);
      const { Lang } = await import("app://tp/lang.js");
      await Lang.setLanguage()" + Q(lang) + R"();
      window.dialogValue = undefined;
      c.doProxySettings().then((v) => (window.dialogValue = { v }));
      return true;)");
    EXPECT_TRUE(RunUntil([&] { return !dialogs_.empty(); }));
    if (dialogs_.empty()) return nullptr;
    auto d = dialogs_.front();
    // Asks again and again, since an evaluation may come before the page has set its ready flag.
    // An evaluation that fails counts as not ready yet.
    EXPECT_TRUE(RunUntil([&] {
      std::optional<ui::Result> r;
      d->Evaluate("return document.body?.dataset.ready === '1';", [&](const ui::Result &res) { r = res; });
      return RunUntil([&] { return r.has_value(); }) && r->ok && r->json == "true";
    }));
    return d;
  }
  // The main page sets dialogValue when the promise settles, so this watches the opener and does
  // not touch the dialog's own page.
  bool DialogClosed() {
    return RunUntil([&] { return Eval(window_, "return window.dialogValue !== undefined;") == "true"; });
  }
  std::string Logged() {
    std::lock_guard lock(*mu_);
    std::string all;
    for (const auto &l : *lines_) all += l;
    return all;
  }

  static inline std::unique_ptr<vxpeers::HttpServer> server_;
  static inline std::unique_ptr<vxpeers::Proxy> proxy_;
  std::string dir_;
  std::unique_ptr<vx::koravel::Koravel> k_;
  std::shared_ptr<ui::Window> window_;
  std::vector<std::shared_ptr<ui::Window>> dialogs_;
  vx::proxy::Tester tester_;
  // Increased by the checkProxy native; it starts at 0 for each test because the fixture is built
  // anew.
  int checks_ = 0;
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
};

// Reports the password by its length only, so a failed comparison does not print it. The two
// readOnly flags show which of the fields the selected option leaves editable.
constexpr const char *kDialogState = R"(const $ = (id) => document.getElementById(id);
  return [["rdNone", "rdStatic", "rdPac"].map((id) => $(id).checked), $("txtServer").value, $("txtPAC").value,
          $("txtUser").value, $("txtPassword").value.length, $("txtServer").readOnly, $("txtPAC").readOnly,
          document.title];)";

TEST_F(ProxyDialog, ShowsTheStoredPacAndSavingAStaticProxyClearsIt) {
  const std::string pac = dir_ + "/proxy.pac";
  FILE *f = fopen(pac.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("function FindProxyForURL(u, h) { return \"DIRECT\"; }\n", f);
  fclose(f);
  Store(ConfigField::ConfigProxyPacFile, pac);
  Store(ConfigField::ConfigProxyUser, kUser);
  Store(ConfigField::ConfigProxyPass, kPassword);

  auto dialog = OpenDialog();
  ASSERT_NE(dialog, nullptr);
  // With a stored script the third option is selected, the server field is read-only and the
  // script field is not. The password field holds 14 characters, the length of kPassword.
  EXPECT_EQ(Eval(dialog, kDialogState), "[[false,false,true],\"\"," + Q(pac) + ",\"puser\"," +
                                            std::to_string(std::string(kPassword).size()) +
                                            ",true,false,\"Proxy Settings (optional)\"]");

  // Setting a value from a script fires no input event, so the event is sent by hand for the page
  // to notice the change. The state is read before the click on save, while the form is still open
  // for editing.
  EXPECT_EQ(Eval(dialog, R"(const $ = (id) => document.getElementById(id);
    $("rdStatic").click();
    $("txtServer").value = )" + Q(proxy_->host_port()) + R"(;
    $("txtServer").dispatchEvent(new Event("input"));
    const state = [$("txtServer").readOnly, $("txtPAC").readOnly];
    $("btnSave").click();
    return state;)"),
            "[false,true]");
  ASSERT_TRUE(DialogClosed());
  EXPECT_EQ(checks_, 1);
  // Polled, so a value stored shortly after the dialog has closed still counts.
  EXPECT_TRUE(RunUntil([&] { return Config(ConfigField::ConfigProxyServer) == proxy_->host_port(); }));
  EXPECT_EQ(Config(ConfigField::ConfigProxyPacFile), "");
  EXPECT_EQ(Config(ConfigField::ConfigProxyUser), kUser);
  EXPECT_EQ(Config(ConfigField::ConfigProxyPass), kPassword);
  bool connected = false;
  for (const auto &line : proxy_->RequestLines()) connected |= line.rfind("CONNECT ", 0) == 0;
  EXPECT_TRUE(connected);

  // Opened again, the dialog offers the static proxy, no PAC file.
  dialogs_.clear();
  // OpenDialog takes the first entry of dialogs_. Had the list not been emptied, it would return
  // the closed dialog instead of waiting for the new one.
  dialog = OpenDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(Eval(dialog, kDialogState), "[[false,true,false]," + Q(proxy_->host_port()) + ",\"\",\"puser\"," +
                                            std::to_string(std::string(kPassword).size()) +
                                            ",false,true,\"Proxy Settings (optional)\"]");
  EXPECT_EQ(Logged().find(kPassword), std::string::npos);
}

TEST_F(ProxyDialog, AFailedTestClosesTheDialogShowsTheErrorAndStoresNothing) {
  auto dialog = OpenDialog();
  ASSERT_NE(dialog, nullptr);
  // The user is right and the password wrong, so the proxy is reached and turns the login down.
  Eval(dialog, R"(const $ = (id) => document.getElementById(id);
    $("rdStatic").click();
    $("txtServer").value = )" + Q(proxy_->host_port()) + R"(;
    $("txtServer").dispatchEvent(new Event("input"));
    $("txtUser").value = "puser";
    $("txtUser").dispatchEvent(new Event("input"));
    $("txtPassword").value = "Wrong-pw-0815";
    $("txtPassword").dispatchEvent(new Event("input"));
    $("btnSave").click();
    return true;)");
  ASSERT_TRUE(DialogClosed());
  // The opener shows the error dialog with the refused credentials' code.
  ASSERT_TRUE(RunUntil([&] { return dialogs_.size() == 2; }));
  // The script yields false until the page is ready and its address after that, so the search
  // succeeds only on a finished error page.
  EXPECT_TRUE(RunUntil([&] {
    return Eval(dialogs_[1], "return document.body?.dataset.ready === '1' && location.href;")
               .find("vxerror.html") != std::string::npos;
  }));
  // The engine started with an empty folder, so empty values show that the refused settings were
  // not written.
  EXPECT_EQ(Config(ConfigField::ConfigProxyServer), "");
  EXPECT_EQ(Config(ConfigField::ConfigProxyUser), "");
  EXPECT_EQ(Config(ConfigField::ConfigProxyPass), "");
  EXPECT_EQ(Logged().find("Wrong-pw-0815"), std::string::npos);
}

TEST_F(ProxyDialog, CancelKeepsTheStoredValuesAndTestsNothing) {
  Store(ConfigField::ConfigProxyServer, "10.0.0.1:3128");
  auto dialog = OpenDialog("de");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(Eval(dialog, R"(return [document.title, document.querySelector("label[for=rdNone]").textContent,
                                    document.getElementById("btnCancel").textContent.trim()];)"),
            R"js(["Proxy-Einstellungen (Optional)","Keinen Proxy-Server verwenden","Abbruch"])js");
  // The edits differ from the stored server and even switch to no proxy, so a dialog that saved on
  // cancel would be caught by the last check.
  Eval(dialog, R"(const $ = (id) => document.getElementById(id);
    $("txtServer").value = "10.9.9.9:1";
    $("txtServer").dispatchEvent(new Event("input"));
    $("rdNone").click();
    $("btnCancel").click();
    return true;)");
  ASSERT_TRUE(DialogClosed());
  EXPECT_EQ(checks_, 0);
  EXPECT_EQ(Config(ConfigField::ConfigProxyServer), "10.0.0.1:3128");
}

}  // namespace
