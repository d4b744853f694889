/*
 * The provider setup dialog: its natives called directly (argument checks
 * that never echo passwords, the values handed to validator and proxy
 * tester, callbacks answered once), and the real dialog window driven from
 * a thread of the test while OpenDialog's loop holds the main thread.
 */
#include "pls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dialog_driver.h"
#include "ui_engine.h"
#include "utils.h"

namespace {

using namespace std::chrono_literals;
using dialogtest::Eval;
using vxtest::Eventually;

// The App is made on the first call, reused by every later one and never deleted, so no window or
// loop outlives it during static destruction.
ui::App &TheApp() {
  static ui::App *app = [] {
    // The App receives the addresses of argc and argv, so both are static and remain valid after
    // this initialiser has returned. The array ends in a null pointer, as main's argv does.
    static int argc = 1;
    static char name[] = "vxpls_tests";
    static char *args[] = {name, nullptr};
    static char **argv = args;
    return new ui::App(&argc, &argv);
  }();
  return *app;
}

using Invoker = vx::pls::CallbackInvoker;

// Collects what the fake validator, the fake tester and the callback invoker receive. They run on
// the Dialog's task threads, hence the mutex. Tests read the vectors directly only once no task
// can still write, normally after Join. Declare it before the Dialog, so that it is destroyed
// after the Dialog's destructor has joined its tasks.
struct Seen {
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
  std::vector<std::pair<int64_t, std::string>> answers;
  void Add(std::vector<std::string> call) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(std::move(call));
  }
  size_t Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls.size();
  }
  size_t Answered() {
    std::lock_guard<std::mutex> lock(mu);
    return answers.size();
  }
  // Stands in for the window: where OpenDialog would post to the page, this stores the callback id
  // and the JSON text. The function keeps a bare pointer to this object, which must therefore
  // outlive the Dialog it is given to.
  Invoker Invoke() {
    return [this](int64_t id, std::string json) {
      std::lock_guard<std::mutex> lock(mu);
      answers.emplace_back(id, std::move(json));
    };
  }
};

// ProxyPacFile, Url, Email and Password stay empty and Inspect stays false, so the JSON test also
// covers unset fields. The German locale decides which texts the window tests expect.
vx::pls::Params Sample() {
  vx::pls::Params p;
  p.ProxySelection = 1;
  p.ProxyHost = "proxy.test:3128";
  p.ProxyUsername = "pu";
  p.ProxyPassword = "proxy-secret";
  p.Locale = "de";
  p.Logging = true;
  return p;
}

/* The problems told below the form's fields, as texts; null while none
 * shows. */
const std::string kFormProblems = R"(
    const box = document.getElementById('formProblem');
    return box.hidden ? null : Array.from(box.children, (e) => e.textContent);)";

TEST(PlsNatives, GetParamsGivesEveryFieldInOrder) {
  Seen seen;
  vx::pls::Dialog d(Sample(), {}, {}, seen.Invoke());
  // The parameters are JSON text carried as a string inside the result's own JSON, which is why
  // every inner quote is escaped. A change of field order in ParamsJson breaks this comparison.
  EXPECT_EQ(d.GetParams().ToJson(),
            R"({"status":"OK","data":"{\"ProxySelection\":1,\"ProxyHost\":\"proxy.test:3128\",)"
            R"(\"ProxyPacFile\":\"\",\"ProxyUsername\":\"pu\",\"ProxyPassword\":\"proxy-secret\",\"Url\":\"\",)"
            R"(\"Email\":\"\",\"Password\":\"\",\"Locale\":\"de\",\"Inspect\":false,\"Logging\":true}"})");
}

TEST(PlsNatives, GetPlsConfigChecksItsArgumentsWithoutEchoingThem) {
  Seen seen;
  // This validator counts its calls and never uses its callback, so an answer recorded below could
  // only come from the argument check itself.
  vx::pls::Dialog d({}, [&](const vx::pls::Params &, vx::pls::Callback) { seen.Add({}); }, {}, seen.Invoke());
  // The form in which a script function arrives in the argument array: an object holding the id,
  // here 7, which Args::Function reads back.
  const std::string cb = R"({"$callback":7})";
  // Each entry fails at a different check: eight items fall short of the nine required, the text
  // "0" is no integer at index 3, the number 123456 is no text at index 1, "x" is no callback at
  // index 8, and an object cannot be split as an array.
  const struct {
    const char *name;
    std::string args;
  } bad[] = {
      {"eight arguments", R"(["a@b.test","hunter22","",0,"","","",""])"},
      {"selection as text", R"(["a@b.test","hunter22","","0","","","","",)" + cb + "]"},
      {"password as number", R"(["a@b.test",123456,"",0,"","","","",)" + cb + "]"},
      {"no callback", R"(["a@b.test","hunter22","",0,"","","","","x"])"},
      {"no array", R"({"a":"hunter22"})"},
  };
  for (const auto &c : bad) {
    const std::string answer = d.GetPlsConfig(c.args).ToJson();
    EXPECT_NE(answer.find(R"("status":"ERROR","ec":64)"), std::string::npos) << c.name << ": " << answer;
    EXPECT_NE(answer.find("getPlsConfig params not set"), std::string::npos) << c.name << ": " << answer;
    EXPECT_EQ(answer.find("hunter22"), std::string::npos) << c.name << ": " << answer;
  }
  // A validator started by mistake would run on its own thread. Joining first makes the zero
  // counts below final instead of a matter of timing.
  d.Join();
  EXPECT_EQ(seen.Calls(), 0u);
  EXPECT_EQ(seen.Answered(), 0u);
}

