/*
 * The UI engine on WebKitGTK 4.1 and GTK 3: the app schemes, the navigation
 * policy, the native bridge, windows and dialogs, the main-thread hand-off
 * and the serial worker. See ui_engine.h for the contract.
 *
 * Security decisions taken here:
 * - The content security policy travels as a response header of every
 *   app-scheme response (pages loaded with LoadHtml are served through the
 *   scheme too, so no document escapes it). It admits scripts only from the
 *   app's schemes (no inline script, no eval), styles from them plus inline
 *   style attributes (they cannot run code), images from them and data:.
 * - Only app-scheme and extra-scheme documents load; http and https go to
 *   the user's browser, everything else (file:, data:, about:...) is
 *   refused by the policy handler.
 * - The app scheme answers from the boxes only; a miss is a 404.
 */
#include "ui_engine.h"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "ui_boxes.h"
#include "ui_boxes_internal.h"
#include "ui_engine_internal.h"
#include "vu_json.h"
#include "vu_string.h"
#include "vu_memory.h"

extern "C" GResource *vxbox_uikit_get_resource(void);

namespace ui {
namespace {

constexpr const char *kAppScheme = "app";
constexpr const char *kNativeHost = "native";
constexpr const char *kHandlerName = "native";
// The synchronous request by which a page learns its window's token.
constexpr const char *kWindowTokenName = "$window";

std::atomic<App *> gApp{nullptr};
std::atomic<std::thread::id> gMainThread{};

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

/* The script injected before every page's own: window.native. */
constexpr const char *kBridgeScript = R"JS((() => {
  "use strict";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.native;
  if (!handler) return;
  const asError = (e) => (e instanceof Error ? e : new Error(String(e)));
  let serial = 0;
  // Functions among a call's arguments stay in the page, filed by id; the
  // host gets {"$callback": id} and calls them back through __vxCallback.
  const callbacks = new Map();
  const newId = () => {
    const r = new Uint32Array(2);
    let id = 0;
    while (id === 0 || callbacks.has(id)) {
      crypto.getRandomValues(r);
      id = (r[0] & 0x1fffff) * 0x100000000 + r[1];
    }
    return id;
  };
  const withIds = (args) => args.map((a) => {
    if (typeof a !== "function") return a;
    const id = newId();
    callbacks.set(id, a);
    return { "$callback": id };
  });
  Object.defineProperty(window, "__vxCallback", {
    value: (id, args, release) => {
      const fn = callbacks.get(id);
      if (release) callbacks.delete(id);
      if (fn) fn.apply(null, Array.isArray(args) ? args : []);
      return null;
    },
    writable: false, configurable: false,
  });
  // The window's token goes with every message, so that natives shared by
  // a window and its dialogs know which one called; the host hands it out
  // on the first call.
  let token = null;
  const windowToken = () => {
    if (token === null) {
      try { token = callSync("$window", []); } catch { token = 0; }
    }
    return token;
  };
  const call = (name, args) => handler.postMessage({ name, args: withIds(args), w: windowToken() })
      .catch((e) => { throw asError(e); });
  const callSync = (name, args) => {
    const x = new XMLHttpRequest();
    x.open("GET", "app://native/" + encodeURIComponent(name) + "?n=" + (++serial) +
                  "&a=" + encodeURIComponent(JSON.stringify(withIds(args))), false);
    x.send();
    if (x.status !== 200) throw new Error(x.responseText || ("native " + name + " failed"));
    return JSON.parse(x.responseText);
  };
  const named = (fn) => new Proxy(Object.create(null), {
    get: (_, name) => (typeof name !== "string" || name === "then") ? undefined : (...args) => fn(name, args),
  });
  const sync = named(callSync);
  const native = new Proxy(Object.create(null), {
    get: (_, name) => name === "sync" ? sync
        : (typeof name !== "string" || name === "then") ? undefined : (...args) => call(name, args),
  });
  Object.defineProperty(window, "native", { value: native, writable: false, configurable: false });
})();)JS";

/* Whether a GPU can draw for this process: a DRM render node it may open.
 * Without one any GL there is is software (Mesa's, under Xvfb or a remote
 * display), which draws the pages slower than WebKit's own painting on the
 * CPU and has crashed its painting threads. */
bool HasRenderNode() {
  GDir *dir = g_dir_open("/dev/dri", 0, nullptr);
  if (dir == nullptr) return false;
  bool found = false;
  while (const char *name = g_dir_read_name(dir)) {
    if (g_str_has_prefix(name, "renderD")) {
      GChars path(g_build_filename("/dev/dri", name, nullptr));
      if (g_access(path.get(), R_OK | W_OK) == 0) found = true;
    }
  }
  g_dir_close(dir);
  return found;
}

std::string SchemeOf(const std::string &uri) {
  GChars scheme(g_uri_parse_scheme(uri.c_str()));
  return scheme ? std::string(scheme.get()) : std::string();
}

}  // namespace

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

  bool Open() const { return window != nullptr; }
};

struct Reply::State {
  WebKitScriptMessageReply *reply = nullptr;  // one reference, released on the main thread
  JSCContext *context = nullptr;               // the message's, one reference, for the answer
  bool answered = false;                       // main thread only
  std::string name;

  ~State() {
    if (reply == nullptr) return;
    WebKitScriptMessageReply *r = reply;
    JSCContext *c = context;
    std::string n = name;
    auto finish = [r, c, n] {
      webkit_script_message_reply_return_error_message(r, ("native gave no answer: " + n).c_str());
      webkit_script_message_reply_unref(r);
      if (c != nullptr) g_object_unref(c);
    };
    if (App::IsMainThread()) {
      finish();
    } else {
      App::PostToMain(finish);
    }
  }

  /* Main thread. */
  void Answer(const Result &result) {
    if (answered || reply == nullptr) return;
    answered = true;
    if (result.ok) {
      // The answer is made in the message's own context: a context of our
      // own would start and stop a whole script VM for every answer.
      JSCContext *ctx = context;
      jsc_context_clear_exception(ctx);
      GPtr<JSCValue> value(jsc_value_new_from_json(ctx, result.json.c_str()));
      JSCException *exception = jsc_context_get_exception(ctx);
      if (value == nullptr || exception != nullptr ||
          (jsc_value_is_undefined(value.get()) && result.json != "undefined")) {
        webkit_script_message_reply_return_error_message(reply, "native answered invalid JSON");
      } else {
        webkit_script_message_reply_return_value(reply, value.get());
      }
    } else {
      webkit_script_message_reply_return_error_message(reply, result.error.c_str());
    }
    webkit_script_message_reply_unref(reply);
    reply = nullptr;
    if (context != nullptr) g_object_unref(context);
    context = nullptr;
  }
};

void Reply::Return(std::string json) const {
  auto state = state_;
  App::PostToMain([state, json = std::move(json)] { state->Answer(Result::Ok(json)); });
}

void Reply::Fail(std::string message) const {
  auto state = state_;
  App::PostToMain([state, message = std::move(message)] { state->Answer(Result::Fail(message)); });
}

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

namespace {

void OnAppScheme(WebKitURISchemeRequest *request, gpointer data) {
  static_cast<App::Impl *>(data)->HandleApp(request);
}

struct ExtraScheme {
  App::Impl *app;
  std::string scheme;
};

void OnExtraScheme(WebKitURISchemeRequest *request, gpointer data) {
  auto *extra = static_cast<ExtraScheme *>(data);
  extra->app->HandleExtra(request, extra->scheme);
}

}  // namespace

