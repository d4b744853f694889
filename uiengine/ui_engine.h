/*
 * The UI engine: windows whose content is a web page, the bridge between a
 * page's script and the host's native functions, and the resource boxes
 * the pages are loaded from. It sits on WebKitGTK and GTK 3; no GTK, GLib or
 * WebKit header leaks out of this file, so the shell and the services never
 * include a platform header.
 *
 * Threads. GTK and WebKit are touched only on the main thread (the one that
 * made the App and runs its loop). Everything of ui::App and ui::Window is
 * called on the main thread unless its comment says "any thread". Engine and
 * network calls belong on the App's one serial worker (PostToWorker), so the
 * windows never block; results go back through PostToMain, or straight
 * through Window::Call, which posts itself. Nothing here ever waits on the
 * main thread from another thread.
 *
 * Pages. Every page comes from a resource box through the scheme
 * app://<box>/<path> (see ui_boxes.h); anything not in a box is a 404, never
 * a file of the disk. Each response of the scheme carries a content
 * security policy that admits scripts, styles, images and requests of the
 * app's own schemes only and no inline script, so a page's mark-up is never
 * code. Navigation stays within the app's schemes: an http or https link
 * opens in the user's browser, every other target is refused.
 *
 * Natives. A page calls a native function defined with DefineNative or
 * DefineAsyncNative as
 *     const result = await native.name(arg1, arg2);
 * the arguments travel as a JSON array text, the answer as a JSON value
 * text; a failure rejects the promise with an Error of the given message.
 * A native defined with DefineNative is also reachable synchronously, for
 * the few places a page needs the answer before it goes on:
 *     const result = native.sync.name(arg1, arg2);
 * (a synchronous request to app://native/<name> answered on the main
 * thread; it throws on failure). The bridge script is injected into every
 * page by the engine, before the page's own scripts. A function passed as
 * an argument stays in the page; the native gets an id in its place and
 * calls it back later with Window::InvokeCallback.
 *
 * Dialogs. window.open(url, name) in a page opens a dialog window sharing
 * the opener's web process, so its script reaches `window.opener`; a window
 * name beginning with "modal" makes it modal to its opener, one beginning
 * with "notify" makes it a notification: no frame, kept above the others,
 * out of the task list, not taking the focus when it shows, and not centred
 * over its opener (its page places it). A name whose kind is followed by
 * the word "fit" ("modal-fit-…", "window-fit-…") opens a dialog whose page
 * gives it its size once laid out: it stays unmapped, its page laid out at
 * the opening size, until the page sizes it (CenterOnOpener or Resize) or
 * a few seconds have passed, so it never shows at one size and jumps to
 * another; App::OnDialog hears of it once it shows. Natives defined on a
 * window serve its dialogs too (App::CallingWindow tells them apart).
 * window.close() closes a dialog. A modal dialog holds off its opener
 * only: every other window a page opens takes input while a modal dialog
 * is up, the ones it opens itself included (the error window over a
 * dialog).
 *
 * Pages that end. When the web process of a page ends (a crash, the
 * system's memory killer, a limit), the engine logs why; a window of the
 * host loads its page again (the page takes its state from the host as at
 * its start), a dialog closes. Until its page loads again a window's
 * Evaluate and Call fail at once, saying so. A page that keeps ending (a
 * fourth end within a minute of the one before) is not loaded again: the
 * window shows, in place of the page, a notice the host sets
 * (Window::SetPageLostNotice) and one button that closes the window.
 *
 * Titles. A window's title follows its page's document title, so a page
 * names its window (translated, once its texts are); until the page has a
 * title, and when it clears it, the window keeps the one it had.
 *
 * Files from other programs. Files dragged onto a view from the file
 * manager are taken on the GTK side, never by the page's own drop events:
 * the page gets their paths and the drop point through a page function
 * (Window::SetFileDropFunction).
 */
#ifndef VX_APPS_UIENGINE_UI_ENGINE_H
#define VX_APPS_UIENGINE_UI_ENGINE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

class Window;

/* Receives each line the engine logs: its level (1 CRIT, 2 WARN, 4 VERB,
 * the levels of the program's logger), the place in the engine's code that
 * decided it, and the message. The sink keeps or drops a line by its level;
 * the engine only ever formats a message for a sink that is set. Called on
 * the main thread, and on the worker for the worker's own lines. */
using LogSink = std::function<void(int level, const std::source_location &where, const std::string &message)>;

/* A served resource: its bytes and its MIME type. */
struct Resource {
  std::string bytes;
  std::string mimeType;
};

