/*
 * What the engine's other source files need of a window's GTK side. Not
 * for use outside the engine.
 */
#ifndef VX_APPS_UIENGINE_UI_ENGINE_INTERNAL_H
#define VX_APPS_UIENGINE_UI_ENGINE_INTERNAL_H

#include <gtk/gtk.h>

namespace ui {

class Window;

/* The window's GTK top-level, or null once it is closed. Main thread. */
GtkWindow *ToplevelOf(Window &window);

}  // namespace ui

#endif
