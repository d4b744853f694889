/*
 * The provider setup dialog; see pls.h.
 */
#include "pls.h"

#include <unistd.h>

#include <optional>

#include "ui_engine.h"
#include "utils_window.h"
#include "vu_json.h"
#include "vxec.h"

namespace vx::pls {

namespace {

std::mutex logMu;
std::shared_ptr<const vx::logger::Conf> moduleLog;

std::shared_ptr<const vx::logger::Conf> Log() {
  std::lock_guard<std::mutex> lock(logMu);
  if (!moduleLog) moduleLog = std::make_shared<const vx::logger::Conf>();
  return moduleLog;
}

std::string Quoted(const std::string &text) { return vu::JsonQuoted(text, vu::JsonQuoting::Page); }

/* The arguments of a native call, read by type. */
struct Args {
  std::vector<std::string> items;

  static std::optional<Args> Of(const std::string &argsJson) {
    auto items = vx::utils::SplitJsonArray(argsJson);
    if (!items) return std::nullopt;
    return Args{std::move(*items)};
  }
  std::optional<std::string> Text(size_t i) const {
    return i < items.size() ? vx::utils::JsonStringValue(items[i]) : std::nullopt;
  }
  std::optional<int64_t> Int(size_t i) const {
    return i < items.size() ? vx::utils::JsonIntValue(items[i]) : std::nullopt;
  }
  std::optional<int64_t> Function(size_t i) const {
    return i < items.size() ? ui::CallbackId(items[i]) : std::nullopt;
  }
};

vx::utils::UiResult NotSet(const char *native) {
  Log()->Verbf("%s params not set", native);
  return vx::utils::UiError(vx::VxError(VXEC_PARAMETER_NOT_SET, std::string(native) + " params not set"));
}

/* The window's width, and the heights the page may ask for. */
constexpr int kWidth = 350;
constexpr int64_t kMinHeight = 100;
constexpr int64_t kMaxHeight = 2000;

/* The folder of the running program; empty when its path cannot be read. */
std::string SelfDir() {
  const std::string exe = vx::utils::ExecutablePath();
  const size_t slash = exe.find_last_of('/');
  return slash == std::string::npos ? std::string() : exe.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

void SetLogger(std::shared_ptr<const vx::logger::Conf> conf) {
  std::lock_guard<std::mutex> lock(logMu);
  moduleLog = std::move(conf);
}

std::string ParamsJson(const Params &p) {
  std::string out = "{";
  out += "\"ProxySelection\":" + std::to_string(p.ProxySelection);
  out += ",\"ProxyHost\":" + Quoted(p.ProxyHost);
  out += ",\"ProxyPacFile\":" + Quoted(p.ProxyPacFile);
  out += ",\"ProxyUsername\":" + Quoted(p.ProxyUsername);
  out += ",\"ProxyPassword\":" + Quoted(p.ProxyPassword);
  out += ",\"Url\":" + Quoted(p.Url);
  out += ",\"Email\":" + Quoted(p.Email);
  out += ",\"Password\":" + Quoted(p.Password);
  out += ",\"Locale\":" + Quoted(p.Locale);
  out += std::string(",\"Inspect\":") + (p.Inspect ? "true" : "false");
  out += std::string(",\"Logging\":") + (p.Logging ? "true" : "false");
  return out + "}";
}

/* --- The natives ------------------------------------------------------------------------------ */

Dialog::Dialog(Params params, Validator validator, ProxyTester proxyTester, CallbackInvoker invoke)
    : params_(std::move(params)),
      validator_(std::move(validator)),
      proxyTester_(std::move(proxyTester)),
      invoke_(std::move(invoke)) {}

Dialog::~Dialog() { Join(); }

void Dialog::Join() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto &t : tasks) t.join();
}

void Dialog::Start(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mu_);
  tasks_.emplace_back(std::move(job));
}

Callback Dialog::CallbackOf(int64_t id) const {
  CallbackInvoker invoke = invoke_;
  return [invoke, id](const vx::utils::UiResult &result) {
    if (invoke) invoke(id, std::string("[").append(result.ToJson()).append("]"));
  };
}

vx::utils::UiResult Dialog::GetParams() const { return vx::utils::UiOk({{"data", ParamsJson(params_)}}); }

vx::utils::UiResult Dialog::GetPlsConfig(const std::string &argsJson) {
  auto a = Args::Of(argsJson);
  if (!a || a->items.size() < 9) return NotSet("getPlsConfig");
  Params entered;
  std::optional<std::string> texts[7];
  const size_t textAt[7] = {0, 1, 2, 4, 5, 6, 7};
  for (size_t i = 0; i < 7; ++i) {
    texts[i] = a->Text(textAt[i]);
    if (!texts[i]) return NotSet("getPlsConfig");
  }
  auto selection = a->Int(3);
  auto callback = a->Function(8);
  if (!selection || !callback) return NotSet("getPlsConfig");
  entered.Email = *texts[0];
  entered.Password = *texts[1];
  entered.Url = *texts[2];
  entered.ProxySelection = *selection;
  entered.ProxyHost = *texts[3];
  entered.ProxyPacFile = *texts[4];
  entered.ProxyUsername = *texts[5];
  entered.ProxyPassword = *texts[6];
  Callback done = CallbackOf(*callback);
  if (!validator_) {
    // Nothing can check the values: the page learns so instead of waiting.
    done(vx::utils::UiError(vx::VxError(VXEC_GENERAL, "no validator")));
    return vx::utils::UiOk();
  }
  Validator validator = validator_;
  Start([validator, entered, done] { validator(entered, done); });
  return vx::utils::UiOk();
}