void App::Impl::Respond(WebKitURISchemeRequest *request, int status, GBytes *body, const std::string &mime) {
  GBytes *empty = nullptr;
  if (body == nullptr) body = empty = g_bytes_new_static("", 0);
  GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body));
  GPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(body))));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers given here replace WebKit's own, the content type included.
  bool text = mime.rfind("text/", 0) == 0 || mime == "application/json" || mime == "image/svg+xml";
  soup_message_headers_append(headers, "Content-Type", (text ? mime + "; charset=utf-8" : mime).c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", Csp().c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // Pages of one box may read files and natives of the app's other hosts
  // (boxes are separate origins); nobody else can ask, since no other
  // document ever loads.
  SoupMessageHeaders *asked = webkit_uri_scheme_request_get_http_headers(request);
  const char *origin = asked ? soup_message_headers_get_one(asked, "Origin") : nullptr;
  if (origin != nullptr && IsOwnScheme(SchemeOf(origin))) {
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin);
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
  if (empty != nullptr) g_bytes_unref(empty);
}

std::shared_ptr<Window> App::Impl::WindowOf(WebKitWebView *view) const {
  for (const auto &w : windows) {
    if (w->impl().view == view) return w;
  }
  return nullptr;
}

std::shared_ptr<Window> App::Impl::WindowOfToken(int64_t token) const {
  if (token == 0) return nullptr;
  for (const auto &w : windows) {
    if (w->impl().token == token) return w;
  }
  return nullptr;
}

void App::Impl::HandleApp(WebKitURISchemeRequest *request) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  GUri *parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_ENCODED_QUERY, nullptr);
  if (parsed == nullptr) {
    Respond(request, 400, nullptr, "text/plain");
    return;
  }
  std::string host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
  std::string path = g_uri_get_path(parsed) ? g_uri_get_path(parsed) : "";
  std::string query = g_uri_get_query(parsed) ? g_uri_get_query(parsed) : "";
  g_uri_unref(parsed);
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  // g_uri_parse leaves the path percent-encoded; a file name is matched
  // decoded, and a decoded "/" or NUL is refused by the box lookup rules.
  GChars decoded(g_uri_unescape_string(path.c_str(), nullptr));
  if (!decoded) {
    Respond(request, 400, nullptr, "text/plain");
    return;
  }
  path = decoded.get();

  WebKitWebView *view = webkit_uri_scheme_request_get_web_view(request);

  if (host == kNativeHost && path == kWindowTokenName) {
    auto w = view ? WindowOf(view) : nullptr;
    std::string body = std::to_string(w ? w->impl().token : 0);
    GBytes *b = g_bytes_new(body.data(), body.size());
    Respond(request, 200, b, "application/json");
    g_bytes_unref(b);
    return;
  }

  if (host == kNativeHost) {
    auto *table = view ? static_cast<NativeTable *>(g_object_get_data(
                             G_OBJECT(webkit_web_view_get_user_content_manager(view)), "vx-natives"))
                       : nullptr;
    auto it = table ? table->sync.find(path) : decltype(table->sync.end()){};
    if (table == nullptr || it == table->sync.end()) {
      std::string msg = "no synchronous native " + path;
      log->Verbf("%s", msg);
      GBytes *b = g_bytes_new(msg.data(), msg.size());
      Respond(request, 404, b, "text/plain");
      g_bytes_unref(b);
      return;
    }
    std::string args = "[]";
    GHashTable *params = g_uri_parse_params(query.c_str(), -1, "&", G_URI_PARAMS_NONE, nullptr);
    if (params != nullptr) {
      if (auto *a = static_cast<const char *>(g_hash_table_lookup(params, "a"))) args = a;
      g_hash_table_unref(params);
    }
    Native fn = it->second;  // the handler may redefine itself
    Result r = AsCaller(WindowOf(view), [&] { return fn(args); });
    const std::string &body = r.ok ? r.json : r.error;
    GBytes *b = g_bytes_new(body.data(), body.size());
    Respond(request, r.ok ? 200 : 500, b, r.ok ? "application/json" : "text/plain");
    g_bytes_unref(b);
    return;
  }

  // A document given to LoadHtml is served under its own URL first.
  if (auto w = view ? WindowOf(view) : nullptr) {
    std::string bare = uri.substr(0, uri.find_first_of("?#"));
    auto &docs = w->impl().documents;
    if (auto d = docs.find(bare); d != docs.end()) {
      GBytes *b = g_bytes_new(d->second.data(), d->second.size());
      Respond(request, 200, b, "text/html");
      g_bytes_unref(b);
      return;
    }
  }

  GBytes *bytes = LookupBoxFile(host, path);
  if (bytes == nullptr) {
    log->Verbf("no resource %s", uri);
    Respond(request, 404, nullptr, "text/plain");
    return;
  }
  Respond(request, 200, bytes, MimeTypeOf(path));
  g_bytes_unref(bytes);
}

void App::Impl::HandleExtra(WebKitURISchemeRequest *request, const std::string &scheme) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  auto it = schemes.find(scheme);
  std::optional<Resource> res;
  if (it != schemes.end()) res = it->second(uri);
  if (!res) {
    log->Verbf("no resource %s", uri);
    Respond(request, 404, nullptr, "text/plain");
    return;
  }
  GBytes *b = g_bytes_new(res->bytes.data(), res->bytes.size());
  Respond(request, 200, b, res->mimeType.empty() ? MimeTypeOf(uri.substr(0, uri.find_first_of("?#"))) : res->mimeType);
  g_bytes_unref(b);
}

