// The main window's context menus: the menu of the tree and the file table
// (#menuFolder) and the version table's (#versionMenu), opened by the
// pointer or the keyboard (the menu key, Shift+F10), worked with the
// arrow keys, and their actions.
"use strict";

import { ctx, filePartFromBoxPath, langX, EventTypes } from "app://ts/common.js";
import { call, kTitle, $, text, view, fileRows, selectedRows, notify, isBigMode, openPage } from "./mainShared.js";
import { parseResults, msgBox, log } from "app://utils/utils.js";
import { folderTree } from "./mainTree.js";
import { selectionChanged, updateButtons } from "./mainFiles.js";
import { items, shareSelectedFiles, zapSelectedFiles, isReadOnly } from "./mainCommands.js";

// What a menu of the tree or the file table works on, its box marked as
// the page's: the tree entry, or the selected rows; null (with a note)
// where the big-box mode lists no files.
function menuSelection(menu) {
  if (menu.kind === "tree") {
    ctx.uid = menu.treeEntry.data || "";
    return [menu.treeEntry];
  }
  if (isBigMode()) {
    notify("info", text("Big box menu"));
    return null;
  }
  ctx.uid = menu.row?.getAttribute("data") ?? "";
  return selectedRows();
}

// The action of a menu of the tree or the file table. `menu` is {kind:
// "tree", treeEntry} or {kind: "files", row}.
export async function handleContextMenu(action, menu) {
  const selection = menuSelection(menu);
  if (!selection) return;
  updateButtons();
  switch (action) {
    case "boxProps":
      closeMenu();
      openPage("boxProps", { uid: ctx.uid }, "boxPropertyWin");
      break;
    case "share":
      await shareSelectedFiles(selection);
      break;
    case "localOn":
    case "localOff":
      for (const item of items(selection))
        parseResults(await call("setLocalOn", item.uid, filePartFromBoxPath(item.path), action === "localOn"));
      break;
    case "zapPast": {
      closeMenu();
      if (selection.length === 0) break;
      const answer = await msgBox("question", text("Zap Info"), langX(kTitle), [
        { id: "yes", text: "Yes" },
        { id: "cancel", text: "Cancel" },
      ]);
      if (answer === "yes") await zapSelectedFiles(selection);
      break;
    }
    case "recovery": {
      closeMenu();
      const uid = ctx.uid;
      openPage("recovery", { uid, readOnly: await isReadOnly(uid) }, "recoveryWin");
      break;
    }
    default:
      log("unknown menu action %s", action);
  }
}

// The action of the version table's menu on the version row `row`; the
// current version has none.
export async function handleVersionMenu(action, row) {
  const versionId = Number(row?.getAttribute("versionId"));
  if (!row || !versionId) return;
  if (row.classList.contains("version_current")) {
    await msgBox("information", text("no version ops on current"), langX(kTitle));
    return;
  }
  const message = text("will open in background", ctx.currentBoxPath);
  switch (action) {
    case "open":
    case "save":
      if (parseResults(await call("getPastVersion", versionId, action === "open" ? EventTypes.OpenReq : EventTypes.SaveTo)))
        notify("info", message);
      break;
    case "localOff":
      if (row.classList.contains("version_local")) parseResults(await call("getPastVersion", versionId, 0));
      break;
    default:
      log("unknown version menu action %s", action);
  }
}

function menuItems(el) {
  return Array.from(el.querySelectorAll('li[role="menuitem"]'));
}

// Opens the menu `el` at x, y (client pixels), kept inside the window.
function openMenu(el, info, x, y) {
  // Opened again (by the key and then by the engine's menu event): focus
  // still goes back to where it was before the first.
  const returnFocus = view.menu?.returnFocus ?? document.activeElement;
  closeMenu(false);
  view.menu = { el, returnFocus, ...info };
  el.hidden = false;
  const w = el.offsetWidth;
  const h = el.offsetHeight;
  el.style.left = Math.max(0, Math.min(x, window.innerWidth - w - 2)) + "px";
  el.style.top = Math.max(0, Math.min(y, window.innerHeight - h - 2)) + "px";
  menuItems(el)[0]?.focus();
}

export function closeMenu(restoreFocus = true) {
  const m = view.menu;
  if (!m) return;
  view.menu = null;
  m.el.hidden = true;
  if (restoreFocus && m.returnFocus && document.contains(m.returnFocus)) m.returnFocus.focus();
}

function runMenuItem(li) {
  const m = view.menu;
  if (!m || !li) return;
  const action = li.dataset.action;
  closeMenu();
  const done = m.kind === "version" ? handleVersionMenu(action, m.row) : handleContextMenu(action, m);
  done.catch((e) => log("menu %s: %s", action, e.message));
}

