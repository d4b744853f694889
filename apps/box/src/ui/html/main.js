// The main window's views and commands, the page's module: it sets up the
// views' handlers and gathers what the other modules offer. Start-up, the
// event function and the background flows are in mainEvents.js; the views
// are in modules of their own:
//   mainShared.js     the views' page state and small helpers
//   mainRows.js       the rows of the file and version tables as mark-up
//   mainTree.js       the folder tree
//   mainFiles.js      the file table, the version table, the buttons' state
//   mainTransfers.js  row states: folders, sizes and progress, blocked files
//   mainCommands.js   open, share, zap, permission checks, toolbar, drops
//   mainMenus.js      the context menus
//   mainLayout.js     busy cover, activity, provider mark, headings, splitters
//
// Exports used by mainEvents.js (it and the view modules import each
// other; each only calls the other's functions after all have loaded):
//   loadFolders(startCallback), loadFiles(boxPath), loadVersions(),
//   parseTreeData(result), parseFilesData(result),
//   setupViews()            handlers of tree, tables, buttons, menus, drop
//   setupHeaderAlignment()  keeps the toolbar above the file table
//   setBusy(on)             the "Please wait" cover
//   showActivity(state), updateActivity()   the activity indicator
//   setProviderTitle(text)  the provider logo's tooltip
//   openSettings()          the settings dialog with notifyTest
//   folderTree()            the TreeWidget of #folderTree
// parseTreeData, parseFilesData and onFilesDropped are also page functions
// the shell calls by name (set on window).
//
// Further exports: the commands (openSelectedFiles, shareSelectedFiles,
// zapSelectedFiles, isSharingAllowed, isInviteAllowed, isReadOnly, the two
// menu handlers), fillFilesList, the row tables Files and Versions, and
// helpUrl. The permission checks ask the engine for the box info, so they
// answer promises.
"use strict";

import { MultiSelect, SingleSelect, SearchField } from "app://tp/tables.js";
import { $, text, view, selectedRows } from "./mainShared.js";
import { setupTree, parseTreeData } from "./mainTree.js";
import { selectionChanged, updateButtons, parseFilesData } from "./mainFiles.js";
import { openSelectedFiles, setupButtons, onFilesDropped } from "./mainCommands.js";
import { isMenuKey, keyRow, treeMenuByKey, rowMenuByKey, setupMenus } from "./mainMenus.js";
import { setupProviderMark, setupLayout } from "./mainLayout.js";
import { setupTips } from "./mainTips.js";

export { notifications } from "./mainShared.js";
export { MAX_ROWS, rowState, Files, Versions } from "./mainRows.js";
export { folderTree, loadFolders, parseTreeData } from "./mainTree.js";
export { MAX_PARTIAL_ROWS, loadFiles, parseFilesData, fillFilesList, loadVersions, updateButtons } from "./mainFiles.js";
export { showRowStates, folderState, refreshRowStates, setBlocked, lookAtTransfers } from "./mainTransfers.js";
export {
  DEFAULT_MANUAL_HOST,
  openSelectedFiles,
  shareSelectedFiles,
  isSharingAllowed,
  isInviteAllowed,
  isReadOnly,
  zapSelectedFiles,
  openSettings,
  helpUrl,
  onFilesDropped,
} from "./mainCommands.js";
export { handleContextMenu, handleVersionMenu, closeMenu } from "./mainMenus.js";
export { shownTip } from "./mainTips.js";
export {
  setBusy,
  showActivity,
  updateActivity,
  setProviderTitle,
  kResizeHandle,
  fitHeadings,
  setupHeaderAlignment,
} from "./mainLayout.js";

// ---------------------------------------------------------------------------
// Keyboard in the tables

// The keys that move the selection in a table.
const kMoveKeys = ["ArrowDown", "ArrowUp", "Home", "End"];

// Moves the selection of the table `body` one row down or up from the row
// the keyboard works on, or to its first or last row (Home, End); with
// Shift, where `multi`, the rows on the way are selected as well.
function moveSelection(body, multi, e) {
  const rows = Array.from(body.rows).filter((r) => !r.hidden && r.getAttribute("role") === "option");
  if (rows.length === 0) return;
  const from = rows.indexOf(keyRow(body));
  const last = rows.length - 1;
  const step = e.key === "ArrowDown" ? 1 : -1;
  const to = e.key === "Home" ? 0 : e.key === "End" ? last : Math.max(0, Math.min(last, from < 0 ? 0 : from + step));
  const row = rows[to];
  if (multi && e.shiftKey) {
    const start = from < 0 ? to : from;
    for (let i = Math.min(start, to); i <= Math.max(start, to); i++) rows[i].classList.add("selected");
  } else {
    for (const r of body.rows) r.classList.remove("selected");
    row.classList.add("selected");
  }
  for (const r of body.rows) r.classList.toggle("current", r === row);
  row.scrollIntoView({ block: "nearest" });
  body.dispatchEvent(new Event("change"));
}

// Up, Down, Home and End move the selection (Shift extends it in the file
// table); Enter opens the selected files; the menu keys open the row's menu.
function tableKeys(body, multi) {
  body.addEventListener("keydown", (e) => {
    if (isMenuKey(e)) {
      e.preventDefault();
      rowMenuByKey(body);
      return;
    }
    if (e.key === "Enter" && body === view.fileBody) {
      e.preventDefault();
      openSelectedFiles();
      return;
    }
    if (!kMoveKeys.includes(e.key) || e.ctrlKey || e.altKey || e.metaKey) return;
    e.preventDefault();
    moveSelection(body, multi, e);
  });
}

// ---------------------------------------------------------------------------
// Set-up

function setupFileTable() {
  MultiSelect.attach(view.fileBody);
  SearchField.attach($("fileArea"), text("Search"));
  setupTips($("fileArea"));
  view.fileBody.addEventListener("change", () => selectionChanged());
  view.fileBody.addEventListener("dblclick", (e) => {
    if (e.target.closest("tr[fileId]") && selectedRows().length === 1) openSelectedFiles();
  });
  tableKeys(view.fileBody, true);
}

function setupVersionTable() {
  SingleSelect.attach(view.versionBody);
  view.versionBody.tabIndex = 0;
  tableKeys(view.versionBody, false);
}

export function setupViews() {
  if (view.setUp) return;
  view.setUp = true;
  view.fileBody = $("fileView").tBodies[0];
  view.versionBody = $("versionView").tBodies[0];

  const tree = setupTree();
  tree.el.addEventListener("keydown", (e) => {
    if (!isMenuKey(e)) return;
    e.preventDefault();
    treeMenuByKey(tree);
  });
  setupFileTable();
  setupVersionTable();
  setupButtons();
  setupProviderMark();
  setupMenus();
  setupLayout();
  updateButtons();
}

Object.assign(window, { parseTreeData, parseFilesData, onFilesDropped });
