// Windows over a modal dialog take the user's input, given as a user gives
// it: through the X server (XTest), so that it passes GTK's event dispatch
// and its grabs. A window whose page's web process ends loads its page
// again, its dialogs close, and a test's wait that the end cuts short
// fails at once, naming it. The App is the one ui_engine_test.cc makes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main_loop.h"
#include "ui_engine.h"
#include "ui_engine_internal.h"
#include "web_processes.h"

// Xlib last: its macros (None, Bool, Status) would rename what the other
// headers declare.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using vxtest::PageEnd;
using vxtest::RunUntil;

ui::Result Wait(const std::function<void(ui::Done)> &start) {
  auto result = std::make_shared<std::optional<ui::Result>>();
  start([result](const ui::Result &r) { *result = r; });
  if (auto came = RunUntil([&] { return result->has_value(); }); !came) return ui::Result::Fail(came.message());
  return **result;
}

ui::Result Eval(const std::shared_ptr<ui::Window> &w, const std::string &body) {
  return Wait([&](ui::Done done) { w->Evaluate(body, std::move(done)); });
}

std::shared_ptr<ui::Window> OpenPage(const std::string &url) {
  ui::WindowOptions options;
  options.title = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  options.width = 200;
  options.height = 150;
  auto w = ui::App::Current()->CreateWindow(options);
  w->Show();
  ui::Result r = Wait([&](ui::Done done) {
    w->OnLoaded(std::move(done));
    w->Load(url);
  });
  EXPECT_TRUE(r.ok) << r.error;
  return w;
}

// Ends, as the system's memory killer would, every web process this
// program started (the windows of a test share few of them); how many.
int KillWebProcesses() {
  int killed = 0;
  for (const pid_t pid : vxtest::WebProcessesOf(getpid())) {
    if (kill(pid, SIGKILL) == 0) ++killed;
  }
  return killed;
}

// The names of the threads of every web process this program started.
std::vector<std::string> WebProcessThreads() {
  std::vector<std::string> names;
  for (const pid_t pid : vxtest::WebProcessesOf(getpid())) {
    std::error_code gone;
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", gone)) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      if (std::getline(comm, name)) names.push_back(name);
    }
  }
  return names;
}

class WindowLife : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::App::Current()->OnDialog([this](std::shared_ptr<ui::Window> d) { dialogs_.push_back(std::move(d)); });
  }
  void TearDown() override {
    ui::App::Current()->OnDialog(nullptr);
    for (auto &w : ui::App::Current()->Windows()) w->Close();
    if (x_ != nullptr) XCloseDisplay(x_);
  }

  // Opens the input page from the window `opener` under the window name
  // `name`, and gives the dialog once its page has started.
  std::shared_ptr<ui::Window> OpenFrom(const std::shared_ptr<ui::Window> &opener, const std::string &name) {
    const size_t before = dialogs_.size();
    EXPECT_TRUE(Eval(opener, "window.open('input.html', '" + name + "', 'width=200,height=150'); return true").ok);
    if (!RunUntil([&] { return dialogs_.size() > before; })) return nullptr;
    auto dialog = dialogs_.back();
    EXPECT_TRUE(RunUntil([&] { return Eval(dialog, "return Array.isArray(window.seen)").json == "true"; })) << name;
    return dialog;
  }

  // Puts w at x, y of the screen (no window manager runs under the test's
  // X server), and waits until the X server has it there.
  void Place(const std::shared_ptr<ui::Window> &w, int x, int y) {
    w->Resize(200, 150);
    w->Move(x, y);
    EXPECT_TRUE(RunUntil([&] {
      gdk_display_sync(gdk_display_get_default());
      GdkWindow *gdk = gtk_widget_get_window(GTK_WIDGET(ui::ToplevelOf(*w)));
      int ox = -1, oy = -1;
      if (gdk != nullptr) gdk_window_get_origin(gdk, &ox, &oy);
      return ox == x && oy == y;
    })) << w->Title();
  }

  // The user's click at the middle of w, through the X server.
  void Click(const std::shared_ptr<ui::Window> &w) { Click(GTK_WIDGET(ui::ToplevelOf(*w))); }
  // The user's click at the middle of the widget `at` (shown).
  void Click(GtkWidget *at) {
    GdkWindow *gdk = gtk_widget_get_window(gtk_widget_get_toplevel(at));
    ASSERT_NE(gdk, nullptr);
    int x = 0, y = 0, ox = 0, oy = 0;
    gtk_widget_translate_coordinates(at, gtk_widget_get_toplevel(at), gtk_widget_get_allocated_width(at) / 2,
                                     gtk_widget_get_allocated_height(at) / 2, &x, &y);
    gdk_window_get_origin(gdk, &ox, &oy);
    Display *d = X();
    XTestFakeMotionEvent(d, -1, ox + x, oy + y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
  }

  // The user's key `key` (XK_Return by default), to the window that has
  // the keyboard focus.
  void PressReturn(KeySym key = XK_Return) {
    Display *d = X();
    const KeyCode code = XKeysymToKeycode(d, key);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XSync(d, False);
  }

  Display *X() {
    if (x_ == nullptr) x_ = XOpenDisplay(nullptr);
    EXPECT_NE(x_, nullptr);
    return x_;
  }

  std::vector<std::shared_ptr<ui::Window>> dialogs_;
  Display *x_ = nullptr;
};

