// The main window's views set up: the handlers of the tree, the two
// tables (selection, keyboard, double click), the toolbar buttons, the
// provider mark, the context menus and the splitters. The start
// (mainStart.js) runs setupViews once before it lets the events through.
"use strict";

import { MultiSelect, SingleSelect, SearchField } from "app://tp/tables.js";
import { $, text, view, selectedRows } from "./mainShared.js";
import { setupTree } from "./mainTree.js";
import { selectionChanged, updateButtons } from "./mainFiles.js";
import { openSelectedFiles, setupButtons } from "./mainCommands.js";
import { isMenuKey, keyRow, treeMenuByKey, rowMenuByKey, setupMenus } from "./mainMenus.js";
import { setupProviderMark, setupLayout } from "./mainLayout.js";
import { setupTips } from "./mainTips.js";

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
