/*
 * The program "koravel" as the desktop sees it, each run a child process
 * against the provider emulator:
 *   - its tray menu over a session bus of the test's own, where the test
 *     plays the desktop's tray host (the StatusNotifierWatcher the
 *     indicator registers with): the item, its icon and its menu as the
 *     host reads them (com.canonical.dbusmenu), a second start that never
 *     shows its item, and a click on "exit" sent the way the host sends
 *     it, which ends the program;
 *   - its desktop entry launched through GIO while it runs, from the menu
 *     and with invitation files (one named like a drop-folder request):
 *     each second start hands its file and a restore request to the
 *     running instance and ends.
 */
#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "koravel.h"
#include "options.h"
#include "provider.h"
#include "tk_install.h"

#include "../natives_fixture.h"
#include "../shell_files.h"
#include "program.h"
#include "tray_watcher.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using programtest::kProgramWait;
using vxtest::Eventually;
using shelltest::ReadText;
using shelltest::WriteText;

constexpr char kDbusDaemon[] = "/usr/bin/dbus-daemon";

size_t Count(const std::string &text, const std::string &part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

/* The text after `mark` up to the end of its line, in the first line that
 * holds it; empty when none does. */
std::string After(const std::string &text, const std::string &mark) {
  const size_t at = text.find(mark);
  if (at == std::string::npos) return {};
  const size_t from = at + mark.size();
  return text.substr(from, text.find('\n', from) - from);
}

/* The digits right after `mark` in the first line that holds it. */
std::string Number(const std::string &text, const std::string &mark) {
  const std::string rest = After(text, mark);
  return rest.substr(0, rest.find_first_not_of("0123456789"));
}

/* The exit status of child `pid`; -1 when it has not ended by the
 * deadline (then it is killed). */
int WaitFor(pid_t pid, std::chrono::seconds limit = 90s) {
  int status = -1;
  if (!Eventually(
          [&] {
            int st = 0;
            if (::waitpid(pid, &st, WNOHANG) != pid) return false;
            status = programtest::ExitCode(st);
            return true;
          },
          limit)) {
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
  return status;
}

struct GErrorFree {
  void operator()(GError *e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
struct GObjectUnref {
  void operator()(void *o) const { g_object_unref(o); }
};
struct GVariantUnref {
  void operator()(GVariant *v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

/* A session bus of the test's own: a dbus-daemon child, ended with the
 * object. `address` is empty when it did not start. */
class SessionBus {
 public:
  SessionBus() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string a0 = kDbusDaemon, a1 = "--session", a2 = "--nofork", a3 = "--print-address=1";
    char *argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
    if (::posix_spawn(&pid_, kDbusDaemon, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The daemon prints its address once it listens.
    std::string line;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (pid_ > 0 && line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd fd{out[0], POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (const size_t end = line.find('\n'); end != std::string::npos) address = line.substr(0, end);
  }
  ~SessionBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  SessionBus(const SessionBus &) = delete;
  SessionBus &operator=(const SessionBus &) = delete;

  std::string address;

 private:
  pid_t pid_ = -1;
};

/* The desktop's tray host (tray_watcher.h) on a thread of its own, so that
 * it answers while the test waits, with the calls a host makes on the item
 * that registered: its properties, its menu and a click. */
class TrayHost {
 public:
  explicit TrayHost(const std::string &address) {
    std::promise<void> ready;
    thread_ = std::thread([this, address, &ready] {
      g_main_context_push_thread_default(context_);
      Connect(address);
      ready.set_value();
      g_main_loop_run(loop_);
      watcher_.reset();
      if (conn_ != nullptr) g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_main_context_pop_thread_default(context_);
    });
    ready.get_future().wait();
    if (conn_ == nullptr) return;
    VariantPtr owned(Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                          g_variant_new("(su)", traytest::kWatcherName, 4u)));
    guint32 reply = 0;
    if (owned) g_variant_get(owned.get(), "(u)", &reply);
    EXPECT_EQ(reply, 1u) << "the watcher's name is the test's";
  }
  ~TrayHost() {
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop *>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    if (conn_ != nullptr) g_object_unref(conn_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  TrayHost(const TrayHost &) = delete;
  TrayHost &operator=(const TrayHost &) = delete;

  std::pair<std::string, std::string> Item() { return watcher_->Item(); }
  std::set<std::string> Registered() { return watcher_->Registered(); }
  std::set<std::string> Activated() { return watcher_->Activated(); }

  /* A method call answered by the other side; null (a test failure) on an
   * error. */
  VariantPtr Call(const std::string &name, const std::string &path, const char *iface, const char *method,
                  GVariant *args) {
    GError *raw = nullptr;
    GVariant *reply = g_dbus_connection_call_sync(conn_, name.c_str(), path.c_str(), iface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &raw);
    ErrorPtr error(raw);
    EXPECT_NE(reply, nullptr) << method << ": " << (error ? error->message : "?");
    return VariantPtr(reply);
  }

  /* A text, object path or number property of the item, as text. */
  std::string ItemProperty(const char *property) {
    const auto [name, path] = Item();
    VariantPtr reply(Call(name, path, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", property)));
    if (!reply) return {};
    GVariant *boxed = nullptr;
    g_variant_get(reply.get(), "(v)", &boxed);
    VariantPtr value(boxed);
    if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH))
      return g_variant_get_string(value.get(), nullptr);
    return "(" + std::string(g_variant_get_type_string(value.get())) + ")";
  }

  /* The top level of the item's menu as the host lays it out: id and label
   * of each entry, in menu order. */
  std::vector<std::pair<int, std::string>> MenuItems() {
    std::vector<std::pair<int, std::string>> items;
    const std::string menu = ItemProperty("Menu");
    VariantPtr reply(Call(Item().first, menu, "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0))));
    if (!reply) return items;
    VariantPtr layout(g_variant_get_child_value(reply.get(), 1));
    VariantPtr children(g_variant_get_child_value(layout.get(), 2));
    for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
      VariantPtr boxed(g_variant_get_child_value(children.get(), i));
      VariantPtr child(g_variant_get_variant(boxed.get()));
      gint32 id = 0;
      VariantPtr props(g_variant_get_child_value(child.get(), 1));
      g_variant_get_child(child.get(), 0, "i", &id);
      const char *label = "";
      g_variant_lookup(props.get(), "label", "&s", &label);
      items.emplace_back(id, label);
    }
    return items;
  }

  /* A click on entry `id` of the item's menu, as the host reports it. */
  void Click(int id) {
    const std::string menu = ItemProperty("Menu");
    Call(Item().first, menu, "com.canonical.dbusmenu", "Event",
         g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u));
  }

 private:
  /* On the host's thread. */
  void Connect(const std::string &address) {
    GError *raw = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw);
    ErrorPtr error(raw);
    if (conn_ == nullptr) {
      ADD_FAILURE() << "cannot connect to the test's bus: " << (error ? error->message : "?");
      return;
    }
    std::string why;
    watcher_ = std::make_unique<traytest::TrayWatcher>(conn_, &why);
    EXPECT_TRUE(watcher_->Serving()) << why;
  }

  GMainContext *context_ = g_main_context_new();
  GMainLoop *loop_ = g_main_loop_new(context_, FALSE);
  GDBusConnection *conn_ = nullptr;
  std::unique_ptr<traytest::TrayWatcher> watcher_;
  std::thread thread_;
};

/* The emulator's user configured in the default configuration folder of
 * the home `dir`/home, as the provider set-up leaves it. */
class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    programtest::ConfigureInstance(emu_, conf_, dir_ / "root");
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
    unsetenv(TK_INSTALL_SETTINGS_ENV);
    tkReloadInstallSettings();
  }

  /* Starts the program with `env` added and waits until its engine is up
   * and its page has heard so. */
  pid_t StartUp(const std::string &log, std::vector<std::string> env = {}) {
    env.insert(env.end(), {"HOME=" + home_, "XDG_CONFIG_HOME=" + dir_ / "xdg"});
    const pid_t pid = programtest::SpawnProgram({"-c", conf_, "-l", log, "-v"}, env, dir_ / "first.out",
                                                dir_ / "first.out");
    EXPECT_GT(pid, 0);
    if (pid <= 0) return pid;
    started_.push_back(pid);
    EXPECT_TRUE(Eventually([&] { return ReadText(log).find("page: koravelEventCb 247") != std::string::npos; }, kProgramWait))
        << ReadText(log) << ReadText(dir_ / "first.out");
    return pid;
  }

  int Ended(pid_t pid) {
    const int status = WaitFor(pid);
    std::erase(started_, pid);
    return status;
  }

  vxpeers::ProviderEmulator emu_;
  shelltest::TempDir dir_;
  const std::string home_ = dir_ / "home";
  const std::string conf_ = shell::DefaultConfDir(home_);
  std::vector<pid_t> started_;
};

TEST_F(DesktopTest, TrayHostSeesOneShownItemReadsItsMenuAndItsExitEndsTheProgram) {
  if (::access(kDbusDaemon, X_OK) != 0) GTEST_SKIP() << "no " << kDbusDaemon << " for a session bus of the test's own";
  SessionBus bus;
  ASSERT_FALSE(bus.address.empty());
  TrayHost host(bus.address);
  ASSERT_FALSE(HasFailure());

  const std::string log = dir_ / "tray.log";
  const pid_t pid = StartUp(log, {"DBUS_SESSION_BUS_ADDRESS=" + bus.address});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Eventually([&] { return !host.Item().first.empty(); }, 60s)) << ReadText(log);
  ASSERT_TRUE(Eventually([&] {
    const std::string text = ReadText(log);
    return text.find("done updating native language settings") != std::string::npos &&
           text.find("Starting quenlet monitor") != std::string::npos;
  }, kProgramWait)) << ReadText(log);
  const std::string text = ReadText(log);
  EXPECT_NE(text.find("the tray icon is shown by the desktop's tray host"), std::string::npos) << text;
  // The items as the page translated them.
  const std::string quit = After(text, "setting quit to "), open = After(text, "setting open to ");
  ASSERT_FALSE(quit.empty() || open.empty()) << text;
  using Items = std::vector<std::pair<int, std::string>>;
  EXPECT_TRUE(Eventually([&] {
    const Items now = host.MenuItems();
    return now.size() == 2 && now[1].second == open;
  }, kProgramWait)) << open;
  const Items items = host.MenuItems();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].second, quit);
  EXPECT_EQ(items[1].second, open);
  EXPECT_EQ(host.ItemProperty("Status"), "Active");
  EXPECT_EQ(host.ItemProperty("Title"), "koravel Manager");
  // The host finds the icon's image where the item says.
  const std::string image = host.ItemProperty("IconThemePath") + "/" + host.ItemProperty("IconName") + ".svg";
  EXPECT_NE(ReadText(image).find("<svg"), std::string::npos) << image;

  // A second start registers an item of its own but ends in favour of the
  // running instance without ever showing it.
  const pid_t second = programtest::SpawnProgram(
      {"-c", conf_}, {"HOME=" + home_, "XDG_CONFIG_HOME=" + dir_ / "xdg", "DBUS_SESSION_BUS_ADDRESS=" + bus.address},
      dir_ / "second.out", dir_ / "second.out");
  ASSERT_GT(second, 0);
  started_.push_back(second);
  EXPECT_EQ(Ended(second), 0) << ReadText(dir_ / "second.out");
  EXPECT_TRUE(Eventually([&] { return host.Registered().size() == 2; }, kProgramWait));
  EXPECT_EQ(host.Activated().count(host.Item().first), host.Activated().size()) << "only the running one shows";
  EXPECT_TRUE(Eventually([&] { return Count(ReadText(log), "restore request") == 1; }, kProgramWait)) << ReadText(log);

  host.Click(items[0].first);
  EXPECT_EQ(Ended(pid), 0) << ReadText(log);
  const std::string ended = ReadText(log);
  EXPECT_EQ(Count(ended, "Quit now..."), 1u) << ended;
  EXPECT_NE(ended.find("*** Ending koravel ***"), std::string::npos) << ended;
}

TEST_F(DesktopTest, EntryLaunchedAgainRestoresTheRunningInstanceAndHandsItTheInvitation) {
  // Another member invites this instance's user into a box of theirs.
  emu_.Configure(R"({"accounts": {"bob@vxpeers.test": {"password": "bob's password",)"
                 R"( "memberInfo": "private+share+koravel"}}})");
  auto bob = std::make_unique<nativestest::User>(emu_, dir_.path(), "bob");
  ASSERT_TRUE(bob->shell.kxl);
  auto [uid, addErr] = bob->shell.kxl->AddBox("shared with alice", "");
  ASSERT_FALSE(addErr) << addErr->Error();
  const std::string invitation = home_ + "/Downloads/shared box.kxbx";
  fs::create_directories(home_ + "/Downloads");
  ASSERT_FALSE(nativestest::InvitationFor(*bob, uid, emu_.options().user, invitation).empty());
  bob.reset();
  const std::string bytes = ReadText(invitation);

  const std::string log = dir_ / "first.log";
  const pid_t first = StartUp(log);
  ASSERT_GT(first, 0);

  // The shipped entry, its Exec naming the built program.
  std::string entry = ReadText(std::string(VX_DESKTOP_DIR) + "/net.koravel.koravel.desktop");
  const size_t exec = entry.find("\nExec=koravel ");
  ASSERT_NE(exec, std::string::npos) << entry;
  entry.replace(exec, 14, "\nExec=\"" + std::string(VX_KORAVEL_PROGRAM) + "\" ");
  const std::string entryPath = dir_ / "applications/net.koravel.koravel.desktop";
  WriteText(entryPath, entry);
  std::unique_ptr<GDesktopAppInfo, GObjectUnref> info(g_desktop_app_info_new_from_filename(entryPath.c_str()));
  ASSERT_NE(info, nullptr) << entry;
  EXPECT_TRUE(g_app_info_supports_files(G_APP_INFO(info.get())));
  std::unique_ptr<GAppLaunchContext, GObjectUnref> context(g_app_launch_context_new());
  g_app_launch_context_setenv(context.get(), "HOME", home_.c_str());
  g_app_launch_context_setenv(context.get(), "XDG_CONFIG_HOME", (dir_ / "xdg").c_str());

  // Launches the entry as the desktop does, with `files` (one process
  // each, as its Exec takes one file); the ids of the started processes.
  auto launch = [&](const std::string &name, const std::vector<std::string> &files) {
    GList *uris = nullptr;
    for (const std::string &file : files) uris = g_list_append(uris, g_filename_to_uri(file.c_str(), nullptr, nullptr));
    const int out = ::open((dir_ / (name + ".out")).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<pid_t> pids;
    GError *raw = nullptr;
    const gboolean ok = g_desktop_app_info_launch_uris_as_manager_with_fds(
        info.get(), uris, context.get(), G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
        [](GDesktopAppInfo *, GPid pid, gpointer data) { static_cast<std::vector<pid_t> *>(data)->push_back(pid); },
        &pids, -1, out, out, &raw);
    ErrorPtr error(raw);
    ::close(out);
    g_list_free_full(uris, g_free);
    EXPECT_TRUE(ok) << (error ? error->message : "");
    started_.insert(started_.end(), pids.begin(), pids.end());
    return pids;
  };

  // From the desktop's menu: the second start asks the running instance to
  // show its window, and ends.
  const std::vector<pid_t> menu = launch("menu", {});
  ASSERT_EQ(menu.size(), 1u);
  EXPECT_EQ(Ended(menu[0]), 0) << ReadText(dir_ / "menu.out");
  EXPECT_TRUE(Eventually([&] { return Count(ReadText(log), "restore request") == 1; }, kProgramWait)) << ReadText(log);
  EXPECT_TRUE(Eventually([&] { return !fs::exists(conf_ + "/drops/restore"); }, kProgramWait));

  // Two invitation files opened at once, one of them named like a request:
  // the running instance reads both into its table and tells its page, and
  // shows its window again.
  const std::string named = home_ + "/Downloads/quit";
  WriteText(named, bytes);
  const std::vector<pid_t> opened = launch("opened", {invitation, named});
  ASSERT_EQ(opened.size(), 2u);
  for (pid_t pid : opened) EXPECT_EQ(Ended(pid), 0) << ReadText(dir_ / "opened.out");
  ASSERT_TRUE(Eventually([&] { return Count(ReadText(log), "page: koravelEventCb 239 ") == 2; }, kProgramWait)) << ReadText(log);
  const std::string text = ReadText(log);
  // Each file is taken once; a look at one still being written (the
  // launch copies it in under a temporary name) leaves it for later.
  EXPECT_EQ(Count(text, "looking at box invite") - Count(text, "still being written, left for later"), 2u) << text;
  EXPECT_EQ(Count(text, "kxCb type:233 "), 0u) << text;
  EXPECT_EQ(Count(text, "quit requested"), 0u) << text;
  EXPECT_EQ(Number(text, "page: koravelEventCb 239 "), Number(text, "kxCb type:239 stuff:"))
      << "the page hears the key the table holds";
  EXPECT_TRUE(Eventually([&] { return Count(ReadText(log), "restore request") >= 2; }, kProgramWait)) << ReadText(log);
  EXPECT_TRUE(Eventually([&] { return fs::is_empty(conf_ + "/drops"); }, kProgramWait));
  EXPECT_EQ(ReadText(invitation), bytes) << "the user's files stay as they were";
  EXPECT_EQ(ReadText(named), bytes);

  ::kill(first, SIGTERM);
  EXPECT_EQ(Ended(first), 0) << ReadText(log);
}

}  // namespace
