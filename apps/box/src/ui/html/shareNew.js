// The share window: uploads the files the main window chose as a public
// share with a name and a lifetime, shows the upload's progress and then
// the link, with buttons to copy it and to open it in the web browser.
// Close (and Escape) closes it at any time; the window is as high as its
// form.
//
// The window is not modal and may be closed while the upload runs. So the
// upload is started through the main window's natives: its callbacks stay
// with the main page and still arrive once this window is gone. Progress
// for a closed window is dropped; the outcome is then told over the main
// window. Those messages are built with the main window's own document
// and plain event handlers from texts translated when the upload starts,
// so nothing of them waits on this window's (gone) event loop.
"use strict";

import { log, msgBox, VxError } from "app://utils/utils.js";
import {
  commonReady,
  readSetting,
  writeSetting,
  langX,
  rootView,
  fitDialog,
  FittingDialogs,
  openInBrowser,
} from "app://ts/common.js";
import { Lang } from "app://tp/lang.js";
import { Validation } from "app://tp/validate.js";

const $ = (id) => document.getElementById(id);

const kSection = "shareWin";
const kMaxHours = 2160;
const kTitle = "koravel Manager";
const kWidth = FittingDialogs.shareNew;

// The window's state: the main page's arguments and whether the window is
// gone.
export const share = { boxUid: "", files: [], startEntry: "", closed: false, link: "" };

const isClosed = () => share.closed || window.closed;
const isLink = (text) => /^http/i.test(String(text ?? ""));

// ---------------------------------------------------------------------------
// Messages over the main window

// A modal message box in view's document, built and answered by plain DOM
// handlers; onChoice gets the id of the button pressed ("" for Escape).
export function boxOver(view, text, title, buttons, onChoice = () => {}) {
  const doc = view.document;
  const box = doc.createElement("dialog");
  box.className = "vx-msgbox vx-msgbox-alert";
  box.style.width = "350px";
  const caption = doc.createElement("header");
  caption.className = "vx-msgbox-title";
  caption.textContent = title;
  const content = doc.createElement("div");
  content.className = "vx-msgbox-content alert";
  content.textContent = text;
  const bar = doc.createElement("div");
  bar.className = "vx-msgbox-buttons";
  for (const b of buttons) {
    const button = doc.createElement("button");
    button.className = "dfn";
    button.dataset.id = b.id;
    button.textContent = b.text;
    button.addEventListener("click", () => box.close(b.id));
    bar.appendChild(button);
  }
  box.append(caption, content, bar);
  box.addEventListener("close", () => {
    box.remove();
    onChoice(box.returnValue);
  });
  doc.body.appendChild(box);
  box.showModal();
  return box;
}

// The texts of the outcome, translated while the window is open.
function outcomeTexts() {
  const keys = ["Share upload finished", "Share want open", "Yes", "Close", "Ok", "Share",
                "Sharing not supported", "No files to share"];
  return Object.fromEntries(keys.map((k) => [k, langX(k)]));
}

// The description of a failure: the member desc of a JSON object text.
function description(desc) {
  const text = String(desc ?? "");
  if (text.trim().startsWith("{")) {
    try {
      const o = JSON.parse(text);
      if (o && typeof o === "object" && "desc" in o) return String(o.desc);
    } catch {
      // stays text
    }
  }
  return text;
}

// The alert text of a failed upload.
export function failureText(r, code, texts) {
  const lines = [];
  if (code === VxError.FeatureNotSupported) lines.push(texts["Sharing not supported"], "");
  else if (code === VxError.FileNotFound) lines.push(texts["No files to share"], "");
  lines.push("Status: " + String(r?.status ?? ""), "Error code: " + code, "Description: " + description(r?.desc));
  return lines.join("\n");
}

// The main window where this page can reach it (a page of the same box),
// else this window.
function mainView() {
  try {
    if (rootView && rootView !== window && !rootView.closed && rootView.native && rootView.document) return rootView;
  } catch {
    // another origin
  }
  return window;
}

// ---------------------------------------------------------------------------
// Upload

function setRunning(on) {
  for (const id of ["name", "lifeTime", "unit", "btnShare"]) $(id).disabled = on;
}

export function onProgress(p) {
  if (isClosed() || !p || typeof p !== "object") return;
  const max = Number(p.max);
  const pos = Number(p.pos);
  if (Number.isFinite(max) && max > 0) $("progress").max = max;
  if (Number.isFinite(pos)) $("progress").value = pos;
  $("progressText").textContent = typeof p.file === "string" ? p.file : langX(String(p.text ?? ""));
}

