// A small program of ours for the WebDriver smoke test: one window with the
// test page and the native "add", started with automation allowed so that
// WebKitWebDriver can drive it.
#include <cstdio>

#include "ui_engine.h"

int main(int argc, char **argv) {
  ui::App::Options options;
  options.automation = true;
  ui::App app(&argc, &argv, options);
  ui::WindowOptions wo;
  wo.title = "automation";
  wo.automation = true;
  auto w = app.CreateWindow(wo);
  w->DefineNative("add", [](const std::string &args) {
    int a = 0, b = 0;
    if (std::sscanf(args.c_str(), "[%d,%d]", &a, &b) != 2) return ui::Result::Fail("add takes two numbers");
    return ui::Result::Ok(std::to_string(a + b));
  });
  w->OnClosed([&app] { app.Quit(); });
  w->Load("app://testpages/index.html");
  w->Show();
  app.Run();
  return 0;
}
