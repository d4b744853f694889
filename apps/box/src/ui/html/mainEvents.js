// The main window's event function koravelEventCb(code, number, text): the
// shell calls it for the engine's events and for its own (270 to 277),
// dialogs through ctx.evCb. Each event goes to the handler of its code in
// the table below (a code without one is ignored); the flows they start
// are in modules of their own:
//   mainNotices.js  file notifications (gathered) and warnings
//   mainSaving.js   fetched files and diagnostics packages, Ctrl+Alt+D
//   mainBoxes.js    configuration, first start, a box that is gone
//   mainUpdates.js  the weekly update check
//   mainClosing.js  what the window saves as it goes, the Quit button
//   mainStart.js    the page's start, which this module runs
// The box marks in the tree are mainTree.js's, the notification popup and
// the start's latches mainShared.js's.
//
// Events that arrive while the page is still starting (before the
// translation and the log switch are known) wait and are handled in order
// once the start lets them through; those that come before the modules run
// wait in mainEarly.js, a plain script of the page's head.
//
// Page functions the shell calls by name, set on window here:
// koravelEventCb, closeRequest (the title-bar close while the tray icon is
// there), and trayRestore and trayQuit (common.js's, with a log line).
// Also exported for the page's own tests: pageReady and started (promises
// of the page handling events and of the end of the start), and the flows'
// functions, re-exported below as this module offered them before.
"use strict";

import {
  ctx,
  openDialog,
  trayRestore,
  trayQuit,
  EventTypes,
  VxError,
  hostCall,
  nativeCaller,
} from "app://ts/common.js";
import { utils, log, msgBox, openErrorDialog } from "app://utils/utils.js";
import { kTitle, text as say, boxUp, notifier, openWithDesktop } from "./mainShared.js";
import { setLineStatus, getUidFromBoxOrPath } from "./mainTree.js";
import { loadVersions } from "./mainFiles.js";
import { refreshRowStates, setBlocked } from "./mainTransfers.js";
import { setBusy, updateActivity } from "./mainLayout.js";
import { openSettings } from "./mainCommands.js";
import { showFileNotifier, fileNotification, warning } from "./mainNotices.js";
import { saveTo, finishDiagnostics } from "./mainSaving.js";
import { updateConfig, isFirstStart, boxGone } from "./mainBoxes.js";
import { closing, closeRequest } from "./mainClosing.js";
import { start } from "./mainStart.js";

export { guiUp, boxUp, notifier } from "./mainShared.js";
export { setLineStatus, getUidFromBoxOrPath } from "./mainTree.js";
export { kBatchQuietMs, flushFileNotifications } from "./mainNotices.js";
export { saveTo, finishDiagnostics } from "./mainSaving.js";
export { updateConfig, isFirstStart, boxGone } from "./mainBoxes.js";
export { doUpdateCheck, updateCheckDelay, parseCheckTime } from "./mainUpdates.js";
export { closeRequest, quit } from "./mainClosing.js";

const kSubscribePage = "app://html/subscribe.html";

// A native's answer; a call that throws answers as the stand-in given here.
const call = nativeCaller(() => undefined);

// Box `uid` takes the status `status` (312 offline, 333 corrupt, else
// none), kept for the tree's reloads.
function markBox(uid, status) {
  ctx.boxStats[uid] = status;
  setLineStatus(uid, status);
}

