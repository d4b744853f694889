/*
 * The proxy dialog on a window of the UI engine. The dialog is the page
 * /proxy/proxy.html of the resource box "proxy"; its opener (the provider
 * setup dialog, or the settings through common.js) opens it with the
 * parameter record whose extraArgs hold Selection, Server, PacFile,
 * Username, Password and the functions Save(values, statusCb) and Reset().
 * The page only edits those values and hands them to Save or Reset; the
 * opener tests (proxy.h) and stores them. A library of its own
 * (vxproxy_window) over the UI engine, so the tester serves programs and
 * tests without a display. Main thread.
 */
#ifndef VX_SERVICES_PROXY_PROXY_WINDOW_H
#define VX_SERVICES_PROXY_PROXY_WINDOW_H

#include "utils.h"

namespace ui {
class Window;
}

namespace vx::proxy {

/* The module's handle once registered on a window. */
class Conf {
 public:
  /* The reader of the resource box "proxy". */
  vx::utils::BoxReader GetBox() const;
};

/* Traces "* Registering proxy module *", registers the page utilities on
 * `window` (the dialog's page calls their natives) and returns the handle;
 * a program without the box "proxy" is traced at level 1. */
Conf Register(ui::Window &window);

}  // namespace vx::proxy

#endif  // VX_SERVICES_PROXY_PROXY_WINDOW_H
