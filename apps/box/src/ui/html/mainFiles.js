// The main window's file table and version table: the files of the folder
// marked in the tree, the versions of the one file selected, and the
// toolbar buttons that follow the selection.
//
// The file table is rebuilt as one mark-up text (mainRows.js); a reload
// with few changed entries replaces only their rows, so the shell's reloads
// after file events leave selection, focus and scrolling alone. After each
// fill the row states beside the engine's list are worked out again
// (mainTransfers.js).
"use strict";

import { ctx, SetIconValues, VxError } from "app://ts/common.js";
import { call, $, text, view, fileRows, selectedRows, isBigMode, readList, guiUp } from "./mainShared.js";
import { parseResults, log } from "app://utils/utils.js";
import { filterRows } from "app://tp/tables.js";
import { Files, Versions, MAX_ROWS } from "./mainRows.js";
import { refreshRowStates } from "./mainTransfers.js";

// More changed entries than this rebuild the whole table.
export const MAX_PARTIAL_ROWS = 19;

// ---------------------------------------------------------------------------
// File table

// Asks the engine for the files of the folder at `boxPath` (a box path);
// the answer comes to parseFilesData. An empty path empties the table.
export function loadFiles(boxPath) {
  const path = String(boxPath ?? "");
  view.requestedPath = path;
  if (!path) {
    if (view.fileBody) view.fileBody.textContent = "";
    ctx.oldData = [];
    ctx.lastTreePath = "";
    clearCurrentFile();
    updateButtons();
    guiUp.set();
    return;
  }
  if (isBigMode()) {
    ctx.lastTreePath = path;
    fillFilesList([]);
    guiUp.set();
    return;
  }
  call("getFiles", path, parseFilesData).then((r) => {
    if (r && r.status === "ERROR") parseResults(r, false, VxError.FileNotFound);
  });
}

// The engine's answer to getFiles (also a page function the shell calls
// after file events): shows the list when it is still the folder asked for.
export async function parseFilesData(result) {
  const entries = readList(result, VxError.FileNotFound);
  if (!entries) return;
  const boxPath = typeof result.boxPath === "string" ? result.boxPath : null;
  // The answer for a folder the user has left since.
  if (boxPath !== null && view.requestedPath !== null && boxPath !== view.requestedPath) {
    log("files of %s arrived after leaving it", boxPath);
    return;
  }
  await SetIconValues(entries, ctx);
  if (boxPath !== null) ctx.lastTreePath = boxPath;
  fillFilesList(entries);
  guiUp.set();
}

