/*
 * The engine's state behind ui::App and ui::Window, shared by its two
 * halves: ui_engine.cc (the App, its schemes, the navigation policy and the
 * native bridge) and ui_window.cc (windows, the dialogs pages open and what
 * happens when a page's web process ends). Not for use outside the engine;
 * main thread unless a member says otherwise.
 */
#ifndef VX_APPS_UIENGINE_UI_ENGINE_IMPL_H
#define VX_APPS_UIENGINE_UI_ENGINE_IMPL_H

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ui_engine.h"
#include "ui_engine_internal.h"

namespace ui {

/* The scheme of the app's own pages: app://<box>/<path>. */
inline constexpr const char *kAppScheme = "app";

template <class T>
struct GObjectUnref {
  void operator()(T *p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct GFreeDeleter {
  void operator()(void *p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFreeDeleter>;

struct GErrorDeleter {
  void operator()(GError *e) const {
    if (e != nullptr) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

/* The scheme of `uri` ("app", "https"); empty when it has none. */
std::string SchemeOf(const std::string &uri);

/* The navigation policy of every view (`data` is the App::Impl): app-scheme
 * and extra-scheme documents load, http and https open in the user's
 * browser, everything else is refused. */
gboolean OnDecidePolicy(WebKitWebView *view, WebKitPolicyDecision *decision, WebKitPolicyDecisionType type,
                        gpointer data);

/* ----------------------------------------------------------------------
 * The native table: shared by a window and the dialogs it opens (they
 * share its user content manager, which holds the table).
 */
struct NativeTable {
  std::map<std::string, Native> sync;
  std::map<std::string, AsyncNative> async;
};

struct Window::Impl {
  App::Impl *app = nullptr;
  GtkWidget *window = nullptr;  // owned by GTK as a toplevel; null once destroyed
  WebKitWebView *view = nullptr;
  std::weak_ptr<Window> opener;
  std::weak_ptr<Window> self;
  std::vector<std::function<void()>> onClosed;
  std::function<bool()> onCloseRequest;
  Done onLoaded;
  std::function<void()> onReloaded;               // see Window::OnPageReloaded
  bool reloadingAfterEnd = false;                 // the load under way was started by OnWebProcessEnded
  std::map<std::string, std::string> documents;  // LoadHtml: URL -> mark-up
  NativeTable *natives = nullptr;                 // owned by the view's user content manager
  int64_t token = 0;                              // names the window in its page's native calls
  bool keepAbove = false;
  bool notification = false;                      // opened as a notification (no frame, kept above)
  bool awaitingFit = false;                       // a dialog kept unmapped until its page has sized it
  guint fitFallback = 0;                          // the source that shows it anyway; 0: none
  std::string dropFunction;                       // the page function of dropped files; empty: none
  GdkDragContext *drop = nullptr;                 // a drop of ours waiting for its data (one reference)
  int dropX = 0, dropY = 0;
  std::string ended;                              // why its page's web process ended; empty once a page commits again
  int endsInARow = 0;                             // ends each less than kEndsSpacing after the one before
  gint64 lastEnd = 0;                             // monotonic time of the last end, in microseconds
  std::string lostText = "This window cannot be shown: its page stopped working again and again. Quit the program "
                         "and start it again.";
  std::string lostButton = "Quit";                // see Window::SetPageLostNotice
  GtkWidget *lostView = nullptr;                  // the view of a page given up, out of the window (one reference)
  GtkWidget *lostLabel = nullptr, *lostQuit = nullptr;  // the notice in its place; owned by the window

  bool Open() const { return window != nullptr; }
  /* Lets go of the view of a page given up, as its window goes. Main
   * thread. */
  void DropLostView() {
    if (lostView == nullptr) return;
    gtk_widget_destroy(lostView);
    g_object_unref(lostView);
    lostView = lostLabel = lostQuit = nullptr;
  }
  /* Ends the load a caller waits for (OnLoaded) with `result`; nothing
   * when none waits. */
  void FinishLoad(const Result &result) {
    if (!onLoaded) return;
    Done done = std::move(onLoaded);
    onLoaded = nullptr;
    done(result);
  }
};

/* ----------------------------------------------------------------------
 * App
 */
struct App::Impl {
  App *self = nullptr;
  Options options;
  WebKitWebContext *context = nullptr;  // the default context, not ours to free
  GPtr<WebKitSettings> settings;
  std::map<std::string, SchemeHandler> schemes;
  std::vector<std::shared_ptr<Window>> windows;
  std::function<void(std::shared_ptr<Window>)> onDialog;
  std::weak_ptr<Window> caller;  // whose native call runs now
  std::shared_ptr<const EngineLog> log = std::make_shared<EngineLog>();
  GMainLoop *loop = nullptr;
  PageEnds ends;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::thread worker;

  void WorkerLoop() {
    std::unique_lock lock(mu);
    while (true) {
      cv.wait(lock, [this] { return stopping || !jobs.empty(); });
      if (stopping) return;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::string Csp() const {
    std::string own = "app:";
    for (const auto &s : schemes) own += " " + s.first + ":";
    return "default-src 'none'; script-src " + own + "; style-src " + own + " 'unsafe-inline'; img-src " + own +
           " data:; font-src " + own + "; connect-src " + own + "; media-src " + own +
           "; object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'";
  }

  bool IsOwnScheme(const std::string &scheme) const { return scheme == kAppScheme || schemes.count(scheme) > 0; }

  std::shared_ptr<Window> WindowOf(WebKitWebView *view) const;
  std::shared_ptr<Window> WindowOfToken(int64_t token) const;
  /* Runs a native's function with `caller` as the calling window. */
  template <class Fn>
  auto AsCaller(const std::shared_ptr<Window> &who, Fn &&fn) {
    std::weak_ptr<Window> before = caller;
    caller = who;
    struct Restore {
      Impl *impl;
      std::weak_ptr<Window> before;
      ~Restore() { impl->caller = before; }
    } restore{this, std::move(before)};
    return fn();
  }
  void HandleApp(WebKitURISchemeRequest *request);
  void HandleExtra(WebKitURISchemeRequest *request, const std::string &scheme);
  void Respond(WebKitURISchemeRequest *request, int status, GBytes *body, const std::string &mime);
  std::shared_ptr<Window> MakeWindow(WebKitWebView *view, const WindowOptions &options, std::shared_ptr<Window> opener);
};

}  // namespace ui

#endif  // VX_APPS_UIENGINE_UI_ENGINE_IMPL_H
