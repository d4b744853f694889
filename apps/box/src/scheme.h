/*
 * The program's own URI scheme and its map of page resource boxes. Pages
 * load images of the engine through "koravel:" (koravel:///Logo.png is the
 * provider's logo); GetBox names the resource box behind the first path
 * segment of a page URL, for the host's own reads of page files.
 */
#ifndef VX_APPS_SHELL_SCHEME_H
#define VX_APPS_SHELL_SCHEME_H

#include <optional>
#include <string>
#include <string_view>

#include "ui_engine.h"
#include "utils.h"

namespace shell {

struct Shell;

/* The scheme's name. */
inline constexpr std::string_view kOwnScheme = "koravel";

/* The resource name a "koravel:" URL asks for: the text after
 * "koravel:" and one to three slashes; none for any other URL, for no
 * slash or more than three, and for an empty name. */
std::optional<std::string> OwnSchemeResource(std::string_view url);

/* Answers a "koravel:" URL with the engine's resource of that name
 * (Koravel::GetResource); none (a 404) when the URL is not of the scheme,
 * there is no engine yet or the engine has no such resource (logged).
 * Main thread. */
std::optional<ui::Resource> HandleBoxScheme(Shell &shell, const std::string &url);

/* Registers the scheme on the UI engine, answered by HandleBoxScheme.
 * Main thread, before the first window. */
void RegisterOwnScheme(Shell &shell, ui::App &app);

/* The reader of the resource box a page URL's first path segment names:
 * "tp", "ts", "css", "html" and "lang" their boxes of the same name,
 * "invite" the box "invitation", "utils" the page utilities' box and
 * "proxy" the proxy dialog's box; none for anything else or a box the
 * program lacks. Any thread. */
std::optional<vx::utils::BoxReader> GetBox(std::string_view segment);

}  // namespace shell

#endif
