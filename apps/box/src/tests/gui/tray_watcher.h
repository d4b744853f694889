/*
 * The desktop's tray host as far as an indicator needs one: the
 * StatusNotifierWatcher object on a bus connection, which status items
 * register with, and a note of the items that registered and of those that
 * said they became active. Shared by the desktop tests (their TrayHost) and
 * the tool tray_host, which puts a host on a test's bus before the test
 * runs.
 */
#ifndef VX_SHELL_TESTS_GUI_TRAY_WATCHER_H
#define VX_SHELL_TESTS_GUI_TRAY_WATCHER_H

#include <gio/gio.h>

#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace traytest {

inline constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";

class TrayWatcher {
 public:
  /* Serves the watcher on `conn`, whose main context is the calling
   * thread's default; `error` says why when it could not. The name is
   * the caller's to own. */
  explicit TrayWatcher(GDBusConnection *conn, std::string *error = nullptr) : conn_(conn) {
    static constexpr char kXml[] =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "<signal name='StatusNotifierHostRegistered'/>"
        "</interface></node>";
    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&TrayWatcher::OnCall, &TrayWatcher::OnGet, nullptr, {}};
    GError *raw = nullptr;
    object_ = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                                nullptr, &raw);
    g_dbus_node_info_unref(node);
    if (raw != nullptr) {
      if (error != nullptr) *error = raw->message;
      g_error_free(raw);
    }
    subscription_ = g_dbus_connection_signal_subscribe(conn_, nullptr, "org.kde.StatusNotifierItem", "NewStatus",
                                                       nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                       &TrayWatcher::OnStatus, this, nullptr);
  }
  ~TrayWatcher() {
    g_dbus_connection_signal_unsubscribe(conn_, subscription_);
    if (object_ != 0) g_dbus_connection_unregister_object(conn_, object_);
  }
  TrayWatcher(const TrayWatcher &) = delete;
  TrayWatcher &operator=(const TrayWatcher &) = delete;

  bool Serving() const { return object_ != 0; }

  /* The first registered item's bus name and object path (empty before). */
  std::pair<std::string, std::string> Item() {
    std::lock_guard lock(mu_);
    return {itemName_, itemPath_};
  }
  /* The bus names of all items that registered, and of those that said
   * they became active. */
  std::set<std::string> Registered() {
    std::lock_guard lock(mu_);
    return registered_;
  }
  std::set<std::string> Activated() {
    std::lock_guard lock(mu_);
    return activated_;
  }

 private:
  static void OnStatus(GDBusConnection *, const gchar *sender, const gchar *, const gchar *, const gchar *,
                       GVariant *params, gpointer data) {
    auto *self = static_cast<TrayWatcher *>(data);
    const char *status = nullptr;
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) return;
    g_variant_get(params, "(&s)", &status);
    std::lock_guard lock(self->mu_);
    if (g_strcmp0(status, "Active") == 0) self->activated_.insert(sender);
  }

  static void OnCall(GDBusConnection *, const gchar *sender, const gchar *, const gchar *, const gchar *method,
                     GVariant *params, GDBusMethodInvocation *invocation, gpointer data) {
    auto *self = static_cast<TrayWatcher *>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const char *service = nullptr;
      g_variant_get(params, "(&s)", &service);
      std::lock_guard lock(self->mu_);
      self->registered_.insert(sender);
      // An item names itself by its object path (on the caller's
      // connection) or by a bus name (at the usual path).
      if (!self->itemName_.empty()) {
        // A later item (a second start) is only counted.
      } else if (service[0] == '/') {
        self->itemName_ = sender;
        self->itemPath_ = service;
      } else {
        self->itemName_ = service;
        self->itemPath_ = "/StatusNotifierItem";
      }
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant *OnGet(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *property,
                         GError **, gpointer data) {
    auto *self = static_cast<TrayWatcher *>(data);
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    const auto [name, path] = self->Item();
    const std::string item = name + path;
    const char *items[] = {item.c_str(), nullptr};
    return g_variant_new_strv(name.empty() ? nullptr : items, name.empty() ? 0 : 1);
  }

  GDBusConnection *conn_;
  guint object_ = 0;
  guint subscription_ = 0;
  std::mutex mu_;
  std::string itemName_, itemPath_;
  std::set<std::string> registered_, activated_;
};

}  // namespace traytest

#endif  // VX_SHELL_TESTS_GUI_TRAY_WATCHER_H
