/*
 * The native functions of the page scripts: the functions the pages call
 * as native.<name>(...) (ui_engine.h), defined on the main window and on the
 * box-root window. Most forward to the engine binding and answer with the
 * UI result object of the page utilities: {status "OK", ...} or {status
 * "ERROR", ec, desc}. A missing argument or one of another kind answers
 * code 64 with a text naming the function; an unknown invitation key 77;
 * no error text ever echoes an argument that may hold a password.
 * Asynchronous ones check their arguments, answer {status "OK"} at once and
 * later invoke the page's callback (a function argument arrives as a
 * callback id, see natives.cc) from their task.
 *
 * Functions whose service comes with later parts of the program (proxy
 * test, public share links, update check and download, tray texts) call the
 * hooks of NativeHooks; an unset hook answers code VXEC_FEATURE_NOT_SUPPORTED.
 */
#ifndef VX_APPS_SHELL_NATIVES_H
#define VX_APPS_SHELL_NATIVES_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils.h"

namespace ui {
class Window;
}

namespace shell {

struct Shell;

using Callback = std::function<void(const vx::utils::UiResult &)>;

/* Services of later parts of the program, handed in by start-up. */
struct NativeHooks {
  /* The proxy tester: selection 0 none, 1 server, 2 auto-configuration
   * file; answers through `done` from its task. */
  std::function<void(int selection, const std::string &server, const std::string &pacFile, const std::string &user,
                     const std::string &password, Callback done)>
      checkProxy;
  /* Public share links. */
  std::function<void(const std::string &boxUid, const std::vector<std::string> &files, const std::string &shareName,
                     int64_t hours, Callback done, Callback progress)>
      shareUpload;
  std::function<vx::utils::UiResult(const std::vector<std::string> &argsJson)> shareGetList;
  std::function<vx::utils::UiResult(const std::vector<std::string> &argsJson)> shareDelete;
  /* The update check and the download of an installer. */
  std::function<vx::utils::UiResult()> updateCheck;
  std::function<void(const std::string &url, Callback done)> updateDo;
  /* Tray texts in the page's language. */
  std::function<void()> updateLang;
};

/* Calls back a function argument of a native: its id, the arguments as a
 * JSON array text, and whether this is its last call. Any thread. */
using CallbackInvoker = std::function<void(int64_t id, std::string argsJson, bool release)>;

/* The natives as a table of their own, without a window: RegisterNatives
 * defines each on a window, tests call them directly (and hold their
 * number). Main thread, but for WaitTasks. */
class Natives {
 public:
  /* Function arguments reach the page through `invoke`. */
  Natives(Shell &shell, NativeHooks hooks, CallbackInvoker invoke);
  /* Waits for the file tasks still running (WaitTasks). */
  ~Natives();
  Natives(const Natives &) = delete;
  Natives &operator=(const Natives &) = delete;

  /* The answer of native `name` to the arguments `argsJson` (a JSON array
   * text, as the bridge gives them) as JSON text: a UI result object, or a
   * plain value for the natives that answer one; none for an unknown
   * name. */
  std::optional<std::string> Call(const std::string &name, const std::string &argsJson);
  /* The names of the natives, sorted. */
  std::vector<std::string> Names() const;
  /* Waits until the file tasks started so far (copy, mv, open, rmdir,
   * diagnostics) have ended. */
  void WaitTasks();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/* Defines the natives on `window`. `shell.kxl` may still be null (the
 * box-root window before the engine instance exists): the natives that need
 * the engine then answer code 64 instead of touching it. The natives live
 * as long as the window's native table; their file tasks are joined when it
 * goes. Main thread. */
void RegisterNatives(Shell &shell, ui::Window &window, const NativeHooks &hooks);

/* Member meta data scrambling (natives verschwurbel and entschwurbel): the
 * key is SHA-256 of `keyText` and the program's fixed 40-character text;
 * AES-256-GCM with a fresh 12-byte nonce, the nonce and sealed bytes in
 * lower-case hexadecimal. Empty texts on failure. */
std::string Verschwurbel(const std::string &plain, const std::string &keyText);
std::string Entschwurbel(const std::string &sealedHex, const std::string &keyText);

}  // namespace shell

#endif
