/*
 * The natives of the desktop's side of the pages: file and folder
 * choosers, the file-system calls of the page scripts (stat, mkdir,
 * readdir, a folder copy, a free path), the documents folder, the browser
 * and the operations on the calling window (geometry, state, keep above),
 * plus the hand-over of files dropped from the file manager to the page.
 *
 * Paths from a page are outside input: every file-system native takes
 * absolute paths only, nothing here deletes a file of the user, and the
 * folder copy never overwrites (it finds a free name) and never follows a
 * symbolic link inside the tree it copies.
 *
 * The natives, as a page calls them (a rejected promise, or an exception
 * of native.sync, is the failure with its reason):
 *   stat(path)                        {mode, size, mtime} of what is at path, the
 *                                     link itself for a symbolic link; null when
 *                                     nothing is there
 *   mkdir(path)                       true; makes the missing folders of path
 *   readdir(path)                     the names in the folder, sorted
 *   findFreePath(path)                path when nothing is there, else the first
 *                                     free name(1)ext, name(2)ext, ... beside it
 *   copyFolder(source, destination)   {path, files, folders, skipped, failed}: the
 *                                     tree copied to destination or its free
 *                                     variant, leaving out hidden entries,
 *                                     symbolic links and special files
 *   documentsFolder()                 the user's documents folder
 *   openInBrowser(url)                true when the desktop's browser took the
 *                                     http or https address; false for another
 *                                     scheme or where no browser takes it (the
 *                                     page then tells the user)
 *   chooseFile(title?, folder?, filter?, multiple?)    a path, an array of paths
 *                                     with multiple, or null when none is chosen
 *   chooseSaveFile(title?, path?, filter?, extension?)  a path or null; path
 *                                     proposes folder and name
 *   chooseFolder(title?, folder?)     a path or null
 *   windowGeometry()                  {x, y, w, h} of the calling window
 *   setWindowGeometry(x, y, w, h)     true
 *   windowState()                     0 hidden, 1 shown, 2 minimized, 3 maximized,
 *                                     4 full screen
 *   setWindowState(state)             true
 *   setKeepAbove(on)                  the setting it had before
 *   raiseWindow()                     true; shows, raises and focuses the window
 *   beginWindowMove()                 whether the window now follows the pointer
 *                                     (main button down over it: a frameless
 *                                     window's own caption drags it)
 * A filter is the text "name|patterns|name|patterns..." with patterns
 * separated by ";" (for example "Archives|*.zip"). The window natives act
 * on the window whose page calls them, a dialog included.
 */
#ifndef VX_APPS_SHELL_NATIVES_HOST_H
#define VX_APPS_SHELL_NATIVES_HOST_H

namespace ui {
class Window;
}

namespace shell {

struct Shell;

/* The page function that gets files dropped onto a window from the file
 * manager, as onFilesDropped(paths, x, y) (see ui::Window::SetFileDropFunction). */
inline constexpr const char *kFilesDroppedFunction = "onFilesDropped";

/* Defines the natives above on `window` (they serve its dialogs too) and
 * hands dropped files to kFilesDroppedFunction. A folder copy still running
 * when the natives go (the window's native table is freed) is stopped and
 * joined. Main thread. */
void RegisterHostNatives(Shell &shell, ui::Window &window);

}  // namespace shell

#endif