TEST(PlsNatives, GetPlsConfigHandsTheEntryToTheValidatorWhichAnswersOnce) {
  Seen seen;
  vx::pls::Params got;
  // The validator writes `got` without a lock. That works because the test reads it only after
  // Join, which orders the task's writes before the reads, and because `got` is declared before
  // the Dialog.
  vx::pls::Dialog d(
      Sample(),
      [&](const vx::pls::Params &p, vx::pls::Callback done) {
        got = p;
        seen.Add({});
        done(vx::utils::UiOk());
      },
      {}, seen.Invoke());
  // The selection, 2, sits at index 3 between the provider URL and the proxy host. The tenth item
  // is deliberate: GetPlsConfig demands at least nine and ignores what follows.
  const std::string args = R"(["a@b.test","pass word","https://p.test",2,"h:1","http://pac.test/x.pac","u","pp",)"
                           R"({"$callback":42}, "extra"])";
  // This OK says only that the task was started. The validator's verdict travels separately,
  // through callback 42.
  EXPECT_EQ(d.GetPlsConfig(args).ToJson(), R"({"status":"OK"})");
  d.Join();
  ASSERT_EQ(seen.Calls(), 1u);
  EXPECT_EQ(got.Email, "a@b.test");
  EXPECT_EQ(got.Password, "pass word");
  EXPECT_EQ(got.Url, "https://p.test");
  EXPECT_EQ(got.ProxySelection, 2);
  EXPECT_EQ(got.ProxyHost, "h:1");
  EXPECT_EQ(got.ProxyPacFile, "http://pac.test/x.pac");
  EXPECT_EQ(got.ProxyUsername, "u");
  EXPECT_EQ(got.ProxyPassword, "pp");
  // GetPlsConfig fills a fresh Params from the arguments, so the "de" of Sample() must not show up
  // in what the validator gets.
  EXPECT_EQ(got.Locale, "") << "the entry carries no locale or flags";
  ASSERT_EQ(seen.Answered(), 1u);
  EXPECT_EQ(seen.answers[0].first, 42);
  // The invoker gets the text of an argument array, so the single result object is wrapped in
  // brackets.
  EXPECT_EQ(seen.answers[0].second, R"([{"status":"OK"}])");
}