App::App(int *argc, char ***argv, Options options) : impl_(std::make_unique<Impl>()) {
  if (gApp.load() != nullptr) g_error("ui::App made twice");
  impl_->self = this;
  impl_->options = options;
  gMainThread = std::this_thread::get_id();
  if (!gtk_init_check(argc, argv)) {
    g_printerr("cannot open a display (DISPLAY not set?)\n");
    std::abort();
  }
  // The engine's own box (page helpers) lives in this library: pulling its
  // symbol in keeps the linker from dropping the registration.
  (void)vxbox_uikit_get_resource();

  impl_->context = webkit_web_context_get_default();
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(impl_->context);
  webkit_web_context_register_uri_scheme(impl_->context, kAppScheme, OnAppScheme, impl_.get(), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  if (options.automation) {
    // A WebDriver session drives the first window made for automation, or
    // a new blank one when there is none.
    webkit_web_context_set_automation_allowed(impl_->context, TRUE);
    g_signal_connect(impl_->context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext *, WebKitAutomationSession *session, gpointer data) {
                       WebKitApplicationInfo *info = webkit_application_info_new();
                       webkit_application_info_set_name(info, g_get_prgname());
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession *, gpointer data) -> WebKitWebView * {
                                          auto *impl = static_cast<App::Impl *>(data);
                                          for (auto &w : impl->windows) {
                                            WebKitWebView *view = w->impl().view;
                                            if (view != nullptr && webkit_web_view_is_controlled_by_automation(view)) {
                                              return view;
                                            }
                                          }
                                          WindowOptions options;
                                          options.automation = true;
                                          auto w = impl->self->CreateWindow(options);
                                          w->Show();
                                          return w->impl().view;
                                        }),
                                        data);
                     }),
                     impl_.get());
  }

  impl_->settings.reset(webkit_settings_new());
  WebKitSettings *s = impl_->settings.get();
  webkit_settings_set_enable_javascript(s, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(s, TRUE);
  webkit_settings_set_allow_file_access_from_file_urls(s, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(s, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
  webkit_settings_set_enable_developer_extras(s, FALSE);
  // Where no GPU would draw, the pages are painted without GL at all.
  if (!HasRenderNode()) {
    webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  impl_->worker = std::thread([impl = impl_.get()] { impl->WorkerLoop(); });
  gApp = this;
}

App::~App() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->jobs.clear();
  }
  impl_->cv.notify_all();
  impl_->worker.join();
  auto windows = impl_->windows;
  for (auto &w : windows) w->Close();
  windows.clear();
  // Let WebKit finish its closing work before the context goes.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  gApp = nullptr;
}

App *App::Current() { return gApp.load(); }

void App::Run() {
  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  impl_->loop = loop;
  g_main_loop_run(loop);
  impl_->loop = nullptr;
  g_main_loop_unref(loop);
}

void App::Quit() {
  PostToMain([] {
    if (App *app = Current(); app != nullptr && app->impl_->loop != nullptr) g_main_loop_quit(app->impl_->loop);
  });
}

bool App::Iterate(bool mayBlock) { return g_main_context_iteration(nullptr, mayBlock ? TRUE : FALSE) != FALSE; }

bool App::IsMainThread() { return std::this_thread::get_id() == gMainThread.load(); }

void App::PostToMain(std::function<void()> fn) {
  if (IsMainThread()) {
    fn();
    return;
  }
  // An idle source on the main context, never g_main_context_invoke: that
  // one runs the function on the calling thread when the main loop happens
  // to be between two iterations.
  GSource *source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()> *>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()> *>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void App::PostToWorker(std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->jobs.push_back(std::move(fn));
  }
  impl_->cv.notify_one();
}

void App::RegisterScheme(const std::string &scheme, SchemeHandler handler) {
  bool known = impl_->schemes.count(scheme) > 0;
  impl_->schemes[scheme] = std::move(handler);
  if (known) return;
  webkit_web_context_register_uri_scheme(
      impl_->context, scheme.c_str(), OnExtraScheme, new ExtraScheme{impl_.get(), scheme},
      [](gpointer p) { delete static_cast<ExtraScheme *>(p); });
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(impl_->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

std::vector<std::shared_ptr<Window>> App::Windows() const { return impl_->windows; }

void App::OnDialog(std::function<void(std::shared_ptr<Window>)> fn) { impl_->onDialog = std::move(fn); }

void App::SetLogger(LogSink sink) { impl_->log = std::make_shared<EngineLog>(std::move(sink)); }

void EngineLog::write(int level, Format format, ...) const {
  va_list args;
  va_start(args, format);
  vu::UniqueText message(vuDupvPrintf(format.text, args));
  va_end(args);
  sink_(level, format.where, message == nullptr ? std::string() : std::string(message.get()));
}

bool OpenInBrowser(const std::string &url) {
  std::string scheme = SchemeOf(url);
  if (scheme != "http" && scheme != "https") return false;
  GError *error = nullptr;
  gboolean ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  GErrorPtr owned(error);
  if (!ok) {
    if (App *app = App::Current()) app->impl().log->Warnf("cannot open %s: %s", url, error ? error->message : "?");
  }
  return ok != FALSE;
}

/* ----------------------------------------------------------------------
 * Window
 */

namespace {

gboolean OnDecidePolicy(WebKitWebView *, WebKitPolicyDecision *decision, WebKitPolicyDecisionType type, gpointer data) {
  auto *app = static_cast<App::Impl *>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction *action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string scheme = SchemeOf(uri);
  if (app->IsOwnScheme(scheme) && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (scheme == "http" || scheme == "https") {
    app->log->Verbf("opening %s in the browser", uri);
    OpenInBrowser(uri);
  } else if (!app->IsOwnScheme(scheme)) {
    app->log->Verbf("refused navigation to %s", uri);
  }
  return TRUE;
}

gboolean OnScriptMessage(WebKitUserContentManager *manager, JSCValue *value, WebKitScriptMessageReply *reply,
                         gpointer) {
  auto *table = static_cast<NativeTable *>(g_object_get_data(G_OBJECT(manager), "vx-natives"));
  std::string name;
  std::string args = "[]";
  int64_t token = 0;
  if (jsc_value_is_object(value)) {
    GPtr<JSCValue> n(jsc_value_object_get_property(value, "name"));
    GPtr<JSCValue> a(jsc_value_object_get_property(value, "args"));
    GPtr<JSCValue> w(jsc_value_object_get_property(value, "w"));
    if (w && jsc_value_is_number(w.get())) token = static_cast<int64_t>(jsc_value_to_double(w.get()));
    if (n && jsc_value_is_string(n.get())) {
      GChars s(jsc_value_to_string(n.get()));
      name = s.get();
    }
    if (a && jsc_value_is_array(a.get())) {
      GChars j(jsc_value_to_json(a.get(), 0));
      if (j) args = j.get();
    }
  }
  auto state = std::make_shared<Reply::State>();
  state->reply = webkit_script_message_reply_ref(reply);
  state->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  state->name = name;
  App *app = App::Current();
  // A token names the caller only when that window shares this table.
  std::shared_ptr<Window> caller = app ? app->impl().WindowOfToken(token) : nullptr;
  if (caller && caller->impl().natives != table) caller = nullptr;
  if (table != nullptr && app != nullptr) {
    if (auto it = table->async.find(name); it != table->async.end()) {
      AsyncNative fn = it->second;
      app->impl().AsCaller(caller, [&] { fn(args, Reply(state)); });
      return TRUE;
    }
    if (auto it = table->sync.find(name); it != table->sync.end()) {
      Native fn = it->second;
      state->Answer(app->impl().AsCaller(caller, [&] { return fn(args); }));
      return TRUE;
    }
  }
  state->Answer(Result::Fail("no native " + name));
  return TRUE;
}

/* Files from other programs. A drag is ours when a drop function is set,
 * it comes from another program and it carries a URI list; WebKit never
 * sees it then (each handler below stops the signal before WebKit's own
 * class handler runs), so the page gets the paths instead of file objects
 * without them. Every other drag goes on to WebKit. */
GdkAtom UriListAtom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool IsFileDrag(Window::Impl *w, GdkDragContext *context) {
  if (w->dropFunction.empty() || gtk_drag_get_source_widget(context) != nullptr) return false;
  for (GList *t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == UriListAtom()) return true;
  }
  return false;
}

void ConnectFileDrop(WebKitWebView *view, Window::Impl *wi) {
  g_signal_connect(view, "drag-motion",
                   G_CALLBACK(+[](GtkWidget *, GdkDragContext *context, gint, gint, guint time, gpointer data) -> gboolean {
                     if (!IsFileDrag(static_cast<Window::Impl *>(data), context)) return FALSE;
                     gdk_drag_status(context, GDK_ACTION_COPY, time);
                     return TRUE;
                   }),
                   wi);
  g_signal_connect(view, "drag-leave", G_CALLBACK(+[](GtkWidget *widget, GdkDragContext *context, guint, gpointer data) {
                     if (IsFileDrag(static_cast<Window::Impl *>(data), context)) {
                       g_signal_stop_emission_by_name(widget, "drag-leave");
                     }
                   }),
                   wi);
  g_signal_connect(view, "drag-drop",
                   G_CALLBACK(+[](GtkWidget *widget, GdkDragContext *context, gint x, gint y, guint time,
                                  gpointer data) -> gboolean {
                     auto *w = static_cast<Window::Impl *>(data);
                     if (!IsFileDrag(w, context)) return FALSE;
                     if (w->drop != nullptr) g_object_unref(w->drop);
                     w->drop = GDK_DRAG_CONTEXT(g_object_ref(context));
                     w->dropX = x;
                     w->dropY = y;
                     gtk_drag_get_data(widget, context, UriListAtom(), time);
                     return TRUE;
                   }),
                   wi);
  g_signal_connect(view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget *widget, GdkDragContext *context, gint, gint, GtkSelectionData *data,
                                  guint, guint time, gpointer user) {
                     auto *w = static_cast<Window::Impl *>(user);
                     if (w->drop == nullptr || w->drop != context) return;
                     g_signal_stop_emission_by_name(widget, "drag-data-received");
                     g_object_unref(w->drop);
                     w->drop = nullptr;
                     const guchar *bytes = gtk_selection_data_get_data(data);
                     const gint length = gtk_selection_data_get_length(data);
                     std::string text;
                     if (bytes != nullptr && length > 0) text.assign(reinterpret_cast<const char *>(bytes), length);
                     gtk_drag_finish(context, !text.empty(), FALSE, time);
                     if (auto self = w->self.lock()) self->DeliverUriList(text, w->dropX, w->dropY);
                   }),
                   wi);
}

/* The longest a dialog that fits itself stays unmapped waiting for its
 * page (see AwaitFit): past it the dialog shows at the size it has, so a
 * page that never fits (a failed script, a starved machine) still gets its
 * window. */
constexpr guint kFitWaitMs = 3000;

/* Whether a dialog's window name says that its page gives the window its
 * size once it has laid out its content: the word "fit" after the kind
 * ("modal-fit-…", "window-fit-…"). */
bool FitsItself(const std::string &name) {
  const size_t dash = name.find('-');
  return dash != std::string::npos && name.compare(dash + 1, 4, "fit-") == 0;
}

/* A window a page opens for the user to read or answer takes the keyboard
 * focus as it shows, as a window manager gives it to a new window; without
 * one (a bare X session, a kiosk) the keys would go on to the window that
 * had the focus, the dialog under it, and Escape would close that one. On
 * the map: the X server gives the focus to no window not yet on screen. */
gboolean TakeFocusOnMap(GtkWidget *window, GdkEvent *, gpointer) {
  g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(TakeFocusOnMap), nullptr);
  if (GdkWindow *gdk = gtk_widget_get_window(window)) gdk_window_focus(gdk, GDK_CURRENT_TIME);
  return FALSE;
}

/* A window closing with the keyboard focus gives it back to the window it
 * was opened over, as a window manager would: without one the focus would
 * fall to the screen's root, and the user's next keys to no window of
 * ours. */
void GiveFocusBack(GtkWindow *closing, const std::shared_ptr<Window> &opener) {
  if (!opener || !gtk_window_is_active(closing)) return;
  GtkWindow *over = ToplevelOf(*opener);
  GdkWindow *gdk = over != nullptr && gtk_widget_get_mapped(GTK_WIDGET(over)) ? gtk_widget_get_window(GTK_WIDGET(over))
                                                                              : nullptr;
  if (gdk != nullptr) gdk_window_focus(gdk, GDK_CURRENT_TIME);
}

/* Maps a dialog a page opened and tells the App's dialog watcher; once
 * only, so a fit that comes after the fallback changes nothing more. */
void RevealDialog(Window &dialog) {
  Window::Impl *w = &dialog.impl();
  if (w->fitFallback != 0) g_source_remove(w->fitFallback);
  w->fitFallback = 0;
  w->awaitingFit = false;
  if (w->window == nullptr) return;
  if (!w->notification) g_signal_connect(w->window, "map-event", G_CALLBACK(TakeFocusOnMap), nullptr);
  gtk_widget_show(w->window);
  auto self = w->self.lock();
  if (self && w->app->onDialog) w->app->onDialog(self);
}

/* Keeps a dialog that fits itself unmapped but laid out at the size it
 * opens with, the one its page measures its content at, until the page sizes the
 * window (CenterOnOpener or Resize, which then show it) or kFitWaitMs have
 * passed: the user never sees it jump from the opening size to its own. */
void AwaitFit(Window &dialog) {
  Window::Impl *w = &dialog.impl();
  w->awaitingFit = true;
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  // Without an allocation the view would lay its page out in no room at
  // all; a toplevel only gets one from GTK when it is shown.
  GtkRequisition minimum{}, natural{};
  gtk_widget_get_preferred_size(w->window, &minimum, &natural);
  GtkAllocation room{0, 0, std::max(width, minimum.width), std::max(height, minimum.height)};
  gtk_widget_size_allocate(w->window, &room);
  w->fitFallback = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kFitWaitMs,
      [](gpointer data) -> gboolean {
        auto *weak = static_cast<std::weak_ptr<Window> *>(data);
        if (auto dialog = weak->lock()) {
          dialog->impl().fitFallback = 0;  // this source ends with the return below
          if (dialog->impl().awaitingFit) RevealDialog(*dialog);
        }
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<Window>(w->self), [](gpointer data) { delete static_cast<std::weak_ptr<Window> *>(data); });
}

/* Input of a window a page opened. A modal window's grab holds within
 * its GTK window group: while it lasts, every other window of that group
 * gets neither clicks nor keys, even one shown above it later. A modal
 * dialog joins its opener's group, so that it holds off its opener (and
 * whatever holds that opener off in turn); every other window a page opens
 * (a window beside its opener, a notification) starts a group of its own,
 * so that it takes input while a modal dialog is up, whether it was opened
 * from that dialog (the error window over a dialog) or from a window the
 * dialog holds off (a notification of the main window). Before the window
 * shows: a modal window's grab begins when it shows. */
void JoinInputGroup(Window &dialog, bool modal) {
  GtkWindow *gw = ToplevelOf(dialog);
  if (gw == nullptr) return;
  auto opener = dialog.Opener();
  GtkWindow *over = opener ? ToplevelOf(*opener) : nullptr;
  if (modal && over != nullptr) {
    gtk_window_group_add_window(gtk_window_get_group(over), gw);
    return;
  }
  GtkWindowGroup *own = gtk_window_group_new();
  gtk_window_group_add_window(own, gw);
  g_object_unref(own);  // the window holds its group
}

/* Shows a dialog a page opened, as the kind its window name asks for: a
 * name beginning with "notify" a notification (no frame, kept above, out
 * of the task list, not taking the focus; not transient, so it shows while
 * the opener is minimised or hidden in the tray), with "modal" a dialog
 * modal to its opener, any other a dialog beside it; both of the size the
 * page asked for and centred over the opener (see CenterOnOpener). */
void ShowDialog(Window &dialog, const std::string &name) {
  Window::Impl *w = &dialog.impl();
  if (w->window == nullptr || w->view == nullptr) return;
  GtkWindow *gw = GTK_WINDOW(w->window);
  w->notification = name.rfind("notify", 0) == 0;
  if (w->notification) {
    gtk_window_set_transient_for(gw, nullptr);
    gtk_window_set_modal(gw, FALSE);
    gtk_window_set_type_hint(gw, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    gtk_window_set_decorated(gw, FALSE);
    gtk_window_set_skip_taskbar_hint(gw, TRUE);
    gtk_window_set_skip_pager_hint(gw, TRUE);
    gtk_window_set_focus_on_map(gw, FALSE);
    gtk_window_set_keep_above(gw, TRUE);
    w->keepAbove = true;
  } else if (name.rfind("modal", 0) == 0) {
    gtk_window_set_modal(gw, TRUE);
  }
  // After the notification's transient parent has gone: its group with it.
  JoinInputGroup(dialog, !w->notification && name.rfind("modal", 0) == 0);
  WebKitWindowProperties *props = webkit_web_view_get_window_properties(w->view);
  GdkRectangle geometry{};
  webkit_window_properties_get_geometry(props, &geometry);
  if (geometry.width <= 0 || geometry.height <= 0) {
    geometry.width = 480;
    geometry.height = 360;
  }
  if (w->notification) {
    gtk_window_resize(gw, geometry.width, geometry.height);
    gtk_window_move(gw, geometry.x, geometry.y);
  } else {
    dialog.CenterOnOpener(geometry.width, geometry.height);
  }
  if (!w->notification && FitsItself(name)) {
    AwaitFit(dialog);
    return;
  }
  RevealDialog(dialog);
}

/* A page whose web process ended (it crashed, the system's memory killer
 * or a limit ended it): the window would stay blank for good. A window of
 * the host's loads its page again, which takes its state from the host
 * again as at its start; a dialog closes, since its page lived on its
 * opener's page and parameters, which went with the same process. Either
 * way the log says why. A page that keeps ending (kEndsInARow ends, each
 * within kEndsSpacing of the one before) is not loaded again: the window
 * stays, the log says so. */
constexpr int kEndsInARow = 3;
constexpr gint64 kEndsSpacing = 60 * G_USEC_PER_SEC;

const char *EndReason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "it exceeded the memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "the program ended it";
  }
  return "for an unknown reason";
}

