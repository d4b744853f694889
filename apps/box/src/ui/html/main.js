// The main window's views and commands: the folder tree, the file table,
// the version table, the toolbars and the context menus. Start-up, the
// event function and the background flows are in mainEvents.js.
//
// Exports used by mainEvents.js (the two modules import each other; each
// only calls the other's functions after both have loaded):
//   loadFolders(startCallback), loadFiles(boxPath), loadVersions(),
//   parseTreeData(result), parseFilesData(result),
//   setupViews()            handlers of tree, tables, buttons, menus, drop
//   setupHeaderAlignment()  keeps the toolbar above the file table
//   setBusy(on)             the "Please wait" cover
//   showActivity(state), updateActivity()   the activity indicator
//   setProviderTitle(text)  the provider logo's tooltip
//   openSettings()          the settings dialog with notifyTest
//   folderTree()            the TreeWidget of #folderTree
// parseTreeData and parseFilesData are also page functions the shell calls
// by name (set on window).
//
// Further exports: the commands (openSelectedFiles, shareSelectedFiles,
// zapSelectedFiles, isSharingAllowed, isInviteAllowed, isReadOnly, the two
// menu handlers), fillFilesList, the row tables Files and Versions, and
// helpUrl. The permission checks ask the engine for the box info, so they
// answer promises.
//
// The file table is rebuilt as one mark-up text in which every value from
// the engine is escaped; a reload with few changed entries replaces only
// their rows, so the shell's reloads after file events leave selection,
// focus and scrolling alone. Rows carry the entry as attributes (fileId,
// folder, role, data = box uid, path = box path, localOn), which is all the
// commands read back.
"use strict";

import {
  ctx,
  SetIconValues,
  filePartFromBoxPath,
  providerCanShare,
  openDialog,
  openWindow,
  readSetting,
  trayQuit,
  langX,
  FileStatus,
  ConfigField,
  EventTypes,
  VxError,
  nativeCaller,
} from "app://ts/common.js";
import { parseResults, msgBox, log, formatBytes } from "app://utils/utils.js";
import { Lang, esc } from "app://tp/lang.js";
import { TreeWidget, getExpandInfo } from "app://tp/treeWidget.js";
import { MultiSelect, SingleSelect, SearchField, filterRows } from "app://tp/tables.js";
import { VersionState } from "app://ts/versionState.js";
import { UserPerm } from "app://ts/userPerms.js";
import * as events from "./mainEvents.js";

// A native's answer; a call that throws answers as the stand-in given here.
const call = nativeCaller(() => null);

export const MAX_ROWS = 5000;
// More changed entries than this rebuild the whole table.
export const MAX_PARTIAL_ROWS = 19;

const kTitle = "koravel Manager";
const kManualPath = "/docs/koravel_manager/";
export const DEFAULT_MANUAL_HOST = "https://koravel.net";

const $ = (id) => document.getElementById(id);
const text = (key, value) => Lang.text(key, value) ?? String(key);

// Page state of this module beside ctx (whose fields mainEvents.js sets up).
const view = {
  setUp: false,
  tree: null,
  fileBody: null,
  versionBody: null,
  requestedPath: null, // the folder asked for last (stale answers are dropped)
  versionsFor: 0, // the file whose versions were asked for last
  menu: null, // the open context menu {el, kind, row, treeEntry, returnFocus}
};

// ---------------------------------------------------------------------------
// Small helpers

// Where the views' notifications go: `sink(level, text)` when set (a
// test's recorder), else the page's notification popup.
export const notifications = { sink: null };

function notify(level, message) {
  if (typeof notifications.sink === "function") {
    notifications.sink(level, message);
    return;
  }
  const n = events.notifier?.();
  if (n && typeof n[level] === "function") n[level](message);
  else log("notification (%s): %s", level, message);
}

function syncNative(name, ...args) {
  try {
    return native.sync[name](...args);
  } catch (e) {
    log("%s failed: %s", name, e.message);
    return undefined;
  }
}

const isBigMode = () => syncNative("isBigMode") === true;

