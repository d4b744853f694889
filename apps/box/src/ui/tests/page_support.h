/*
 * What the page libraries' window tests share: the main loop run until a
 * condition holds, a window call waited for, scripts evaluated, texts
 * handed to a page and read back, a test's window opened on a page and
 * closed again, and a fake host for the natives every page calls. The
 * application itself is made by the environment of pages_test.cc, one for
 * the whole program.
 */
#ifndef VX_PAGES_TESTS_PAGE_SUPPORT_H
#define VX_PAGES_TESTS_PAGE_SUPPORT_H

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "desktop_scheme.h"
#include "main_loop.h"
#include "ui_engine.h"
#include "utils.h"
#include "utils_window.h"
#include "vu_json.h"

namespace pagetest {

/* Runs the main loop until pred holds (main_loop.h). */
using vxtest::RunUntil;

/* Starts a window call with `start` and runs the loop until its Done
 * comes; a failed result saying why when none comes: it timed out, or the
 * web process of a page ended. */
inline ui::Result Wait(const std::function<void(ui::Done)> &start) {
  auto result = std::make_shared<std::optional<ui::Result>>();
  start([result](const ui::Result &r) { *result = r; });
  if (auto came = RunUntil([&] { return result->has_value(); }); !came) return ui::Result::Fail(came.message());
  return **result;
}

/* Evaluates the function body `body` in the page; its answer as JSON text.
 * A failed evaluation fails the test. */
inline std::string EvalOk(const std::shared_ptr<ui::Window> &w, const std::string &body) {
  ui::Result r = Wait([&](ui::Done done) { w->Evaluate(body, std::move(done)); });
  EXPECT_TRUE(r.ok) << body.substr(0, 400) << ": " << r.error;
  return r.json;
}

/* A JSON (and script) string literal, to hand text to a page. */
inline std::string Q(std::string_view s) { return std::string("\"").append(vx::utils::JSONEscape(s)).append("\""); }

// The language tag a page's document names for the language id `lang` of
// the tables and settings: zh for cn, the others as they are.
inline std::string Tag(std::string_view lang) { return lang == "cn" ? "zh" : std::string(lang); }

/* Window options titled after the running test. */
inline ui::WindowOptions TestWindowOptions() {
  ui::WindowOptions options;
  options.title = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  return options;
}

/* The text of a JSON string argument, or the argument as written. */
inline std::string AsText(const std::string &arg) { return vx::utils::JsonStringValue(arg).value_or(arg); }

/* The arguments of a native call, each as JSON text; none when the text
 * is no array. */
inline std::vector<std::string> Args(const std::string &json) {
  return vx::utils::SplitJsonArray(json).value_or(std::vector<std::string>{});
}

/* A text as the page's JSON.stringify writes it (quotes, backslashes and
 * control characters escaped, nothing else), to compare with what a page
 * answers. */
inline std::string S(std::string_view text) { return vu::JsonQuoted(text); }

/* A text as Q writes it but with "<" and ">" as they are, as the pages'
 * answers carry them. */
inline std::string J(std::string_view text) {
  std::string out = Q(text);
  for (const auto &[from, to] : {std::pair{"\\u003c", "<"}, std::pair{"\\u003e", ">"}}) {
    for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at)) out.replace(at, 6, to);
  }
  return out;
}

/* A UI result object carrying the JSON text `data` (and the further
 * members `extra`, written as ",\"name\":value..."). */
inline std::string Ok(const std::string &data, const std::string &extra = "") {
  return R"({"status":"OK","data":)" + Q(data) + extra + "}";
}

/* A window for the running test, titled after it, with the utility
 * natives every shell window has unless `utilities` is false. */
inline std::shared_ptr<ui::Window> NewWindow(bool utilities = true) {
  auto w = ui::App::Current()->CreateWindow(TestWindowOptions());
  if (utilities) vx::utils::Register(*w);
  return w;
}

/* Keeps every dialog a page opens, once it is shown, in `into`, until
 * CloseAll. */
