// The main window's folder tree: the boxes and their folders as the
// engine lists them, in the tree widget of #folderTree. Marking an entry
// shows its folder in the file table; activating one opens the folder.
// A box entry carries the box's status mark (offline, corrupt), which
// ctx.boxStats keeps across reloads of the tree.
"use strict";

import { ctx, SetIconValues, VxError } from "app://ts/common.js";
import { call, $, text, view, readList, notifier, openWithDesktop } from "./mainShared.js";
import { parseResults, log } from "app://utils/utils.js";
import { TreeWidget, getExpandInfo } from "app://tp/treeWidget.js";
import { loadFiles, updateButtons } from "./mainFiles.js";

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

export async function parseTreeData(result) {
  const entries = readList(result, 0);
  if (!entries) return;
  ctx.providerBoxMap = {};
  await SetIconValues(entries, ctx);
  const tree = folderTree();
  if (!tree) return;
  tree.fillTree(entries, kTreeMap, ctx.treeState || "[]");
  for (const [uid, status] of Object.entries(ctx.boxStats ?? {})) setLineStatus(uid, status);
  tree.el.focus();
}

// The tree's entry header whose `attribute` is `value`, or null.
function headerWhere(attribute, value) {
  const tree = $("folderTree");
  if (!tree) return null;
  return tree.querySelector('.sctElementHeader[' + attribute + '="' + CSS.escape(String(value)) + '"]');
}

// The box uid of the tree entry whose path is `path`, or undefined; only
// boxes the tree shows are found.
export function getUidFromBoxOrPath(path) {
  const header = headerWhere("path", path);
  const uid = header?.getAttribute("data");
  return uid === null || uid === undefined ? undefined : uid;
}

// Marks the tree entry of box `uid` as offline (312), corrupt (333) or
// neither (any other status).
export function setLineStatus(uid, status) {
  const header = headerWhere("data", uid);
  if (!header) {
    if (status === VxError.Offline) setTimeout(() => notifier().warn(text("box will be synced when online")), 1);
    return;
  }
  const icon = header.parentElement?.querySelector(":scope > .sctIcon") ?? null;
  const offline = status === VxError.Offline;
  const corrupt = status === VxError.BoxCorrupted;
  icon?.classList.toggle("icoBoxOffline", offline || corrupt);
  header.classList.toggle("boxOffline", offline);
  header.classList.toggle("boxCorrupt", corrupt);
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
  openWithDesktop(ctx.boxRoot + detail.path);
}

// The tree's own handlers: a marked entry shows its folder, an activated
// one opens it, and the expanded entries are kept for the next start.
export function setupTree() {
  const tree = folderTree();
  tree.setLogger(null, log);
  tree.el.addEventListener("change", (e) => onTreeChange(e.detail));
  tree.el.addEventListener("expand", () => (ctx.treeState = getExpandInfo(tree)));
  tree.el.addEventListener("activate", (e) => onTreeActivate(e.detail));
  return tree;
}