void OnWebProcessEnded(WebKitWebView *view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto *w = static_cast<Window::Impl *>(data);
  auto self = w->self.lock();
  if (w->window == nullptr || !self) return;
  const char *uri = webkit_web_view_get_uri(view);
  const std::string why = EndReason(reason);
  w->ended = why;
  const gint64 now = g_get_monotonic_time();
  w->endsInARow = w->lastEnd != 0 && now - w->lastEnd < kEndsSpacing ? w->endsInARow + 1 : 1;
  w->lastEnd = now;
  const std::string title = self->Title();
  const bool dialog = self->Opener() != nullptr;
  App::Impl *app = w->app;
  app->ends.count++;
  app->ends.last = "\"" + title + "\" (" + (uri ? uri : "no page") + "): " + why;
  app->log->Warnf("the web process of the window %s ended: %s; %s", "\"" + title + "\" (" + (uri ? uri : "") + ")",
                  why, dialog                              ? "the dialog closes"
                       : w->endsInARow > kEndsInARow       ? "not loaded again, it keeps ending"
                                                           : "loading its page again");
  if (w->onLoaded) {
    Done done = std::move(w->onLoaded);
    w->onLoaded = nullptr;
    done(Result::Fail("the web process ended: " + why));
  }
  if (!dialog && w->endsInARow > kEndsInARow) return;
  // Not within the view's own signal: closing destroys the view.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto window = static_cast<std::weak_ptr<Window> *>(p)->lock();
        if (!window || !window->IsOpen()) return G_SOURCE_REMOVE;
        if (window->Opener() != nullptr) {
          window->Close();
        } else {
          window->impl().reloadingAfterEnd = true;
          webkit_web_view_reload(window->impl().view);
        }
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<Window>(self), [](gpointer p) { delete static_cast<std::weak_ptr<Window> *>(p); });
}

}  // namespace

