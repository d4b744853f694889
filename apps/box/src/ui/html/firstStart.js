// The welcome dialog of a first start (no box yet): "Add box" opens the
// add-box dialog and "Manage boxes" the manage dialog; when the chosen
// dialog returns, the welcome closes too. Escape closes it.
"use strict";

import { log } from "app://utils/utils.js";
import { commonReady, closeDialog, openDialog, langX } from "app://ts/common.js";

const kWidth = 500;

const $ = (id) => document.getElementById(id);

function hostCall(name, ...args) {
  try {
    return native.sync[name](...args);
  } catch {
    return undefined;
  }
}

// Gives the window its width and the height of its content, keeping its
// centre where the engine put it.
function fitWindow() {
  const g = hostCall("windowGeometry");
  if (!g || ![g.x, g.y, g.w, g.h].every(Number.isFinite)) return;
  const body = getComputedStyle(document.body);
  const h = Math.ceil($("content").getBoundingClientRect().bottom + parseFloat(body.paddingBottom || "0"));
  if (Math.abs(g.w - kWidth) <= 1 && Math.abs(g.h - h) <= 1) return;
  hostCall("setWindowGeometry", Math.round(g.x + (g.w - kWidth) / 2), Math.round(g.y + (g.h - h) / 2), kWidth, h);
}

let choosing = false;

// Opens the chosen dialog; the welcome closes once it has returned.
async function choose(url, windowTitle) {
  if (choosing) return;
  choosing = true;
  try {
    await openDialog(url, null, windowTitle);
  } catch (e) {
    log("dialog %s: %s", url, e.message);
  }
  closeDialog(true);
}

async function ready() {
  await commonReady(window);
  document.title = langX("Start with koravel");
  $("btnAddBox").addEventListener("click", () => choose("app://html/addBox.html", ""));
  $("btnManage").addEventListener("click", () => choose("app://html/manage.html", "manageWin"));
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && !choosing) {
      e.preventDefault();
      closeDialog(false);
    }
  });
  fitWindow();
  if (typeof ResizeObserver === "function") new ResizeObserver(() => fitWindow()).observe($("content"));
  $("btnAddBox").focus();
  document.body.dataset.ready = "1";
}

ready().catch((e) => log("first start dialog: %s", e?.message ?? e));
