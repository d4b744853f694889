/*
 * The box-root window and the provider setup wiring; see boxroot.h.
 */
#include "boxroot.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <optional>

#include "config_dir.h"
#include "ui_engine.h"
#include "utils.h"
#include "utils_window.h"
#include "vu_file.h"
#include "vu_json.h"
#include "vxec.h"

namespace shell {

namespace kx = vx::koravel;

namespace {

// Trailing slashes go first, so "/srv/koravel/" is treated like "/srv/koravel" and its last name
// is cut. The size test keeps a bare "/" from shrinking to an empty path.
std::string ParentOf(const std::string &path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return vu::folderOf(p);
}

/* The option's value; empty when it cannot be read. */
std::string Option(Shell &shell, kx::ConfigField field) {
  // Without an engine every option reads as empty: PlsParams then fills in no proxy, and DoPls
  // takes the configuration as unusable.
  if (!shell.kxl) return {};
  auto [value, err] = shell.kxl->GetConfig(field);
  return err ? std::string() : value;
}

ui::Result Answer(const vx::utils::UiResult &r) { return ui::Result::Ok(r.ToJson()); }

/* A window of the shell's own shown before the engine exists: `width` by
 * `height` (the page fits its height), at 100,100, with the page utilities,
 * the shell's natives and "getLocale", which answers the language the
 * engine's locale will start with (the engine keeps the user's language
 * once it exists). Null when no window could be made. */
std::shared_ptr<ui::Window> OpenEarlyWindow(Shell &shell, ui::App &app, int width, int height,
                                            const NativeHooks &hooks) {
  ui::WindowOptions options;
  options.title = std::string(kMyName);
  options.width = width;
  options.height = height;
  options.resizable = false;
  options.inspector = shell.inspect;
  options.automation = shell.cmd.automation;  // a WebDriver session drives the start too
  std::shared_ptr<ui::Window> win = app.CreateWindow(options);
  if (win == nullptr) return nullptr;
  win->Move(100, 100);
  // The utilities and natives are set up here, before the caller loads a page, so the page's
  // script can call them from its first line.
  vx::utils::Register(*win);
  RegisterNatives(shell, *win, hooks);
  win->DefineNative("getLocale", [](const std::string &) {
    return ui::Result::Ok(vu::JsonQuoted(kx::DefaultLocale(), vu::JsonQuoting::Page));
  });
  return win;
}

/* Loads `url` into `win`, shows it, tells `shown`, and runs the loop until
 * the window closes. Fails when the page does not load. */
vx::Error RunEarlyWindow(ui::App &app, const std::shared_ptr<ui::Window> &win, const std::string &url,
                         const ShownHook &shown) {
  // Stays empty until the page reports, which keeps "no answer yet" apart from "loading failed".
  std::optional<ui::Result> loaded;
  // Set before Load, so the report cannot arrive without a handler.
  win->OnLoaded([&loaded](const ui::Result &r) { loaded = r; });
  win->Load(url);
  while (!loaded && win->IsOpen()) app.Iterate(true);
  // The loop above also ends when the window is closed before the page reported; `loaded` is then
  // still empty and the error text says "closed".
  if (!loaded || !loaded->ok) {
    win->Close();
    return vx::vxerror::New(VXEC_GENERAL, "Failed opening window: " + (loaded ? loaded->error : std::string("closed")));
  }
  // The window is shown after its page has loaded. The hook comes next and before the second loop,
  // since that loop does not return until the window has closed.
  win->Show();
  if (shown) shown(win);
  while (win->IsOpen()) app.Iterate(true);
  return std::nullopt;
}

}  // namespace

/* --- The box-root window ----------------------------------------------------------------------- */

vx::Result<std::string> DoBoxRoot(Shell &shell, const NativeHooks &hooks, ShownHook shown) {
  auto log = shell.Log();
  log->Verbf("* Starting boxRoot dialog *");
  ui::App *app = ui::App::Current();
  if (app == nullptr) return {{}, vx::vxerror::New(VXEC_GENERAL, "Failed creating window: no UI")};
  // As high as the page's heading, line of help, folder row and button
  // (the page asks for its content's height too, where the window may
  // change its size).
  std::shared_ptr<ui::Window> win = OpenEarlyWindow(shell, *app, 650, 180, hooks);
  // App present but no window: told apart from the missing App above by the text alone, as both
  // carry the same code.
  if (win == nullptr) return {{}, vx::vxerror::New(VXEC_GENERAL, "Failed creating window: no window")};
  // The window outlives nothing of this function but its natives; the
  // choice is shared with them.
  auto chosen = std::make_shared<std::string>();
  // Holds the shell by reference, so the shell must outlive the window.
  win->DefineNative("getBoxRoot", [&shell](const std::string &) {
    std::string absolute;
    // When the working folder cannot be read, the configuration path is used as it was given: a
    // proposal built from a relative path is better than no answer to the page.
    if (Status st = AbsolutePath(shell.confDir, absolute); !st.ok()) {
      shell.Log()->Warnf("Failed getting config dir path: %s", st.reason);
      absolute = shell.confDir;
    }
    // With a configuration folder "/home/u/koravel" the page is offered "/home/u".
    return ui::Result::Ok(vu::JsonQuoted(ParentOf(absolute), vu::JsonQuoting::Page));
  });
  win->DefineNative("setBoxRoot", [chosen](const std::string &argsJson) {
    auto args = vx::utils::SplitJsonArray(argsJson);
    std::optional<std::string> folder;
    if (args && !args->empty()) folder = vx::utils::JsonStringValue((*args)[0]);
    // A missing argument, or a first one that is not a string, is answered with an error and
    // leaves an earlier choice untouched. Further arguments are ignored.
    if (!folder) return Answer(vx::utils::UiError(vx::VxError(VXEC_PARAMETER_NOT_SET, "setBoxRoot params not set")));
    *chosen = *folder;
    // Storing the choice does not end the loop; the window has to close for that. If the page
    // calls this more than once, the last folder counts.
    return ui::Result::Ok("0");
  });

  if (vx::Error err = RunEarlyWindow(*app, win, "app://html/getBoxRoot.html", shown)) return {{}, err};
  log->Verbf("* Ending boxRoot dialog *");
  // Closing the window without a choice is no error: the string is still empty and the caller has
  // to test for that.
  return {*chosen, std::nullopt};
}

/* --- The refused start ------------------------------------------------------------------------ */

StartFailure StartFailureOf(const std::string &folder, const vx::VxError &err) {
  StartFailure failure;
  failure.folder = folder;
  failure.reason = err.Reason();
  // The folder may be missing (it could not be made): its nearest existing
  // parent lies on the same disk.
  std::string on = folder;
  // Climbs one parent at a time until statvfs succeeds. For "/data/a/b" with just "/data" present
  // it takes two steps; the size test ends the climb at "/".
  struct statvfs disk {};
  while (::statvfs(on.c_str(), &disk) != 0 && on.size() > 1) on = ParentOf(on);
  // Asked once more because the loop can also end on a path too short to climb from, with `disk`
  // not filled in.
  const bool asked = ::statvfs(on.c_str(), &disk) == 0;
  // f_bavail counts the blocks an unprivileged user may still take, in units of f_frsize. The cast
  // makes the product 64 bits wide. With 4096-byte blocks, 4095 free ones (16773120 bytes) count
  // as full, while 4096 (exactly 16 MiB) do not.
  failure.full = !asked || static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize < kFullBelow;
  // access fails for missing rights and for a file system mounted read-only alike, which is why
  // the cause text names both. While the folder is missing this tests the parent found above.
  failure.writable = ::access(on.c_str(), W_OK) == 0;
  return failure;
}

std::string StartFailureCause(const StartFailure &failure) {
  // The order matters: a full disk is named first even if the folder is not writable either,
  // matching the choice of text in StartFailureText.
  if (failure.full) return "There is no room left on that disk.";
  if (!failure.writable) return "This user may not write to that folder, or its disk is read-only.";
  return "The disk reported an error while koravel read or wrote its data in that folder.";
}

std::string StartFailureText(const StartFailure &failure) {
  std::string text;
  if (failure.full) {
    text = "koravel cannot start: the disk of its configuration folder '" + failure.folder +
           "' is full. Make room on that disk (delete or move files you do not need), then start koravel again.";
  } else {
    // Also used when the folder is writable but the disk reported an error; the cause appended
    // below tells the two apart.
    text = "koravel cannot start: it cannot write to its configuration folder '" + failure.folder +
           "'. Make sure the folder can be written and its disk has room, then start koravel again.";
  }
  text += " " + StartFailureCause(failure);
  if (!failure.reason.empty()) text += " Details: " + failure.reason;
  return text;
}

vx::Error DoStartFailure(Shell &shell, const StartFailure &failure, ShownHook shown) {
  auto log = shell.Log();
  log->Verbf("* Starting start failure window *");
  ui::App *app = ui::App::Current();
  if (app == nullptr) return vx::vxerror::New(VXEC_GENERAL, "Failed creating window: no UI");
  // The shell's natives without an engine (the page fits its height with
  // them).
  std::shared_ptr<ui::Window> win = OpenEarlyWindow(shell, *app, 560, 200, NativeHooks{});
  if (win == nullptr) return vx::vxerror::New(VXEC_GENERAL, "Failed creating window: no window");
  // Built once, as the failure does not change while the window is open. Both strings go through
  // JsonQuoted, since a path or an engine message may hold quotes or backslashes that would break
  // the object.
  const std::string answer = std::string("{\"folder\":") + vu::JsonQuoted(failure.folder, vu::JsonQuoting::Page) +
                             ",\"full\":" + (failure.full ? "true" : "false") +
                             ",\"writable\":" + (failure.writable ? "true" : "false") +
                             ",\"reason\":" + vu::JsonQuoted(failure.reason, vu::JsonQuoting::Page) + "}";
  // The lambda keeps its own copy of the text and so does not depend on the caller's `failure`.
  win->DefineNative("getStartFailure", [answer](const std::string &) { return ui::Result::Ok(answer); });
  if (vx::Error err = RunEarlyWindow(*app, win, "app://html/startFailed.html", shown)) return err;
  log->Verbf("* Ending start failure window *");
  return std::nullopt;
}

/* --- The provider setup ------------------------------------------------------------------------ */

vx::pls::Params PlsParams(Shell &shell) {
  vx::pls::Params p;
  p.Locale = Option(shell, kx::ConfigLocale);
  p.ProxyPacFile = Option(shell, kx::ConfigProxyPacFile);
  // The file takes precedence: with both a file and a server stored, the selection is 2 and
  // ProxyHost is not read at all.
  if (!p.ProxyPacFile.empty()) {
    p.ProxySelection = 2;
  } else {
    p.ProxyHost = Option(shell, kx::ConfigProxyServer);
    if (!p.ProxyHost.empty()) p.ProxySelection = 1;
  }
  if (p.ProxySelection != 0) {
    p.ProxyUsername = Option(shell, kx::ConfigProxyUser);
    p.ProxyPassword = Option(shell, kx::ConfigProxyPass);
  }
  p.Inspect = shell.inspect;
  p.Logging = shell.Log()->Level() > 3;
  return p;
}

// Every path calls `done` exactly once, also the one without an engine, so the dialog is not left
// waiting.
void HandleGetConfiguration(Shell &shell, const vx::pls::Params &entered, const vx::pls::Callback &done) {
  if (!shell.kxl) {
    done(vx::utils::UiError(vx::VxError(VXEC_GENERAL, "no engine instance")));
    return;
  }
  kx::Koravel &k = *shell.kxl;
  // Holds pointers into `entered` and to `empty` instead of copies; both live until the loop below
  // has finished.
  std::vector<std::pair<kx::ConfigField, const std::string *>> steps;
  const std::string empty;
  if (entered.ProxySelection == 2) steps.emplace_back(kx::ConfigProxyPacFile, &entered.ProxyPacFile);
  if (entered.ProxySelection == 1) steps.emplace_back(kx::ConfigProxyServer, &entered.ProxyHost);
  if (entered.ProxySelection != 0) {
    steps.emplace_back(kx::ConfigProxyUser, &entered.ProxyUsername);
    steps.emplace_back(kx::ConfigProxyPass, &entered.ProxyPassword);
  } else {
    // Selecting no proxy writes empty values over all four options, so settings of an earlier
    // proxy do not stay in force.
    for (auto field : {kx::ConfigProxyServer, kx::ConfigProxyPacFile, kx::ConfigProxyUser, kx::ConfigProxyPass})
      steps.emplace_back(field, &empty);
  }
  steps.emplace_back(kx::ConfigProviderUrl, &entered.Url);
  steps.emplace_back(kx::ConfigVexanoUser, &entered.Email);
  steps.emplace_back(kx::ConfigVexanoPass, &entered.Password);
  // Stored in list order, the proxy ahead of the account. A failure stops the loop; the options
  // stored before it keep their new values.
  for (const auto &[field, value] : steps) {
    auto [dirty, err] = k.SetConfig(field, *value);
    (void)dirty;
    if (err) {
      // The binding's error names the option, never the value.
      shell.Log()->Warnf("storing option %d failed: %s", static_cast<int>(field), err->Error());
      done(vx::utils::UiError(*err));
      return;
    }
  }
  // Comes after all options are stored, because the check works on the engine's configuration and
  // is handed just the password.
  if (auto err = k.CheckConfig(entered.Password)) {
    done(vx::utils::UiError(*err));
    return;
  }
  done(vx::utils::UiOk());
}

vx::pls::ProxyTester PlsProxyTester(std::function<void(int selection, const std::string &server,
                                                       const std::string &pacFile, const std::string &user,
                                                       const std::string &password, Callback done)>
                                        checkProxy) {
  // An empty function passes on the fact that there is no check, where a wrapper would look
  // callable and then call nothing.
  if (!checkProxy) return {};
  return [checkProxy](const std::string &server, const std::string &pacFile, const std::string &user,
                      const std::string &password, vx::pls::Callback done) {
    // Same precedence as in PlsParams: a file and a server together give 2, a server alone 1,
    // neither 0. Both strings are passed on whatever the selection.
    const int selection = !pacFile.empty() ? 2 : !server.empty() ? 1 : 0;
    checkProxy(selection, server, pacFile, user, password, std::move(done));
  };
}

int DoPls(Shell &shell, vx::pls::ProxyTester proxyTester, ShownHook shown) {
  shell.autoStart = false;
  vx::pls::SetLogger(shell.Log());
  ui::App *app = ui::App::Current();
  vx::Error err;
  if (app == nullptr) {
    err = vx::vxerror::New(VXEC_GENERAL, "Failed creating window: no UI");
  } else {
    err = vx::pls::OpenDialog(
        *app, PlsParams(shell),
        [&shell](const vx::pls::Params &entered, vx::pls::Callback done) {
          HandleGetConfiguration(shell, entered, done);
        },
        std::move(proxyTester), {}, std::move(shown));
  }
  if (err) {
    shell.Complain("PLS failed: %s", err->Error().c_str());
    shell.Exit(1);
  }
  // The engine's own option decides, not how the dialog was closed. An option that cannot be read
  // comes back empty, differs from "0" and so counts as not configured.
  if (Option(shell, kx::ConfigNeedsConfig) == "0") return 0;
  shell.Log()->Verbf("got no usable config so exiting");
  return VXEC_PARAMETER_NOT_SET;
}

}  // namespace shell
