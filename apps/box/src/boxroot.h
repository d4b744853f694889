/*
 * The two windows that can run before the main window exists, each with
 * its own loop: the box-root window of a first start with a configuration
 * folder other than the default, and the provider setup dialog (vxpls)
 * whenever the engine needs its account configured. This module is the
 * shell's side of both: the box-root window with its two natives, the
 * setup dialog's parameters taken from the engine's options, and its
 * validator, which stores what the user entered and then tries the login.
 * A third window can come instead of all that: the one that tells why the
 * engine refused to start (its folder's disk is full).
 *
 * Main thread, before the main window exists; the validator runs on the
 * dialog's tasks.
 */
#ifndef VX_APPS_SHELL_BOXROOT_H
#define VX_APPS_SHELL_BOXROOT_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include "natives.h"
#include "pls.h"
#include "shell.h"

namespace ui {
class Window;
}

namespace shell {

/* Called with a window once its page has loaded (for tests that drive
 * it). */
using ShownHook = std::function<void(std::shared_ptr<ui::Window>)>;

/* The box-root window: its page ("getBoxRoot.html" of the box "html")
 * proposes the parent of the configuration folder ("getBoxRoot") and hands
 * the user's choice to "setBoxRoot", then closes; "getLocale" gives it the
 * language the engine's locale will start with (the system's). Besides
 * those the window has the shell's natives (with `hooks`) and the page
 * utilities.
 * Gives the chosen folder, empty when the window closed without a choice;
 * code 99 when the window cannot be made or its page not loaded. Needs the
 * UI engine's App. */
vx::Result<std::string> DoBoxRoot(Shell &shell, const NativeHooks &hooks, ShownHook shown = {});

/* A start that the engine refused because it cannot write its folder
 * (code 70): the folder, whether its disk is (as good as) full, the
 * engine's own reason (its text for whoever looks into it: an SQL
 * statement, a code), and whether this user may write to the folder (to
 * the folder it would be made in while it is missing). */
struct StartFailure {
  std::string folder;
  bool full = false;
  std::string reason;
  bool writable = true;
};

/* The start failure of the engine's folder `folder` refused with `err`
 * (code 70): full when its disk has less than kFullBelow bytes free for a
 * user, or the disk cannot be asked. */
inline constexpr uint64_t kFullBelow = 16u << 20;
StartFailure StartFailureOf(const std::string &folder, const vx::VxError &err);

/* The cause of it as a user reads it, in English: no room on the disk,
 * no right to write the folder (or a read-only disk), else an error the
 * disk reported. The page says the same in the user's language. */
std::string StartFailureCause(const StartFailure &failure);

/* What the user is told of it, in English, for standard error: the folder,
 * that its disk is full (or that it cannot be written), what to do, the
 * cause (StartFailureCause) and, last, the engine's reason as details. */
std::string StartFailureText(const StartFailure &failure);

/* The window that tells the user of it before the program ends: its page
 * ("startFailed.html" of the box "html") gets the failure from
 * "getStartFailure" ({folder, full, writable, reason}) and says it in the system's
 * language ("getLocale"), as the box-root window does; its button closes
 * it. Returns once the window is closed; code 99 when it cannot be made or
 * its page not loaded. Needs the UI engine's App. */
vx::Error DoStartFailure(Shell &shell, const StartFailure &failure, ShownHook shown = {});

/* The setup dialog's parameters from the engine's options: the locale
 * (108); the proxy: the auto-configuration file (118) makes selection 2,
 * else the server (117) selection 1, else 0; user (119) and password (120)
 * only with a selection; inspector support from the shell, logging when
 * the log level is above 3. */
vx::pls::Params PlsParams(Shell &shell);

/* The setup dialog's validator: stores the proxy options of the entered
 * selection (2: the file, 1: the server, each with user and password; 0:
 * all four empty), then the provider URL (115), the e-mail address (121)
 * and the password (122), and tries the login with the password. `done`
 * gets {status "OK"} or the error of the first step that failed: a value
 * that cannot be stored ends it before the login, so an old account is
 * never checked in place of the entered one. */
void HandleGetConfiguration(Shell &shell, const vx::pls::Params &entered, const vx::pls::Callback &done);

/* The proxy tester of the setup dialog over the shell's proxy check (the
 * native "checkProxy"'s hook): the selection follows from which of server
 * and file is given. None when `checkProxy` is unset. */
vx::pls::ProxyTester PlsProxyTester(std::function<void(int selection, const std::string &server,
                                                       const std::string &pacFile, const std::string &user,
                                                       const std::string &password, Callback done)>
                                        checkProxy);

/* Runs the provider setup dialog (the `autoStart` flag is cleared first)
 * and gives 0 when the engine has a usable configuration afterwards, else
 * 64. A dialog that cannot run ends the program with status 1 ("PLS
 * failed:" and the error). Needs the UI engine's App. */
int DoPls(Shell &shell, vx::pls::ProxyTester proxyTester, ShownHook shown = {});

}  // namespace shell

#endif
