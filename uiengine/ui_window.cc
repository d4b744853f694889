/*
 * The UI engine's windows on GTK 3 and WebKitGTK 4.1: a window and its
 * view, the dialogs a page opens (their kind from the window name, their
 * size, their input group and their keyboard focus), files dropped from
 * other programs, a page whose web process ended, and the calls into a
 * page. See ui_engine.h for the contract, ui_engine_impl.h for the state.
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui_engine.h"
#include "ui_engine_impl.h"
#include "ui_engine_internal.h"
#include "vu_json.h"

namespace ui {
namespace {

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

/* Whether a dialog's window name (window.open's second argument) asks
 * for a dialog modal to its opener: it begins with "modal". */
bool IsModal(std::string_view name) { return name.starts_with("modal"); }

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
  } else if (IsModal(name)) {
    gtk_window_set_modal(gw, TRUE);
  }
  // After the notification's transient parent has gone: its group with it.
  JoinInputGroup(dialog, !w->notification && IsModal(name));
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

/* Gives up the page of the host's window `window` (it keeps ending): the
 * view leaves the window, which shows the notice and its button instead,
 * so the user learns what happened and can close it (for the main window,
 * quit) rather than look at the last frame of a page that takes no input.
 * The view is kept until the window goes. */
void ShowPageLost(Window &window) {
  Window::Impl *w = &window.impl();
  if (w->window == nullptr || w->view == nullptr || w->lostView != nullptr) return;
  w->lostView = GTK_WIDGET(g_object_ref(w->view));
  gtk_container_remove(GTK_CONTAINER(w->window), w->lostView);
  GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
  g_object_set(box, "margin", 24, "valign", GTK_ALIGN_CENTER, "halign", GTK_ALIGN_CENTER, nullptr);
  w->lostLabel = gtk_label_new(w->lostText.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(w->lostLabel), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(w->lostLabel), 60);
  gtk_label_set_justify(GTK_LABEL(w->lostLabel), GTK_JUSTIFY_CENTER);
  w->lostQuit = gtk_button_new_with_label(w->lostButton.c_str());
  gtk_widget_set_halign(w->lostQuit, GTK_ALIGN_CENTER);
  g_signal_connect(w->lostQuit, "clicked", G_CALLBACK(+[](GtkButton *, gpointer data) {
                     if (auto self = static_cast<Window::Impl *>(data)->self.lock()) self->Close();
                   }),
                   w);
  gtk_box_pack_start(GTK_BOX(box), w->lostLabel, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), w->lostQuit, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(w->window), box);
  gtk_widget_show_all(box);
  gtk_widget_grab_focus(w->lostQuit);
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
  w->FinishLoad(Result::Fail("the web process ended: " + why));
  if (!dialog && w->endsInARow > kEndsInARow) {
    // Not within the view's own signal: the view leaves its window.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          if (auto window = static_cast<std::weak_ptr<Window> *>(p)->lock()) ShowPageLost(*window);
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<Window>(self), [](gpointer p) { delete static_cast<std::weak_ptr<Window> *>(p); });
    return;
  }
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
                     if (event == WEBKIT_LOAD_FINISHED) w->FinishLoad(Result::Ok("true"));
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
                     w->FinishLoad(Result::Fail(std::string(uri ? uri : "") + ": " + (error ? error->message : "failed")));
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
                     const bool modal = frame != nullptr && IsModal(frame);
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
                     w->DropLostView();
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
                     w->FinishLoad(Result::Fail("window closed"));
                   }),
                   wi);
  return window;
}

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Window::~Window() {
  // The App holds every open window, so a handle can only go last while its
  // window is open from App's own shutdown, on the main thread.
  if (impl_->window != nullptr && App::IsMainThread()) {
    GtkWidget *w = impl_->window;
    if (impl_->view != nullptr) g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
    g_signal_handlers_disconnect_by_data(w, impl_.get());
    impl_->DropLostView();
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
    impl_->FinishLoad(Result::Fail("not an app URL: " + url));
    return;
  }
  impl_->reloadingAfterEnd = false;
  webkit_web_view_load_uri(impl_->view, url.c_str());
}

void Window::LoadHtml(const std::string &html, const std::string &baseUrl) {
  if (!impl_->Open()) return;
  if (SchemeOf(baseUrl) != kAppScheme) {
    impl_->app->log->Warnf("refused a document for %s", baseUrl);
    impl_->FinishLoad(Result::Fail("not an app URL: " + baseUrl));
    return;
  }
  impl_->documents[baseUrl.substr(0, baseUrl.find_first_of("?#"))] = html;
  impl_->reloadingAfterEnd = false;
  webkit_web_view_load_uri(impl_->view, baseUrl.c_str());
}

void Window::OnLoaded(Done done) { impl_->onLoaded = std::move(done); }

void Window::OnPageReloaded(std::function<void()> fn) { impl_->onReloaded = std::move(fn); }

void Window::SetPageLostNotice(const std::string &text, const std::string &button) {
  impl_->lostText = text;
  impl_->lostButton = button;
  if (impl_->lostLabel != nullptr) gtk_label_set_text(GTK_LABEL(impl_->lostLabel), text.c_str());
  if (impl_->lostQuit != nullptr) gtk_button_set_label(GTK_BUTTON(impl_->lostQuit), button.c_str());
}

bool Window::IsPageLost() const { return impl_->Open() && impl_->lostView != nullptr; }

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