TEST(PlsNatives, CheckProxyConfPassesWhatTheSelectionUses) {
  // Selection 0 blanks all four values, 1 keeps the server and drops the file, 2 does the reverse.
  // User and password go along with both 1 and 2.
  const struct {
    int selection;
    std::vector<std::string> expected;  // server, file, user, password
  } cases[] = {
      {0, {"", "", "", ""}},
      {1, {"srv:8080", "", "usr", "pw"}},
      {2, {"", "file.pac", "usr", "pw"}},
  };
  for (const auto &c : cases) {
    Seen seen;
    vx::pls::Dialog d(
        {}, {},
        [&](const std::string &s, const std::string &f, const std::string &u, const std::string &p,
            vx::pls::Callback done) {
          seen.Add({s, f, u, p});
          done(vx::utils::UiOk());
        },
        seen.Invoke());
    // Every case sends the same full set of values, so any blank the tester sees was made by
    // CheckProxyConf and not by the input.
    const std::string args =
        "[" + std::to_string(c.selection) + R"(,"srv:8080","file.pac","usr","pw",{"$callback":3}])";
    EXPECT_EQ(d.CheckProxyConf(args).ToJson(), R"({"status":"OK"})");
    d.Join();
    ASSERT_EQ(seen.Calls(), 1u) << c.selection;
    EXPECT_EQ(seen.calls[0], c.expected) << c.selection;
    EXPECT_EQ(seen.Answered(), 1u);
  }

  Seen seen;
  vx::pls::Dialog tested({}, {}, [&](auto &, auto &, auto &, auto &, vx::pls::Callback) { seen.Add({}); },
                         seen.Invoke());
  // In turn: the selection as text, five items with the callback missing, and a number where the
  // password belongs. A tester is set here, because without one CheckProxyConf answers success
  // before it looks at the count or types.
  for (const std::string bad : {R"(["1","s","f","u","secretpw",{"$callback":1}])",
                                R"([1,"s","f","u","secretpw"])", R"([1,"s","f","u",5,{"$callback":1}])"}) {
    const std::string answer = tested.CheckProxyConf(bad).ToJson();
    EXPECT_NE(answer.find(R"("ec":64)"), std::string::npos) << bad;
    EXPECT_NE(answer.find("checkProxyConf params not set"), std::string::npos) << bad;
    EXPECT_EQ(answer.find("secretpw"), std::string::npos) << answer;
  }
  tested.Join();
  EXPECT_EQ(seen.Calls(), 0u);

  // Without a tester nothing is tested and the page hears success.
  Seen untested;
  // With no tester, CheckProxyConf calls the callback itself on the calling thread. The answer is
  // therefore already recorded when it returns, and no Join is needed.
  vx::pls::Dialog none({}, {}, {}, untested.Invoke());
  EXPECT_EQ(none.CheckProxyConf(R"([1,"s","f","u","p",{"$callback":9}])").ToJson(), R"({"status":"OK"})");
  ASSERT_EQ(untested.Answered(), 1u);
  EXPECT_EQ(untested.answers[0].second, R"([{"status":"OK"}])");
}

/* --- The dialog window ------------------------------------------------------------------------ */

/* Runs OpenDialog on the main thread while `drive` runs on a thread of its
 * own with the shown window and a flag that turns true once OpenDialog has
 * returned (the main thread then no longer answers OnMain); the window is
 * closed after drive whatever happened. OpenDialog's error. */
vx::Error RunDialog(const vx::pls::Params &params, vx::pls::Validator validator, vx::pls::ProxyTester tester,
                    std::function<void(std::shared_ptr<ui::Window>, const std::atomic<bool> &ended)> drive) {
  // Written by the first function below and returned once DriveShown is done. It stays empty when
  // OpenDialog succeeds.
  vx::Error err;
  dialogtest::DriveShown(
      [&](auto hook) {
        // The hook goes in as OpenDialog's `shown` argument, so driving starts only after the page
        // has loaded and the window is visible. Validator and tester are moved out, which makes
        // this function good for a single run.
        err = vx::pls::OpenDialog(TheApp(), params, std::move(validator), std::move(tester), {}, std::move(hook));
      },
      drive, "dialog");
  return err;
}

/* Types into the form and presses Login once the evaluation has answered
 * (an accepted login may close the window before an answer could come). */
std::string Login(const std::shared_ptr<ui::Window> &w, const std::string &email, const std::string &password) {
  // Both values are escaped and put in quotes to form script string literals, so a quote or
  // backslash in them cannot end the literal early. Since the click comes after the answer,
  // callers have to poll for its effects.
  return Eval(w, "document.getElementById('email').value = " + ("\"" + vx::utils::JSONEscape(email) + "\"") +
                     "; document.getElementById('password').value = " +
                     ("\"" + vx::utils::JSONEscape(password) + "\"") +
                     "; setTimeout(() => document.getElementById('btnLogin').click(), 0); return true;");
}

// OpenDialog hands over the window when the document has loaded, which can be before the page's
// script has set its ready mark, so the mark is polled. Eval gives results as JSON text: a boolean
// comes back as "true", a string with its quotes.
bool PageReady(const std::shared_ptr<ui::Window> &w) {
  return Eventually([&] { return Eval(w, "return document.body.dataset.ready === '1';") == "true"; });
}