// The handlers by event code, each called with the event's number and text.
const handlers = {
  [EventTypes.Transferring](number) {
    ctx.syncing = number !== 0;
    updateActivity();
    // Folders show the state of what they hold, which changed.
    refreshRowStates();
  },
  [EventTypes.UpdateStatus](number, text) {
    const uids = Object.hasOwn(ctx.providerBoxMap, text) ? ctx.providerBoxMap[text] : [];
    for (const uid of uids) markBox(uid, number);
  },
  [EventTypes.Error](number, text) {
    if (number === VxError.BoxCorrupted) {
      const path = ctx.boxRoot && text.startsWith(ctx.boxRoot) ? text.slice(ctx.boxRoot.length) : text;
      const uid = getUidFromBoxOrPath(path);
      if (uid !== undefined) markBox(uid, number);
    }
    openErrorDialog(number, text);
  },
  [EventTypes.VersionChanged](number, text) {
    if (text === ctx.currentBoxPath) loadVersions();
  },
  [EventTypes.OpenReq]: (number, text) => openWithDesktop(text),
  [EventTypes.SaveTo]: (number, text) => saveTo(text),
  [EventTypes.NewConfig]: () => updateConfig(),
  [EventTypes.Warning]: (number, text) => warning(number, text),
  [EventTypes.Notification](number, text) {
    if (showFileNotifier()) fileNotification(number, text);
  },
  [EventTypes.FileBlocked](number, text) {
    setBlocked(text, number !== 0);
    if (number !== 0) notifier().alert(say("aeFileBlocked", text));
  },
  [EventTypes.WsFailure](number, text) {
    notifier().alert(say("aeWsFailure", text));
  },
  [EventTypes.FileRestored](number, text) {
    if (showFileNotifier()) notifier().info(say("aeFileRestored", text));
  },
  [EventTypes.BoxGone]: (number, text) => boxGone(text),
  async [EventTypes.NewHardware]() {
    await msgBox("alert", say("new hardware"), kTitle);
    openSettings();
  },
  [EventTypes.Logging](number, text) {
    notifier().warn(say("logging on", text));
  },
  [EventTypes.ProcessId](number) {
    utils.logpid = number;
  },
  async [EventTypes.Diagnostics](number, text) {
    if (number === 2) notifier().warn(say("diagnostics start"));
    if (number === 2 || number === 1) {
      ctx.diagnostics = true;
    } else if (number === 0) {
      ctx.diagnostics = false;
      await finishDiagnostics(text);
    } else {
      log("diagnostics event with %d ignored", number);
    }
  },
  async [EventTypes.LogLevel]() {
    utils.logging = (await call("logging")) === true;
    ctx.logging = utils.logging;
  },
  [EventTypes.Invite](number) {
    openDialog(kSubscribePage, { key: number });
  },
  [EventTypes.Started]() {
    boxUp.set();
    setBusy(false);
    updateActivity();
    if (!hostCall("isAutoStart") && !hostCall("hasOpenedInvite")) setTimeout(isFirstStart, 1000);
  },
  async [EventTypes.Shutdown](number, text) {
    closing();
    /* An internal failure ends the program: its reason is shown before
     * the window goes (the engine ends the process a few seconds later
     * whether or not the dialog was closed). */
    if (number === VxError.DbError) await openErrorDialog(number, JSON.stringify({ error: text })).closed;
    window.close();
  },
};

async function handleEvent(code, number, text) {
  log("page: koravelEventCb %d %d", code, number);
  if (Object.hasOwn(handlers, code)) await handlers[code](number, text);
}

// ---------------------------------------------------------------------------
// The event function and the start

const pending = [];
let ready = false;

// Called by the shell for engine and shell events, and by dialogs.
export function koravelEventCb(code, number, text) {
  const c = Number(code);
  const n = Number(number);
  const t = String(text ?? "");
  if (!ready) {
    pending.push([c, n, t]);
    return;
  }
  handleEvent(c, n, t).catch((e) => log("event %d failed: %s", c, e?.message ?? e));
}

let markReady;
// Resolves once the page has started far enough to handle events.
export const pageReady = new Promise((resolve) => (markReady = resolve));

// Lets the events through: those of the list `first`, then those that came
// while the page was starting, in order.
function openEvents(first = []) {
  ready = true;
  markReady();
  for (const [code, number, text] of [...first, ...pending.splice(0)]) koravelEventCb(code, number, text);
}

// Resolves once the start has run through (after the engine came up).
export const started = new Promise((resolve) => setTimeout(resolve, 0))
  .then(() => start(openEvents))
  .catch((e) => {
    log("main page start failed: %s", e?.message ?? e);
    if (!ready) openEvents();
  });

// The calls that came before this module ran (mainEarly.js) go first.
if (Array.isArray(window.vxEarlyEvents)) pending.push(...window.vxEarlyEvents.splice(0));

Object.assign(window, {
  koravelEventCb,
  closeRequest,
  trayRestore() {
    log("page: trayRestore");
    trayRestore();
  },
  trayQuit() {
    log("page: trayQuit");
    closing();
    trayQuit();
  },
});
