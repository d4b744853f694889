// The box-root window: shown on a first start with a configuration folder
// other than the default, before the engine and the main window exist, in
// the system's language (getLocale). The field starts with the host's
// proposal (getBoxRoot); Select puts a folder chosen with the folder chooser
// into it; Ok hands the trimmed field to setBoxRoot and closes the window,
// which lets the start go on. The window keeps its width and takes the
// height of its content.
"use strict";

import { log } from "app://utils/utils.js";
import { commonReady, langX, fitDialog, startInSystemLanguage } from "app://ts/common.js";

const $ = (id) => document.getElementById(id);
const kWidth = 650;

async function select() {
  const folder = $("boxRoot").value.trim();
  let chosen = null;
  try {
    chosen = await native.chooseFolder(langX("choose boxRoot"), folder);
  } catch (e) {
    log("folder chooser failed: %s", e.message);
  }
  if (typeof chosen === "string" && chosen) $("boxRoot").value = chosen;
}

async function ok() {
  const folder = $("boxRoot").value.trim();
  log("boxRoot chosen: '%s'", folder);
  await native.setBoxRoot(folder);
  window.close();
}

async function ready() {
  await startInSystemLanguage();
  await commonReady(window);
  document.title = langX("choose boxRoot");
  try {
    const proposal = await native.getBoxRoot();
    $("boxRoot").value = typeof proposal === "string" ? proposal : "";
  } catch (e) {
    log("getBoxRoot failed: %s", e.message);
  }
  $("btnSelect").addEventListener("click", select);
  $("btnOk").addEventListener("click", ok);
  document.addEventListener("keydown", (e) => {
    if (e.key === "Enter") ok();
  });
  fitDialog($("content"), kWidth);
  document.body.dataset.ready = "1";
}

ready();
