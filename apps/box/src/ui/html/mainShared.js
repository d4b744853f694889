// What the main window's modules share: the page state beside ctx (whose
// fields for this page are set up here), the start's latches, the
// notification popup and sink, the small helpers every view calls
// (natives, pages, the browser and the desktop's programs, engine lists),
// and the table of the calls
// that go up to a module above. Holds no view of its own.
//
// The page's modules import only modules below them (main.js, the page's
// module, is the top; this one the bottom and imports none of them), so
// this one is evaluated first and ctx is set up before any other runs.
"use strict";

import {
  ctx,
  openDialog,
  openWindow,
  nativeCaller,
  readSetting,
  writeSetting,
  WindowState,
  openInBrowser,
  langX,
} from "app://ts/common.js";
import { parseResults, log, msgBox } from "app://utils/utils.js";
import { Lang } from "app://tp/lang.js";
import { Notifications } from "app://tp/notifications.js";

// A native's answer; a call that throws answers as the stand-in given here.
export const call = nativeCaller(() => null);

export const kTitle = "koravel Manager";

export const $ = (id) => document.getElementById(id);
export const text = (key, value) => Lang.text(key, value) ?? String(key);
export const has = (bits, flag) => (Number(bits) & flag) !== 0;

// The page state of the main window in ctx, set up once for all its
// modules.
const defaults = {
  lastTreePath: "",
  currentBoxPath: "",
  currentFileId: 0,
  treeState: "[]",
  uid: "",
  lastSaveAsFolder: "",
  boxRoot: "",
  lastWindowState: WindowState.Shown,
  diagnostics: false,
  notifier: null,
  boxStats: {},
  syncing: false,
  oldData: [],
  Versions: { List: [] },
};
for (const [key, value] of Object.entries(defaults)) if (!(key in ctx)) ctx[key] = value;
// common.js's ctx has a title already (empty), which this page's replaces.
ctx.windowTitle = "mainWin";

// A step of the start that happens once, and a promise of it: the start
// awaits wait() and runs no timer meanwhile. The step is also readable as
// the flag ctx[name] (read-only), which only set() turns on.
function latch(name) {
  let open;
  let isSet = false;
  const done = new Promise((resolve) => (open = resolve));
  Object.defineProperty(ctx, name, { get: () => isSet, enumerable: true, configurable: true });
  return {
    get isSet() {
      return isSet;
    },
    set() {
      isSet = true;
      open();
    },
    wait: () => done,
  };
}

// The file table was filled for the first time (mainFiles.js sets it).
export const guiUp = latch("guiUp");
// The engine has started (its event 247).
export const boxUp = latch("boxUp");

// Page state of the views beside ctx.
export const view = {
  setUp: false,
  tree: null,
  fileBody: null,
  versionBody: null,
  requestedPath: null, // the folder asked for last (stale answers are dropped)
  versionsFor: 0, // the file whose versions were asked for last
  menu: null, // the open context menu {el, kind, row, treeEntry, returnFocus}
};

// The file table's rows of entries (notes aside), and those selected.
export const fileRows = () => Array.from(view.fileBody?.rows ?? []).filter((r) => r.hasAttribute("fileId"));
export const selectedRows = () => fileRows().filter((r) => r.classList.contains("selected"));

// ---------------------------------------------------------------------------
// Notifications

let popup = null;

const intOrNull = (text) => (/^-?\d+$/.test(String(text ?? "").trim()) ? Number.parseInt(text, 10) : null);

// The notification popup, made on first use at its stored place.
export function notifier() {
  if (popup) return popup;
  popup = new Notifications();
  popup.setLogger(null, log);
  popup.setHeadLineCallBack(
    (r) => Lang.translate("Notification header", r) ?? String(r?.current) + "/" + String(r?.count),
  );
  const x = intOrNull(readSetting("notificationWin", "x", ""));
  const y = intOrNull(readSetting("notificationWin", "y", ""));
  if (x !== null && y !== null) popup.setLocation(x, y);
  popup.setCloseCallBack((at) => {
    writeSetting("notificationWin", "x", at.x);
    writeSetting("notificationWin", "y", at.y);
    writeSetting("notificationWin", "s", WindowState.Shown);
  });
  ctx.notifier = popup;
  return popup;
}

// Where the views' notifications go: `sink(level, text)` when set (a
// test's recorder), else the page's notification popup.
export const notifications = { sink: null };

export function notify(level, message) {
  if (typeof notifications.sink === "function") {
    notifications.sink(level, message);
    return;
  }
  const n = notifier();
  if (n && typeof n[level] === "function") n[level](message);
  else log("notification (%s): %s", level, message);
}

// ---------------------------------------------------------------------------
// Helpers

// The browser, for the views (common.js's).
export { openInBrowser };

// Opens a file or folder with the desktop's program for it (the native
// open); where no program takes it, the user is told so, with its path.
export function openWithDesktop(path) {
  return call("open", path, (r) => {
    if (r?.status !== "OK" || r.data !== false) return;
    log("no program opened %s", path);
    msgBox("warning", text("No program", path), langX(kTitle));
  });
}

// A synchronous native's answer; undefined when it throws.
export function syncNative(name, ...args) {
  try {
    return native.sync[name](...args);
  } catch (e) {
    log("%s failed: %s", name, e.message);
    return undefined;
  }
}

export const isBigMode = () => syncNative("isBigMode") === true;

// Opens a dialog or window of a later page by its URL; never throws (the
// page may not be there yet).
export function openPage(name, extraArgs, windowTitle, modal = true) {
  const url = "app://html/" + name + ".html";
  try {
    if (modal) return openDialog(url, extraArgs, windowTitle).catch((e) => log("dialog %s: %s", url, e.message));
    return openWindow(url, extraArgs, windowTitle);
  } catch (e) {
    log("cannot open %s: %s", url, e.message);
    return null;
  }
}

// The list of an engine answer, or null when it failed or is no list;
// `quiet` is the result code not to report.
export function readList(result, quiet) {
  try {
    const list = parseResults(result, true, quiet);
    return Array.isArray(list) ? list : null;
  } catch (e) {
    log("unreadable list: %s", e.message);
    return null;
  }
}

// ---------------------------------------------------------------------------
// Calls up

// The calls a module makes to one above it, which it does not import:
// main.js sets them as it loads, before anything of the page runs.
//   loadFiles(boxPath)  mainFiles.js: mainTransfers.js asks for the shown
//                       folder's list again once a row has settled
//   updateActivity()    mainLayout.js: mainTransfers.js sets the activity
//                       indicator as a pass of the row states begins
export const above = { loadFiles: null, updateActivity: null };
