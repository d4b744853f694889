/*
 * The three natives on a real window under Xvfb, called by a page's script
 * through the bridge: answers, the argument rule of "log", and lines
 * reaching the logger's sink unchanged.
 */
#include "utils_window.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "main_loop.h"
#include "ui_engine.h"

namespace {

using namespace vx::utils;

using vxtest::RunUntil;

TEST(UtilsWindow, PageCallsInspectLoggingAndLog) {
  static int argc = 1;
  static char name[] = "vxutils_window_tests";
  static char *args[] = {name, nullptr};
  static char **argv = args;
  ui::App app(&argc, &argv);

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

}  // namespace
