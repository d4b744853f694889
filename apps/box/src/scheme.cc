/*
 * The own scheme and the box map; see scheme.h.
 */
#include "scheme.h"

#include "shell.h"
#include "ui_boxes.h"

namespace shell {

// Serves page requests for engine resources and hands out readers of the page boxes. A URL of the
// own scheme passes from the callback set by RegisterOwnScheme to HandleBoxScheme, which cuts it
// down to a resource name with OwnSchemeResource and asks the engine; a failure at either step
// gives nullopt. GetBox stands apart: it maps a path segment to a box name and checks that the box
// exists before it returns a reader.
std::optional<std::string> OwnSchemeResource(std::string_view url) {
  const std::string prefix = std::string(kOwnScheme) + ":";
  if (url.size() < prefix.size() || url.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = url.substr(prefix.size());
  size_t slashes = 0;
  while (slashes < rest.size() && rest[slashes] == '/') ++slashes;
  if (slashes < 1 || slashes > 3 || slashes == rest.size()) return std::nullopt;
  return std::string(rest.substr(slashes));
}

std::optional<ui::Resource> HandleBoxScheme(Shell &shell, const std::string &url) {
  const auto name = OwnSchemeResource(url);
  if (!name) return std::nullopt;
  auto log = shell.Log();
  log->Verbf("retrieving '%s'", *name);
  if (shell.kxl == nullptr) {
    log->Verbf("Unable to load resource '%s' error: '%s'", *name, "no engine instance yet");
    return std::nullopt;
  }
  auto [bytes, err] = shell.kxl->GetResource(*name);
  if (err) {
    log->Verbf("Unable to load resource '%s' error: '%s'", *name, err->Error());
    return std::nullopt;
  }
  return ui::Resource{std::string(bytes.begin(), bytes.end()), ui::MimeTypeOf(*name)};
}

void RegisterOwnScheme(Shell &shell, ui::App &app) {
  // The callback holds shell by reference, so shell must outlive the registration.
  app.RegisterScheme(std::string(kOwnScheme), [&shell](const std::string &uri) { return HandleBoxScheme(shell, uri); });
}

std::optional<vx::utils::BoxReader> GetBox(std::string_view segment) {
  std::string box;
  if (segment == "tp" || segment == "ts" || segment == "css" || segment == "html" || segment == "lang" ||
      segment == "utils" || segment == "proxy")
    box = segment;
  else if (segment == "invite")
    box = "invitation";
  if (box.empty() || !ui::HasBox(box)) return std::nullopt;
  // box is captured by value because the reader outlives this call.
  return vx::utils::BoxReader([box](std::string_view path) { return ui::ReadBoxFile(box, path); });
}

}  // namespace shell
