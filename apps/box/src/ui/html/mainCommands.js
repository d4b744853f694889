// The main window's commands: open, share and zap the selected files, the
// permission checks they and the toolbar make (they ask the engine for the
// box info, so they answer promises), the toolbar buttons and the files
// dropped onto the file table.
"use strict";

import { ctx, filePartFromBoxPath, providerCanShare, readSetting, langX, VxError } from "app://ts/common.js";
import {
  call,
  kTitle,
  $,
  text,
  has,
  selectedRows,
  notify,
  syncNative,
  openPage,
  openInBrowser,
  openWithDesktop,
  readList,
} from "./mainShared.js";
import { parseResults, msgBox, log } from "app://utils/utils.js";
import { UserPerm } from "app://ts/userPerms.js";
import { Files } from "./mainRows.js";
import { folderTree } from "./mainTree.js";
import { quit } from "./mainClosing.js";

const kManualPath = "/docs/koravel_manager/";
export const DEFAULT_MANUAL_HOST = "https://koravel.net";

// The entries a command works on: file rows (tr elements) or tree entries
// ({data, path} of the tree widget) as {uid, path, folder, current,
// localOn}.
export function items(rows) {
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

// Opens the selected files and folders; a file without a local copy is
// not opened but, when the user agrees, made local.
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
    await openWithDesktop(full);
  }
}

// The file URL of a local path, each segment percent-encoded: the share
// upload decodes it, so a name holding "%", "#" or "?" keeps its meaning.
const fileUrl = (path) => "file://" + String(path).split("/").map(encodeURIComponent).join("/");

// The local files to share of the entries `list` (those of a folder: the
// files in step below it) as file URLs, and the entry the share dialog
// starts at (the first folder, else the first file); null when the files
// of a folder cannot be listed.
async function filesToShare(list) {
  const files = [];
  let firstFolder = null;
  let firstFile = null;
  for (const item of list) {
    if (item.folder) {
      const below = await filesBelow(item.uid, item.path);
      if (!below) return null;
      walkEntries(below, (e) => {
        if (Files.isCurrent(e)) files.push(fileUrl(ctx.boxRoot + e.BoxPath));
      });
      firstFolder ??= item.path;
    } else if (item.current) {
      files.push(fileUrl(ctx.boxRoot + item.path));
      firstFile ??= item.path;
    }
  }
  return { files, startEntry: firstFolder ?? firstFile ?? "" };
}

export async function shareSelectedFiles(rows = selectedRows()) {
  const list = items(rows);
  const uid = list[0]?.uid ?? "";
  const share = await filesToShare(list);
  if (!share) return false;
  if (!uid) return false;
  if (!(await isSharingAllowed(uid))) return false;
  if (share.files.length === 0) {
    await msgBox("warning", text("No files to share"), text("Share"));
    return false;
  }
  openPage("shareNew", { boxUid: uid, shareFiles: share.files, startEntry: share.startEntry }, "shareWin", false);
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

// Whether the member meta data of this user in the box info (sealed with
// the box uid and the user's address) grants sharing.
function metaGrantsSharing(info, uid, me) {
  const sealed = String(info.SubscriberMeta ?? "");
  if (sealed === "") return false;
  const meta = syncNative("entschwurbel", sealed, String(info.Uid ?? uid) + me);
  try {
    const record = JSON.parse(typeof meta === "string" ? meta : "");
    return !!record && typeof record === "object" && truthy(record.Share);
  } catch {
    return false;
  }
}

// Whether this user may share files of box `uid`: the provider must offer
// sharing, and the user own the box or hold the member right; says why
// not in a message box.
export async function isSharingAllowed(uid) {
  const info = await boxInfo(uid);
  if (!info) return false;
  if (!providerCanShare(info)) {
    await msgBox("warning", text("Sharing not supported"), text("Sharing not available"));
    return false;
  }
  const me = String(info.SubscriberEmail ?? "");
  if (me !== "" && me === String(info.OwnerEmail ?? "")) return true;
  const allowed = metaGrantsSharing(info, uid, me);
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

async function inviteUser() {
  const uid = ctx.uid;
  if (!uid) return;
  if (await isInviteAllowed(uid)) openPage("inviteUser", { uid }, "inviteWin");
  else await msgBox("warning", text("Invite not allowed"), langX(kTitle));
}

const buttonActions = {
  btnQuit: () => quit(),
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

// Each toolbar button runs its command; a command that fails is logged.
export function setupButtons() {
  for (const [id, action] of Object.entries(buttonActions)) {
    $(id)?.addEventListener("click", () => {
      Promise.resolve()
        .then(action)
        .catch((e) => log("%s: %s", id, e.message));
    });
  }
}

// ---------------------------------------------------------------------------
// Dropped files

// Copies the dropped file or folder at the local path `source` into the
// box folder `folder` (ending in "/"); true when it was copied.
async function copyDropped(source, folder) {
  const p = String(source).replace(/\/+$/, "");
  const name = p.slice(p.lastIndexOf("/") + 1);
  if (!p.startsWith("/") || !name) return false;
  const st = syncNative("stat", p);
  if (!st) return false;
  if ((st.mode & 0xf000) === 0x4000) return !!(await call("copyFolder", p, folder + name));
  // A file of the same name in the box is never written over.
  const to = syncNative("findFreePath", folder + name);
  const r = typeof to === "string" ? await call("copy", p, to) : null;
  return r !== null && r?.status !== "ERROR";
}

// The host calls this with the local paths of files dropped onto the
// window and the drop point; only drops onto the file table count.
export async function onFilesDropped(paths, x, y) {
  const target = document.elementFromPoint(Number(x), Number(y));
  if (!target || !$("fileArea").contains(target)) return false;
  const marked = folderTree()?.selection;
  if (!marked?.path || !ctx.boxRoot) return false;
  const folder = ctx.boxRoot + marked.path + "/";
  let copied = 0;
  for (const source of Array.isArray(paths) ? paths : []) if (await copyDropped(source, folder)) copied++;
  if (copied > 0) notify("info", text("Wait drop files"));
  return copied > 0;
}
