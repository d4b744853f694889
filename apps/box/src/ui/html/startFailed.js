// The window of a start the engine refused because it cannot write its
// configuration folder: shown before the program ends, when there is no
// engine and no main window, in the system's language (getLocale), as the
// box-root window is. It says which folder, that its disk is full (or that
// it cannot be written), what to do and, under "Details", the cause as a
// user reads it, then the engine's own reason; Close,
// Enter and Escape close it, and the program then ends.
"use strict";

import { log } from "app://utils/utils.js";
import { commonReady, langX, fitDialog, startInSystemLanguage } from "app://ts/common.js";
import { Lang, esc } from "app://tp/lang.js";

const $ = (id) => document.getElementById(id);
const kWidth = 560;

// The failure as the host gives it: {folder, full, writable, reason}.
async function failure() {
  try {
    const f = await native.getStartFailure();
    if (f && typeof f === "object") return f;
  } catch (e) {
    log("getStartFailure failed: %s", e.message);
  }
  return { folder: "", full: false, writable: true, reason: "" };
}

// The texts in the page's language.
function show(f) {
  const folder = String(f.folder ?? "");
  $("what").innerHTML = Lang.translate(f.full ? "conf disk full" : "conf not writable", folder) ?? esc(folder);
  $("todo").innerHTML = Lang.translate(f.full ? "make room" : "make writable") ?? "";
  $("cause").textContent = langX(f.full ? "cause full" : f.writable === false ? "cause not writable" : "cause disk error");
  $("reasonText").textContent = String(f.reason ?? "");
  document.title = langX("start failed");
}

async function ready() {
  await startInSystemLanguage();
  await commonReady(window);
  const f = await failure();
  show(f);
  $("btnClose").addEventListener("click", () => window.close());
  document.addEventListener("keydown", (e) => {
    if (e.key === "Enter" || e.key === "Escape") window.close();
  });
  $("btnClose").focus();
  fitDialog($("content"), kWidth);
  document.body.dataset.ready = "1";
}

ready();