// A modal dialog holds off its opener, and only it: the window its page
// opens (the error window over a dialog) and a notification its opener
// shows meanwhile take the user's clicks, and the window that has the
// focus its keys. A modal dialog of a modal dialog holds off that one.
// The windows carry the names the pages give them (a dialog and the error
// window both fit themselves).
TEST_F(WindowLife, WindowsOverAModalDialogTakeTheUsersClicksAndKeys) {
  auto main = OpenPage("app://testpages/input.html");
  auto modal = OpenFrom(main, "modal-fit-dialog1-1-a");
  ASSERT_NE(modal, nullptr);
  auto error = OpenFrom(modal, "window-fit-vxerror-2-b");
  ASSERT_NE(error, nullptr);
  auto notify = OpenFrom(main, "notify-1");
  ASSERT_NE(notify, nullptr);
  Place(main, 0, 0);
  Place(modal, 220, 0);
  Place(error, 440, 0);
  Place(notify, 660, 0);
  // How many clicks and keys a window's page has seen.
  auto seen = [](const std::shared_ptr<ui::Window> &w) {
    ui::Result r = Eval(w, "return [window.seen.filter((e) => e === 'click').length, "
                           "window.seen.filter((e) => e.startsWith('key:')).join()].join(' ')");
    return r.ok ? r.json : "(" + r.error + ")";
  };

  // The held-off window first: once a later click has reached its own
  // window, the first one has been dealt with.
  Click(main);
  struct Case {
    const char *what;
    std::shared_ptr<ui::Window> window;
  };
  for (const Case &c : {Case{"the error window over the dialog", error}, Case{"a notification", notify},
                        Case{"the dialog under a window beside it", modal}}) {
    Click(c.window);
    EXPECT_TRUE(RunUntil([&] { return seen(c.window) == "\"1 \""; })) << c.what << ": " << seen(c.window);
  }
  EXPECT_EQ(seen(main), "\"0 \"") << "the modal dialog's opener";

  // Keys go where the user clicked last (no window manager moves the
  // focus under the test's X server: the pointer's window has it).
  error->Raise();
  Click(error);
  PressReturn();
  EXPECT_TRUE(RunUntil([&] { return seen(error) == "\"2 key:Enter\""; })) << seen(error);
  EXPECT_EQ(seen(modal), "\"1 \"");

  // A modal dialog of the error window holds off the error window, not the
  // dialog under it.
  auto box = OpenFrom(error, "modal-box-1");
  ASSERT_NE(box, nullptr);
  Place(box, 0, 200);
  Click(error);
  Click(box);
  EXPECT_TRUE(RunUntil([&] { return seen(box) == "\"1 \""; })) << seen(box);
  Click(modal);
  EXPECT_TRUE(RunUntil([&] { return seen(modal) == "\"2 \""; })) << seen(modal);
  EXPECT_EQ(seen(error), "\"2 key:Enter\"");
  EXPECT_EQ(seen(main), "\"0 \"");
}

