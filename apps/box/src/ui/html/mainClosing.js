// The main window's closing: what the page saves when the window goes (its
// geometry and the tree's expanded entries), the title-bar close the shell
// asks the page about, and the Quit button. A closing window cannot save
// any more (its page is gone at once), so every way out saves first.
"use strict";

import { ctx, writeSetting, windowSave, trayHide, trayQuit } from "app://ts/common.js";
import { log } from "app://utils/utils.js";

// Saves the window's geometry and the tree's state.
export function closing() {
  windowSave(window, "mainWin");
  writeSetting("mainWin", "treeState", String(ctx.treeState ?? "[]"));
}

// The title-bar close, refused by the shell, which calls this: the page
// saves, and hides the window while the tray icon is there (`hide`);
// without one the shell closes the window once this has returned.
export function closeRequest(hide = true) {
  log("page: closeRequest %s", hide ? "hide" : "close");
  closing();
  if (hide !== false) trayHide();
}

// The Quit button: saves and closes the window, which ends the program.
export function quit() {
  log("page: quit");
  closing();
  trayQuit();
}