TEST(PlsDialog, WrongPasswordKeepsItOpenWithTheErrorDialogRightOneClosesIt) {
  // Makes the App on the test's own thread before any driving starts. RunDialog calls TheApp again
  // and gets the same object.
  TheApp();
  std::vector<std::string> lines;
  std::mutex linesMu;
  // OpenDialog fetches its logger once at the start, so this has to be set before RunDialog. Both
  // loggers write to the same list, possibly from several threads, hence the mutex.
  vx::pls::SetLogger(vx::logger::New(vx::logger::LogVerb, "", [&](vx::logger::LogLevel, const std::string &line) {
    std::lock_guard<std::mutex> lock(linesMu);
    lines.push_back(line);
  }));
  vx::utils::SetLogger(vx::logger::New(vx::logger::LogVerb, "", [&](vx::logger::LogLevel, const std::string &line) {
    std::lock_guard<std::mutex> lock(linesMu);
    lines.push_back(line);
  }));

  std::atomic<int> validations{0};
  std::atomic<bool> closedAfterValidation{false};
  vx::pls::Params params = Sample();
  params.Logging = true;
  // Only the password decides. A refusal leaves the window open, since OpenDialog's wrapper closes
  // it only when the result is OK. The counter is atomic because this runs on a task while the
  // driving thread reads it.
  auto validator = [&](const vx::pls::Params &p, vx::pls::Callback done) {
    ++validations;
    if (p.Password == "right password")
      done(vx::utils::UiOk());
    else
      done(vx::utils::UiError(vx::VxError(81, "Failed checking configuration")));
  };
  vx::Error err = RunDialog(params, validator, {}, [&](std::shared_ptr<ui::Window> w, const std::atomic<bool> &ended) {
    // A failed ASSERT leaves only this function, not the test: RunDialog still closes the window
    // and returns, and the checks after it still run.
    ASSERT_TRUE(PageReady(w));
    // The page speaks the locale it was given.
    EXPECT_EQ(Eval(w, "return document.getElementById('btnLogin').textContent;"), "\"Login\"");
    EXPECT_EQ(Eval(w, "return document.querySelector('label[for=email]').textContent;"),
              "\"vexano-Benutzername:\"");
    EXPECT_EQ(Eval(w, "return document.title;"), "\"Anmeldedaten\"");
    EXPECT_EQ(Eval(w, "return document.getElementById('showUrl').hidden;"), "true");

    // Too short: nothing is called, nothing is disabled.
    Login(w, "a@b.c", "long enough");
    EXPECT_EQ(Eval(w, "return document.getElementById('btnLogin').disabled;"), "false");
    std::this_thread::sleep_for(200ms);  // not the assertion: a call would have had time to arrive
    EXPECT_EQ(validations.load(), 0);

    // A wrong password: the error dialog, and the dialog stays open and usable.
    Login(w, "user@vxpeers.test", "wrong password");
    // The refusal passes from the task to the main thread, then to the page's callback, and only
    // then does the error window appear, so its coming is polled.
    EXPECT_TRUE(Eventually([&] { return dialogtest::WindowsShowing("vxerror.html") == 1; }));
    EXPECT_EQ(validations.load(), 1);
    // The setup window stands in the middle of the screen, and the error
    // dialog, wider than it, centred over it.
    const int screenW = std::atoi(Eval(w, "return screen.availWidth;").c_str());
    EXPECT_TRUE(Eventually([&] {
      // Windows are listed and measured on the main thread. OnMain may come back without a value,
      // which counts as not yet centred and is tried again.
      return dialogtest::OnMain([w, screenW] {
               std::shared_ptr<ui::Window> error;
               for (auto &d : ui::App::Current()->Windows())
                 if (d->Uri().find("vxerror.html") != std::string::npos) error = d;
               if (error == nullptr) return false;
               const ui::Window::Geometry a = w->GetGeometry(), b = error->GetGeometry();
               // Comparing doubled centres avoids halving odd widths: 2 * x + width is twice the
               // middle. On a screen 1920 wide, a window of 350 at x = 785 gives 1570 + 350 =
               // 1920, a difference of 0. The tolerance of 1 is half a pixel. Against the screen
               // only the horizontal middle is checked, against the setup window both.
               return std::abs(2 * a.x + a.width - screenW) <= 1 && std::abs(2 * b.x + b.width - (2 * a.x + a.width)) <= 1 &&
                      std::abs(2 * b.y + b.height - (2 * a.y + a.height)) <= 1;
             })
          .value_or(false);
    }));
    EXPECT_TRUE(dialogtest::OnMain([w] { return w->IsOpen(); }).value_or(false));
    // The button must be enabled again before the second login, or its click would do nothing.
    EXPECT_TRUE(Eventually([&] { return Eval(w, "return document.getElementById('btnLogin').disabled;") == "false"; }));
    dialogtest::OnMain([] {
      for (auto &d : ui::App::Current()->Windows())
        if (d->Uri().find("vxerror.html") != std::string::npos) d->Close();
      return true;
    });

    // The right one closes it.
    Login(w, "user@vxpeers.test", "right password");
    // The window may be gone by now, so the page is no longer asked. The flag turns true only when
    // OpenDialog has returned, which includes joining the validator's task.
    closedAfterValidation = Eventually([&] { return ended.load(); });
  });
  // The message after << is evaluated only when the expectation fails, that is when err holds an
  // error, so the dereference never meets an empty one.
  EXPECT_FALSE(err) << err->Error();
  EXPECT_TRUE(closedAfterValidation.load());
  // One for the wrong password and one for the right one; the entry that was too short never got
  // this far.
  EXPECT_EQ(validations.load(), 2);

  std::lock_guard<std::mutex> lock(linesMu);
  bool started = false, params_logged = false;
  for (const auto &l : lines) {
    started |= l.find("* Starting PLS dialog *") != std::string::npos;
    params_logged |= l.find("params: {") != std::string::npos;
    // The two typed passwords and the proxy password from Sample() must be missing from every
    // line, whichever logger wrote it.
    for (const char *secret : {"wrong password", "right password", "proxy-secret"})
      EXPECT_EQ(l.find(secret), std::string::npos) << l;
  }
  EXPECT_TRUE(started);
  EXPECT_TRUE(params_logged) << "the page logs its parameters, passwords left out";
  // The logging functions refer to this test's local list and mutex, so both loggers have to be
  // taken away before those go out of scope.
  vx::pls::SetLogger(nullptr);
  vx::utils::SetLogger(nullptr);
}