inline void CollectDialogs(std::vector<std::shared_ptr<ui::Window>> &into) {
  ui::App::Current()->OnDialog([&into](std::shared_ptr<ui::Window> d) { into.push_back(std::move(d)); });
}

/* Shows w, loads url (or, with html, shows html as the document of url)
 * and waits until the page has loaded. */
inline ui::Result OpenPage(const std::shared_ptr<ui::Window> &w, const std::string &url,
                           const std::optional<std::string> &html = std::nullopt) {
  w->Show();
  return Wait([&](ui::Done done) {
    w->OnLoaded(std::move(done));
    if (html) {
      w->LoadHtml(*html, url);
    } else {
      w->Load(url);
    }
  });
}

/* Stops collecting dialogs and closes every window; with waitGone, runs
 * the loop until they are gone. */
inline void CloseAll(bool waitGone = false) {
  ui::App::Current()->OnDialog(nullptr);
  for (auto &w : ui::App::Current()->Windows()) w->Close();
  if (waitGone) RunUntil([] { return ui::App::Current()->Windows().empty(); });
}

/* Runs the loop until the page in w has started (its body carries
 * data-ready="1"); a failure saying why when it does not: in time, or
 * because the web process of a page ended. */
inline ::testing::AssertionResult WaitReady(const std::shared_ptr<ui::Window> &w) {
  return RunUntil([&] {
    ui::Result r = Wait([&](ui::Done done) { w->Evaluate("return document.body?.dataset.ready === '1';", std::move(done)); });
    return r.ok && r.json == "true";
  });
}

/* Script helpers for evaluated bodies that measure colours: rgba(css) is
 * a computed colour (rgb(), rgba() or color(srgb ...) of color-mix) as
 * [r, g, b, a] with r, g, b from 0 to 255, lum(css) its relative luminance,
 * ratio(a, b) the contrast of two colours (1 to 21). */
inline const std::string kContrastJs = R"js(
      const rgba = (css) => {
        const n = css.match(/[\d.]+/g).map(Number);
        const scale = css.startsWith("color(") ? 255 : 1;
        return [n[0] * scale, n[1] * scale, n[2] * scale, n.length > 3 ? n[3] : 1];
      };
      const lum = (c) => {
        const lin = (v) => (v / 255 <= 0.03928 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4);
        const [r, g, b] = rgba(c);
        return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
      };
      const ratio = (a, b) => (Math.max(lum(a), lum(b)) + 0.05) / (Math.min(lum(a), lum(b)) + 0.05);
)js";

/* A script helper for evaluated bodies that measure colours, after
 * kContrastJs (or an rgba of the same kind): ground(el), what an element
 * is painted on, its own ground and its ancestors', each translucent one
 * laid over the one below it, as a CSS colour "rgb(r, g, b)". */
inline const std::string kGroundJs = R"js(
      const ground = (el) => {
        const layers = [];
        for (let e = el; e; e = e.parentElement) {
          const c = rgba(getComputedStyle(e).backgroundColor);
          if (c[3] > 0) layers.push(c);
          if (c[3] >= 1) break;
        }
        let [r, g, b] = [255, 255, 255];
        for (const [lr, lg, lb, a] of layers.reverse()) [r, g, b] = [lr * a + r * (1 - a), lg * a + g * (1 - a), lb * a + b * (1 - a)];
        return "rgb(" + [r, g, b].map(Math.round).join(", ") + ")";
      };
)js";

/* Script helpers for evaluated bodies: $ finds an element by id. */
inline const std::string kById = "const $ = (id) => document.getElementById(id);\n";

/* Script helpers for evaluated bodies in a dialog: until polls with a
 * deadline, press presses a message box's button (its text), pressLater
 * presses after the answer has left (for a button that closes the
 * dialog), and $ as in kById. */
