/*
 * The desktop's dark preference over GTK's settings (desktop_scheme.h).
 */
#include "desktop_scheme.h"

#include <gtk/gtk.h>

namespace pagetest {

void PreferDarkDesktop(bool dark) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

}  // namespace pagetest
