/*
 * The provider setup dialog: a window of its own, shown before the main
 * window exists, in which the user enters the e-mail address and password
 * of the provider account, optionally the provider URL and the proxy. The
 * dialog knows nothing of the engine: the shell hands it the values to
 * show (Params) and two functions, the validator, which stores what the
 * user entered and tries the login, and the proxy tester. Each runs on a
 * task of its own per request and answers the page once through the
 * Callback it is given.
 *
 * The page is "pls.html" of the resource box "pls" (box/); it calls the
 * natives "getParams", "getPlsConfig" and "checkProxyConf" (Dialog),
 * "fitHeight" (the window takes the height of the page's content) and the
 * page utilities' three.
 *
 * Threads. OpenDialog and the natives run on the main thread, in the
 * dialog's own loop; validator and proxy tester run on their tasks, which
 * OpenDialog joins before it returns. A Callback may be called from any
 * thread; an answer after the window has closed goes nowhere.
 */
#ifndef VX_SERVICES_PLS_H
#define VX_SERVICES_PLS_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logger.h"
#include "utils.h"
#include "vxerror.h"

namespace ui {
class App;
class Window;
}  // namespace ui

namespace vx::pls {

/* What the dialog shows and what the user entered. The proxy selection is
 * 0 for no proxy, 1 for a static server, 2 for an auto-configuration file. */
struct Params {
  int64_t ProxySelection = 0;
  std::string ProxyHost;      // server:port
  std::string ProxyPacFile;   // file or URL
  std::string ProxyUsername;
  std::string ProxyPassword;
  std::string Url;            // the provider
  std::string Email;
  std::string Password;
  std::string Locale;         // en, de, fr or cn
  bool Inspect = false;
  bool Logging = false;
};

/* The JSON object of `p`, one member per field under the field's name, in
 * field order. Holds both passwords: never for a log line. */
std::string ParamsJson(const Params &p);

/* Answers the page once with a UI result object. Any thread. */
using Callback = std::function<void(const vx::utils::UiResult &result)>;
/* Stores and checks the entered configuration; calls `done` once. Runs on
 * a task of its own. */
using Validator = std::function<void(const Params &entered, Callback done)>;
/* Tests a proxy: server (for a static proxy), auto-configuration file,
 * user name and password; calls `done` once. Runs on a task of its own. */
using ProxyTester = std::function<void(const std::string &server, const std::string &pacFile,
                                       const std::string &user, const std::string &password, Callback done)>;
/* Invokes a page callback (the id the bridge gave a script function) with
 * the JSON array text of its arguments. Any thread. */
using CallbackInvoker = std::function<void(int64_t id, std::string argsJson)>;

/* The dialog's natives without a window, so that they can be called
 * directly. Owns the tasks it starts; the destructor joins them. Calls
 * run on the main thread. */
class Dialog {
 public:
  Dialog(Params params, Validator validator, ProxyTester proxyTester, CallbackInvoker invoke);
  ~Dialog();
  Dialog(const Dialog &) = delete;
  Dialog &operator=(const Dialog &) = delete;

  /* "getParams": {status "OK", data: ParamsJson of the given parameters}. */
  vx::utils::UiResult GetParams() const;
  /* "getPlsConfig"(e-mail, password, provider URL, proxy selection, proxy
   * host, PAC file, proxy user, proxy password, callback): starts the
   * validator with the eight values and answers success at once. Texts
   * but the fourth (an integer) and a callback ninth, else 64 "getPlsConfig
   * params not set" (the arguments are never repeated: they hold
   * passwords). */
  vx::utils::UiResult GetPlsConfig(const std::string &argsJson);
  /* "checkProxyConf"(selection, server, PAC file, user, password,
   * callback): success at once; with a proxy tester, a task tests the
   * values that belong to the selection (the server for 1, the file for 2,
   * user and password for any but 0; the rest empty). Wrong arguments: 64
   * "checkProxyConf params not set". Without a proxy tester nothing is
   * tested: success at once, and the callback (when one is given) gets
   * success too. */
  vx::utils::UiResult CheckProxyConf(const std::string &argsJson);

  /* Waits for the tasks started so far. */
  void Join();

 private:
  void Start(std::function<void()> job);
  Callback CallbackOf(int64_t id) const;

  const Params params_;
  const Validator validator_;
  const ProxyTester proxyTester_;
  const CallbackInvoker invoke_;
  std::mutex mu_;
  std::vector<std::thread> tasks_;
};

/* Further natives for the dialog window (the proxy dialog's). */
using WindowHook = std::function<void(ui::Window &window)>;

/* Shows the dialog in a window of its own and runs the UI loop until the
 * window closes: after a login the validator accepted (the page closes
 * it) or when the user closes it. `app` must exist (main thread).
 * `registerMore` defines further natives on the window; `shown`, when
 * given, gets the window once its page has loaded. Code 99 when the window
 * cannot be made or its page not loaded; whether a usable configuration
 * resulted is for the caller to find out. */
vx::Error OpenDialog(ui::App &app, const Params &params, Validator validator, ProxyTester proxyTester,
                     WindowHook registerMore = {}, std::function<void(std::shared_ptr<ui::Window>)> shown = {});

/* The module's logger (none: silent). Process-wide, guarded. */
void SetLogger(std::shared_ptr<const vx::logger::Conf> conf);

}  // namespace vx::pls

#endif