std::shared_ptr<Window> App::Impl::MakeWindow(WebKitWebView *view, const WindowOptions &options,
                                              std::shared_ptr<Window> opener) {
  auto impl = std::make_unique<Window::Impl>();
  impl->app = this;
  impl->view = view;
  impl->opener = opener;
  // 53 random bits: the token travels as a script number.
  do {
    impl->token = (static_cast<int64_t>(g_random_int() & 0x1fffff) << 32) | g_random_int();
  } while (impl->token == 0 || WindowOfToken(impl->token) != nullptr);
  WebKitUserContentManager *ucm = webkit_web_view_get_user_content_manager(view);
  impl->natives = static_cast<NativeTable *>(g_object_get_data(G_OBJECT(ucm), "vx-natives"));

  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  impl->window = win;
  gtk_window_set_title(GTK_WINDOW(win), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), options.width, options.height);
  gtk_window_set_resizable(GTK_WINDOW(win), options.resizable);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));

  auto window = std::make_shared<Window>(std::move(impl));
  Window::Impl *wi = &window->impl();
  wi->self = window;
  windows.push_back(window);

  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  ConnectFileDrop(view, wi);
  // The page names its window: the document title, once it has one.
  g_signal_connect(view, "notify::title", G_CALLBACK(+[](WebKitWebView *view, GParamSpec *, gpointer data) {
                     auto *w = static_cast<Window::Impl *>(data);
                     const char *title = webkit_web_view_get_title(view);
                     if (w->window != nullptr && title != nullptr && *title != '\0') {
                       gtk_window_set_title(GTK_WINDOW(w->window), title);
                     }
                   }),
                   wi);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(OnWebProcessEnded), wi);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView *, WebKitLoadEvent event, gpointer data) {
                     auto *w = static_cast<Window::Impl *>(data);
                     if (event == WEBKIT_LOAD_COMMITTED) w->ended.clear();
                     if (event == WEBKIT_LOAD_FINISHED && w->onLoaded) {
                       Done done = std::move(w->onLoaded);
                       w->onLoaded = nullptr;
                       done(Result::Ok("true"));
                     }
                     if (event == WEBKIT_LOAD_FINISHED && std::exchange(w->reloadingAfterEnd, false) &&
                         w->onReloaded) {
                       w->onReloaded();
                     }
                   }),
                   wi);
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView *, WebKitLoadEvent, char *uri, GError *error, gpointer data) -> gboolean {
                     auto *w = static_cast<Window::Impl *>(data);
                     w->reloadingAfterEnd = false;
                     if (w->onLoaded) {
                       Done done = std::move(w->onLoaded);
                       w->onLoaded = nullptr;
                       done(Result::Fail(std::string(uri ? uri : "") + ": " + (error ? error->message : "failed")));
                     }
                     return FALSE;
                   }),
                   wi);
  // A page's window.close().
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView *, gpointer data) {
                     auto *w = static_cast<Window::Impl *>(data);
                     if (w->window != nullptr) gtk_widget_destroy(w->window);
                   }),
                   wi);
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView *view, WebKitNavigationAction *action, gpointer data) -> GtkWidget * {
                     auto *w = static_cast<Window::Impl *>(data);
                     std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     std::string scheme = SchemeOf(uri);
                     if (!w->app->IsOwnScheme(scheme)) {
                       if (scheme == "http" || scheme == "https") {
                         OpenInBrowser(uri);
                       } else {
                         w->app->log->Verbf("refused window of %s", uri);
                       }
                       return nullptr;
                     }
                     const char *frame = webkit_navigation_action_get_frame_name(action);
                     bool modal = frame != nullptr && g_str_has_prefix(frame, "modal");
                     GtkWidget *child = webkit_web_view_new_with_related_view(view);
                     WindowOptions options;
                     auto opener = w->self.lock();
                     auto dialog = w->app->MakeWindow(WEBKIT_WEB_VIEW(child), options, opener);
                     GtkWindow *gw = GTK_WINDOW(dialog->impl().window);
                     if (opener && opener->impl().window != nullptr) {
                       gtk_window_set_transient_for(gw, GTK_WINDOW(opener->impl().window));
                     }
                     gtk_window_set_modal(gw, modal);
                     gtk_window_set_destroy_with_parent(gw, TRUE);
                     return child;
                   }),
                   wi);
  // The dialog's kind follows its window name (window.open's second
  // argument), which the navigation action above does not always carry
  // (not for every opener): the new page is asked for it before the window
  // shows.
  g_signal_connect(view, "ready-to-show", G_CALLBACK(+[](WebKitWebView *view, gpointer data) {
                     auto *w = static_cast<Window::Impl *>(data);
                     auto self = w->self.lock();
                     if (w->window == nullptr || !self) return;
                     webkit_web_view_evaluate_javascript(
                         view, "window.name", -1, nullptr, nullptr, nullptr,
                         [](GObject *source, GAsyncResult *result, gpointer p) {
                           std::unique_ptr<std::weak_ptr<Window>> weak(static_cast<std::weak_ptr<Window> *>(p));
                           GError *error = nullptr;
                           GPtr<JSCValue> value(
                               webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error));
                           GErrorPtr owned(error);
                           std::string name;
                           if (value && jsc_value_is_string(value.get())) {
                             GChars text(jsc_value_to_string(value.get()));
                             if (text) name = text.get();
                           }
                           if (auto dialog = weak->lock()) ShowDialog(*dialog, name);
                         },
                         new std::weak_ptr<Window>(self));
                   }),
                   wi);
  // The desktop's close (title bar, window manager, gtk_window_close);
  // TRUE stops it.
  g_signal_connect(win, "delete-event", G_CALLBACK(+[](GtkWidget *, GdkEvent *, gpointer data) -> gboolean {
                     auto *w = static_cast<Window::Impl *>(data);
                     if (!w->onCloseRequest) return FALSE;
                     auto self = w->self.lock();  // the function may drop the last other handle
                     std::function<bool()> ask = w->onCloseRequest;
                     return ask() ? FALSE : TRUE;
                   }),
                   wi);
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget *widget, gpointer data) {
                     auto *w = static_cast<Window::Impl *>(data);
                     auto self = w->self.lock();  // keeps the Window alive through this handler
                     GiveFocusBack(GTK_WINDOW(widget), w->opener.lock());
                     if (w->view != nullptr) g_signal_handlers_disconnect_by_data(w->view, w);
                     w->window = nullptr;
                     w->view = nullptr;
                     if (w->drop != nullptr) g_object_unref(w->drop);
                     w->drop = nullptr;
                     if (w->fitFallback != 0) g_source_remove(w->fitFallback);
                     w->fitFallback = 0;
                     w->awaitingFit = false;
                     auto &list = w->app->windows;
                     for (auto it = list.begin(); it != list.end(); ++it) {
                       if (it->get() == self.get()) {
                         list.erase(it);
                         break;
                       }
                     }
                     w->onCloseRequest = nullptr;
                     auto callbacks = std::move(w->onClosed);
                     w->onClosed.clear();
                     for (auto &fn : callbacks) fn();
                     if (w->onLoaded) {
                       Done done = std::move(w->onLoaded);
                       w->onLoaded = nullptr;
                       done(Result::Fail("window closed"));
                     }
                   }),
                   wi);
  return window;
}

