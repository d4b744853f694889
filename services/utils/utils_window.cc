/*
 * The page utilities' natives defined on a UI engine window: the three
 * every page calls and the dialogs' fit to their content. The bridge
 * hands a native its arguments as a JSON array text and sends its JSON
 * answer to the page; the answers are built by the natives of utils.cc.
 */
#include "utils_window.h"

#include <charconv>

#include "ui_boxes.h"
#include "ui_engine.h"
#include "vxec.h"

namespace vx::utils {

namespace {

constexpr std::string_view kUtilsBox = "utils";

std::optional<BoxReader> boxReader(std::string_view box) {
  if (!ui::HasBox(box)) return std::nullopt;
  return BoxReader([name = std::string(box)](std::string_view path) { return ui::ReadBoxFile(name, path); });
}

}  // namespace

BoxReader Conf::GetBox() const {
  std::optional<BoxReader> reader = boxReader(kUtilsBox);
  return reader ? *reader : BoxReader([](std::string_view) { return std::optional<std::string>(); });
}

BoxGetter AppBoxes() { return [](std::string_view box) { return boxReader(box); }; }

Conf Register(ui::Window &window) {
  const auto log = Logger();
  log->Verb("* Registering utils module *");
  if (!ui::HasBox(kUtilsBox)) log->Critf("resource box %s is not part of the program", kUtilsBox.data());
  window.DefineNative("inspect", [](const std::string &) { return ui::Result::Ok(ToJson(NativeInspect())); });
  window.DefineNative("logging", [](const std::string &) { return ui::Result::Ok(ToJson(NativeLogging())); });
  window.DefineNative("log", [](const std::string &argsJson) {
    const auto args = SplitJsonArray(argsJson);
    const auto answer = NativeLog(args ? *args : std::vector<JsonArg>{"", ""});
    if (const auto *error = std::get_if<UiResult>(&answer)) return ui::Result::Ok(error->ToJson());
    return ui::Result::Ok(ToJson(std::get<UiValue>(answer)));
  });
  window.DefineNative("fitDialog", [](const std::string &argsJson) {
    const auto args = SplitJsonArray(argsJson);
    int height = 0;
    const std::string_view text = args && args->size() == 1 ? std::string_view((*args)[0]) : std::string_view();
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), height);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || height < kMinDialogHeight ||
        height > kMaxDialogHeight) {
      return ui::Result::Ok(UiError(VxError(VXEC_INVALID_PARAMETER, "fitDialog takes one height in pixels")).ToJson());
    }
    ui::App *app = ui::App::Current();
    std::shared_ptr<ui::Window> caller = app != nullptr ? app->CallingWindow() : nullptr;
    if (caller == nullptr) return ui::Result::Fail("fitDialog: no calling window");
    caller->CenterOnOpener(caller->GetGeometry().width, height);
    return ui::Result::Ok(UiOk().ToJson());
  });
  return Conf{};
}

}  // namespace vx::utils
