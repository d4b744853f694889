/*
 * The page utilities on a window of the UI engine: the three natives every
 * page calls and the one that fits a dialog to its content, and the
 * resource boxes as a BoxGetter. A library of its own
 * (vxutils_window) over the UI engine, so that the rest of the utilities
 * serves programs and tests without a display. Main thread.
 */
#ifndef VX_SERVICES_UTILS_WINDOW_H
#define VX_SERVICES_UTILS_WINDOW_H

#include "utils.h"

namespace ui {
class Window;
}

namespace vx::utils {

/* The heights fitDialog takes. */
inline constexpr int kMinDialogHeight = 40;
inline constexpr int kMaxDialogHeight = 4000;

/* The module's handle once registered on a window. */
class Conf {
 public:
  /* The reader of the utilities' own resource box "utils" (the script
   * helpers and the error dialog). */
  BoxReader GetBox() const;
};

/* Defines the natives "inspect", "logging" and "log" on `window` (see
 * NativeInspect, NativeLogging, NativeLog): each answers a JSON value, "log"
 * with a wrong argument count the error object. Beside them "fitDialog"
 * for the error dialog and the other dialogs of the window's pages:
 * fitDialog(height) gives the calling window `height` (its content's
 * height, from kMinDialogHeight to kMaxDialogHeight) at its width, centred
 * over its opener (ui::Window::CenterOnOpener); it answers the success
 * object, or the error object with 77 for any other argument. Traces the
 * registration; a program without the box "utils" is traced at level 1. */
Conf Register(ui::Window &window);

/* A BoxGetter over the boxes registered in the program (the ones the app
 * scheme serves), for the host's own reads through LoadResource. */
BoxGetter AppBoxes();

}  // namespace vx::utils

#endif