// The page speaks its language, named in the document by its language tag
// (zh for Chinese), under the same title in each: the login credentials.
TEST(PlsDialog, TooShortEntriesAreToldInThePagesLanguageAndNothingIsSent) {
  TheApp();
  // The English case fails on the name alone, the German one on the password alone ("kurz" has
  // four characters), the French and Chinese ones on both. With two problems the cursor goes to
  // the first field, and mending that one leaves the password's line standing.
  const struct {
    const char *locale, *email, *password;
    std::string told;     // the lines below the fields, as JSON
    const char *focused;  // the field the cursor goes to
    std::string mended;   // the lines left once that field is long enough
    std::string named;    // the document's language tag and title, as JSON
  } cases[] = {
      {"en", "a@b.c", "long enough", R"(["The user name needs at least 6 characters."])", "email", "null",
       R"(["en","Login Credentials"])"},
      {"de", "user@vxpeers.test", "kurz", R"(["Das Passwort braucht mindestens 6 Zeichen."])", "password", "null",
       R"(["de","Anmeldedaten"])"},
      {"fr", "", "",
       R"(["Le nom d'utilisateur doit compter au moins 6 caractères.",)"
       R"("Le mot de passe doit compter au moins 6 caractères."])",
       "email", R"(["Le mot de passe doit compter au moins 6 caractères."])", R"(["fr","Identifiants d'accès"])"},
      {"cn", "abc", "12345", R"(["用户名至少需要 6 个字符。","密码至少需要 6 个字符。"])", "email",
       R"(["密码至少需要 6 个字符。"])", R"(["zh","登录凭据"])"},
  };
  for (const auto &c : cases) {
    std::atomic<int> validations{0};
    vx::pls::Params params;
    params.Locale = c.locale;
    vx::Error err = RunDialog(
        params, [&](const vx::pls::Params &, vx::pls::Callback) { ++validations; }, {},
        [&](std::shared_ptr<ui::Window> w, const std::atomic<bool> &) {
          ASSERT_TRUE(PageReady(w));
          EXPECT_EQ(Eval(w, "return [document.documentElement.lang, document.title];"), c.named) << c.locale;
          EXPECT_EQ(Eval(w, kFormProblems), "null") << c.locale;
          Login(w, c.email, c.password);
          // Login returns before its click has happened, so the first look at the problems could
          // still find none.
          EXPECT_TRUE(Eventually([&] { return Eval(w, kFormProblems) != "null"; })) << c.locale;
          EXPECT_EQ(Eval(w, kFormProblems), c.told) << c.locale;
          EXPECT_EQ(Eval(w, "return document.activeElement.id;"), std::string("\"") + c.focused + "\"") << c.locale;
          EXPECT_EQ(Eval(w, "return document.getElementById('btnLogin').disabled;"), "false") << c.locale;
          // Setting a value from script fires no input event, so the event is sent by hand to make
          // the page check the field again.
          Eval(w, std::string("const f = document.getElementById('") + c.focused + R"(');
                  f.value = 'long enough'; f.dispatchEvent(new Event('input')); return true;)");
          EXPECT_EQ(Eval(w, kFormProblems), c.mended) << c.locale;
        });
    EXPECT_FALSE(err) << err->Error();
    EXPECT_EQ(validations.load(), 0) << c.locale << ": a refused entry reached the validator";
  }
}

TEST(PlsDialog, AProviderUrlThatCannotBeUsedIsToldAndNothingIsSent) {
  TheApp();
  // The refused URLs have a damaged, missing or unsupported scheme, a semicolon in place of the
  // port's colon, a port above 65535, or a blank; the tab is told as a blank too. A path, a
  // bracketed IPv6 address and an empty field are accepted.
  const struct {
    const char *locale, *url;
    std::string told;  // the lines below the fields, as JSON; null: the login goes ahead
  } cases[] = {
      {"en", "http;//127.0.0.1;35121", R"(["The provider URL must begin with https:// (or http://)."])"},
      {"en", "http://127.0.0.1;35121", R"(["“;” does not belong in the host name and port of the provider URL."])"},
      {"de", "127.0.0.1:35121", R"(["Die Provider-URL muss mit https:// (oder http://) beginnen."])"},
      {"fr", "https://provider.test:99999",
       R"(["L'URL du fournisseur doit indiquer un nom d'hôte et, si elle donne un port, un port de 1 à 65535 : )"
       R"(https://provider.example.com:8443"])"},
      {"cn", "ftp://provider.test", R"(["供应商地址必须以 https://（或 http://）开头。"])"},
      {"en", "http://provider test:35121", R"(["A blank does not belong in the host name and port of the provider URL."])"},
      {"de", "https://provider.test: 8443", R"(["Ein Leerzeichen gehört nicht in Hostnamen und Port der Provider-URL."])"},
      {"cn", "https://provider.test\t:8443", R"(["供应商地址的主机名和端口中不能有空格。"])"},
      {"en", "https://provider.test:8443/path", "null"},
      {"en", "http://[::1]:35121", "null"},
      {"en", "", "null"},
  };
  for (const auto &c : cases) {
    std::atomic<int> validations{0};
    std::string sentUrl;
    vx::pls::Params params;
    params.Locale = c.locale;
    vx::Error err = RunDialog(
        params,
        [&](const vx::pls::Params &entered, vx::pls::Callback) {
          // Stored before the count goes up. The test reads it after RunDialog, when OpenDialog
          // has joined this task, so it needs no lock.
          sentUrl = entered.Url;
          ++validations;
        },
        {},
        [&](std::shared_ptr<ui::Window> w, const std::atomic<bool> &) {
          ASSERT_TRUE(PageReady(w));
          Eval(w, "document.getElementById('url').value = \"" + vx::utils::JSONEscape(c.url) + "\"; return true;");
          Login(w, "user@vxpeers.test", "long enough");
          // An accepted URL shows by reaching the validator. That one never answers, so the dialog
          // stays open until RunDialog closes it.
          if (c.told == "null") {
            EXPECT_TRUE(Eventually([&] { return validations.load() == 1; })) << c.url;
            EXPECT_EQ(Eval(w, kFormProblems), "null") << c.url;
            return;
          }
          EXPECT_TRUE(Eventually([&] { return Eval(w, kFormProblems) != "null"; })) << c.url;
          EXPECT_EQ(Eval(w, kFormProblems), c.told) << c.url;
          // The field shows, marked, with the cursor in it.
          EXPECT_EQ(Eval(w, "return document.getElementById('showUrl').hidden;"), "false") << c.url;
          EXPECT_EQ(Eval(w, "return document.activeElement.id;"), "\"url\"") << c.url;
          EXPECT_EQ(Eval(w, "return document.getElementById('url').classList.contains('error');"), "true");
        });
    EXPECT_FALSE(err) << err->Error();
    if (c.told != "null") EXPECT_EQ(validations.load(), 0) << c.url << ": a refused URL reached the validator";
    else EXPECT_EQ(sentUrl, c.url);
  }
}

TEST(PlsDialog, AProviderUrlWhereNoProviderAnswersIsNamedBelowTheFields) {
  TheApp();
  // Codes 58 and 59 are told below the fields, with the entered URL in the text. The last two
  // cases show that both halves are needed: 58 without a URL, and code 10 with one, open the error
  // dialog instead.
  const struct {
    const char *locale, *url;
    int code;
    std::string told;  // the lines below the fields, as JSON; null: the error dialog tells it
  } cases[] = {
      {"en", "https://127.0.0.1:9", 58,
       R"(["Nothing answered at https://127.0.0.1:9. Check the host name and port of the provider URL. )"
       R"(If this computer reaches the internet only through a proxy, enter it under “Proxy Settings”."])"},
      {"de", "https://wrong.test:8443", 58,
       R"(["Unter https://wrong.test:8443 hat nichts geantwortet. Prüfen Sie Hostnamen und Port der Provider-URL. )"
       R"(Erreicht dieser Computer das Internet nur über einen Proxy, tragen Sie ihn unter „Proxy-Einstellungen“ ein."])"},
      {"fr", "http://web.test", 59,
       R"(["Ce qui a répondu à l'adresse http://web.test n'est pas un fournisseur vexano. Vérifiez l'URL du )"
       R"(fournisseur. Si cet ordinateur n'accède à Internet que par un proxy, indiquez-le sous « Configuration )"
       R"(de proxy »."])"},
      {"cn", "https://127.0.0.1:9", 58,
       R"(["https://127.0.0.1:9 没有任何应答。请检查供应商地址的主机名和端口。)"
       R"(如果这台电脑只能通过代理服务器上网，请在“代理服务器设置”中填写。"])"},
      // Without a URL the provider was looked up: the error dialog tells it.
      {"en", "", 58, "null"},
      {"de", "https://provider.test", 10, "null"},
  };
  for (const auto &c : cases) {
    std::atomic<int> validations{0};
    vx::pls::Params params;
    params.Locale = c.locale;
    vx::Error err = RunDialog(
        params,
        [&](const vx::pls::Params &, vx::pls::Callback done) {
          ++validations;
          done(vx::utils::UiError(vx::VxError(c.code, "Failed checking configuration")));
        },
        {},
        [&](std::shared_ptr<ui::Window> w, const std::atomic<bool> &) {
          ASSERT_TRUE(PageReady(w));
          Eval(w, "document.getElementById('url').value = \"" + vx::utils::JSONEscape(c.url) + "\"; return true;");
          Login(w, "user@vxpeers.test", "long enough");
          EXPECT_TRUE(Eventually([&] { return validations.load() == 1; })) << c.url;
          // The validator has run, but its answer still has to pass through the main thread to the
          // page, so the button's state is polled.
          EXPECT_TRUE(Eventually([&] { return Eval(w, "return document.getElementById('btnLogin').disabled;") == "false"; }));
          if (c.told == "null") {
            EXPECT_TRUE(Eventually([&] { return dialogtest::WindowsShowing("vxerror.html") == 1; })) << c.code;
            EXPECT_EQ(Eval(w, kFormProblems), "null") << c.code;
          } else {
            EXPECT_TRUE(Eventually([&] { return Eval(w, kFormProblems) != "null"; })) << c.url;
            EXPECT_EQ(Eval(w, kFormProblems), c.told) << c.url;
            EXPECT_EQ(Eval(w, "return document.getElementById('showUrl').hidden;"), "false") << c.url;
            EXPECT_EQ(Eval(w, "return document.activeElement.id;"), "\"url\"") << c.url;
            EXPECT_EQ(dialogtest::WindowsShowing("vxerror.html"), 0) << c.url;
          }
          // An error window left open would be counted in the next case, which expects none or
          // exactly one. Where none was opened, this does nothing.
          dialogtest::OnMain([] {
            for (auto &d : ui::App::Current()->Windows())
              if (d->Uri().find("vxerror.html") != std::string::npos) d->Close();
            return true;
          });
        });
    EXPECT_FALSE(err) << err->Error();
  }
}