inline const std::string kJsHelpers = R"(
const until = async (f) => {
  const end = Date.now() + 30000;
  for (;;) {
    const v = f();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out: " + f);
    await new Promise((r) => setTimeout(r, 10));
  }
};
const press = async (id) => {
  const b = await until(() => document.querySelector("dialog.vx-msgbox[open] button[data-id='" + id + "']"));
  const text = b.closest("dialog").querySelector(".vx-msgbox-content").textContent;
  b.click();
  return text;
};
const pressLater = async (id) => {
  const b = await until(() => document.querySelector("dialog.vx-msgbox[open] button[data-id='" + id + "']"));
  setTimeout(() => b.click(), 0);
  return b.closest("dialog").querySelector(".vx-msgbox-content").textContent;
};
)" + kById;

/* Gives w the keyboard focus, as the desktop gives it to a window the
 * user picks, and runs the loop until its page has it. */
inline ::testing::AssertionResult FocusWindow(const std::shared_ptr<ui::Window> &w) {
  w->Raise();
  return RunUntil([&] {
    ui::Result r = Wait([&](ui::Done done) { w->Evaluate("return document.hasFocus();", std::move(done)); });
    return r.ok && r.json == "true";
  });
}

/* The user's keys in a tabbed page: the element `id` of w (a text field,
 * or the tab control itself) on its tab, holding "abcdef" with the caret
 * after "c", gets the focus, then the user presses `keys` one by one. Per
 * key, as "caret tab": where the caret of the focused element is and
 * which tab is current once the key is up. Text of a failure when the
 * page fails or a key does not arrive. */
inline std::string KeysInTabs(const std::shared_ptr<ui::Window> &w, const std::string &id,
                              const std::vector<std::string> &keys) {
  ui::Result r = Wait([&](ui::Done done) {
    w->Evaluate(R"js(const { Tabs } = await import("app://tp/tabs.js");
      const el = document.getElementById()js" + Q(id) + R"js();
      const control = el.closest(".tabs");
      const tabs = Tabs.attach(control);
      if (el !== control) {
        tabs.current = el.closest(".tabs > :not(.strip)").id;
        el.value = "abcdef";
      }
      el.focus();
      if (el !== control) el.setSelectionRange(3, 3);
      if (!window.keysSeen) {
        document.addEventListener("keyup", () => {
          const at = document.activeElement;
          keysSeen.push((at.selectionStart ?? "-") + " " + Tabs.attach(document.querySelector(".tabs")).current);
        });
      }
      window.keysSeen = [];
      return document.activeElement === el;)js",
                std::move(done));
  });
  if (!r.ok || r.json != "true") return "not focused: " + (r.ok ? r.json : r.error);
  if (auto focused = FocusWindow(w); !focused) return std::string("no keyboard focus: ") + focused.message();
  std::string seen;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!PressKeys({keys[i]})) return "no such key: " + keys[i];
    const std::string want = std::to_string(i + 1);
    if (!RunUntil([&] {
          ui::Result n = Wait([&](ui::Done done) { w->Evaluate("return window.keysSeen.length;", std::move(done)); });
          return n.ok && n.json == want;
        })) {
      return "key " + keys[i] + " did not arrive";
    }
  }
  r = Wait([&](ui::Done done) { w->Evaluate("return window.keysSeen.join(\", \");", std::move(done)); });
  return r.ok ? AsText(r.json) : r.error;
}

/* The natives every page calls, over a test's state: the GUI settings in
 * a map (section, key), the program's version, and a log of the calls the
 * natives defined through Answer and Record saw. */
class FakeHost {
 public:
  using Settings = std::map<std::pair<std::string, std::string>, std::string>;
  using Answerer = std::function<std::string(const std::vector<std::string> &)>;

  Settings settings;
  std::vector<std::string> calls;
  std::string appVersion = "9.8.7";
  bool keepWrites = true;        // false: writeSetting answers OK and keeps nothing
  bool restoreBroken = false;    // what winRestoreBroken answers
  bool logLang = false;          // updateLang calls go to calls too, as "updateLang"
  std::string logWritesOf;       // writeSetting calls of this section go to calls too
  bool browser = true;           // whether openInBrowser finds a browser that takes the address
  std::vector<std::string> browsed;  // the addresses openInBrowser was given