std::shared_ptr<Window> App::CreateWindow(const WindowOptions &options) {
  WebKitUserContentManager *ucm = webkit_user_content_manager_new();
  auto *table = new NativeTable;
  g_object_set_data_full(G_OBJECT(ucm), "vx-natives", table, [](gpointer p) { delete static_cast<NativeTable *>(p); });
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::native", G_CALLBACK(OnScriptMessage), nullptr);
  WebKitUserScript *script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                             nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);

  GPtr<WebKitSettings> settings(webkit_settings_new());
  // Each window gets its own copy, so the inspector can be on for one only.
  for (auto name : {"enable-javascript", "javascript-can-open-windows-automatically", "allow-file-access-from-file-urls",
                    "allow-universal-access-from-file-urls", "enable-back-forward-navigation-gestures"}) {
    GValue v = G_VALUE_INIT;
    g_value_init(&v, G_TYPE_BOOLEAN);
    g_object_get_property(G_OBJECT(impl_->settings.get()), name, &v);
    g_object_set_property(G_OBJECT(settings.get()), name, &v);
    g_value_unset(&v);
  }
  webkit_settings_set_hardware_acceleration_policy(
      settings.get(), webkit_settings_get_hardware_acceleration_policy(impl_->settings.get()));
  webkit_settings_set_enable_developer_extras(settings.get(), options.inspector);
  // Page console lines on standard output, for whoever debugs a page.
  if (g_getenv("VX_UI_CONSOLE") != nullptr) webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), TRUE);

  GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context, "user-content-manager",
                                            ucm, "settings", settings.get(), "is-controlled-by-automation",
                                            options.automation && impl_->options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);  // the view holds it
  return impl_->MakeWindow(WEBKIT_WEB_VIEW(view), options, nullptr);
}

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Window::~Window() {
  // The App holds every open window, so a handle can only go last while its
  // window is open from App's own shutdown, on the main thread.
  if (impl_->window != nullptr && App::IsMainThread()) {
    GtkWidget *w = impl_->window;
    if (impl_->view != nullptr) g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
    g_signal_handlers_disconnect_by_data(w, impl_.get());
    impl_->window = nullptr;
    impl_->view = nullptr;
    gtk_widget_destroy(w);
  }
}

void Window::SetTitle(const std::string &title) {
  if (impl_->Open()) gtk_window_set_title(GTK_WINDOW(impl_->window), title.c_str());
}

std::string Window::Title() const {
  if (!impl_->Open()) return {};
  const char *t = gtk_window_get_title(GTK_WINDOW(impl_->window));
  return t ? t : "";
}

bool Window::IsDecorated() const {
  return impl_->Open() && gtk_window_get_decorated(GTK_WINDOW(impl_->window)) != FALSE;
}

bool Window::IsNotification() const { return impl_->Open() && impl_->notification; }

void Window::Move(int x, int y) {
  if (impl_->Open()) gtk_window_move(GTK_WINDOW(impl_->window), x, y);
}

void Window::Resize(int width, int height) {
  if (!impl_->Open()) return;
  gtk_window_resize(GTK_WINDOW(impl_->window), width, height);
  if (impl_->awaitingFit) RevealDialog(*this);
}

Window::Geometry Window::GetGeometry() const {
  Geometry g;
  if (impl_->Open()) {
    gtk_window_get_position(GTK_WINDOW(impl_->window), &g.x, &g.y);
    gtk_window_get_size(GTK_WINDOW(impl_->window), &g.width, &g.height);
  }
  return g;
}

