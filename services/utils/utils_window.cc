/*
 * The page utilities' natives defined on a UI engine window. The bridge
 * hands a native its arguments as a JSON array text and sends its JSON
 * answer to the page; the answers are built by the natives of utils.cc.
 */
#include "utils_window.h"

#include "ui_boxes.h"
#include "ui_engine.h"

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
  return Conf{};
}

}  // namespace vx::utils
