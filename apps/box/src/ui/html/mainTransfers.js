// The row states of the file table beside the engine's list: the states of
// folders (from everything they hold), the sizes and the progress of files
// on their way, and the files the engine reported blocked. A pass works
// them out for the shown list into rowState (mainRows.js) and shows them
// in the rows in place; while files are on their way, passes follow each
// other every second. The file table and the activity indicator, which
// import this module, are called through mainShared.js's `above`.
"use strict";

import { ctx, FileStatus, VxError } from "app://ts/common.js";
import { call, fileRows, syncNative, readList, above } from "./mainShared.js";
import { log } from "app://utils/utils.js";
import { Files, rowState, MAX_ROWS } from "./mainRows.js";

const kProgressEveryMs = 1000;
// While a file coming in has no size known, the passes come this often:
// its version record, which tells the size, may come right after the file
// (another member's file is recorded before its content is posted), and
// the row shows the size from the pass after it.
const kSizeSoughtEveryMs = 200;
// Folder states are listed at most this often (a box's whole tree may stand
// behind them); the files on their way looked at in one pass.
const kFolderEveryMs = 3000;
const kTransferRows = 50;
const rowPass = { running: null, again: false, timer: 0, foldersAt: 0, folderKey: "", below: null };

// The entry of the shown list with that file id, as the rows show it.
function shownEntry(id) {
  const entry = (Array.isArray(ctx.oldData) ? ctx.oldData : []).find((e) => String(e?.FileId) === String(id));
  return entry ? Files.live(entry) : entry;
}

// The shown list as the rows show it (at most MAX_ROWS entries).
const shownList = () => (Array.isArray(ctx.oldData) ? ctx.oldData.slice(0, MAX_ROWS) : []).map((e) => Files.live(e));

// The file entries of an engine list of folders and files, flat.
function fileEntries(list, out = []) {
  for (const e of Array.isArray(list) ? list : []) {
    if (!e || typeof e !== "object") continue;
    if (Array.isArray(e.Files)) fileEntries(e.Files, out);
    if (e.Status !== undefined && e.Status !== null) out.push(e);
  }
  return out;
}

// A shown row on its way that the listing no longer has has settled: the
// shown folder is asked for again, at most this often.
const kSettledEveryMs = 1000;
const settled = { at: 0 };

// The one look at the files on their way: lists them in every box, shows
// the rows again from that listing and gives what the activity indicator
// tells: {waiting, running}, the number of files on their way and whether
// one of them is being uploaded or downloaded. A row on its way by its
// folder's list that the listing no longer has keeps what it showed and
// counts until its folder's list comes anew, which is asked for here. So
// the indicator never says "Idle" beside a row on its way.
export function lookAtTransfers() {
  const listed = syncNative("transfersListed");
  const old = rowState.moving;
  const moving = new Map(fileEntries(Array.isArray(listed) ? listed : []).map((e) => [String(e.FileId), e]));
  // The rows on their way that the listing no longer has: shown as before.
  const left = [];
  for (const e of Array.isArray(ctx.oldData) ? ctx.oldData.slice(0, MAX_ROWS) : []) {
    if (!e || !Files.isTransfer(e) || moving.has(String(e.FileId))) continue;
    const id = String(e.FileId);
    if (old.has(id)) moving.set(id, old.get(id));
    left.push(e);
  }
  const stale = left.length > 0;
  rowState.moving = moving;
  showRowStates();
  if (stale && ctx.lastTreePath && Date.now() - settled.at >= kSettledEveryMs) {
    settled.at = Date.now();
    above.loadFiles(ctx.lastTreePath);
  }
  let running = false;
  const ids = new Set(moving.keys());
  for (const e of [...moving.values(), ...left.map((l) => Files.live(l))]) {
    ids.add(String(e.FileId));
    const status = Files.status(e);
    if (status === FileStatus.Uploading || status === FileStatus.Downloading) running = true;
  }
  return { waiting: ids.size, running };
}

// Shows the state, size and date cells of one row again, touching only
// those that changed, and the row's localOn as the row was built with it.
function showRowState(row, entry, tpl) {
  const localOn = String(Files.isCurrent(entry));
  if (row.getAttribute("localOn") !== localOn) row.setAttribute("localOn", localOn);
  const cell = row.cells[0];
  tpl.innerHTML = "<table><tr>" + Files.stateCellMarkup(entry) + "</tr></table>";
  const fresh = tpl.content.querySelector("td");
  if (cell && (cell.className !== fresh.className || cell.dataset.tip !== fresh.dataset.tip)) {
    cell.className = fresh.className;
    for (const name of ["data-tip", "aria-label"]) {
      if (fresh.hasAttribute(name)) cell.setAttribute(name, fresh.getAttribute(name));
      else cell.removeAttribute(name);
    }
  }
  const size = row.cells[2];
  const markup = Files.sizeMarkup(entry);
  if (size && size.innerHTML !== markup) size.innerHTML = markup;
  const date = row.cells[3];
  const dateMarkup = Files.dateMarkup(entry);
  if (date && date.innerHTML !== dateMarkup) date.innerHTML = dateMarkup;
}