/* Answers a request of an extra in-view scheme (RegisterScheme) with the
 * whole URI as the page asked for it; nullopt is a 404. Runs on the main
 * thread and must answer without blocking. */
using SchemeHandler = std::function<std::optional<Resource>(const std::string &uri)>;

/* The answer of a script call, of a native function, or of a snapshot: ok
 * with a JSON value text (`json`, "null" for undefined), or failed with the
 * reason in `error`. */
struct Result {
  bool ok = false;
  std::string json;
  std::string error;

  static Result Ok(std::string json) { return Result{true, std::move(json), {}}; }
  static Result Fail(std::string error) { return Result{false, {}, std::move(error)}; }
};
using Done = std::function<void(const Result &)>;

/* The pending answer of an asynchronous native call. Copies share one
 * answer; only the first Return or Fail counts. Return and Fail may be
 * called from any thread: the answer reaches the page through the main
 * thread. When the last copy goes away unanswered, the page's promise is
 * rejected with "native gave no answer". */
class Reply {
 public:
  struct State;
  explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}

  /* Resolves the page's promise with the JSON value `json` (invalid JSON
   * rejects it with "native answered invalid JSON"). Any thread. */
  void Return(std::string json) const;
  /* Rejects the page's promise with an Error of `message`. Any thread. */
  void Fail(std::string message) const;

 private:
  std::shared_ptr<State> state_;
};

/* A native that answers at once, on the main thread: takes the arguments
 * as a JSON array text and gives the answer; a Result::Fail rejects. */
using Native = std::function<Result(const std::string &argsJson)>;
/* A native that may answer later: runs on the main thread and answers
 * through `reply`, typically after a job on the worker. */
using AsyncNative = std::function<void(const std::string &argsJson, Reply reply)>;

struct WindowOptions {
  std::string title;
  int width = 800;
  int height = 600;
  bool resizable = true;
  /* The page inspector (right click, Inspect Element). */
  bool inspector = false;
  /* For a program driven through WebDriver: the view may be taken over by
   * an automation session (App::Options::automation must be on). */
  bool automation = false;
};

/* The one application object: GTK, the app schemes, the run loop and the
 * worker. Process-wide by design (GTK is); make exactly one, on the thread
 * that will run the loop, before any window. */
class App {
 public:
  struct Options {
    /* Lets WebDriver drive the windows (WebKit's automation). */
    bool automation = false;
  };

  /* Initialises GTK with the program's arguments (it takes its own
   * options out of them) and registers the app schemes. Fails (aborts
   * with a message) when there is no display. Where the process can open
   * no GPU (no DRM render node, as under Xvfb or on most remote displays),
   * the pages are painted on the CPU without GL. */
  App(int *argc, char ***argv, Options options);
  App(int *argc, char ***argv) : App(argc, argv, Options{}) {}
  ~App();
  App(const App &) = delete;
  App &operator=(const App &) = delete;

  /* The App, or null before it is made and after it is gone. Any thread. */
  static App *Current();

  /* Runs the main loop until Quit. */
  void Run();
  /* Ends Run (any thread). */
  void Quit();
  /* Runs the loop's pending work once without waiting, for tests and the
   * shell's start-up: true when something ran. */
  bool Iterate(bool mayBlock = false);

  /* Runs fn on the main thread: at once when called on it, else soon from
   * the loop. Any thread. */
  static void PostToMain(std::function<void()> fn);
  /* Queues fn on the serial worker; jobs run one after another in order.
   * Jobs still queued when the App goes away are dropped after the running
   * one ends. Any thread. */
  void PostToWorker(std::function<void()> fn);
  /* True on the main thread. Any thread. */
  static bool IsMainThread();

  /* Adds an in-view scheme beside app: (for example the provider's logo),
   * answered by `handler`; pages may load images and data from it. Call
   * before the first window. The name is a scheme name in lower case. */
  void RegisterScheme(const std::string &scheme, SchemeHandler handler);

  /* A new window (not yet shown). The App keeps it until it is closed;
   * the handle stays usable and its calls become no-ops once closed. */
  std::shared_ptr<Window> CreateWindow(const WindowOptions &options);
  /* The windows that are open, dialogs included, in the order they were
   * made. */
  std::vector<std::shared_ptr<Window>> Windows() const;
  /* Called with every dialog a page opens, once it is shown. */
  void OnDialog(std::function<void(std::shared_ptr<Window> dialog)> fn);

  /* Where the engine logs its decisions (refused navigation, missing
   * resources, failed natives); silent until set, and silent again with an
   * empty sink. */
  void SetLogger(LogSink sink);

