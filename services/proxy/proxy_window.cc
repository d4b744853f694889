/*
 * The proxy dialog's registration on a UI engine window (proxy_window.h).
 */
#include "proxy_window.h"

#include "ui_boxes.h"
#include "ui_engine.h"
#include "utils_window.h"

namespace vx::proxy {

namespace {
constexpr std::string_view kProxyBox = "proxy";
}  // namespace

// The returned reader captures nothing, so it may outlive this handle.
vx::utils::BoxReader Conf::GetBox() const {
  return [](std::string_view path) -> std::optional<std::string> {
    // Checked on every read, so a missing box yields nullopt for any path.
    if (!ui::HasBox(kProxyBox)) return std::nullopt;
    return ui::ReadBoxFile(std::string(kProxyBox), path);
  };
}

Conf Register(ui::Window &window) {
  const auto log = vx::utils::Logger();
  log->Verb("* Registering proxy module *");
  // Only logged: registration still goes on. Passing data() to %s works because kProxyBox views a
  // whole, null-terminated literal.
  if (!ui::HasBox(kProxyBox)) log->Critf("resource box %s is not part of the program", kProxyBox.data());
  vx::utils::Register(window);
  return Conf{};
}

}  // namespace vx::proxy