// Without a window manager (none runs under the test's X server), a window
// a page opens for the user takes the keyboard as it shows, though the
// focus was in the dialog under it: Escape meant for the error window does
// not reach (and close) the dialog. A notification leaves the keys where
// they are. Once the error window has gone, the keys go to the dialog again.
TEST_F(WindowLife, AWindowAPageOpensTakesTheKeysAsItShowsButANotificationDoesNot) {
  auto main = OpenPage("app://testpages/input.html");
  auto modal = OpenFrom(main, "modal-fit-dialog1-1-a");
  ASSERT_NE(modal, nullptr);
  Place(main, 0, 0);
  Place(modal, 220, 0);
  auto keys = [](const std::shared_ptr<ui::Window> &w) {
    ui::Result r = Eval(w, "return window.seen.filter((e) => e.startsWith('key:')).join()");
    return r.ok ? r.json : "(" + r.error + ")";
  };
  // The user works in the dialog: it has the focus and the pointer.
  modal->Raise();
  Click(modal);
  PressReturn(XK_a);
  ASSERT_TRUE(RunUntil([&] { return keys(modal) == "\"key:a\""; })) << keys(modal);

  auto notify = OpenFrom(main, "notify-1");
  ASSERT_NE(notify, nullptr);
  Place(notify, 660, 0);
  PressReturn(XK_b);
  EXPECT_TRUE(RunUntil([&] { return keys(modal) == "\"key:a,key:b\""; })) << keys(modal);

  auto error = OpenFrom(modal, "window-fit-vxerror-2-b");
  ASSERT_NE(error, nullptr);
  Place(error, 440, 0);
  PressReturn(XK_Escape);
  EXPECT_TRUE(RunUntil([&] { return keys(error) == "\"key:Escape\""; })) << keys(error);
  EXPECT_EQ(keys(modal), "\"key:a,key:b\"");
  EXPECT_EQ(keys(notify), "\"\"");

  error->Close();
  ASSERT_TRUE(RunUntil([&] { return !error->IsOpen(); }));
  PressReturn(XK_c);
  EXPECT_TRUE(RunUntil([&] { return keys(modal) == "\"key:a,key:b,key:c\""; })) << keys(modal);
}

// When the web process behind the windows ends (killed here as the
// system's memory killer kills), the host's window loads its page again,
// with the natives of the host still there, its dialog closes, and the log
// says why.
TEST_F(WindowLife, AWindowWhosePageEndsLoadsItAgainAndItsDialogCloses) {
  std::vector<std::string> log;
  ui::App::Current()->SetLogger([&](int, const std::source_location &, const std::string &line) { log.push_back(line); });
  auto main = OpenPage("app://testpages/input.html");
  main->DefineNative("twice", [](const std::string &args) { return ui::Result::Ok(args.substr(1, args.size() - 2) + "0"); });
  ASSERT_TRUE(Eval(main, "window.marker = 'before'; return true").ok);
  auto dialog = OpenFrom(main, "modal-1");
  ASSERT_NE(dialog, nullptr);
  const int before = ui::App::Current()->EndedPages().count;

  ASSERT_GT(KillWebProcesses(), 0);
  EXPECT_TRUE(RunUntil([&] { return !dialog->IsOpen(); }, vxtest::kWaitLimit, PageEnd::Awaited));
  EXPECT_TRUE(RunUntil(
      [&] {
        ui::Result r = Eval(main, "return [typeof window.marker, Array.isArray(window.seen), await native.twice(4)]");
        return r.ok && r.json == R"(["undefined",true,40])";
      },
      vxtest::kWaitLimit, PageEnd::Awaited));
  EXPECT_TRUE(main->IsOpen());

  auto ends = ui::App::Current()->EndedPages();
  EXPECT_GE(ends.count, before + 2) << "the window and its dialog";
  EXPECT_NE(ends.last.find("it crashed"), std::string::npos) << ends.last;
  EXPECT_NE(ends.last.find("app://testpages/input.html"), std::string::npos) << ends.last;
  auto said = [&](const std::string &what) {
    for (const auto &line : log) {
      if (line.find("ended: it crashed") != std::string::npos && line.find(what) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(said("loading its page again"));
  EXPECT_TRUE(said("the dialog closes"));
  ui::App::Current()->SetLogger({});
}

// A page that keeps ending is not loaded again: after the fourth end within
// a minute the window shows, in place of the page's last frame, the notice
// the host set and its button, which the user's click (through the X
// server) closes the window with; the host learns it as from any close.
TEST_F(WindowLife, AWindowWhosePageKeepsEndingSaysSoAndItsButtonClosesIt) {
  auto main = OpenPage("app://testpages/input.html");
  main->SetPageLostNotice("The window cannot be shown. Quit and start again.", "Quit now");
  bool closed = false;
  main->OnClosed([&] { closed = true; });
  Place(main, 0, 0);
  main->Resize(400, 300);
  for (int end = 1; end <= 4; ++end) {
    ASSERT_GT(KillWebProcesses(), 0) << end;
    if (end < 4) {
      ASSERT_TRUE(RunUntil([&] { return Eval(main, "return Array.isArray(window.seen)").json == "true"; },
                           vxtest::kWaitLimit, PageEnd::Awaited))
          << "loaded again after end " << end;
    }
  }
  ASSERT_TRUE(RunUntil([&] { return main->IsPageLost(); }, vxtest::kWaitLimit, PageEnd::Awaited));
  GtkWidget *notice = gtk_bin_get_child(GTK_BIN(ui::ToplevelOf(*main)));
  ASSERT_TRUE(GTK_IS_BOX(notice));
  GList *parts = gtk_container_get_children(GTK_CONTAINER(notice));
  ASSERT_EQ(g_list_length(parts), 2u);
  GtkWidget *label = GTK_WIDGET(parts->data), *button = GTK_WIDGET(parts->next->data);
  g_list_free(parts);
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), "The window cannot be shown. Quit and start again.");
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), "Quit now");
  // The texts follow the host's language when it changes.
  main->SetPageLostNotice("Das Fenster kann nicht angezeigt werden.", "Beenden");
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), "Beenden");

  ASSERT_TRUE(RunUntil([&] { return gtk_widget_get_mapped(button) && gtk_widget_get_allocated_width(button) > 1; }));
  Click(button);
  EXPECT_TRUE(RunUntil([&] { return closed; }, vxtest::kWaitLimit, PageEnd::Awaited));
  EXPECT_FALSE(main->IsOpen());
}