  /* The window whose page made the native call that is running now: set
   * while a native's function runs (a synchronous one, or the start of an
   * asynchronous one), null at any other time. Natives shared by a window
   * and its dialogs act on the caller with it. Main thread. */
  std::shared_ptr<Window> CallingWindow() const;

  /* The ends of the web processes behind the windows' pages (see "Pages
   * that end" above): how many since the App was made, one for each window
   * the process served, and the last as "\"<title>\" (<address>): <reason>".
   * Main thread. */
  struct PageEnds {
    int count = 0;
    std::string last;
  };
  PageEnds EndedPages() const;

  struct Impl;
  Impl &impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

/* A top-level window holding one web view. Made by App::CreateWindow or by
 * a page's window.open. */
class Window : public std::enable_shared_from_this<Window> {
 public:
  struct Impl;
  explicit Window(std::unique_ptr<Impl> impl);
  /* The App keeps every open window, so the last handle goes only after
   * the window has closed (or when the App goes). */
  ~Window();
  Window(const Window &) = delete;
  Window &operator=(const Window &) = delete;

  /* Sets the window's title; the page's next document title replaces it. */
  void SetTitle(const std::string &title);
  std::string Title() const;
  /* Whether the window asks the window manager for a frame (title bar and
   * border), and whether it is a notification (see Dialogs above). */
  bool IsDecorated() const;
  bool IsNotification() const;
  /* Outer geometry in screen pixels. */
  void Move(int x, int y);
  void Resize(int width, int height);
  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
  };
  Geometry GetGeometry() const;
  /* Gives the window a content of width x height and places it centred
   * over its opener, or over the screen when it has none or the opener is
   * not shown; either way within the work area of that screen, which also
   * bounds the size. */
  void CenterOnOpener(int width, int height);
  void Show();
  void Hide();
  /* Shows the window, puts it on top and gives it the focus. */
  void Raise();
  /* Lets the user move the window with the mouse, as by its title bar,
   * for a window without a frame: called while the main button is down
   * over the page's own caption, the window follows the pointer until the
   * button is released. False when no button is down over the window. */
  bool BeginMove();
  void SetKeepAbove(bool above);
  /* The last SetKeepAbove (false at first). */
  bool IsKeepAbove() const;
  bool IsVisible() const;
  /* The window's state, numbered as the pages store it in their settings. */
  enum class State { Hidden = 0, Shown = 1, Minimized = 2, Maximized = 3, FullScreen = 4 };
  /* What the desktop reports: Hidden when not visible; minimized, full
   * screen and maximized as the window manager has made them (a desktop
   * without one never reports them). */
  State GetState() const;
  /* Hidden hides; Shown shows the window as a normal one (out of
   * minimized, maximized and full screen); the others show it and ask the
   * window manager for that state. */
  void SetState(State state);
  /* Closes and destroys the window; the handle stays, IsOpen turns false. */
  void Close();
  bool IsOpen() const;
  /* Called once when the window closes, by the user, by Close or by its
   * page's window.close(). */
  void OnClosed(std::function<void()> fn);
  /* Asked when the user closes the window through the desktop (its
   * title-bar button, the window manager's close): false keeps the window
   * open. Close and window.close() never ask. Unset (the default), or an
   * empty function: the window closes. A later call replaces the earlier
   * function. */
  void OnCloseRequest(std::function<bool()> fn);
  /* Asks to close the window as its title-bar button does (through
   * OnCloseRequest's function). */
  void RequestClose();
  /* The dialog's opener, or null for a window made by the host. */
  std::shared_ptr<Window> Opener() const;

  /* Loads `url`, which must be of an app scheme (app://<box>/<path>). */
  void Load(const std::string &url);
  /* Shows `html` as the document of `baseUrl` (an app: URL): it is served
   * through the app scheme like a box file, with the same policy. */
  void LoadHtml(const std::string &html, const std::string &baseUrl);
  /* Runs `done` once the current load has finished (failed loads give
   * Result::Fail); the last request wins. */
  void OnLoaded(Done done);
  /* Runs `fn` each time the page has loaded again after its web process
   * ended (see "Pages that end"), so that the host can tell the fresh page
   * what the old one had been told once; loads the host asks for do not
   * call it. A later call replaces the earlier function. Main thread. */
  void OnPageReloaded(std::function<void()> fn);
  /* What the window shows in place of a page that keeps ending (see "Pages
   * that end"): `text`, which says that the window cannot be shown and
   * what to do, and the button `button`, which closes the window (the
   * host's OnClosed follows). In the user's language: the host sets it
   * again when the language changes; a notice already shown takes the new
   * texts. Until set, English texts. Main thread. */
  void SetPageLostNotice(const std::string &text, const std::string &button);
  /* Whether the window shows that notice: its page is given up. */
  bool IsPageLost() const;
  /* The URI the view shows. */
  std::string Uri() const;