vx::utils::UiResult Dialog::CheckProxyConf(const std::string &argsJson) {
  auto a = Args::Of(argsJson);
  if (!proxyTester_) {
    // Nothing tests the proxy: accepted as it is. The page's callback is
    // told so too, or its Save would wait for ever.
    if (a)
      for (const auto &item : a->items)
        if (auto id = ui::CallbackId(item)) CallbackOf(*id)(vx::utils::UiOk());
    return vx::utils::UiOk();
  }
  if (!a || a->items.size() < 6) return NotSet("checkProxyConf");
  auto selection = a->Int(0);
  std::optional<std::string> texts[4] = {a->Text(1), a->Text(2), a->Text(3), a->Text(4)};
  auto callback = a->Function(5);
  if (!selection || !callback) return NotSet("checkProxyConf");
  for (auto &t : texts)
    if (!t) return NotSet("checkProxyConf");
  const std::string server = *selection == 1 ? *texts[0] : "";
  const std::string pacFile = *selection == 2 ? *texts[1] : "";
  const std::string user = *selection != 0 ? *texts[2] : "";
  const std::string password = *selection != 0 ? *texts[3] : "";
  ProxyTester tester = proxyTester_;
  Callback done = CallbackOf(*callback);
  Start([tester, server, pacFile, user, password, done] { tester(server, pacFile, user, password, done); });
  return vx::utils::UiOk();
}

/* --- The window ------------------------------------------------------------------------------- */

vx::Error OpenDialog(ui::App &app, const Params &params, Validator validator, ProxyTester proxyTester,
                     WindowHook registerMore, std::function<void(std::shared_ptr<ui::Window>)> shown) {
  auto log = Log();
  log->Verbf("* Starting PLS dialog *");

  ui::WindowOptions options;
  options.title = "koravel";
  options.width = kWidth;
  options.height = 430;  // until the page has measured its content
  options.inspector = params.Inspect;
  // Driven only by a session the App was made for (a program started for
  // WebDriver), like the windows that follow it.
  options.automation = true;
  std::shared_ptr<ui::Window> win = app.CreateWindow(options);
  if (win == nullptr) return vx::vxerror::New(VXEC_GENERAL, "Failed creating window: no window");
  // In the middle of the screen, so that the dialogs it opens, centred
  // over it, are too.
  win->CenterOnOpener(kWidth, options.height);

  const std::string baseDir = SelfDir();
  if (baseDir.empty()) {
    win->Close();
    return vx::vxerror::New(VXEC_GENERAL, "failed getting basedir /proc/self/exe unreadable");
  }
  log->Verbf("PLS running in %s", baseDir);

  // Answers reach the page through the main thread, which also keeps the
  // window's last handle off the tasks' threads.
  std::weak_ptr<ui::Window> weak = win;
  // An accepted login ends the dialog: the host closes the window, since a
  // page the host loaded may not close its own window.
  Validator closing;
  if (validator)
    closing = [validator = std::move(validator), weak](const Params &entered, Callback done) {
      validator(entered, [done, weak](const vx::utils::UiResult &result) {
        done(result);
        if (result.IsOk())
          ui::App::PostToMain([weak] {
            if (auto w = weak.lock()) w->Close();
          });
      });
    };
  auto dialog = std::make_shared<Dialog>(params, std::move(closing), std::move(proxyTester),
                                         [weak](int64_t id, std::string argsJson) {
                                           ui::App::PostToMain([weak, id, argsJson = std::move(argsJson)] {
                                             if (auto w = weak.lock()) w->InvokeCallback(id, argsJson, true);
                                           });
                                         });
  auto answer = [](const vx::utils::UiResult &r) { return ui::Result::Ok(r.ToJson()); };
  win->DefineNative("getParams", [dialog, answer](const std::string &) { return answer(dialog->GetParams()); });
  win->DefineNative("getPlsConfig",
                    [dialog, answer](const std::string &args) { return answer(dialog->GetPlsConfig(args)); });
  win->DefineNative("checkProxyConf",
                    [dialog, answer](const std::string &args) { return answer(dialog->CheckProxyConf(args)); });
  // The page's content is as tall as its language and the messages it shows
  // make it; the window keeps its width and takes that height.
  win->DefineNative("fitHeight", [weak](const std::string &args) {
    auto a = Args::Of(args);
    auto height = a ? a->Int(0) : std::nullopt;
    if (!height || *height < kMinHeight || *height > kMaxHeight) return ui::Result::Ok(NotSet("fitHeight").ToJson());
    if (auto w = weak.lock()) {
      const ui::Window::Geometry g = w->GetGeometry();
      if (g.height != *height) w->Resize(g.width, static_cast<int>(*height));
    }
    return ui::Result::Ok(vx::utils::UiOk().ToJson());
  });
  vx::utils::Register(*win);
  if (registerMore) registerMore(*win);

  std::optional<ui::Result> loaded;
  win->OnLoaded([&loaded](const ui::Result &r) { loaded = r; });
  win->Load("app://pls/pls.html");
  while (!loaded && win->IsOpen()) app.Iterate(true);
  if (!loaded || !loaded->ok) {
    const std::string why = loaded ? loaded->error : std::string("the window closed");
    win->Close();
    dialog->Join();
    return vx::vxerror::New(VXEC_GENERAL, "Failed opening window: " + why);
  }
  win->Show();
  if (shown) shown(win);
  while (win->IsOpen()) app.Iterate(true);
  log->Verbf("* Ending PLS dialog *");
  // A login still being tried finishes before the caller looks at the
  // configuration; its answer goes nowhere.
  dialog->Join();
  return std::nullopt;
}

}  // namespace vx::pls