// A test waiting for a page whose web process ends learns it at once, with
// the window and the reason, instead of waiting out its limit.
TEST_F(WindowLife, AWaitForAPageWhoseWebProcessEndsFailsAtOnceSayingSo) {
  auto main = OpenPage("app://testpages/input.html");
  bool killed = false;
  auto waited = RunUntil([&] {
    if (!killed) killed = KillWebProcesses() > 0;
    return false;
  });
  ASSERT_TRUE(killed);
  EXPECT_FALSE(waited);
  const std::string said = waited.message();
  EXPECT_NE(said.find("web process of a page ended"), std::string::npos) << said;
  EXPECT_NE(said.find("it crashed"), std::string::npos) << said;
  EXPECT_NE(said.find("app://testpages/input.html"), std::string::npos) << said;
  // The page comes back for what follows.
  EXPECT_TRUE(RunUntil([&] { return Eval(main, "return Array.isArray(window.seen)").json == "true"; },
                       vxtest::kWaitLimit, PageEnd::Awaited));
}

// Where no GPU would draw (no DRM render node, as under Xvfb), the pages
// are painted on the CPU: no GL runs in the web process, so Mesa's
// software GL neither slows the painting nor crashes its threads.
TEST_F(WindowLife, WithoutAGpuPagesArePaintedWithoutGl) {
  bool gpu = false;
  std::error_code none;
  for (const auto &node : std::filesystem::directory_iterator("/dev/dri", none)) {
    gpu = gpu || (node.path().filename().string().rfind("renderD", 0) == 0 && access(node.path().c_str(), R_OK | W_OK) == 0);
  }
  if (gpu) GTEST_SKIP() << "this machine has a GPU render node";
  auto main = OpenPage("app://testpages/input.html");
  // Painted: a snapshot takes the page's drawing.
  const auto png = std::filesystem::temp_directory_path() / ("vxui-gl-" + std::to_string(getpid()) + ".png");
  ui::Result shot = Wait([&](ui::Done done) { main->Snapshot(png.string(), std::move(done)); });
  std::filesystem::remove(png, none);
  ASSERT_TRUE(shot.ok) << shot.error;
  const auto threads = WebProcessThreads();
  ASSERT_FALSE(threads.empty());
  for (const auto &name : threads) {
    for (const char *gl : {"SkiaGPUWorker", "llvmpipe", "eadedCompositor"}) {
      EXPECT_EQ(name.find(gl), std::string::npos) << name;
    }
  }
}

}  // namespace