TEST(PlsDialog, TheWindowTakesTheHeightOfItsContentInEveryLanguage) {
  TheApp();
  // The link at the foot of the form is inside the window and the window no
  // taller than the form: with both problems told, and with the provider
  // URL field shown as well.
  const std::string fits = R"(
    const foot = document.getElementById('lnkForgot').getBoundingClientRect().bottom;
    const form = document.getElementById('Conf').getBoundingClientRect().bottom;
    return foot <= window.innerHeight && window.innerHeight - form <= 24;)";
  // Used only in failure messages, to show the numbers behind a window that does not fit.
  const std::string measures = R"(
    return [document.getElementById('lnkForgot').getBoundingClientRect().bottom,
            document.getElementById('Conf').getBoundingClientRect().bottom, window.innerHeight, window.outerHeight];)";
  for (const char *locale : {"en", "de", "fr", "cn"}) {
    vx::pls::Params params;
    params.Locale = locale;
    vx::Error err = RunDialog(params, [](const vx::pls::Params &, vx::pls::Callback) {}, {},
                              [&](std::shared_ptr<ui::Window> w, const std::atomic<bool> &) {
                                ASSERT_TRUE(PageReady(w));
                                // The fit takes a round trip: the page measures itself and calls
                                // fitHeight, the host resizes the window, and the layout follows.
                                // Hence the polling here and after each change below.
                                EXPECT_TRUE(Eventually([&] { return Eval(w, fits) == "true"; })) << locale << Eval(w, measures);
                                // Two empty entries bring up both problem lines, which makes the
                                // form taller, and nothing is sent to the validator.
                                Login(w, "", "");
                                EXPECT_TRUE(Eventually([&] {
                                  return Eval(w, "return document.getElementById('formProblem').children.length;") ==
                                         "2";
                                })) << locale;
                                EXPECT_TRUE(Eventually([&] { return Eval(w, fits) == "true"; })) << locale << Eval(w, measures);
                                Eval(w, "document.getElementById('showUrl').hidden = false; return true;");
                                EXPECT_TRUE(Eventually([&] { return Eval(w, fits) == "true"; })) << locale << Eval(w, measures);
                                // A height of 5 lies below the minimum of 100, so fitHeight
                                // answers with code 64 and leaves the window as it is.
                                EXPECT_EQ(Eval(w, "return native.fitHeight(5).then((r) => r.ec);"), "64") << locale;
                              });
    EXPECT_FALSE(err) << err->Error();
  }
}

