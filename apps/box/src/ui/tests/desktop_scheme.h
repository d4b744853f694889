/*
 * The desktop's colour scheme for the page tests: GTK's preference for a
 * dark theme, which WebKit passes on to every open view as
 * prefers-color-scheme at once. Apart from the tests, so that only this
 * file includes GTK. Main thread, after the application is made.
 */
#ifndef VX_PAGES_TESTS_DESKTOP_SCHEME_H
#define VX_PAGES_TESTS_DESKTOP_SCHEME_H

namespace pagetest {

/* Makes the desktop prefer a dark theme (true) or not (false). */
void PreferDarkDesktop(bool dark);

}  // namespace pagetest

#endif