function sameEntry(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

// The indexes of the entries that changed since the last list, or null
// when the whole table must be rebuilt.
function changedEntries(entries) {
  const old = ctx.oldData;
  if (!Array.isArray(old) || old.length !== entries.length || entries.length === 0) return null;
  const changed = [];
  for (let i = entries.length - 1; i >= 0; i--) {
    if (String(entries[i]?.FileId) !== String(old[i]?.FileId)) return null;
    if (!sameEntry(entries[i], old[i])) {
      changed.push(i);
      if (changed.length > MAX_PARTIAL_ROWS) return null;
    }
  }
  return changed;
}

// The search field's filter holds for rows written anew too.
function reapplySearch() {
  const field = $("fileArea")?.querySelector(":scope > .vx-search");
  if (field && field.value) filterRows($("fileView"), field.value);
}

// The big-box mode lists no files: a note in their place.
function showBigBoxNote(body) {
  body.innerHTML = Files.noteMarkup(text("Big box mode"));
  ctx.oldData = [];
  clearCurrentFile();
  updateButtons();
}

// Replaces the rows of the entries at `changed` (indexes into `list`),
// each keeping whether it was selected and current.
function replaceRows(list, changed) {
  const tpl = document.createElement("template");
  for (const i of changed) {
    const id = String(list[i].FileId);
    const row = fileRows().find((r) => r.getAttribute("fileId") === id);
    if (!row) continue;
    tpl.innerHTML = Files.rowMarkup(list[i], row.classList.contains("selected"), row.classList.contains("current"));
    row.replaceWith(tpl.content.firstElementChild);
  }
}

// Writes every row anew (at most MAX_ROWS, then a note), keeping the
// selected and current entries and where the table was scrolled to.
function rebuildRows(body, list) {
  const area = $("fileArea");
  const scrollTop = area.scrollTop;
  const noted = new Set(selectedRows().map((r) => r.getAttribute("fileId")));
  const current = body.querySelector("tr.current")?.getAttribute("fileId");
  const shown = list.length > MAX_ROWS ? list.slice(0, MAX_ROWS) : list;
  let html = "";
  for (const entry of shown) {
    const id = String(entry?.FileId);
    html += Files.rowMarkup(entry, noted.has(id), id === current);
  }
  if (list.length > MAX_ROWS) html += Files.noteMarkup(text("Truncated list", MAX_ROWS));
  body.innerHTML = html;
  area.scrollTop = scrollTop;
}

// Shows `entries` (an engine list) in the file table: only the changed
// rows when few changed, else the whole table anew.
export function fillFilesList(entries) {
  const body = view.fileBody;
  if (!body) return;
  const list = Array.isArray(entries) ? entries : [];
  if (isBigMode()) {
    showBigBoxNote(body);
    return;
  }
  const changed = changedEntries(list);
  if (changed && changed.length === 0) {
    refreshRowStates();
    return;
  }
  if (changed) replaceRows(list, changed);
  else rebuildRows(body, list);
  ctx.oldData = list;
  reapplySearch();
  selectionChanged(true);
  refreshRowStates();
}

// ---------------------------------------------------------------------------
// Selection and versions

function showVersions(list) {
  ctx.Versions.List = Array.isArray(list) ? list : [];
  if (!view.versionBody) return;
  view.versionBody.innerHTML = ctx.Versions.List.map((v) => Versions.rowMarkup(v)).join("");
}

function clearCurrentFile() {
  ctx.currentBoxPath = "";
  ctx.currentFileId = 0;
  view.versionsFor = 0;
  showVersions([]);
}

// The file table's selection changed (or its rows were rebuilt).
export function selectionChanged(reload = false) {
  const rows = selectedRows();
  for (const r of fileRows()) r.setAttribute("aria-selected", String(r.classList.contains("selected")));
  if (rows.length === 1 && rows[0].getAttribute("folder") === "false") {
    const path = rows[0].getAttribute("path");
    const id = Number(rows[0].getAttribute("fileId"));
    if (reload || id !== ctx.currentFileId || path !== ctx.currentBoxPath) {
      ctx.currentBoxPath = path;
      ctx.currentFileId = id;
      loadVersions();
    }
  } else {
    clearCurrentFile();
  }
  updateButtons();
}

// Asks the engine for the versions of the selected file
// (ctx.currentFileId) and shows them, unless another file was chosen
// meanwhile; with none selected the version table empties.
export function loadVersions() {
  const id = ctx.currentFileId;
  if (!id) {
    clearCurrentFile();
    return;
  }
  view.versionsFor = id;
  const done = async (result) => {
    if (view.versionsFor !== id) return; // another file was chosen meanwhile
    const list = readList(result, VxError.FileNotFound);
    if (!list) {
      clearCurrentFile();
      return;
    }
    await SetIconValues(list);
    if (view.versionsFor === id) showVersions(list);
  };
  call("getVersions", id, done).then((r) => {
    if (r && r.status === "ERROR") parseResults(r, false, VxError.FileNotFound);
  });
}

// Enables and shows the buttons by the page state (a box marked, rows
// selected, the inspector or logging on).
export function updateButtons() {
  const any = selectedRows().length > 0;
  const set = (id, enabled) => {
    const b = $(id);
    if (b) b.disabled = !enabled;
  };
  set("btnOpen", any);
  set("btnShare", any);
  for (const id of ["btnInvite", "btnEditBox", "btnHistory"]) set(id, !!ctx.uid);
  const show = (id, shown) => {
    const b = $(id);
    if (b) b.hidden = !shown;
  };
  show("btnQuit", !!(ctx.inspect || ctx.logging));
}
