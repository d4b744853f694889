// The recovery dialog of a box's trash: the deleted files of the box in a
// table (several rows may be selected), and the buttons that act on the
// selected rows: delete them on the server for good, recover their last
// version, open a temporary copy of the deleted version, or save a copy of
// it. Opened by the main page with { uid, readOnly }: in a read-only box
// nothing that changes the box is done (recovering and deleting), while
// opening and saving copies stay allowed.
"use strict";

import {
  ctx,
  rootCtx,
  commonReady,
  closeDialog,
  langX,
  windowRestore,
  getFormattedDate,
  VxError,
  nativeCaller,
  thrownResult,
} from "app://ts/common.js";
import { log, parseResults, msgBox, formatBytes } from "app://utils/utils.js";
import { MultiSelect } from "app://tp/tables.js";

// A native's answer; a call that throws answers as the stand-in given here.
const call = nativeCaller(thrownResult);

const kTitle = "koravel Manager";
const kWidth = 800;
const kHeight = 600;

const page = { uid: "", readOnly: false };
const $ = (id) => document.getElementById(id);
const setBusy = (on) => document.body.classList.toggle("busy", on);
const info = (key) => msgBox("information", langX(key), langX(kTitle));

function rowOf(entry) {
  const tr = document.createElement("tr");
  tr.setAttribute("fileId", String(entry.FileId ?? 0));
  tr.setAttribute("versionId", String(entry.VersionId ?? 0));
  tr.setAttribute("role", "option");
  tr.setAttribute("data", String(entry.BoxUid ?? page.uid));
  tr.setAttribute("path", String(entry.BoxPath ?? ""));
  const name = document.createElement("td");
  name.textContent = String(entry.BoxPath ?? "");
  name.title = String(entry.FileName ?? "");
  // The name is not a translation key.
  name.setAttribute("data-lang-skip", "");
  const size = document.createElement("td");
  size.textContent = Number.isFinite(Number(entry.Size)) ? formatBytes(Number(entry.Size)) : "";
  const when = document.createElement("td");
  const micro = Number(entry.DeleteTime);
  when.textContent = Number.isFinite(micro) && micro > 0 ? getFormattedDate(new Date(Math.floor(micro / 1000))) : "";
  tr.append(name, size, when);
  return tr;
}

// Shows the answer of getTrash; an empty trash (FileNotFound) is quiet.
function showTrash(result) {
  try {
    const list = parseResults(result, true, VxError.FileNotFound);
    const body = document.createElement("tbody");
    body.id = "trash";
    body.setAttribute("aria-multiselectable", "true");
    for (const entry of Array.isArray(list) ? list : []) {
      if (entry && typeof entry === "object") body.appendChild(rowOf(entry));
    }
    $("trash").replaceWith(body);
    MultiSelect.attach(body);
  } catch (e) {
    log("cannot show the trash: %s", e?.message ?? e);
  } finally {
    setBusy(false);
    document.body.dataset.loaded = String(Number(document.body.dataset.loaded ?? 0) + 1);
  }
}

function loadTrash() {
  setBusy(true);
  call("getTrash", page.uid, showTrash).then((r) => {
    // Refused before the engine was asked: the callback never comes.
    if (r?.status !== "OK") showTrash(r);
  });
}

const selected = () => Array.from($("trash").rows).filter((r) => r.classList.contains("selected"));
const numberOf = (row, attr) => Number(row.getAttribute(attr));

// Deletes the selected files on the server after one question; closes
// when all went, else stays with the trash as it is now.
async function serverDelete() {
  const rows = selected();
  if (rows.length === 0) return;
  if (page.readOnly) {
    await info("readOnly");
    return;
  }
  const answer = await msgBox("information", langX("really server delete"), langX(kTitle), [
    { id: "yes", text: "Yes" },
    { id: "cancel", text: "Cancel" },
  ]);
  if (answer !== "yes") return;
  let failed = 0;
  for (const row of rows) {
    if (parseResults(await call("purgeFile", page.uid, numberOf(row, "fileId"))) === false) ++failed;
  }
  if (failed === 0) closeDialog();
  else loadTrash();
}

async function recoverLast() {
  if (page.readOnly) {
    await info("readOnly");
    return;
  }
  if (rootCtx?.syncing) {
    await info("Let sync finish");
    return;
  }
  let started = 0;
  for (const row of selected()) {
    if (parseResults(await call("restoreFile", numberOf(row, "fileId"))) !== false) ++started;
  }
  if (started > 0) await info("runs in background");
}

// Fetches the deleted versions: the main page opens them (saveAs false) or
// asks where to save them.
async function recoverVersions(saveAs) {
  let started = 0;
  for (const row of selected()) {
    if (parseResults(await call("recoverVersion", numberOf(row, "versionId"), saveAs)) !== false) ++started;
  }
  if (started > 0) await info("runs in background");
}

// Without a stored place the dialog takes its own size, centred.
function sizeWindow() {
  const x = Math.max(0, Math.round(((window.screen?.availWidth ?? kWidth) - kWidth) / 2));
  const y = Math.max(0, Math.round(((window.screen?.availHeight ?? kHeight) - kHeight) / 2));
  try {
    native.sync.setWindowGeometry(x, y, kWidth, kHeight);
  } catch (e) {
    log("cannot size the window: %s", e?.message ?? e);
  }
}

async function start() {
  const record = await commonReady(window);
  const extra = record?.extraArgs ?? {};
  page.uid = String(extra.uid ?? "");
  page.readOnly = extra.readOnly === true;
  document.title = langX("Recovery");
  ctx.windowTitle ||= "recoveryWin";
  if (!windowRestore(window, ctx.windowTitle)) sizeWindow();

  $("btnServerDelete").addEventListener("click", serverDelete);
  $("btnRecoverLast").addEventListener("click", recoverLast);
  $("btnOpenTemp").addEventListener("click", () => recoverVersions(false));
  $("btnSaveCopy").addEventListener("click", () => recoverVersions(true));
  $("btnClose").addEventListener("click", () => closeDialog());
  document.addEventListener("keydown", (e) => {
    if (e.key !== "Escape" || document.querySelector("dialog[open]")) return;
    e.preventDefault();
    closeDialog();
  });
  document.body.dataset.ready = "1";
  loadTrash();
}

start().catch((e) => {
  log("recovery dialog: %s", e?.message ?? e);
  setBusy(false);
});