// Shows the row states again in the rows of the table, in place.
export function showRowStates() {
  const tpl = document.createElement("template");
  for (const row of fileRows()) {
    const entry = shownEntry(row.getAttribute("fileId"));
    if (entry) showRowState(row, entry, tpl);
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

// Lists everything below the shown folder of box `uid` (named by its box
// path, as the commands name folders) into rowPass.below: each folder's
// file id -> the entries it holds.
async function listBelowShownFolder(uid) {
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
    await listBelowShownFolder(String(folders[0].BoxUid ?? ""));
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
// says 0 bytes or has no date, or that comes in: the size of the newest
// version record (what comes in), else of the file on this disk; the
// file's date on this disk, else the newest version record's (a file that
// waits for its download is not here yet).
async function knownOnDisk(entry) {
  const st = syncNative("stat", Files.fullPath(entry));
  const file = st && (st.mode & 0xf000) === 0x8000;
  const mtime = file ? Number(st.mtime) || 0 : 0;
  let bytes = 0;
  let date = "";
  if (!(Number(entry.Bytes) > 0) || (!entry.ModDate && mtime === 0) || Files.isIncoming(entry)) {
    const versions = await versionsOf(entry.FileId);
    let newest = null;
    for (const v of versions) if (!newest || Number(v?.Version) > Number(newest.Version)) newest = v;
    bytes = newest && Number(newest.Size) > 0 ? Number(newest.Size) : file ? Number(st.size) || 0 : 0;
    date = typeof newest?.ModDate === "string" ? newest.ModDate : "";
  }
  return { bytes, mtime, date, at: Date.now() };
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

// The engine's progress of the transfer of a file on its way, as
// { phase, done, total } (bytes, counted by the engine's chunk rule), or
// null when it gives none.
function askProgress(entry) {
  const answer = syncNative("transferProgress", Number(entry.FileId), Files.bytes(entry),
                            Files.status(entry) === FileStatus.Downloading);
  return answer ? { phase: String(answer.phase), done: Number(answer.done) || 0, total: Number(answer.total) || 0 } : null;
}

// The sizes and progress of the files on their way in `list` (the first
// kTransferRows of them); how soon to look again: 0 when none is on its
// way, sooner while one coming in has no size known.
async function transferStates(list) {
  const moving = list.filter((e) => e && Files.isTransfer(e)).slice(0, kTransferRows);
  const ids = new Set(moving.map((e) => String(e.FileId)));
  // What a transfer told goes with it: the next one of the file (another
  // version) is asked anew.
  for (const map of [rowState.progress, rowState.known]) for (const id of map.keys()) if (!ids.has(id)) map.delete(id);
  for (const entry of moving) {
    const id = String(entry.FileId);
    // Asked once per file, again while its size or date is not known, at
    // most once a second; the size of a file coming in at every pass until
    // it is known. A file of another member has its version record, which
    // gives the size of what comes in, only once the pull has read it,
    // after the file itself: the pass that the record's event starts shows
    // the size at once, as a waiting upload shows its own from the start.
    const known = rowState.known.get(id);
    const noSize = known && known.bytes === 0 && (!(Number(entry.Bytes) > 0) || Files.isIncoming(entry));
    const noDate = known && !entry.ModDate && known.mtime === 0 && !known.date;
    if (!known || (noSize && Files.isIncoming(entry)) ||
        ((noSize || noDate) && Date.now() - known.at >= kProgressEveryMs))
      rowState.known.set(id, await knownOnDisk(entry));
    const next = progressed(rowState.progress.get(id), askProgress(entry));
    if (next) rowState.progress.set(id, next);
    else rowState.progress.delete(id);
  }
  if (moving.some((e) => Files.isIncoming(e) && !(Files.bytes(e) > 0))) return kSizeSoughtEveryMs;
  return moving.length > 0 ? kProgressEveryMs : 0;
}

// Works out the states of the shown list's rows, forgetting those of files
// no longer shown. How soon to look again: 0 when nothing is on its way.
async function workOutRowStates() {
  const list = shownList();
  const ids = new Set(list.map((e) => String(e?.FileId)));
  for (const map of [rowState.known, rowState.progress]) for (const id of map.keys()) if (!ids.has(id)) map.delete(id);
  const folderSyncing = await folderStates(list);
  return (await transferStates(list)) || (folderSyncing ? kProgressEveryMs : 0);
}

// Works out the row states of the shown list and shows them; while files
// are on their way, again every second (sooner while the size of one
// coming in is sought). A call while a pass runs makes one more pass
// after it.
export function refreshRowStates() {
  if (rowPass.running) {
    rowPass.again = true;
    return rowPass.running;
  }
  clearTimeout(rowPass.timer);
  rowPass.running = (async () => {
    let again = 0;
    try {
      // The listing of the files on their way first: rows and indicator.
      above.updateActivity();
      again = await workOutRowStates();
      showRowStates();
    } catch (e) {
      log("row states: %s", e?.message ?? e);
    }
    rowPass.running = null;
    if (rowPass.again) {
      rowPass.again = false;
      refreshRowStates();
    } else if (again > 0) {
      rowPass.timer = setTimeout(refreshRowStates, again);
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
