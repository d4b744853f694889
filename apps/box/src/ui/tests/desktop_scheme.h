/*
 * What the page tests need of GTK itself: the desktop's preference for a
 * dark theme, which WebKit passes on to every open view as
 * prefers-color-scheme at once, the pixels of a window's snapshot, for
 * colours the page cannot read back (those of pseudo-elements), and the
 * pointer, for what the page shows under it (:hover), and the keyboard,
 * for keys given as a user gives them (through the X server, so that they
 * pass GTK's and the page's own handling). Apart from
 * the tests, so that only this file includes GTK. Main thread, after the
 * application is made.
 */
#ifndef VX_PAGES_TESTS_DESKTOP_SCHEME_H
#define VX_PAGES_TESTS_DESKTOP_SCHEME_H

#include <cstdint>
#include <string>
#include <vector>

namespace pagetest {

/* Makes the desktop prefer a dark theme (true) or not (false). */
void PreferDarkDesktop(bool dark);

/* Puts the desktop's pointer at (x, y) of the screen, as a move of the
 * mouse would: the window under it gets the move. */
void PointAt(int x, int y);

/* Presses and releases each key of `keys` in turn (X key names: "Left",
 * "End", "Escape", "a"), through the X server: the window that has the
 * keyboard focus gets them. False when a name is no key or the X server
 * takes no made-up input. */
bool PressKeys(const std::vector<std::string> &keys);

/* The pixels of an image, row by row, each as 0xRRGGBB. */
struct Pixels {
  int width = 0, height = 0;
  std::vector<uint32_t> rgb;
  /* The pixel at (x, y); 0 outside the image. */
  uint32_t At(int x, int y) const {
    return x < 0 || y < 0 || x >= width || y >= height ? 0 : rgb[static_cast<size_t>(y) * width + x];
  }
};

/* The pixels of the PNG file at `path` (a snapshot); none (width 0) when it
 * cannot be read. */
Pixels ReadPng(const std::string &path);

}  // namespace pagetest

#endif
