// What the main window's view modules share: their page state beside ctx,
// the notification sink, and the small helpers every view calls (natives,
// pages, the browser, engine lists). Holds no view of its own.
//
// Every view module (mainRows.js, mainTree.js, mainFiles.js,
// mainTransfers.js, mainCommands.js, mainMenus.js, mainLayout.js) imports
// this one, which imports mainEvents.js: as the page loads main.js, the
// event module, which sets up ctx for the page, is evaluated before any of
// them.
"use strict";

import { openDialog, openWindow, nativeCaller } from "app://ts/common.js";
import { parseResults, log } from "app://utils/utils.js";
import { Lang } from "app://tp/lang.js";
import * as events from "./mainEvents.js";

// A native's answer; a call that throws answers as the stand-in given here.
export const call = nativeCaller(() => null);

export const kTitle = "koravel Manager";

export const $ = (id) => document.getElementById(id);
export const text = (key, value) => Lang.text(key, value) ?? String(key);
export const has = (bits, flag) => (Number(bits) & flag) !== 0;

// Page state of the views beside ctx (whose fields mainEvents.js sets up).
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

// Where the views' notifications go: `sink(level, text)` when set (a
// test's recorder), else the page's notification popup.
export const notifications = { sink: null };

export function notify(level, message) {
  if (typeof notifications.sink === "function") {
    notifications.sink(level, message);
    return;
  }
  const n = events.notifier?.();
  if (n && typeof n[level] === "function") n[level](message);
  else log("notification (%s): %s", level, message);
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

// Opens an http or https address in the user's browser (the engine hands
// such windows over); any other scheme is refused.
export function openInBrowser(url) {
  const u = String(url ?? "");
  if (!/^https?:\/\/[^\s]+$/i.test(u)) {
    log("not opened in the browser: %s", u);
    return false;
  }
  window.open(u, "_blank");
  return true;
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
