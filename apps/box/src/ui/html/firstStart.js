// The welcome dialog of a first start (no box yet): "Add box" opens the
// add-box dialog and "Manage boxes" the manage dialog; when the chosen
// dialog returns, the welcome closes too. Escape closes it.
"use strict";

import { log } from "app://utils/utils.js";
import { commonReady, closeDialog, openDialog, langX, fitDialog, FittingDialogs } from "app://ts/common.js";

const kWidth = FittingDialogs.firstStart;

const $ = (id) => document.getElementById(id);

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
  fitDialog($("content"), kWidth);
  $("btnAddBox").focus();
  document.body.dataset.ready = "1";
}

ready().catch((e) => log("first start dialog: %s", e?.message ?? e));