function setupMenu(el) {
  el.addEventListener("click", (e) => runMenuItem(e.target.closest('li[role="menuitem"]')));
  el.addEventListener("contextmenu", (e) => e.preventDefault());
  el.addEventListener("keydown", (e) => {
    const list = menuItems(el);
    const at = list.indexOf(document.activeElement);
    const go = (i) => list[(i + list.length) % list.length]?.focus();
    switch (e.key) {
      case "ArrowDown":
        go(at + 1);
        break;
      case "ArrowUp":
        go(at < 0 ? -1 : at - 1);
        break;
      case "Home":
        go(0);
        break;
      case "End":
        go(-1);
        break;
      case "Enter":
      case " ":
        runMenuItem(list[at]);
        break;
      case "Escape":
        closeMenu();
        break;
      case "Tab":
        closeMenu();
        break;
      default:
        return;
    }
    e.preventDefault();
    e.stopPropagation();
  });
}

// Where a menu opened by the keyboard goes: below the row or entry.
function anchorOf(el) {
  const r = el.getBoundingClientRect();
  return [r.left + 16, r.bottom];
}

function fileMenuAt(row, x, y) {
  if (isBigMode()) {
    notify("info", text("Big box menu"));
    return;
  }
  if (!row) return;
  if (!row.classList.contains("selected")) {
    for (const r of fileRows()) r.classList.toggle("selected", r === row);
    for (const r of fileRows()) r.classList.toggle("current", r === row);
    selectionChanged();
  }
  openMenu($("menuFolder"), { kind: "files", row }, x, y);
}

function treeMenuAt(x, y) {
  const tree = folderTree();
  if (!tree?.marked) return;
  openMenu($("menuFolder"), { kind: "tree", treeEntry: tree.selection }, x, y);
}

function versionMenuAt(row, x, y) {
  if (!row) return;
  for (const r of view.versionBody.rows) {
    r.classList.toggle("selected", r === row);
    r.classList.toggle("current", r === row);
  }
  openMenu($("versionMenu"), { kind: "version", row }, x, y);
}

// The row the keyboard works on: the current one, else the first selected.
export function keyRow(body) {
  return body.querySelector("tr.current[fileId], tr.current[versionId]") ?? body.querySelector("tr.selected");
}

// The menu of the tree from a menu event: at the pointer on an entry, from
// the keyboard below the marked entry.
function treeMenuFor(e, pointer, under) {
  const tree = folderTree();
  if (pointer && !under) return;
  const [x, y] = pointer ? [e.clientX, e.clientY] : tree.marked ? anchorOf(tree.marked) : [0, 0];
  treeMenuAt(x, y);
}

// The menu of a table row from a menu event: at the pointer on a row, from
// the keyboard below the table's current row.
function rowMenuFor(e, pointer, under, body, menuAt) {
  const row = pointer ? under : keyRow(body);
  if (!row) return;
  const [x, y] = pointer ? [e.clientX, e.clientY] : anchorOf(row);
  menuAt(row, x, y);
}

// The engine's menu event: from the pointer it belongs to the entry or row
// under it (none on empty space); from the keyboard (no entry under it) to
// the marked entry or the table's current row.
function onContextMenu(e) {
  const inTree = e.target.closest?.("#folderTree");
  const inFiles = e.target.closest?.("#fileArea");
  const inVersions = e.target.closest?.("#versionArea");
  if (!inTree && !inFiles && !inVersions) return;
  e.preventDefault();
  const pointer = e.clientX !== 0 || e.clientY !== 0;
  const under = e.target.closest(".sctElementHeader, .sctIcon, .sctHeaderSpace, tr[fileId], tr[versionId]");
  if (inTree) {
    treeMenuFor(e, pointer, under);
  } else if (inFiles) {
    if (isBigMode()) {
      notify("info", text("Big box menu"));
      return;
    }
    rowMenuFor(e, pointer, under, view.fileBody, fileMenuAt);
  } else {
    rowMenuFor(e, pointer, under, view.versionBody, versionMenuAt);
  }
}

// The keys that open a menu: the menu key and Shift+F10.
export function isMenuKey(e) {
  return e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey);
}

// The menu of the marked tree entry, opened by the keyboard.
export function treeMenuByKey(tree) {
  if (tree.marked) treeMenuAt(...anchorOf(tree.marked));
}

// The menu of the table `body`'s current row, opened by the keyboard.
export function rowMenuByKey(body) {
  const row = keyRow(body);
  if (!row) return;
  const [x, y] = anchorOf(row);
  if (body === view.fileBody) fileMenuAt(row, x, y);
  else versionMenuAt(row, x, y);
}

// The menus' own handlers, and the page's: the menu event opens them, a
// click elsewhere or leaving the window closes them.
export function setupMenus() {
  setupMenu($("menuFolder"));
  setupMenu($("versionMenu"));
  document.addEventListener("contextmenu", onContextMenu);
  document.addEventListener(
    "pointerdown",
    (e) => {
      if (view.menu && !view.menu.el.contains(e.target)) closeMenu(false);
    },
    true,
  );
  window.addEventListener("blur", () => closeMenu(false));
}