function onFinish(r, texts) {
  const code = Number.isInteger(r?.ec) ? r.ec : r?.status === "OK" ? VxError.Ok : VxError.ErrorNotDefined;
  const main = mainView();
  if (code === VxError.Ok) {
    const link = String(r?.desc ?? "");
    if (isClosed()) {
      boxOver(main, texts["Share upload finished"], texts["Share want open"],
              [{ id: "yes", text: texts.Yes }, { id: "close", text: texts.Close }],
              (id) => {
                if (id === "yes" && isLink(link)) main.open(link, "_blank");
              });
      return;
    }
    share.link = link;
    $("tick").hidden = false;
    $("btnCopy").disabled = false;
    $("btnOpen").disabled = false;
    $("link").value = link;
    $("link").focus();
    $("link").select();
    return;
  }
  log("share upload failed: code %d", code);
  boxOver(main, failureText(r, code, texts), texts.Share, [{ id: "ok", text: texts.Ok }]);
  if (!isClosed()) window.close();
}

// The lifetime in hours, or null when a field is empty.
export function lifeTimeHours() {
  const typed = $("lifeTime").value.trim();
  if ($("name").value.trim() === "" || typed === "") return null;
  const n = /^\d+$/.test(typed) ? Number.parseInt(typed, 10) : 0;
  return $("unit").value === "0" ? n * 24 : n;
}

export async function shareNow() {
  const hours = lifeTimeHours();
  if (hours === null) return false;
  if (hours < 1 || hours > kMaxHours) {
    await msgBox("alert", langX("Share life time hint"), kTitle);
    return false;
  }
  $("link").value = "";
  share.link = "";
  setRunning(true);
  const texts = outcomeTexts();
  const finish = (r) => onFinish(r, texts);
  const failed = (desc) => finish({ status: "ERROR", ec: VxError.ErrorNotDefined, desc });
  const host = mainView().native ?? native;
  host
    .shareUpload(share.boxUid, share.files, $("name").value.trim(), hours, finish, onProgress)
    .then((r) => {
      if (r?.status === "ERROR") finish(r);
    })
    .catch((e) => failed(e.message));
  writeSetting(kSection, "defaultUnit", $("unit").value);
  writeSetting(kSection, "defaultLifeTime", $("lifeTime").value.trim());
  return true;
}

// ---------------------------------------------------------------------------
// Link buttons

async function copyLink() {
  if (!isLink(share.link)) return;
  try {
    await native.setClipboard(share.link);
  } catch (e) {
    log("setClipboard failed: %s", e.message);
  }
  $("link").focus();
  $("link").select();
}

function openLink() {
  if (isLink(share.link)) openInBrowser(share.link);
}

// ---------------------------------------------------------------------------
// Start

async function ready() {
  const params = await commonReady(window);
  document.title = langX("Share");
  const extra = params?.extraArgs ?? {};
  share.boxUid = String(extra.boxUid ?? "");
  share.files = Array.isArray(extra.shareFiles) ? extra.shareFiles.map(String) : [];
  share.startEntry = String(extra.startEntry ?? "");
  window.addEventListener("pagehide", () => (share.closed = true));

  $("name").value = share.startEntry.slice(share.startEntry.lastIndexOf("/") + 1);
  Lang.setValue($("fileCount"), share.files.length);
  const unit = readSetting(kSection, "defaultUnit", "0");
  $("unit").value = unit === "1" ? "1" : "0";
  $("lifeTime").value = readSetting(kSection, "defaultLifeTime", "5");
  $("lifeTime").addEventListener("input", () => {
    const digits = $("lifeTime").value.replace(/\D/g, "").slice(0, 4);
    if (digits !== $("lifeTime").value) $("lifeTime").value = digits;
  });
  Validation.attach(document);
  $("form").addEventListener("submit", (e) => {
    e.preventDefault();
    shareNow();
  });
  $("btnCopy").addEventListener("click", copyLink);
  $("btnOpen").addEventListener("click", openLink);
  $("btnClose").addEventListener("click", () => window.close());
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && document.querySelector("dialog[open]") === null) {
      e.preventDefault();
      window.close();
    }
  });
  fitDialog($("form"), kWidth);
  $("name").focus();
  document.body.dataset.ready = "1";
}

ready();
