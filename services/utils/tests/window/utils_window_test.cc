/*
 * The natives on a real window under Xvfb, called by a page's script
 * through the bridge: answers, the argument rule of "log", and lines
 * reaching the logger's sink unchanged; the error dialog of the box
 * "utils" fitted to its content over the window that opened it.
 */
#include "utils_window.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "main_loop.h"
#include "ui_engine.h"

namespace {

using namespace vx::utils;

using vxtest::RunUntil;

// The process's one application, made by the first test that needs it.
ui::App &TheApp() {
  static ui::App *app = [] {
    static int argc = 1;
    static char name[] = "vxutils_window_tests";
    static char *args[] = {name, nullptr};
    static char **argv = args;
    return new ui::App(&argc, &argv);
  }();
  return *app;
}

// The JSON of what `body` returns in w's page.
std::string Eval(const std::shared_ptr<ui::Window> &w, const std::string &body) {
  std::optional<ui::Result> result;
  w->Evaluate(body, [&](const ui::Result &r) { result = r; });
  if (!RunUntil([&] { return result.has_value(); })) return "timed out";
  return result->ok ? result->json : "failed: " + result->error;
}

TEST(UtilsWindow, PageCallsInspectLoggingAndLog) {
  ui::App &app = TheApp();

  std::mutex mu;
  std::vector<std::string> lines;
  SetLogger(vx::logger::New(vx::logger::LogVerb, "", [&](vx::logger::LogLevel, const std::string &line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(line);
  }));
  SetInspect(true);

  auto window = app.CreateWindow(ui::WindowOptions{});
  const Conf conf = Register(*window);
  (void)conf;
  window->Show();
  std::optional<ui::Result> loaded;
  window->OnLoaded([&](const ui::Result &r) { loaded = r; });
  window->LoadHtml("<!doctype html><html><body>utils</body></html>", "app://utils-test/index.html");
  ASSERT_TRUE(RunUntil([&] { return loaded.has_value(); }));
  ASSERT_TRUE(loaded->ok) << loaded->error;

  const struct {
    const char *body, *json;
  } cases[] = {
      {"return await native.inspect();", "true"},
      {"return await native.logging();", "true"},
      {"return await native.log('page line \"q\" <b>');", "0"},
      {"return await native.log(12.5);", "0"},
      {"const r = await native.log(); return [r.status, r.ec, r.desc];",
       R"(["ERROR",77,"log takes exactly one parameter"])"},
      {"const r = await native.log('a', 'b'); return [r.status, r.ec, r.desc];",
       R"(["ERROR",77,"log takes exactly one parameter"])"},
      {"return native.sync.log('sync line');", "0"},
  };
  for (const auto &c : cases) {
    std::optional<ui::Result> result;
    window->Evaluate(c.body, [&](const ui::Result &r) { result = r; });
    ASSERT_TRUE(RunUntil([&] { return result.has_value(); })) << c.body;
    ASSERT_TRUE(result->ok) << c.body << ": " << result->error;
    EXPECT_EQ(result->json, c.json) << c.body;
  }

  std::lock_guard<std::mutex> lock(mu);
  std::vector<std::string> pageLines;
  for (const auto &l : lines)
    if (l.find("[HOST]") == std::string::npos) pageLines.push_back(l);
  EXPECT_EQ(pageLines, (std::vector<std::string>{"page line \"q\" <b>\n", "12.5\n", "sync line\n"}));
  window->Close();
  SetLogger(nullptr);
}

// The error dialog takes the height of its texts in the opener's language,
// whole and without empty room below them, and opens centred over the
// window that opened it. The native it calls takes one height in pixels.
TEST(UtilsWindow, ErrorDialogTakesItsContentsHeightCentredOverItsOpener) {
  ui::App &app = TheApp();
  ui::WindowOptions options;
  options.width = 700;
  options.height = 600;
  auto opener = app.CreateWindow(options);
  Register(*opener);
  opener->Show();
  opener->Move(300, 150);
  std::optional<ui::Result> loaded;
  opener->OnLoaded([&](const ui::Result &r) { loaded = r; });
  opener->LoadHtml("<!doctype html><html lang=\"en\"><body>opener</body></html>", "app://utils-test/index.html");
  ASSERT_TRUE(RunUntil([&] { return loaded.has_value(); }));
  ASSERT_TRUE(loaded->ok) << loaded->error;
  ASSERT_TRUE(RunUntil([&] {
    const ui::Window::Geometry g = opener->GetGeometry();
    return g.x == 300 && g.y == 150 && g.width == 700 && g.height == 600;
  }));

  std::shared_ptr<ui::Window> dialog;
  app.OnDialog([&](std::shared_ptr<ui::Window> d) { dialog = std::move(d); });
  const std::string fits = R"(
    const close = document.getElementById('close').getBoundingClientRect().bottom;
    const desc = document.getElementById('desc');
    return close <= window.innerHeight && window.innerHeight - close <= 24 && desc.scrollHeight <= desc.clientHeight + 1;)";
  const std::string measures = R"(
    return [document.getElementById('close').getBoundingClientRect().bottom, window.innerHeight,
            document.getElementById('desc').scrollHeight, document.getElementById('desc').clientHeight];)";
  const struct {
    const char *lang;
    int ec;
    const char *detail;
  } cases[] = {
      {"en", 301, R"({"boxname": "Alpha"})"},  // a message and no description
      {"de", 301, R"({"boxname": "Alpha"})"},
      {"en", 20, R"({"emails": "a@x.test, b@x.test", "provider": "https://provider.test"})"},  // and a description
      {"de", 20, R"({"emails": "a@x.test, b@x.test", "provider": "https://provider.test"})"},
  };
  int shortest = 0, tallest = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + std::to_string(c.ec));
    dialog = nullptr;
    ASSERT_EQ(Eval(opener, std::string("const u = await import('app://utils/utils.js'); u.utils.lang = '") + c.lang +
                               "'; u.openErrorDialog(" + std::to_string(c.ec) + ", " + c.detail + "); return true;"),
              "true");
    ASSERT_TRUE(RunUntil([&] { return dialog != nullptr; }));
    ASSERT_TRUE(RunUntil([&] { return Eval(dialog, "return document.body.dataset.ready === '1';") == "true"; }));
    EXPECT_EQ(Eval(dialog, "return document.documentElement.lang;"), std::string("\"") + c.lang + "\"");
    // Fitted: the window and its view at the height the page gave it (at
    // the opening height the texts may fit as well, with room to spare).
    int fitted = 0;
    EXPECT_TRUE(RunUntil([&] {
      fitted = std::atoi(Eval(dialog, "return Number(document.body.dataset.fitted ?? 0);").c_str());
      return fitted > 0 && dialog->GetGeometry().height == fitted &&
             Eval(dialog, "return window.innerHeight;") == std::to_string(fitted);
    })) << fitted << " " << dialog->GetGeometry().height << " " << Eval(dialog, measures);
    EXPECT_EQ(Eval(dialog, fits), "true") << Eval(dialog, measures);
    // Centred over the opener (700 x 600 at 300, 150), as far as pixels
    // halve.
    EXPECT_TRUE(RunUntil([&] {
      const ui::Window::Geometry g = dialog->GetGeometry();
      return std::abs(2 * g.x + g.width - (2 * 300 + 700)) <= 1 && std::abs(2 * g.y + g.height - (2 * 150 + 600)) <= 1;
    })) << dialog->GetGeometry().x << "," << dialog->GetGeometry().y << " " << dialog->GetGeometry().width << "x"
        << dialog->GetGeometry().height;
    const int height = dialog->GetGeometry().height;
    shortest = shortest == 0 ? height : std::min(shortest, height);
    tallest = std::max(tallest, height);
    dialog->Close();
  }
  EXPECT_LT(shortest, tallest) << "the height follows the texts";
  app.OnDialog(nullptr);

  for (const char *args : {"5", "5000", "'300'", "1.5", "", "300, 1"}) {
    EXPECT_EQ(Eval(opener, std::string("return (await native.fitDialog(") + args + ")).ec;"), "77") << args;
  }
  opener->Close();
}

}  // namespace