void Window::CenterOnOpener(int width, int height) {
  if (!impl_->Open()) return;
  GtkWindow *gw = GTK_WINDOW(impl_->window);
  GdkDisplay *display = gtk_widget_get_display(impl_->window);
  // What the window manager's frame adds to the content (nothing known
  // before the window is mapped).
  int frameW = 0, frameH = 0;
  GdkWindow *own = gtk_widget_get_mapped(impl_->window) ? gtk_widget_get_window(impl_->window) : nullptr;
  if (own != nullptr) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(own, &frame);
    frameW = std::max(0, frame.width - gdk_window_get_width(own));
    frameH = std::max(0, frame.height - gdk_window_get_height(own));
  }
  auto opener = impl_->opener.lock();
  GdkWindow *parent = nullptr;
  if (opener && opener->impl_->Open() && gtk_widget_get_mapped(opener->impl_->window)) {
    parent = gtk_widget_get_window(opener->impl_->window);
  }
  GdkMonitor *monitor = nullptr;
  if (parent != nullptr) {
    monitor = gdk_display_get_monitor_at_window(display, parent);
  } else if (own != nullptr) {
    monitor = gdk_display_get_monitor_at_window(display, own);
  }
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle area{0, 0, 0, 0};
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
  GdkRectangle over = area;
  if (parent != nullptr) gdk_window_get_frame_extents(parent, &over);

  if (area.width > 0 && area.height > 0) {
    width = std::min(width, area.width - frameW);
    height = std::min(height, area.height - frameH);
  }
  width = std::max(width, 1);
  height = std::max(height, 1);
  const int outerW = width + frameW, outerH = height + frameH;
  int x = over.x + (over.width - outerW) / 2;
  int y = over.y + (over.height - outerH) / 2;
  if (area.width > 0 && area.height > 0) {
    x = std::max(area.x, std::min(x, area.x + area.width - outerW));
    y = std::max(area.y, std::min(y, area.y + area.height - outerH));
  }
  gtk_window_resize(gw, width, height);
  gtk_window_move(gw, x, y);
  if (impl_->awaitingFit) RevealDialog(*this);
}

void Window::Show() {
  if (!impl_->Open()) return;
  if (impl_->awaitingFit) {
    RevealDialog(*this);
  } else {
    gtk_widget_show(impl_->window);
  }
}

void Window::Hide() {
  if (impl_->Open()) gtk_widget_hide(impl_->window);
}

void Window::Raise() {
  if (impl_->Open()) gtk_window_present(GTK_WINDOW(impl_->window));
}

bool Window::BeginMove() {
  if (!impl_->Open()) return false;
  GdkWindow *gdk = gtk_widget_get_window(impl_->window);
  GdkSeat *seat = gdk ? gdk_display_get_default_seat(gdk_window_get_display(gdk)) : nullptr;
  GdkDevice *pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return false;
  GdkModifierType buttons{};
  gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &buttons);
  if ((buttons & GDK_BUTTON1_MASK) == 0) return false;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(impl_->window), 1, x, y, GDK_CURRENT_TIME);
  return true;
}

void Window::SetKeepAbove(bool above) {
  if (!impl_->Open()) return;
  impl_->keepAbove = above;
  gtk_window_set_keep_above(GTK_WINDOW(impl_->window), above);
}

bool Window::IsKeepAbove() const { return impl_->keepAbove; }

Window::State Window::GetState() const {
  if (!IsVisible()) return State::Hidden;
  GdkWindow *gdk = gtk_widget_get_window(impl_->window);
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
  if (state & GDK_WINDOW_STATE_ICONIFIED) return State::Minimized;
  if (state & GDK_WINDOW_STATE_FULLSCREEN) return State::FullScreen;
  if (state & GDK_WINDOW_STATE_MAXIMIZED) return State::Maximized;
  return State::Shown;
}

void Window::SetState(State state) {
  if (!impl_->Open()) return;
  GtkWindow *w = GTK_WINDOW(impl_->window);
  if (state == State::Hidden) {
    gtk_widget_hide(impl_->window);
    return;
  }
  gtk_widget_show(impl_->window);
  switch (state) {
    case State::Minimized: gtk_window_iconify(w); break;
    case State::Maximized:
      gtk_window_deiconify(w);
      gtk_window_unfullscreen(w);
      gtk_window_maximize(w);
      break;
    case State::FullScreen:
      gtk_window_deiconify(w);
      gtk_window_fullscreen(w);
      break;
    default:
      gtk_window_deiconify(w);
      gtk_window_unfullscreen(w);
      gtk_window_unmaximize(w);
      break;
  }
}

bool Window::IsVisible() const { return impl_->Open() && gtk_widget_get_visible(impl_->window); }

void Window::Close() {
  if (impl_->Open()) gtk_widget_destroy(impl_->window);
}

bool Window::IsOpen() const { return impl_->Open(); }

void Window::OnClosed(std::function<void()> fn) {
  if (impl_->Open()) {
    impl_->onClosed.push_back(std::move(fn));
  } else if (fn) {
    fn();
  }
}

void Window::OnCloseRequest(std::function<bool()> fn) {
  if (impl_->Open()) impl_->onCloseRequest = std::move(fn);
}

void Window::RequestClose() {
  if (impl_->Open()) gtk_window_close(GTK_WINDOW(impl_->window));
}

std::shared_ptr<Window> Window::Opener() const { return impl_->opener.lock(); }

std::shared_ptr<Window> App::CallingWindow() const { return impl_->caller.lock(); }

App::PageEnds App::EndedPages() const { return impl_->ends; }

void Window::SetFileDropFunction(const std::string &function) { impl_->dropFunction = function; }

std::vector<std::string> Window::DeliverUriList(const std::string &uriList, int x, int y) {
  if (!impl_->Open() || impl_->dropFunction.empty()) return {};
  std::vector<std::string> paths = FilePathsOfUriList(uriList);
  if (paths.empty()) return paths;
  std::string list = "[";
  for (const auto &p : paths) list += (list.size() > 1 ? "," : "") + vu::JsonQuoted(p);
  list += "]";
  auto log = impl_->app->log;
  const std::string function = impl_->dropFunction;
  Call(function, "[" + list + "," + std::to_string(x) + "," + std::to_string(y) + "]",
       [log, function](const Result &r) {
         if (!r.ok) log->Warnf("dropped files not taken by %s: %s", function, r.error);
       });
  return paths;
}

GtkWindow *ToplevelOf(Window &window) {
  return window.impl().window != nullptr ? GTK_WINDOW(window.impl().window) : nullptr;
}

void Window::Load(const std::string &url) {
  if (!impl_->Open()) return;
  if (!impl_->app->IsOwnScheme(SchemeOf(url))) {
    impl_->app->log->Warnf("refused to load %s", url);
    if (impl_->onLoaded) {
      Done done = std::move(impl_->onLoaded);
      impl_->onLoaded = nullptr;
      done(Result::Fail("not an app URL: " + url));
    }
    return;
  }
  impl_->reloadingAfterEnd = false;
  webkit_web_view_load_uri(impl_->view, url.c_str());
}