  /* Calls the page's global function `function` (a dotted name such as
   * "ctx.onEvent") with the arguments of the JSON array text `argsJson`;
   * a promise the function returns is awaited. `done`, when given, gets
   * the result on the main thread. Any thread: from another thread the
   * call is posted to the main thread, never waited for. */
  void Call(const std::string &function, const std::string &argsJson, Done done = {});
  /* Runs `body` as the body of an async function in the page and gives its
   * return value as JSON; for the harness and the shell's own scripts,
   * never with text from outside. Main thread. */
  void Evaluate(const std::string &body, Done done);

  /* Calls back a function the page passed to a native: the bridge hands
   * every function among a call's arguments to the host as
   * {"$callback": <id>} (see CallbackId) and keeps it in the calling page.
   * The function runs with the arguments of the JSON array text `argsJson`
   * and a null `this`; `release` drops it from the page afterwards. A
   * callback already released, or of a page that is gone, is dropped
   * silently. Any thread; never waits. */
  void InvokeCallback(int64_t id, std::string argsJson, bool release);

  /* Makes `name` a native of this window's page and its dialogs; a later
   * definition under the same name replaces the earlier one. */
  void DefineNative(const std::string &name, Native fn);
  void DefineAsyncNative(const std::string &name, AsyncNative fn);

  /* Writes a PNG of the visible part of the page to `path`; done gets
   * Result::Ok("true") or the reason it failed. */
  void Snapshot(const std::string &path, Done done);

  /* Makes files dropped onto the view from another program go to the page
   * function `function` (a dotted name) as function(paths, x, y): the
   * local paths of the dropped file: URIs, in order (other URIs left out),
   * and the drop point in the view's coordinates. Drags that start in a
   * page, and drags that carry no URI list, stay the page's own. An empty
   * name (the default) leaves every drag to the page. */
  void SetFileDropFunction(const std::string &function);
  /* Where GTK's drop ends: takes the text of a URI list (text/uri-list:
   * one URI a line, "#" lines are comments) dropped at x, y, and calls the
   * drop function with its paths (see FilePathsOfUriList) unless there are
   * none or no function is set. Gives the paths it handed over. */
  std::vector<std::string> DeliverUriList(const std::string &uriList, int x, int y);

  /* What a file chooser asks for. */
  struct FileChooser {
    enum class Mode { Open, Save, Folder } mode = Mode::Open;
    std::string title;
    /* The folder it starts in (an absolute path); empty: the desktop's
     * choice. */
    std::string folder;
    /* Save: the proposed file name (a name, no folder). */
    std::string name;
    /* Open and Save: shown name and patterns separated by ";" (for
     * example {"Archives", "*.zip"}); none shows every file. */
    std::vector<std::pair<std::string, std::string>> filters;
    /* Save: added (with its ".") to a chosen name that has no extension. */
    std::string defaultExtension;
    /* Open: several files may be chosen. */
    bool multiple = false;
  };
  /* Shows a file or folder chooser modal to this window, through the
   * desktop's portal where there is one (GtkFileChooserNative). `done`
   * gets the chosen paths on the main thread, none when the user chose
   * nothing or the window is closed. Saving asks before replacing a file.
   * Main thread. */
  void ChooseFiles(const FileChooser &chooser, std::function<void(std::vector<std::string> paths)> done);

  Impl &impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

/* The id of a function argument of a native call ({"$callback": <id>},
 * see Window::InvokeCallback); none for any other argument. Any thread. */
std::optional<int64_t> CallbackId(std::string_view jsonArg);

/* Puts `text` on the desktop's clipboard as plain text; false when there
 * is no clipboard. Main thread. */
bool SetClipboardText(const std::string &text);

/* Opens an http or https URL in the user's browser; false (and nothing
 * run) for any other scheme or when no browser is set up. Main thread. */
bool OpenInBrowser(const std::string &url);

/* The local paths of the file: URIs of a URI list text (see
 * Window::DeliverUriList), percent-decoded by GLib, in order. URIs of
 * other schemes, of another host than this one, ones GLib refuses (an
 * escaped "/" or NUL) and paths that are not UTF-8 (a page could not hand
 * them back) are left out. Any thread. */
std::vector<std::string> FilePathsOfUriList(const std::string &uriList);

/* The user's documents folder (XDG), or the home folder when none is set
 * up. Any thread. */
std::string DocumentsFolder();

}  // namespace ui

#endif