TEST(PlsDialog, ProxySaveKeepsCheckedValuesAndResetRestoresTheOld) {
  TheApp();
  // Set by the driving thread and read by the tester on its task, so the same script can be
  // refused first and accepted later.
  std::atomic<bool> accept{false};
  std::vector<std::string> tested;
  std::mutex mu;
  auto tester = [&](const std::string &s, const std::string &f, const std::string &u, const std::string &p,
                    vx::pls::Callback done) {
    {
      std::lock_guard<std::mutex> lock(mu);
      tested = {s, f, u, p};
    }
    if (accept)
      done(vx::utils::UiOk());
    else
      done(vx::utils::UiError(vx::VxError(99, "proxy refused")));
  };
  // The empty validator is enough because no login is pressed in this test.
  vx::Error err = RunDialog(Sample(), {}, tester, [&](std::shared_ptr<ui::Window> w, const std::atomic<bool> &) {
    ASSERT_TRUE(PageReady(w));
    // Run twice unchanged, so only the tester's verdict can explain the different results. It
    // returns what Save resolved to, the states reported on the way, and the parameters the page
    // holds afterwards.
    const std::string save = R"(
      const a = plsProxyArgs(); const status = [];
      const ok = await a.Save({Selection: "1", Server: "new:3128", PacFile: "x.pac", Username: "nu", Password: "np"},
                              (s) => status.push(s));
      return [ok, status, pls.params.ProxyHost, pls.params.ProxySelection, pls.params.ProxyPassword];)";
    // Refused by the tester: the dialog hears false and nothing changes.
    EXPECT_EQ(Eval(w, save), R"([false,[false],"proxy.test:3128",1,"proxy-secret"])");
    {
      std::lock_guard<std::mutex> lock(mu);
      // The script gave "x.pac" too, but selection 1 means a static server, so CheckProxyConf
      // passed an empty file name.
      EXPECT_EQ(tested, (std::vector<std::string>{"new:3128", "", "nu", "np"}));
    }
    EXPECT_TRUE(Eventually([&] { return dialogtest::WindowsShowing("vxerror.html") == 1; }));
    // Accepted: the values are kept.
    accept = true;
    EXPECT_EQ(Eval(w, save), R"([true,[true],"new:3128",1,"np"])");
    // Reset gives back what the proxy dialog was opened with.
    EXPECT_EQ(Eval(w, R"(
      const a = plsProxyArgs(); pls.params.ProxyHost = "edited:1"; pls.params.ProxySelection = 2;
      a.Reset(); return [pls.params.ProxyHost, pls.params.ProxySelection];)"),
              R"(["new:3128",1])");
    // Ctrl+M shows the provider URL, a second time hides it.
    const std::string toggle = R"(
      document.dispatchEvent(new KeyboardEvent("keyup", {key: "m", ctrlKey: true}));
      return document.getElementById('showUrl').hidden;)";
    // The first press reveals the field, which shows that it was hidden until then.
    EXPECT_EQ(Eval(w, toggle), "false");
    EXPECT_EQ(Eval(w, toggle), "true");
  });
  EXPECT_FALSE(err) << err->Error();
}

TEST(PlsDialog, ClosingWithoutLoginReturnsWithoutError) {
  TheApp();
  std::atomic<int> validations{0};
  // The driver only waits for the page, and RunDialog then closes the window as a user would.
  // OpenDialog reports no error for this, the same as after a login, so a caller cannot tell the
  // two apart by its result.
  vx::Error err = RunDialog(
      {}, [&](const vx::pls::Params &, vx::pls::Callback) { ++validations; }, {},
      [&](std::shared_ptr<ui::Window> w, const std::atomic<bool> &) { EXPECT_TRUE(PageReady(w)); });
  EXPECT_FALSE(err) << err->Error();
  EXPECT_EQ(validations.load(), 0);
}

}  // namespace
