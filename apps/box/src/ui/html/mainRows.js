// The main window's row tables: how an engine entry shows as a row of the
// file table and a version record as a row of the version table, as
// mark-up text in which every value from the engine is escaped, and the
// row state the page knows beside the engine's list (sizes and progress
// of files on their way, folder states, blocked files), which
// mainTransfers.js fills. Rows carry the entry as attributes (fileId,
// folder, role, data = box uid, path = box path, localOn), which is all
// the commands read back.
"use strict";

import { ctx, FileStatus } from "app://ts/common.js";
import { text, has } from "./mainShared.js";
import { formatBytes, formatPercent } from "app://utils/utils.js";
import { esc } from "app://tp/lang.js";
import { VersionState } from "app://ts/versionState.js";

// The most rows the file table shows; a note says the list goes on.
export const MAX_ROWS = 5000;

// What the table knows beside the engine's list, kept across reloads (a
// reload hands over fresh entries): the sizes of files on their way whose
// entry still says 0 (from the disk or the newest version record), the
// bytes done of their transfers, the states of folders (from everything
// they hold) and the full paths of files the engine reported blocked.
export const rowState = {
  known: new Map(), // fileId -> { bytes, mtime (s, 0 unknown), at (when asked) }
  progress: new Map(), // fileId -> { phase, done, total } (bytes)
  folders: new Map(), // folder fileId -> "current" | "syncing" | "blocked"
  blocked: new Set(), // full local paths
  // The files of every box on their way as the engine listed them last
  // (mainTransfers.js lookAtTransfers): the rows and the activity indicator
  // both read this one listing, so they tell the same.
  moving: new Map(), // fileId -> the engine's entry (raw: Size in bytes)
};

// The statuses of a file on its way: up, down, or waiting (either way: a
// new file here waits while it settles and its chunks are made, a file of
// another member while it waits for the download thread).
const kTransfers = new Set([FileStatus.Uploading, FileStatus.Downloading, FileStatus.Subscribed]);
// The bits of Status that say where the file stands; the others (not yet
// posted, not yet confirmed by a pull) come on top of one of them.
const kStatusBase = FileStatus.LocalOff | FileStatus.Current | FileStatus.Uploading | FileStatus.Downloading |
  FileStatus.Subscribed;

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
  // The entry as the rows show it: where the last listing of the files on
  // their way has the file, its state, size, date and version from there
  // (that listing is newer than the folder's list or as new).
  live(entry) {
    if (!entry || Files.isFolder(entry)) return entry;
    const m = rowState.moving.get(String(entry.FileId));
    if (!m) return entry;
    const bytes = Number(m.Size) || 0;
    return {
      ...entry,
      Status: m.Status,
      Bytes: bytes,
      Size: formatBytes(bytes),
      ModDate: m.ModDate ?? entry.ModDate,
      VersionId: m.VersionId ?? entry.VersionId,
    };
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
  // The status cell's mark-up; its meaning is a tip that follows it
  // (mainTips.js).
  stateCellMarkup(entry) {
    const status = Files.rowStateClass(entry);
    const title = Files.stateTitle(status);
    return '<td class="fstat' + (status ? " " + status : "") + '"' + tipAttributes(title) + "></td>";
  },
  // A file that comes from the provider: waiting for its download or in
  // it.
  isIncoming(entry) {
    const status = Files.status(entry);
    return !Files.isFolder(entry) && (status === FileStatus.Downloading || status === FileStatus.Subscribed);
  },
  // The bytes of a file as far as they are known: the entry's, else (on
  // its way) what the disk or the version record told. A file coming in
  // brings its newest version, whose size the version record tells: the
  // entry has the size of the version it had here, or 0.
  bytes(entry) {
    const own = Number(entry.Bytes) || 0;
    if (!Files.isTransfer(entry)) return own;
    const known = rowState.known.get(String(entry.FileId))?.bytes ?? 0;
    if (Files.isIncoming(entry) && known > 0) return known;
    return own > 0 ? own : known;
  },
  // The share of a transfer done, as the engine's folders tell it: { done,
  // total } in bytes and the whole percent of those bytes, which the text
  // beside it shows; null while no part is known.
  share(entry) {
    const p = rowState.progress.get(String(entry.FileId));
    if (!p || !(p.total > 0) || (p.phase !== "upload" && p.phase !== "download")) return null;
    const done = Math.min(Math.max(p.done, 0), p.total);
    return { done, total: p.total, percent: sharePercent(done, p.total) };
  },
  // The size cell's content: empty for a folder, the readable size, and
  // for a file on its way a bar below the text, drawn over the cell's
  // bottom edge so that the row keeps its height: with the part done known,
  // the share done as the text, the bytes in the tooltip and the bar drawn
  // from the same bytes; while it is prepared, or runs with no part known,
  // the size and a running bar; while it waits, the size and no bar.
  sizeMarkup(entry) {
    if (Files.isFolder(entry)) return "";
    if (!Files.isTransfer(entry)) return esc(entry.Size);
    const bytes = Files.bytes(entry);
    const size = bytes > 0 ? esc(formatBytes(bytes)) : "";
    const share = Files.share(entry);
    if (share && !Files.isPreparing(entry)) {
      const percent = formatPercent(share.percent);
      const title = text("Transfer share", {
        done: formatBytes(share.done),
        total: formatBytes(share.total),
        percent,
      });
      return '<span class="xfer"' + tipAttributes(title) + ">" + esc(percent) + '</span><progress max="' +
        share.total + '" value="' + share.done + '"></progress>';
    }
    if (Files.isPreparing(entry) || Files.status(entry) !== FileStatus.Subscribed) {
      const title = Files.isPreparing(entry) ? text("st Preparing") : Files.stateTitle(Files.rowStateClass(entry));
      return '<span class="xfer"' + tipAttributes(title) + ">" + size + "</span><progress></progress>";
    }
    return '<span class="xfer waiting"' + tipAttributes(text("st Subscribed")) + ">" + size + "</span>";
  },
  // The date cell's content: the version's date, else for a file on its
  // way the date of the file on this disk, else that of its newest version
  // record (a file of another member that waits for its download).
  dateMarkup(entry) {
    if (entry.ModDate || !Files.isTransfer(entry)) return esc(entry.ModDate);
    const known = rowState.known.get(String(entry.FileId));
    if (known?.mtime > 0) return esc(localDate(known.mtime));
    return esc(known?.date ?? "");
  },
  // One row's mark-up, every value escaped.
  rowMarkup(shown, selected = false, current = false) {
    const entry = Files.live(shown);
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

// The whole percent that `done` bytes of `total` are, as a reader works it
// out from the sizes written beside it ("10.0 MB of 40.0 MB" is 25 %, though
// the bytes done may lie a few short of a quarter): to the nearest whole,
// but 100 only once everything is done.
function sharePercent(done, total) {
  if (!(total > 0) || done >= total) return 100;
  return Math.min(99, Math.round((100 * Math.max(done, 0)) / total));
}

// The attributes of an element whose tip follows its text (mainTips.js
// draws it): data-tip, and the same text as its accessible name.
function tipAttributes(tip) {
  return tip ? ' data-tip="' + esc(tip) + '" aria-label="' + esc(tip) + '"' : "";
}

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