  /* Defines readSetting and writeSetting over settings, winRestoreBroken,
   * isBrokenMac (false), getAppVersion, updateLang and openInBrowser
   * (over browser and browsed) on w, and the
   * geometry natives acting on the window that calls, as the program's
   * do (a dialog that fits itself shows once it is sized). */
  void Define(const std::shared_ptr<ui::Window> &w) {
    std::weak_ptr<ui::Window> registered = w;
    auto caller = [registered]() -> std::shared_ptr<ui::Window> {
      if (auto c = ui::App::Current()->CallingWindow()) return c;
      return registered.lock();
    };
    w->DefineNative("windowGeometry", [caller](const std::string &) {
      auto c = caller();
      if (!c) return ui::Result::Fail("windowGeometry: no window");
      const auto g = c->GetGeometry();
      return ui::Result::Ok("{\"x\":" + std::to_string(g.x) + ",\"y\":" + std::to_string(g.y) + ",\"w\":" +
                            std::to_string(g.width) + ",\"h\":" + std::to_string(g.height) + "}");
    });
    w->DefineNative("setWindowGeometry", [caller](const std::string &json) {
      auto a = Args(json);
      auto c = caller();
      if (a.size() != 4 || !c) return ui::Result::Fail("setWindowGeometry params");
      c->Move(std::stoi(AsText(a[0])), std::stoi(AsText(a[1])));
      c->Resize(std::stoi(AsText(a[2])), std::stoi(AsText(a[3])));
      return ui::Result::Ok("true");
    });
    w->DefineNative("readSetting", [this](const std::string &json) {
      auto a = Args(json);
      if (a.size() != 3) return ui::Result::Fail("readSetting params");
      auto it = settings.find({AsText(a[0]), AsText(a[1])});
      return ui::Result::Ok(Q(it == settings.end() ? AsText(a[2]) : it->second));
    });
    w->DefineNative("writeSetting", [this](const std::string &json) {
      auto a = Args(json);
      if (a.size() != 3) return ui::Result::Fail("writeSetting params");
      if (!logWritesOf.empty() && AsText(a[0]) == logWritesOf) Record("writeSetting", json);
      if (keepWrites) settings[{AsText(a[0]), AsText(a[1])}] = AsText(a[2]);
      return ui::Result::Ok(R"({"status":"OK"})");
    });
    w->DefineNative("winRestoreBroken", [this](const std::string &) { return ui::Result::Ok(restoreBroken ? "true" : "false"); });
    w->DefineNative("isBrokenMac", [](const std::string &) { return ui::Result::Ok("false"); });
    w->DefineNative("getAppVersion", [this](const std::string &) { return ui::Result::Ok(Q(appVersion)); });
    w->DefineNative("updateLang", [this](const std::string &) {
      if (logLang) calls.push_back("updateLang");
      return ui::Result::Ok(R"({"status":"OK"})");
    });
    w->DefineNative("openInBrowser", [this](const std::string &json) {
      auto a = Args(json);
      browsed.push_back(a.empty() ? "" : AsText(a[0]));
      return ui::Result::Ok(browser ? "true" : "false");
    });
  }

  /* Defines name on w answering fn(arguments); every call is logged as
   * name + its JSON arguments. */
  void Answer(const std::shared_ptr<ui::Window> &w, const std::string &name, Answerer fn) {
    w->DefineNative(name, [this, name, fn = std::move(fn)](const std::string &json) {
      Record(name, json);
      return ui::Result::Ok(fn(Args(json)));
    });
  }

  void Record(const std::string &name, const std::string &json) { calls.push_back(name + json); }

  /* A setting's value, "<none>" when it was never set. */
  std::string Setting(const std::string &section, const std::string &key) const {
    auto it = settings.find({section, key});
    return it == settings.end() ? "<none>" : it->second;
  }
};

}  // namespace pagetest

#endif  // VX_PAGES_TESTS_PAGE_SUPPORT_H
