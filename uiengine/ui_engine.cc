/*
 * The UI engine on WebKitGTK 4.1 and GTK 3: the app schemes, the navigation
 * policy, the native bridge, the main-thread hand-off and the serial
 * worker; windows and dialogs are ui_window.cc's. See ui_engine.h for the
 * contract.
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
#include "ui_engine_impl.h"
#include "ui_engine_internal.h"
#include "vu_json.h"
#include "vu_string.h"
#include "vu_memory.h"

extern "C" GResource *vxbox_uikit_get_resource(void);

namespace ui {
namespace {

constexpr const char *kNativeHost = "native";
constexpr const char *kHandlerName = "native";
// The synchronous request by which a page learns its window's token.
constexpr const char *kWindowTokenName = "$window";

std::atomic<App *> gApp{nullptr};
std::atomic<std::thread::id> gMainThread{};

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

}  // namespace

std::string SchemeOf(const std::string &uri) {
  GChars scheme(g_uri_parse_scheme(uri.c_str()));
  return scheme ? std::string(scheme.get()) : std::string();
}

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
 * The navigation policy and the native bridge's messages
 */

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

namespace {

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

}  // namespace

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

}  // namespace ui