// Opens a dialog or window of a later page by its URL; never throws (the
// page may not be there yet).
function openPage(name, extraArgs, windowTitle, modal = true) {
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
function openInBrowser(url) {
  const u = String(url ?? "");
  if (!/^https?:\/\/[^\s]+$/i.test(u)) {
    log("not opened in the browser: %s", u);
    return false;
  }
  window.open(u, "_blank");
  return true;
}

// ---------------------------------------------------------------------------
// Row tables

// What the table knows beside the engine's list, kept across reloads (a
// reload hands over fresh entries): the sizes of files on their way whose
// entry still says 0 (from the disk or the newest version record), the
// chunks done of their transfers, the states of folders (from everything
// they hold) and the full paths of files the engine reported blocked.
export const rowState = {
  known: new Map(), // fileId -> { bytes, mtime (s, 0 unknown), at (when asked) }
  progress: new Map(), // fileId -> { phase, done, total } (chunks)
  folders: new Map(), // folder fileId -> "current" | "syncing" | "blocked"
  blocked: new Set(), // full local paths
};

// The statuses of a file on its way: up, down, or waiting (either way: a
// new file here waits while it settles and its chunks are made, a file of
// another member while it waits for the download thread).
const kTransfers = new Set([FileStatus.Uploading, FileStatus.Downloading, FileStatus.Subscribed]);
// The bits of Status that say where the file stands; the others (not yet
// posted, not yet confirmed by a pull) come on top of one of them.
const kStatusBase = FileStatus.LocalOff | FileStatus.Current | FileStatus.Uploading | FileStatus.Downloading |
  FileStatus.Subscribed;
// The plain bytes of one chunk, as the engine cuts a file.
const kChunkBytes = 5242879;

export const Files = {
  stateClasses: {
    [FileStatus.LocalOff]: "fstat_localOff",
    [FileStatus.Current]: "fstat_current",
    [FileStatus.Uploading]: "fstat_uploading",
    [FileStatus.Downloading]: "fstat_downloading",
    [FileStatus.Subscribed]: "fstat_subscribed",
  },
  // The tooltip of each status class.
  stateTitles: {
    fstat_localOff: "st LocalOff",
    fstat_current: "st Current",
    fstat_uploading: "st Uploading",
    fstat_downloading: "st Downloading",
    fstat_subscribed: "st Subscribed",
    fstat_preparing: "st Preparing",
    fstat_blocked: "st Blocked",
    fstat_folderCurrent: "st FolderCurrent",
    fstat_folderSyncing: "st FolderSyncing",
    fstat_folderBlocked: "st FolderBlocked",
  },
  folderClasses: { current: "fstat_folderCurrent", syncing: "fstat_folderSyncing", blocked: "fstat_folderBlocked" },
  // The status class of a Status value by where the file stands (the
  // bits "not yet posted" and "not yet confirmed" aside); "" for any other.
  stateClass(status) {
    const base = Number(status) & kStatusBase;
    return Object.hasOwn(Files.stateClasses, base) ? Files.stateClasses[base] : "";
  },
  // Where the file stands: one of the FileStatus values LocalOff to
  // Subscribed, or 0.
  status(entry) {
    return Number(entry?.Status) & kStatusBase;
  },
  isFolder(entry) {
    return entry.Status === undefined || entry.Status === null;
  },
  isTransfer(entry) {
    return !Files.isFolder(entry) && kTransfers.has(Files.status(entry));
  },
  isCurrent(entry) {
    return !Files.isFolder(entry) && Files.status(entry) === FileStatus.Current;
  },
  // A file of ours whose first version is being made: kept here, posted
  // but not yet confirmed, without a version yet; or any file whose
  // version's chunks are being made.
  isPreparing(entry) {
    if (Files.isFolder(entry)) return false;
    if (rowState.progress.get(String(entry.FileId))?.phase === "prepare") return true;
    return Files.status(entry) === FileStatus.Subscribed && (Number(entry.Status) & FileStatus.Unacked) !== 0 &&
      !(Number(entry.VersionId) > 0);
  },
  fullPath(entry) {
    return String(ctx.boxRoot ?? "") + String(entry.BoxPath ?? "");
  },
  // The status class of a row: a blocked file, a folder by what it holds,
  // else the file's status.
  rowStateClass(entry) {
    if (Files.isFolder(entry)) {
      const state = rowState.folders.get(String(entry.FileId));
      return state ? Files.folderClasses[state] : "";
    }
    if (rowState.blocked.has(Files.fullPath(entry))) return "fstat_blocked";
    if (Files.isPreparing(entry)) return "fstat_preparing";
    return Files.stateClass(entry.Status);
  },
  stateTitle(stateClass) {
    const key = Files.stateTitles[stateClass];
    return key ? text(key) : "";
  },
  // The status cell's mark-up.
  stateCellMarkup(entry) {
    const status = Files.rowStateClass(entry);
    const title = Files.stateTitle(status);
    return '<td class="fstat' + (status ? " " + status : "") + '"' + (title ? ' title="' + esc(title) + '"' : "") +
      "></td>";
  },
  // The bytes of a file as far as they are known: the entry's, else (on
  // its way) what the disk or the version record told.
  bytes(entry) {
    const own = Number(entry.Bytes) || 0;
    if (own > 0 || !Files.isTransfer(entry)) return own;
    return rowState.known.get(String(entry.FileId))?.bytes ?? 0;
  },
  // The share of a transfer done, from its chunks: { done, total } in
  // bytes (the last chunk is short) and the whole percent; null while no
  // part is known.
  share(entry) {
    const p = rowState.progress.get(String(entry.FileId));
    if (!p || !(p.total > 0) || (p.phase !== "upload" && p.phase !== "download")) return null;
    const chunks = Math.min(p.done, p.total);
    const bytes = Files.bytes(entry);
    const total = bytes > (p.total - 1) * kChunkBytes && bytes <= p.total * kChunkBytes ? bytes : p.total * kChunkBytes;
    const done = Math.min(chunks * kChunkBytes, total);
    return { done, total, chunks, of: p.total, percent: Math.floor((100 * chunks) / p.total) };
  },
  // The size cell's content: empty for a folder, the readable size, and
  // for a file on its way a bar below the text, drawn over the cell's
  // bottom edge so that the row keeps its height: with the part done known,
  // the share done as the text and the bytes in the tooltip; while it is
  // prepared, or runs with no part known, the size and a running bar; while
  // it waits, the size and no bar.
  sizeMarkup(entry) {
    if (Files.isFolder(entry)) return "";
    if (!Files.isTransfer(entry)) return esc(entry.Size);
    const bytes = Files.bytes(entry);
    const size = bytes > 0 ? esc(formatBytes(bytes)) : "";
    const share = Files.share(entry);
    if (share && !Files.isPreparing(entry)) {
      const percent = share.percent + "\u00a0%";
      const title = text("Transfer share", {
        done: formatBytes(share.done),
        total: formatBytes(share.total),
        percent,
      });
      return '<span class="xfer" title="' + esc(title) + '">' + esc(percent) + '</span><progress max="' +
        share.of + '" value="' + share.chunks + '"></progress>';
    }
    if (Files.isPreparing(entry) || Files.status(entry) !== FileStatus.Subscribed) {
      const title = Files.isPreparing(entry) ? text("st Preparing") : Files.stateTitle(Files.rowStateClass(entry));
      return '<span class="xfer" title="' + esc(title) + '">' + size + "</span><progress></progress>";
    }
    return '<span class="xfer waiting" title="' + esc(text("st Subscribed")) + '">' + size + "</span>";
  },
  // The date cell's content: the version's date, else for a file on its
  // way the date of the file on this disk.
  dateMarkup(entry) {
    if (entry.ModDate || !Files.isTransfer(entry)) return esc(entry.ModDate);
    const mtime = rowState.known.get(String(entry.FileId))?.mtime ?? 0;
    return mtime > 0 ? esc(localDate(mtime)) : "";
  },
  // One row's mark-up, every value escaped.
  rowMarkup(entry, selected = false, current = false) {
    const folder = Files.isFolder(entry);
    const classes = (selected ? "selected" : "") + (current ? (selected ? " current" : "current") : "");
    const name = esc(entry.FileName);
    return (
      '<tr fileId="' + esc(entry.FileId) + '" folder="' + folder + '" role="option" data="' + esc(entry.BoxUid) +
      '" path="' + esc(entry.BoxPath) + '" localOn="' + Files.isCurrent(entry) + '"' +
      (classes ? ' class="' + classes + '"' : "") + ' aria-selected="' + selected + '">' +
      Files.stateCellMarkup(entry) +
      '<td class="fname ' + esc(entry.Icon ?? (folder ? "icoFolder" : "icoFile")) + '" title="' + name + '">' + name +
      "</td>" + '<td class="fsize num">' + Files.sizeMarkup(entry) + "</td>" +
      '<td class="fdate">' + Files.dateMarkup(entry) + "</td></tr>"
    );
  },
  noteMarkup(message) {
    return '<tr class="tableNote" role="none"><td colspan="4">' + esc(message) + "</td></tr>";
  },
};

const has = (bits, flag) => (Number(bits) & flag) !== 0;

// Seconds since 1970 as the engine writes local dates: "YYYY-MM-DD HH:MM:SS".
function localDate(seconds) {
  const d = new Date(seconds * 1000);
  const two = (n) => String(n).padStart(2, "0");
  return d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + " " + two(d.getHours()) + ":" +
    two(d.getMinutes()) + ":" + two(d.getSeconds());
}

export const Versions = {
  get List() {
    return ctx.Versions.List;
  },
  rowClass(state) {
    const c = [];
    if (has(state, VersionState.NonLocal)) c.push("version_nonlocal");
    else if (has(state, VersionState.LocalOn)) c.push("version_local");
    if (has(state, VersionState.Current)) c.push("version_current");
    if (has(state, VersionState.Conflict)) c.push("version_conflict");
    return c.join(" ");
  },
  rowTitle(state) {
    const t = [];
    if (has(state, VersionState.NonLocal)) t.push(text("No Local Copy"));
    else if (has(state, VersionState.LocalOn)) t.push(text("Local Version"));
    if (has(state, VersionState.Current)) t.push(text("Current Version"));
    if (has(state, VersionState.Conflict)) t.push(text("Conflict"));
    return t.join(" ");
  },
  cellClass(state) {
    if (has(state, VersionState.Downloading)) return "fstat_downloading";
    if (has(state, VersionState.Subscribed)) return "fstat_subscribed";
    return "";
  },
  rowMarkup(v) {
    const rowClass = Versions.rowClass(v.State);
    const cellClass = Versions.cellClass(v.State);
    return (
      '<tr versionId="' + esc(v.Id) + '" role="option"' + (rowClass ? ' class="' + rowClass + '"' : "") +
      ' title="' + esc(Versions.rowTitle(v.State)) + '">' +
      "<td" + (cellClass ? ' class="' + cellClass + '"' : "") + ">" + esc(v.Version) + "</td>" +
      '<td class="num">' + esc(v.Size) + "</td><td>" + esc(v.ModDate) + "</td><td>" + esc(v.ParentVersion) +
      "</td><td>" + esc(v.Email) + "</td></tr>"
    );
  },
};

function showVersions(list) {
  ctx.Versions.List = Array.isArray(list) ? list : [];
  if (!view.versionBody) return;
  view.versionBody.innerHTML = ctx.Versions.List.map((v) => Versions.rowMarkup(v)).join("");
}

// ---------------------------------------------------------------------------
// Tree

export function folderTree() {
  if (!view.tree) {
    const el = $("folderTree");
    if (el) view.tree = TreeWidget.attach(el);
  }
  return view.tree;
}

const kTreeMap = { id: "FileId", caption: "FileName", children: "Files", icon: "Icon", data: "BoxUid", path: "BoxPath" };

export function loadFolders(startCallback) {
  const done = async (result) => {
    await parseTreeData(result);
    if (typeof startCallback === "function") startCallback();
  };
  call("getTree", done).then((r) => {
    // A refusal answers at once and the callback never comes.
    if (r && r.status === "ERROR") parseResults(r);
    if (!r || r.status === "ERROR") log("getTree was refused");
  });
}

function readList(result, quiet) {
  try {
    const list = parseResults(result, true, quiet);
    return Array.isArray(list) ? list : null;
  } catch (e) {
    log("unreadable list: %s", e.message);
    return null;
  }
}

export async function parseTreeData(result) {
  const entries = readList(result, 0);
  if (!entries) return;
  ctx.providerBoxMap = {};
  await SetIconValues(entries, ctx);
  const tree = folderTree();
  if (!tree) return;
  tree.fillTree(entries, kTreeMap, ctx.treeState || "[]");
  for (const [uid, status] of Object.entries(ctx.boxStats ?? {})) events.setLineStatus?.(uid, status);
  tree.el.focus();
}

function onTreeChange(detail) {
  ctx.uid = detail.data || "";
  ctx.treeState = getExpandInfo(view.tree);
  updateButtons();
  if (detail.path !== ctx.lastTreePath) {
    loadFiles(detail.path);
    view.tree.el.focus();
  }
}

function onTreeActivate(detail) {
  if (!detail.path || !ctx.boxRoot) return;
  call("open", ctx.boxRoot + detail.path);
}

// ---------------------------------------------------------------------------
// File table

const fileRows = () => Array.from(view.fileBody?.rows ?? []).filter((r) => r.hasAttribute("fileId"));
const selectedRows = () => fileRows().filter((r) => r.classList.contains("selected"));

export function loadFiles(boxPath) {
  const path = String(boxPath ?? "");
  view.requestedPath = path;
  if (!path) {
    if (view.fileBody) view.fileBody.textContent = "";
    ctx.oldData = [];
    ctx.lastTreePath = "";
    clearCurrentFile();
    updateButtons();
    events.guiUp.set();
    return;
  }
  if (isBigMode()) {
    ctx.lastTreePath = path;
    fillFilesList([]);
    events.guiUp.set();
    return;
  }
  call("getFiles", path, parseFilesData).then((r) => {
    if (r && r.status === "ERROR") parseResults(r, false, VxError.FileNotFound);
  });
}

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
  events.guiUp.set();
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

function reapplySearch() {
  const field = $("fileArea")?.querySelector(":scope > .vx-search");
  if (field && field.value) filterRows($("fileView"), field.value);
}

export function fillFilesList(entries) {
  const body = view.fileBody;
  if (!body) return;
  const list = Array.isArray(entries) ? entries : [];
  if (isBigMode()) {
    body.innerHTML = Files.noteMarkup(text("Big box mode"));
    ctx.oldData = [];
    clearCurrentFile();
    updateButtons();
    return;
  }

  const changed = changedEntries(list);
  if (changed) {
    if (changed.length === 0) {
      refreshRowStates();
      return;
    }
    const tpl = document.createElement("template");
    for (const i of changed) {
      const id = String(list[i].FileId);
      const row = fileRows().find((r) => r.getAttribute("fileId") === id);
      if (!row) continue;
      tpl.innerHTML = Files.rowMarkup(list[i], row.classList.contains("selected"), row.classList.contains("current"));
      row.replaceWith(tpl.content.firstElementChild);
    }
    ctx.oldData = list;
    reapplySearch();
    selectionChanged(true);
    refreshRowStates();
    return;
  }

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
  ctx.oldData = list;
  reapplySearch();
  selectionChanged(true);
  refreshRowStates();
}

// ---------------------------------------------------------------------------
// Row states beside the engine's list: folder states, sizes and progress of
// files on their way, blocked files

const kProgressEveryMs = 1000;
// Folder states are listed at most this often (a box's whole tree may stand
// behind them); the files on their way looked at in one pass.
const kFolderEveryMs = 3000;
const kTransferRows = 50;
const rowPass = { running: null, again: false, timer: 0, foldersAt: 0, folderKey: "", below: null };

// The entry of the shown list with that file id.
function shownEntry(id) {
  return (Array.isArray(ctx.oldData) ? ctx.oldData : []).find((e) => String(e?.FileId) === String(id));
}

// Shows the row states again in the rows of the table, in place.
export function showRowStates() {
  const tpl = document.createElement("template");
  for (const row of fileRows()) {
    const entry = shownEntry(row.getAttribute("fileId"));
    if (!entry) continue;
    const cell = row.cells[0];
    tpl.innerHTML = "<table><tr>" + Files.stateCellMarkup(entry) + "</tr></table>";
    const fresh = tpl.content.querySelector("td");
    if (cell && (cell.className !== fresh.className || cell.title !== fresh.title)) {
      cell.className = fresh.className;
      if (fresh.title) cell.title = fresh.title;
      else cell.removeAttribute("title");
    }
    const size = row.cells[2];
    const markup = Files.sizeMarkup(entry);
    if (size && size.innerHTML !== markup) size.innerHTML = markup;
    const date = row.cells[3];
    const dateMarkup = Files.dateMarkup(entry);
    if (date && date.innerHTML !== dateMarkup) date.innerHTML = dateMarkup;
  }
}

// The state of a folder from the entries below it: blocked when a file in
// it is blocked, syncing when one is on its way, else in step.
export function folderState(entries) {
  let state = "current";
  const walk = (list) => {
    for (const e of Array.isArray(list) ? list : []) {
      if (!e || typeof e !== "object") continue;
      if (Array.isArray(e.Files)) walk(e.Files);
      else if (!Files.isFolder(e)) {
        if (rowState.blocked.has(Files.fullPath(e))) state = "blocked";
        else if (state === "current" && Files.isTransfer(e)) state = "syncing";
      }
    }
  };
  walk(entries);
  return state;
}

// The folder rows' states, from the listing of everything below the shown
// folder; the listing is asked for again at most every kFolderEveryMs
// (blocked files come from events and count at once). True while a folder
// is syncing: nothing else tells the page when a file below it is done.
async function folderStates(list) {
  const folders = list.filter((e) => e && Files.isFolder(e) && e.FilePart);
  if (folders.length === 0) return false;
  const key = ctx.lastTreePath + "\n" + folders.map((f) => f.FileId).join(",");
  const now = Date.now();
  if (key !== rowPass.folderKey || now - rowPass.foldersAt >= kFolderEveryMs) {
    rowPass.folderKey = key;
    rowPass.foldersAt = now;
    const uid = String(folders[0].BoxUid ?? "");
    // Everything below the shown folder (named by its box path, as the
    // commands name folders).
    const tree = readList(await call("getFilesRecursive", uid, String(ctx.lastTreePath ?? "")), VxError.FileNotFound);
    rowPass.below = new Map();
    const index = (entries) => {
      for (const e of Array.isArray(entries) ? entries : []) {
        if (!e || typeof e !== "object") continue;
        if (Array.isArray(e.Files)) {
          rowPass.below.set(String(e.FileId), e.Files);
          index(e.Files);
        }
      }
    };
    index(tree);
  }
  let syncing = false;
  for (const f of folders) {
    const below = rowPass.below?.get(String(f.FileId));
    if (below) rowState.folders.set(String(f.FileId), folderState(below));
    if (rowState.folders.get(String(f.FileId)) === "syncing") syncing = true;
  }
  return syncing;
}

function versionsOf(id) {
  return new Promise((resolve) => {
    call("getVersions", Number(id), (r) => resolve(readList(r, VxError.FileNotFound) ?? [])).then((r) => {
      if (!r || r.status === "ERROR") resolve([]);
    });
  });
}

// What this disk and the engine tell of a file on its way whose entry
// says 0 bytes or has no date: the size of the newest version record, else
// of the file on this disk, and the file's date on this disk.
async function knownOnDisk(entry) {
  const st = syncNative("stat", Files.fullPath(entry));
  const file = st && (st.mode & 0xf000) === 0x8000;
  let bytes = 0;
  if (!(Number(entry.Bytes) > 0)) {
    const versions = await versionsOf(entry.FileId);
    let newest = null;
    for (const v of versions) if (!newest || Number(v?.Version) > Number(newest.Version)) newest = v;
    bytes = newest && Number(newest.Size) > 0 ? Number(newest.Size) : file ? Number(st.size) || 0 : 0;
  }
  return { bytes, mtime: file ? Number(st.mtime) || 0 : 0, at: Date.now() };
}

// The progress of a transfer never goes back: an answer below the part
// already shown, of the same transfer, keeps the part shown; an answer
// without figures (nothing seen under way: the transfer has not begun or
// has just ended) keeps the last one.
function progressed(old, p) {
  if (!p || (!(p.total > 0) && p.phase !== "prepare")) return old ?? null;
  const fresh = { phase: p.phase, done: p.done, total: p.total };
  if (old && old.phase === fresh.phase && old.total === fresh.total && old.done > fresh.done) return old;
  return fresh;
}

async function transferStates(list) {
  const moving = list.filter((e) => e && Files.isTransfer(e)).slice(0, kTransferRows);
  const ids = new Set(moving.map((e) => String(e.FileId)));
  for (const id of rowState.progress.keys()) if (!ids.has(id)) rowState.progress.delete(id);
  for (const entry of moving) {
    const id = String(entry.FileId);
    // Asked once per file, again now and then while nothing knows its size.
    const known = rowState.known.get(id);
    if (!known || (known.bytes === 0 && !(Number(entry.Bytes) > 0) && Date.now() - known.at > kFolderEveryMs))
      rowState.known.set(id, await knownOnDisk(entry));
    const answer = syncNative("transferProgress", Number(entry.FileId), Files.bytes(entry),
                              Files.status(entry) === FileStatus.Downloading);
    const p = answer ? { phase: String(answer.phase), done: Number(answer.done) || 0, total: Number(answer.total) || 0 } : null;
    const next = progressed(rowState.progress.get(id), p);
    if (next) rowState.progress.set(id, next);
    else rowState.progress.delete(id);
  }
  return moving.length > 0;
}

// Works out the row states of the shown list and shows them; while files
// are on their way, again every second. A call while a pass runs makes one
// more pass after it.
export function refreshRowStates() {
  if (rowPass.running) {
    rowPass.again = true;
    return rowPass.running;
  }
  clearTimeout(rowPass.timer);
  rowPass.running = (async () => {
    let moving = false;
    try {
      const list = Array.isArray(ctx.oldData) ? ctx.oldData.slice(0, MAX_ROWS) : [];
      const ids = new Set(list.map((e) => String(e?.FileId)));
      for (const map of [rowState.known, rowState.progress]) for (const id of map.keys()) if (!ids.has(id)) map.delete(id);
      const folderSyncing = await folderStates(list);
      moving = (await transferStates(list)) || folderSyncing;
      showRowStates();
    } catch (e) {
      log("row states: %s", e?.message ?? e);
    }
    rowPass.running = null;
    if (rowPass.again) {
      rowPass.again = false;
      refreshRowStates();
    } else if (moving) {
      rowPass.timer = setTimeout(refreshRowStates, kProgressEveryMs);
    }
  })();
  return rowPass.running;
}

// Event 237: the file at the full path `path` cannot be placed (`on`) or
// is placed again.
export function setBlocked(path, on) {
  const p = String(path ?? "");
  if (!p) return;
  if (on) rowState.blocked.add(p);
  else rowState.blocked.delete(p);
  refreshRowStates();
}

function clearCurrentFile() {
  ctx.currentBoxPath = "";
  ctx.currentFileId = 0;
  view.versionsFor = 0;
  showVersions([]);
}

// The file table's selection changed (or its rows were rebuilt).
function selectionChanged(reload = false) {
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

// ---------------------------------------------------------------------------
// Commands

// The entries a command works on: file rows (tr elements) or tree entries
// ({data, path} of the tree widget) as {uid, path, folder, current}.
function items(rows) {
  return Array.from(rows ?? []).map((r) =>
    r instanceof Element
      ? {
          uid: r.getAttribute("data") ?? "",
          path: r.getAttribute("path") ?? "",
          folder: r.getAttribute("folder") === "true",
          current: !!r.querySelector("td.fstat_current"),
          localOn: r.getAttribute("localOn") === "true",
        }
      : { uid: String(r?.data ?? ""), path: String(r?.path ?? ""), folder: true, current: false, localOn: true },
  );
}

function walkEntries(list, fn) {
  for (const e of Array.isArray(list) ? list : []) {
    if (!e || typeof e !== "object") continue;
    fn(e);
    if (Array.isArray(e.Files)) walkEntries(e.Files, fn);
  }
}

// Every entry under the folder `path` of box `uid`, or null when the list
// cannot be had.
async function filesBelow(uid, path) {
  const r = await call("getFilesRecursive", uid, path);
  return readList(r, VxError.FileNotFound);
}

export async function openSelectedFiles() {
  for (const item of items(selectedRows())) {
    const full = ctx.boxRoot + item.path;
    if (!item.folder && !item.localOn) {
      const answer = await msgBox("question", text("path not local", full), langX(kTitle), [
        { id: "yes", text: "Yes" },
        { id: "cancel", text: "Cancel" },
      ]);
      if (answer === "yes") parseResults(await call("setLocalOn", item.uid, filePartFromBoxPath(item.path), true));
      continue;
    }
    await call("open", full);
  }
}

// The file URL of a local path, each segment percent-encoded: the share
// upload decodes it, so a name holding "%", "#" or "?" keeps its meaning.
const fileUrl = (path) => "file://" + String(path).split("/").map(encodeURIComponent).join("/");

export async function shareSelectedFiles(rows = selectedRows()) {
  const list = items(rows);
  const uid = list[0]?.uid ?? "";
  const shareFiles = [];
  let firstFolder = null;
  let firstFile = null;
  for (const item of list) {
    if (item.folder) {
      const below = await filesBelow(item.uid, item.path);
      if (!below) return false;
      walkEntries(below, (e) => {
        if (Files.isCurrent(e)) shareFiles.push(fileUrl(ctx.boxRoot + e.BoxPath));
      });
      firstFolder ??= item.path;
    } else if (item.current) {
      shareFiles.push(fileUrl(ctx.boxRoot + item.path));
      firstFile ??= item.path;
    }
  }
  const startEntry = firstFolder ?? firstFile ?? "";
  if (!uid) return false;
  if (!(await isSharingAllowed(uid))) return false;
  if (shareFiles.length === 0) {
    await msgBox("warning", text("No files to share"), text("Share"));
    return false;
  }
  openPage("shareNew", { boxUid: uid, shareFiles, startEntry }, "shareWin", false);
  return true;
}

async function boxInfo(uid) {
  if (!uid) return null;
  try {
    const info = parseResults(await call("getBoxInfo", uid), true);
    return info && typeof info === "object" ? info : null;
  } catch (e) {
    log("unreadable box info: %s", e.message);
    return null;
  }
}

const truthy = (v) => v === true || v === 1 || v === "1" || v === "true";

export async function isSharingAllowed(uid) {
  const info = await boxInfo(uid);
  if (!info) return false;
  if (!providerCanShare(info)) {
    await msgBox("warning", text("Sharing not supported"), text("Sharing not available"));
    return false;
  }
  const me = String(info.SubscriberEmail ?? "");
  if (me !== "" && me === String(info.OwnerEmail ?? "")) return true;
  let allowed = false;
  const sealed = String(info.SubscriberMeta ?? "");
  if (sealed !== "") {
    const meta = syncNative("entschwurbel", sealed, String(info.Uid ?? uid) + me);
    try {
      const record = JSON.parse(typeof meta === "string" ? meta : "");
      allowed = !!record && typeof record === "object" && truthy(record.Share);
    } catch {
      allowed = false;
    }
  }
  if (!allowed) await msgBox("warning", text("Sharing not allowed"), text("Share"));
  return allowed;
}

export async function isInviteAllowed(uid) {
  const info = await boxInfo(uid);
  return !!info && has(info.SubscriberPerms, UserPerm.Manage);
}

export async function isReadOnly(uid) {
  const info = await boxInfo(uid);
  if (!info || !Number(info.SubscriberPerms)) return true;
  return !has(info.SubscriberPerms, UserPerm.Write);
}

export async function zapSelectedFiles(rows = selectedRows()) {
  const targets = [];
  for (const item of items(rows)) {
    if (item.folder) {
      const below = await filesBelow(item.uid, item.path);
      if (!below) continue;
      walkEntries(below, (e) => {
        if (Files.isCurrent(e)) targets.push([e.BoxUid, e.FilePart]);
      });
    } else if (item.current) {
      targets.push([item.uid, filePartFromBoxPath(item.path)]);
    }
  }
  for (const [uid, part] of targets) parseResults(await call("zapPast", String(uid ?? ""), String(part ?? "")));
  return targets.length;
}

// ---------------------------------------------------------------------------
// Context menus

// The action of a menu of the tree or the file table. `menu` is {kind:
// "tree", treeEntry} or {kind: "files", row}.
export async function handleContextMenu(action, menu) {
  let selection;
  if (menu.kind === "tree") {
    selection = [menu.treeEntry];
    ctx.uid = menu.treeEntry.data || "";
  } else {
    if (isBigMode()) {
      notify("info", text("Big box menu"));
      return;
    }
    ctx.uid = menu.row?.getAttribute("data") ?? "";
    selection = selectedRows();
  }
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
function keyRow(body) {
  return body.querySelector("tr.current[fileId], tr.current[versionId]") ?? body.querySelector("tr.selected");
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
  const byMouse = pointer && under !== null;
  if (inTree) {
    const tree = folderTree();
    if (pointer && !under) return;
    const [x, y] = byMouse ? [e.clientX, e.clientY] : tree.marked ? anchorOf(tree.marked) : [0, 0];
    treeMenuAt(x, y);
  } else if (inFiles) {
    if (isBigMode()) {
      notify("info", text("Big box menu"));
      return;
    }
    const row = byMouse ? under : pointer ? null : keyRow(view.fileBody);
    if (!row) return;
    const [x, y] = byMouse ? [e.clientX, e.clientY] : anchorOf(row);
    fileMenuAt(row, x, y);
  } else {
    const row = byMouse ? under : pointer ? null : keyRow(view.versionBody);
    if (!row) return;
    const [x, y] = byMouse ? [e.clientX, e.clientY] : anchorOf(row);
    versionMenuAt(row, x, y);
  }
}

function isMenuKey(e) {
  return e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey);
}

// ---------------------------------------------------------------------------
// Keyboard in the tables

// Up and Down move the selection (Shift extends it in the file table);
// Enter opens the selected files.
function tableKeys(body, multi) {
  body.addEventListener("keydown", (e) => {
    if (isMenuKey(e)) {
      e.preventDefault();
      const row = keyRow(body);
      if (!row) return;
      const [x, y] = anchorOf(row);
      if (body === view.fileBody) fileMenuAt(row, x, y);
      else versionMenuAt(row, x, y);
      return;
    }
    if (e.key === "Enter" && body === view.fileBody) {
      e.preventDefault();
      openSelectedFiles();
      return;
    }
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    e.preventDefault();
    const rows = Array.from(body.rows).filter((r) => !r.hidden && r.getAttribute("role") === "option");
    if (rows.length === 0) return;
    const from = rows.indexOf(keyRow(body));
    const to = Math.max(0, Math.min(rows.length - 1, from < 0 ? 0 : from + (e.key === "ArrowDown" ? 1 : -1)));
    const row = rows[to];
    if (!(multi && e.shiftKey)) for (const r of body.rows) r.classList.remove("selected");
    row.classList.add("selected");
    for (const r of body.rows) r.classList.toggle("current", r === row);
    row.scrollIntoView({ block: "nearest" });
    body.dispatchEvent(new Event("change"));
  });
}

// ---------------------------------------------------------------------------
// Toolbar buttons

export function openSettings() {
  return openPage("settings", { notifyTest: (message) => notify("info", String(message ?? "")) }, "settingsWin");
}

// The online manual of this version: the manual host (GUI setting
// [common] manualHost, an http or https address) with the manual's path
// and the first two parts of the version.
export function helpUrl() {
  let host = readSetting("common", "manualHost", DEFAULT_MANUAL_HOST).trim().replace(/\/+$/, "");
  if (!/^https?:\/\/[^\s/?#]+$/i.test(host)) host = DEFAULT_MANUAL_HOST;
  const version = String(syncNative("getAppVersion") ?? "");
  const short = version.split(".").slice(0, 2).join(".");
  return host + kManualPath + (short ? short + "/" : "");
}

async function openProviderPage() {
  const url = parseResults(await call("getConfig", ConfigField.ProviderUrl));
  if (typeof url === "string" && url) openInBrowser(url);
}

async function inviteUser() {
  const uid = ctx.uid;
  if (!uid) return;
  if (await isInviteAllowed(uid)) openPage("inviteUser", { uid }, "inviteWin");
  else await msgBox("warning", text("Invite not allowed"), langX(kTitle));
}

const buttonActions = {
  btnQuit: () => events.quit(),
  btnHistory: () => openPage("activities", null, "activityWin"),
  btnSettings: () => openSettings(),
  btnEditBox: () => ctx.uid && openPage("boxProps", { uid: ctx.uid }, "boxPropertyWin"),
  btnManage: () => openPage("manage", null, "manageWin"),
  btnAddBox: () => openPage("addBox", null, ""),
  btnInvite: () => inviteUser(),
  btnOpen: () => openSelectedFiles(),
  btnShare: () => shareSelectedFiles(selectedRows()),
  btnHelp: () => openInBrowser(helpUrl()),
};

// ---------------------------------------------------------------------------
// Dropped files

// The host calls this with the local paths of files dropped onto the
// window and the drop point; only drops onto the file table count.
export async function onFilesDropped(paths, x, y) {
  const target = document.elementFromPoint(Number(x), Number(y));
  if (!target || !$("fileArea").contains(target)) return false;
  const marked = folderTree()?.selection;
  if (!marked?.path || !ctx.boxRoot) return false;
  const folder = ctx.boxRoot + marked.path + "/";
  let copied = 0;
  for (const source of Array.isArray(paths) ? paths : []) {
    const p = String(source).replace(/\/+$/, "");
    const name = p.slice(p.lastIndexOf("/") + 1);
    if (!p.startsWith("/") || !name) continue;
    const st = syncNative("stat", p);
    if (!st) continue;
    if ((st.mode & 0xf000) === 0x4000) {
      if (await call("copyFolder", p, folder + name)) copied++;
    } else {
      // A file of the same name in the box is never written over.
      const to = syncNative("findFreePath", folder + name);
      const r = typeof to === "string" ? await call("copy", p, to) : null;
      if (r !== null && r?.status !== "ERROR") copied++;
    }
  }
  if (copied > 0) notify("info", text("Wait drop files"));
  return copied > 0;
}

// ---------------------------------------------------------------------------
// Layout

export function setBusy(on) {
  document.body?.classList.toggle("busy", !!on);
}

// The activity indicator: "syncing" while the engine transfers, "waiting"
// while files wait for a transfer though none runs (`waiting` of them),
// else "idle".
export function showActivity(state, waiting = 0) {
  const el = $("activityInfo");
  if (!el) return;
  const mode = state === true ? "syncing" : state === "waiting" || state === "syncing" ? state : "idle";
  el.classList.toggle("syncing", mode === "syncing");
  el.classList.toggle("waiting", mode === "waiting");
  const label = el.querySelector("label");
  if (label) Lang.setLabel(label, mode === "syncing" ? "Syncing" : mode === "waiting" ? "Waiting" : "Idle");
  if (mode === "waiting") el.title = text("Waiting tip", waiting);
  else el.removeAttribute("title");
}

// How often the indicator looks again while files wait and none runs.
const kWaitingEveryMs = 2000;
const activity = { timer: 0 };

// Sets the activity indicator from the engine's transfer state
// (ctx.syncing, event 238, which counts only what runs) and the files of
// every box that wait or move; while some wait and none runs, looks again
// every kWaitingEveryMs, so that "Idle" shows only once nothing is left.
export function updateActivity() {
  clearTimeout(activity.timer);
  activity.timer = 0;
  if (ctx.syncing) {
    showActivity("syncing");
    return;
  }
  const waiting = Number(syncNative("transfersWaiting")) || 0;
  showActivity(waiting > 0 ? "waiting" : "idle", waiting);
  if (waiting > 0) activity.timer = setTimeout(updateActivity, kWaitingEveryMs);
}

// The provider's name: the logo's tooltip, and the text shown in its place
// when the logo cannot be shown.
export function setProviderTitle(title) {
  const name = String(title ?? "");
  const logo = $("providerLogo");
  if (logo) logo.title = name;
  const text = $("providerName");
  if (text) {
    text.textContent = name;
    text.title = name;
  }
  showProviderMark();
}

// The logo when it decodes, else the provider's name (nothing while the
// name is not known yet).
function showProviderMark() {
  const logo = $("providerLogo");
  const text = $("providerName");
  if (!logo || !text) return;
  const broken = logo.dataset.broken === "1" || (logo.complete && logo.naturalWidth === 0);
  logo.hidden = broken;
  text.hidden = !broken || text.textContent === "";
}

// The room a heading keeps free at its right end for the handle that
// resizes its column.
export const kResizeHandle = 16;

// Gives every column with a width of its own at least the room its
// heading needs in the page's language, its text, padding and resize
// handle (a heading is never cut to "St…"); the name column takes what is
// left.
export function fitHeadings(table) {
  const cols = Array.from(table?.querySelectorAll("colgroup > col") ?? []);
  const heads = Array.from(table?.tHead?.rows[0]?.cells ?? []);
  const range = document.createRange();
  cols.forEach((col, i) => {
    const th = heads[i];
    if (!th || !col.className) return;
    col.style.width = "";
    range.selectNodeContents(th);
    const style = getComputedStyle(th);
    // (+2: the column's share of the cell borders.)
    const need = Math.ceil(range.getBoundingClientRect().width + parseFloat(style.paddingLeft) +
                           parseFloat(style.paddingRight) + kResizeHandle) + 2;
    if (need > th.clientWidth) col.style.width = need + "px";
  });
}

function keepHeadingsFitted(table) {
  if (!table?.tHead) return;
  fitHeadings(table);
  new MutationObserver(() => fitHeadings(table)).observe(table.tHead, {
    subtree: true,
    childList: true,
    characterData: true,
  });
}

// The toolbar starts above the file table: the spacer takes the width
// between the header caption and the left edge of the files frame.
function alignHeader() {
  const files = $("files");
  const caption = $("headerCaption");
  const spacer = $("headerSpacer");
  if (!files || !caption || !spacer) return;
  const width = files.getBoundingClientRect().left - caption.getBoundingClientRect().right;
  spacer.style.width = Math.max(0, Math.round(width)) + "px";
}

let aligned = false;
export function setupHeaderAlignment() {
  alignHeader();
  if (aligned) return;
  aligned = true;
  window.addEventListener("resize", alignHeader);
}

// The stored frame states fix every track; the rest goes back to the flexible
// track so the views follow the window's size.
function normalizeFramesets() {
  const tracks = (el, prop) => (el.style[prop] || getComputedStyle(el)[prop]).split(/\s+/).filter(Boolean);
  const tree = $("tree");
  const files = $("files");
  const cols = tracks(tree, "gridTemplateColumns");
  if (cols.length === 3) tree.style.gridTemplateColumns = cols[0] + " " + cols[1] + " 1fr";
  const rows = tracks(files, "gridTemplateRows");
  if (rows.length === 3) files.style.gridTemplateRows = "1fr " + rows[1] + " " + rows[2];
}

// A splitter between two tracks of a frame; `first` true when the dragged
// size is the track before it (the tree), false for the one after it (the
// version table).
function setupSplitter(splitter, frame, columns, first, min) {
  const prop = columns ? "gridTemplateColumns" : "gridTemplateRows";
  const gap = () => (columns ? splitter.offsetWidth : splitter.offsetHeight);
  const total = () => (columns ? frame.clientWidth : frame.clientHeight);
  const setSize = (size) => {
    const s = Math.round(Math.max(min, Math.min(size, total() - gap() - min)));
    frame.style[prop] = first ? s + "px " + gap() + "px 1fr" : "1fr " + gap() + "px " + s + "px";
    if (columns) alignHeader();
  };
  const sizeNow = () => {
    const pane = first ? splitter.previousElementSibling : splitter.nextElementSibling;
    return columns ? pane.offsetWidth : pane.offsetHeight;
  };
  splitter.addEventListener("pointerdown", (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    splitter.setPointerCapture(e.pointerId);
    splitter.classList.add("dragging");
    const start = columns ? e.clientX : e.clientY;
    const size = sizeNow();
    const move = (m) => {
      const d = (columns ? m.clientX : m.clientY) - start;
      setSize(first ? size + d : size - d);
    };
    const up = () => {
      splitter.classList.remove("dragging");
      splitter.removeEventListener("pointermove", move);
      splitter.removeEventListener("pointerup", up);
      splitter.removeEventListener("pointercancel", up);
      alignHeader();
    };
    splitter.addEventListener("pointermove", move);
    splitter.addEventListener("pointerup", up);
    splitter.addEventListener("pointercancel", up);
  });
  splitter.addEventListener("keydown", (e) => {
    const grow = columns ? "ArrowRight" : "ArrowUp";
    const shrink = columns ? "ArrowLeft" : "ArrowDown";
    if (e.key !== grow && e.key !== shrink) return;
    e.preventDefault();
    setSize(sizeNow() + (e.key === grow ? 10 : -10));
  });
}

// ---------------------------------------------------------------------------
// Set-up

export function setupViews() {
  if (view.setUp) return;
  view.setUp = true;
  view.fileBody = $("fileView").tBodies[0];
  view.versionBody = $("versionView").tBodies[0];

  const tree = folderTree();
  tree.setLogger(null, log);
  tree.el.addEventListener("change", (e) => onTreeChange(e.detail));
  tree.el.addEventListener("expand", () => (ctx.treeState = getExpandInfo(tree)));
  tree.el.addEventListener("activate", (e) => onTreeActivate(e.detail));
  tree.el.addEventListener("keydown", (e) => {
    if (!isMenuKey(e)) return;
    e.preventDefault();
    if (tree.marked) treeMenuAt(...anchorOf(tree.marked));
  });

  MultiSelect.attach(view.fileBody);
  SearchField.attach($("fileArea"), text("Search"));
  view.fileBody.addEventListener("change", () => selectionChanged());
  view.fileBody.addEventListener("dblclick", (e) => {
    if (e.target.closest("tr[fileId]") && selectedRows().length === 1) openSelectedFiles();
  });
  tableKeys(view.fileBody, true);

  SingleSelect.attach(view.versionBody);
  view.versionBody.tabIndex = 0;
  tableKeys(view.versionBody, false);

  for (const [id, action] of Object.entries(buttonActions)) {
    $(id)?.addEventListener("click", () => {
      Promise.resolve()
        .then(action)
        .catch((e) => log("%s: %s", id, e.message));
    });
  }
  for (const mark of [$("providerLogo"), $("providerName")]) {
    mark.addEventListener("click", () => openProviderPage());
    mark.addEventListener("keydown", (e) => {
      if (e.key === "Enter" || e.key === " ") {
        e.preventDefault();
        openProviderPage();
      }
    });
  }
  $("providerLogo").addEventListener("error", () => {
    $("providerLogo").dataset.broken = "1";
    showProviderMark();
  });
  $("providerLogo").addEventListener("load", () => {
    delete $("providerLogo").dataset.broken;
    showProviderMark();
  });
  showProviderMark();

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

  keepHeadingsFitted($("fileView"));
  keepHeadingsFitted($("versionView"));
  normalizeFramesets();
  setupSplitter($("vsplitter"), $("tree"), true, true, 80);
  setupSplitter($("hsplitter"), $("files"), false, false, 40);
  updateButtons();
}

Object.assign(window, { parseTreeData, parseFilesData, onFilesDropped });