void Window::LoadHtml(const std::string &html, const std::string &baseUrl) {
  if (!impl_->Open()) return;
  if (SchemeOf(baseUrl) != kAppScheme) {
    impl_->app->log->Warnf("refused a document for %s", baseUrl);
    if (impl_->onLoaded) {
      Done done = std::move(impl_->onLoaded);
      impl_->onLoaded = nullptr;
      done(Result::Fail("not an app URL: " + baseUrl));
    }
    return;
  }
  impl_->documents[baseUrl.substr(0, baseUrl.find_first_of("?#"))] = html;
  impl_->reloadingAfterEnd = false;
  webkit_web_view_load_uri(impl_->view, baseUrl.c_str());
}

void Window::OnLoaded(Done done) { impl_->onLoaded = std::move(done); }

void Window::OnPageReloaded(std::function<void()> fn) { impl_->onReloaded = std::move(fn); }

std::string Window::Uri() const {
  if (!impl_->Open()) return {};
  const char *uri = webkit_web_view_get_uri(impl_->view);
  return uri ? uri : "";
}

namespace {

struct CallData {
  std::shared_ptr<Window> window;  // keeps the handle while WebKit works
  Done done;
};

void FinishCall(GObject *source, GAsyncResult *result, gpointer data) {
  std::unique_ptr<CallData> call(static_cast<CallData *>(data));
  GError *error = nullptr;
  GPtr<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error));
  GErrorPtr owned(error);
  if (!call->done) return;
  if (!value) {
    call->done(Result::Fail(error ? error->message : "script failed"));
    return;
  }
  if (jsc_value_is_undefined(value.get())) {
    call->done(Result::Ok("null"));
    return;
  }
  GChars json(jsc_value_to_json(value.get(), 0));
  call->done(Result::Ok(json ? json.get() : "null"));
}

bool IsDottedName(const std::string &name) {
  // Identifiers joined by dots, nothing else: the name goes into script.
  bool start = true;
  for (char c : name) {
    if (c == '.') {
      if (start) return false;
      start = true;
    } else if (g_ascii_isalpha(c) || c == '_' || c == '$' || (!start && g_ascii_isdigit(c))) {
      start = false;
    } else {
      return false;
    }
  }
  return !start;
}

}  // namespace

void Window::Evaluate(const std::string &body, Done done) {
  if (!impl_->Open()) {
    if (done) done(Result::Fail("window closed"));
    return;
  }
  if (!impl_->ended.empty()) {
    if (done) done(Result::Fail("the web process of the page ended: " + impl_->ended));
    return;
  }
  auto *data = new CallData{shared_from_this(), std::move(done)};
  webkit_web_view_call_async_javascript_function(impl_->view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                 nullptr, "app://engine/", nullptr, FinishCall, data);
}

void Window::Call(const std::string &function, const std::string &argsJson, Done done) {
  auto self = shared_from_this();
  App::PostToMain([self, function, argsJson, done = std::move(done)]() mutable {
    if (!IsDottedName(function)) {
      if (done) done(Result::Fail("not a function name: " + function));
      return;
    }
    if (!self->impl_->Open()) {
      if (done) done(Result::Fail("window closed"));
      return;
    }
    if (!self->impl_->ended.empty()) {
      if (done) done(Result::Fail("the web process of the page ended: " + self->impl_->ended));
      return;
    }
    std::string body = "if (typeof " + function + " !== \"function\") throw new Error(" +
                       vu::JsonQuoted("not a function: " + function) + ");\nreturn await " + function +
                       "(...JSON.parse(a));";
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "a", "s", argsJson.c_str());
    GVariant *args = g_variant_dict_end(&dict);  // floating: the call sinks it
    auto *data = new CallData{self, std::move(done)};
    webkit_web_view_call_async_javascript_function(self->impl_->view, body.c_str(), static_cast<gssize>(body.size()),
                                                   args, nullptr, "app://engine/", nullptr, FinishCall, data);
  });
}

void Window::InvokeCallback(int64_t id, std::string argsJson, bool release) {
  auto self = shared_from_this();
  App::PostToMain([self, id, argsJson = std::move(argsJson), release] {
    // The function lives in the page that made the call: this window's or
    // one of the dialogs sharing its natives. Only the page that holds the
    // id runs it; the others find nothing.
    App *app = App::Current();
    if (app == nullptr || !self->impl_->Open() || self->impl_->natives == nullptr) return;
    const std::string args = "[" + std::to_string(id) + "," + argsJson + "," + (release ? "true" : "false") + "]";
    for (auto &w : app->Windows()) {
      if (w->impl_->natives == self->impl_->natives) w->Call("__vxCallback", args);
    }
  });
}

std::optional<int64_t> CallbackId(std::string_view jsonArg) {
  // Exactly the form the bridge makes: {"$callback": <id>}, blanks allowed.
  size_t i = 0;
  auto blanks = [&] {
    while (i < jsonArg.size() && (jsonArg[i] == ' ' || jsonArg[i] == '\t' || jsonArg[i] == '\n' || jsonArg[i] == '\r')) ++i;
  };
  auto take = [&](std::string_view word) {
    blanks();
    if (jsonArg.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };
  if (!take("{") || !take("\"$callback\"") || !take(":")) return std::nullopt;
  blanks();
  int64_t id = 0;
  size_t digits = 0;
  while (i < jsonArg.size() && jsonArg[i] >= '0' && jsonArg[i] <= '9' && digits < 16) {
    id = id * 10 + (jsonArg[i] - '0');
    ++i;
    ++digits;
  }
  if (digits == 0 || id == 0 || !take("}")) return std::nullopt;
  blanks();
  if (i != jsonArg.size()) return std::nullopt;
  return id;
}

bool SetClipboardText(const std::string &text) {
  GtkClipboard *clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return false;
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  gtk_clipboard_store(clipboard);
  return true;
}

void Window::DefineNative(const std::string &name, Native fn) {
  if (impl_->natives == nullptr) return;
  impl_->natives->async.erase(name);
  impl_->natives->sync[name] = std::move(fn);
}

void Window::DefineAsyncNative(const std::string &name, AsyncNative fn) {
  if (impl_->natives == nullptr) return;
  impl_->natives->sync.erase(name);
  impl_->natives->async[name] = std::move(fn);
}

void Window::Snapshot(const std::string &path, Done done) {
  if (!impl_->Open()) {
    if (done) done(Result::Fail("window closed"));
    return;
  }
  struct SnapData {
    std::shared_ptr<Window> window;
    std::string path;
    Done done;
  };
  auto *data = new SnapData{shared_from_this(), path, std::move(done)};
  webkit_web_view_get_snapshot(
      impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject *source, GAsyncResult *result, gpointer p) {
        std::unique_ptr<SnapData> snap(static_cast<SnapData *>(p));
        GError *error = nullptr;
        cairo_surface_t *surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        GErrorPtr owned(error);
        Result r;
        if (surface == nullptr) {
          r = Result::Fail(error ? error->message : "no snapshot");
        } else {
          cairo_status_t status = cairo_surface_write_to_png(surface, snap->path.c_str());
          cairo_surface_destroy(surface);
          r = status == CAIRO_STATUS_SUCCESS ? Result::Ok("true")
                                             : Result::Fail(std::string("cannot write ") + snap->path + ": " +
                                                            cairo_status_to_string(status));
        }
        if (snap->done) snap->done(r);
      },
      data);
}

}  // namespace ui
