/*
 * The desktop's dark preference over GTK's settings, the pointer through
 * GDK's seat, keys through the X server's test extension and the pixels of a snapshot through GdkPixbuf
 * (desktop_scheme.h).
 */
#include "desktop_scheme.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

// Xlib last: its macros (None, Bool, Status) would rename what the other
// headers declare.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace pagetest {

// The settings object is shared by the whole process, so the choice stays in force for every later
// window until another call changes it.
void PreferDarkDesktop(bool dark) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

void PointAt(int x, int y) {
  GdkDisplay *display = gdk_display_get_default();
  if (display == nullptr) return;
  GdkDevice *pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  if (pointer == nullptr) return;
  gdk_device_warp(pointer, gdk_display_get_default_screen(display), x, y);
  // Xlib buffers requests, so without the flush the warp could sit unsent while the caller already
  // waits for its effect.
  gdk_display_flush(display);
}

bool PressKeys(const std::vector<std::string> &keys) {
  GdkDisplay *display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display *x = gdk_x11_display_get_xdisplay(display);
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(x, &event, &error, &major, &minor)) return false;
  for (const auto &name : keys) {
    const KeySym sym = XStringToKeysym(name.c_str());
    // Code 0 covers both an unknown name and a known symbol that no key of the current layout
    // carries. Names are resolved one by one, so keys before a bad one have already been issued
    // when this returns false.
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(x, sym);
    if (code == 0) return false;
    XTestFakeKeyEvent(x, code, True, CurrentTime);
    XTestFakeKeyEvent(x, code, False, CurrentTime);
  }
  // Waits until the server has processed the key requests; the focused window may still have to
  // handle the events.
  XSync(x, False);
  return true;
}

Pixels ReadPng(const std::string &path) {
  Pixels out;
  GdkPixbuf *image = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  if (image == nullptr) return out;
  const int channels = gdk_pixbuf_get_n_channels(image);
  if (gdk_pixbuf_get_colorspace(image) == GDK_COLORSPACE_RGB && gdk_pixbuf_get_bits_per_sample(image) == 8 &&
      channels >= 3) {
    out.width = gdk_pixbuf_get_width(image);
    out.height = gdk_pixbuf_get_height(image);
    // Rows can be padded, so the stride is not width * channels: with 5 RGB pixels and a stride of
    // 16, pixel (2, 1) starts at byte 16 + 6 = 22.
    const int stride = gdk_pixbuf_get_rowstride(image);
    const guchar *bytes = gdk_pixbuf_read_pixels(image);
    out.rgb.reserve(static_cast<size_t>(out.width) * out.height);
    for (int y = 0; y < out.height; ++y) {
      for (int x = 0; x < out.width; ++x) {
        const guchar *p = bytes + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * channels;
        // Bytes 1E, 22, 26 become 0x1E2226; a fourth channel, alpha, is dropped without blending.
        out.rgb.push_back(static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2]);
      }
    }
  }
  g_object_unref(image);
  return out;
}

}  // namespace pagetest
