// The main window's start: the common set-up and the page's language, the
// window at its stored place, the "Please wait" cover, the views' handlers;
// then the events are let through, and once the engine has started (event
// 247) the configuration, the tree, the toolbar's alignment and the first
// update check follow. The event function (mainEvents.js) runs the start
// and hands it the function that lets its events through.
"use strict";

import {
  ctx,
  commonReady,
  readSetting,
  windowRestore,
  trayHide,
  trayRestore,
  onLangChange,
  EventTypes,
  ConfigField,
  hostCall,
} from "app://ts/common.js";
import { insureSlash } from "app://utils/utils.js";
import { guiUp, boxUp } from "./mainShared.js";
import { loadFolders } from "./mainTree.js";
import { setBusy, setupHeaderAlignment } from "./mainLayout.js";
import { setupViews } from "./mainViews.js";
import { closing } from "./mainClosing.js";
import { diagnosticsKey } from "./mainSaving.js";
import { config, updateConfig, markConfigured } from "./mainBoxes.js";
import { doUpdateCheck } from "./mainUpdates.js";

const kUpdateFirstDelayMs = 10000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// On this platform an automatic start hides the window once the file
// table was first filled.
async function hideWhenShown() {
  await guiUp.wait();
  await sleep(51);
  trayHide();
}

// Starts the page. `openEvents(first)` lets the events through: the events
// of the list `first`, then those that waited, in order.
export async function start(openEvents) {
  await commonReady(window);
  // The caption and the tray's texts follow the page's language from now.
  onLangChange();
  const stylesheet = document.createElement("link");
  stylesheet.rel = "stylesheet";
  stylesheet.href = new URL("mainEvents.css", import.meta.url).href;
  document.head.appendChild(stylesheet);

  const root = await config(ConfigField.BoxRoot);
  ctx.boxRoot = root ? insureSlash(root) : "";
  windowRestore(window, "mainWin", false);
  setBusy(true);
  const docs = hostCall("documentsFolder");
  ctx.lastSaveAsFolder = readSetting("common", "lastSaveAsFolder", typeof docs === "string" ? docs : "");
  window.addEventListener("pagehide", closing);
  window.addEventListener("keydown", diagnosticsKey);

  const newHardware = await config(ConfigField.NewHardware);
  const first = newHardware !== "" && newHardware !== "0" ? [[EventTypes.NewHardware, 0, ""]] : [];
  if (hostCall("isAutoStart") === true) hideWhenShown();
  else trayRestore();

  setupViews();
  openEvents(first);

  // An engine that is slow to start keeps the "Please wait" cover up for as
  // long as it takes; one that cannot start is the shell's to report, which
  // then ends the program. So this wait has no deadline.
  await boxUp.wait();
  await updateConfig();
  markConfigured();
  ctx.treeState = readSetting("mainWin", "treeState", "[]");
  loadFolders();
  setupHeaderAlignment();
  setTimeout(() => doUpdateCheck(), kUpdateFirstDelayMs);
}
