// The main window's start, its closing, the event function and the
// background flows (save-to, diagnostics, box gone, weekly update check).
// The views and commands are in main.js and the view modules it gathers.
//
// Exports used by the view modules:
//   koravelEventCb(code, number, text)  also a page function the shell calls
//   setLineStatus(uid, status), getUidFromBoxOrPath(path)
//   notifier()              the notification popup (made on first use)
//   flushFileNotifications() tells the file notifications gathered so far
//   finishDiagnostics(path), doUpdateCheck(), isFirstStart(), updateConfig()
//   quit()                  the Quit button: saves, then closes the window
//   guiUp, boxUp            the start's latches (below); mainFiles.js sets guiUp
// Also exported for the page's own tests: pageReady and started (promises
// of the page handling events and of the end of the start), saveTo(path),
// boxGone(name), updateCheckDelay(text, now), parseCheckTime(text).
//
// Page functions the shell calls by name, set on window here:
// koravelEventCb, closeRequest (the title-bar close while the tray icon is
// there), and trayRestore and trayQuit (common.js's, with a log line).
//
// Events that arrive while the page is still starting (before the
// translation and the log switch are known) wait and are handled in order
// once it has started; those that come before the modules run wait in
// mainEarly.js, a plain script of the page's head.
"use strict";

import {
  ctx,
  commonReady,
  openDialog,
  openWindow,
  readSetting,
  writeSetting,
  windowRestore,
  windowSave,
  trayHide,
  trayRestore,
  trayQuit,
  validateBoxName,
  brokenMac,
  langX,
  onLangChange,
  WindowState,
  EventTypes,
  ConfigField,
  VxError,
  CheckForUpdates,
  noteUpdate,
  hostCall,
  nativeCaller,
} from "app://ts/common.js";
import { utils, log, parseResults, msgBox, ErrorMsg, openErrorDialog, basename, insureSlash } from "app://utils/utils.js";
import { Lang } from "app://tp/lang.js";
import { Notifications } from "app://tp/notifications.js";
import { ActivityType } from "app://ts/activityTypes.js";
import { FilePerms } from "app://ts/filePerms.js";
import * as views from "./main.js";

// A native's answer; a call that throws answers as the stand-in given here.
const call = nativeCaller(() => undefined);

const kProductTitle = "koravel Manager";
const kDayMs = 24 * 3600 * 1000;
const kUpdateEveryMs = 7 * kDayMs;
const kUpdateFirstDelayMs = 10000;
const kNeverChecked = "Mon, 01 Jan 2018 00:00:00 CET";
const kInt32Max = 2147483647;
const kInt32Min = -2147483648;
const kFirstStartPage = "app://html/firstStart.html";
const kSubscribePage = "app://html/subscribe.html";
const kUpdatePage = "app://html/updateAvail.html";

// The page state of the main window, set up here once for all its modules
// (this one is evaluated before the view modules, which import it).
const defaults = {
  lastTreePath: "",
  currentBoxPath: "",
  currentFileId: 0,
  treeState: "[]",
  uid: "",
  lastSaveAsFolder: "",
  boxRoot: "",
  lastWindowState: WindowState.Shown,
  diagnostics: false,
  notifier: null,
  boxStats: {},
  syncing: false,
  oldData: [],
  Versions: { List: [] },
};
for (const [key, value] of Object.entries(defaults)) if (!(key in ctx)) ctx[key] = value;
// common.js's ctx has a title already (empty), which this page's replaces.
ctx.windowTitle = "mainWin";

// A step of the start that happens once, and a promise of it: the start
// awaits wait() and runs no timer meanwhile. The step is also readable as
// the flag ctx[name] (read-only), which only set() turns on.
function latch(name) {
  let open;
  let isSet = false;
  const done = new Promise((resolve) => (open = resolve));
  Object.defineProperty(ctx, name, { get: () => isSet, enumerable: true, configurable: true });
  return {
    get isSet() {
      return isSet;
    },
    set() {
      isSet = true;
      open();
    },
    wait: () => done,
  };
}

// The file table was filled for the first time (mainFiles.js sets it).
export const guiUp = latch("guiUp");
// The engine has started (its event 247).
export const boxUp = latch("boxUp");

// A translation as plain text; the key itself when the table has none.
const say = (key, value = "") => Lang.text(key, value) ?? String(key);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---------------------------------------------------------------------------
// Notifications

let popup = null;

const intOrNull = (text) => (/^-?\d+$/.test(String(text ?? "").trim()) ? Number.parseInt(text, 10) : null);

// The notification popup, made on first use at its stored place.
export function notifier() {
  if (popup) return popup;
  popup = new Notifications();
  popup.setLogger(null, log);
  popup.setHeadLineCallBack(
    (r) => Lang.translate("Notification header", r) ?? String(r?.current) + "/" + String(r?.count),
  );
  const x = intOrNull(readSetting("notificationWin", "x", ""));
  const y = intOrNull(readSetting("notificationWin", "y", ""));
  if (x !== null && y !== null) popup.setLocation(x, y);
  popup.setCloseCallBack((at) => {
    writeSetting("notificationWin", "x", at.x);
    writeSetting("notificationWin", "y", at.y);
    writeSetting("notificationWin", "s", WindowState.Shown);
  });
  ctx.notifier = popup;
  return popup;
}

// ---------------------------------------------------------------------------
// Box marks in the tree

function treeElement() {
  return document.getElementById("folderTree");
}

function headerWhere(attribute, value) {
  const tree = treeElement();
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
    if (status === VxError.Offline) setTimeout(() => notifier().warn(say("box will be synced when online")), 1);
    return;
  }
  const icon = header.parentElement?.querySelector(":scope > .sctIcon") ?? null;
  const offline = status === VxError.Offline;
  const corrupt = status === VxError.BoxCorrupted;
  icon?.classList.toggle("icoBoxOffline", offline || corrupt);
  header.classList.toggle("boxOffline", offline);
  header.classList.toggle("boxCorrupt", corrupt);
}

// ---------------------------------------------------------------------------
// Saving fetched files and diagnostics packages

// The folder `chosen` is in (no trailing "/" but for the root).
function folderOf(chosen) {
  const p = String(chosen);
  const slash = p.lastIndexOf("/");
  return slash <= 0 ? "/" : p.slice(0, slash);
}

function saveFolder() {
  const folder = String(ctx.lastSaveAsFolder ?? "");
  if (folder.startsWith("/")) return folder;
  const docs = hostCall("documentsFolder");
  return typeof docs === "string" && docs.startsWith("/") ? docs : "/";
}

// Asks where the file `name` goes: the target path, or null when the user
// chose nothing. Remembers the folder in ctx.lastSaveAsFolder.
async function chooseTarget(name, caption, filter, extension) {
  const folder = saveFolder();
  if (brokenMac) {
    const chosen = await call("chooseFolder", langX(caption), folder);
    if (typeof chosen !== "string" || chosen === "") return null;
    ctx.lastSaveAsFolder = chosen;
    const free = hostCall("findFreePath", insureSlash(chosen) + name);
    return typeof free === "string" ? free : null;
  }
  const proposed = (folder === "/" ? "" : folder) + "/" + name;
  const chosen = await call("chooseSaveFile", langX(caption), proposed, filter, extension);
  if (typeof chosen !== "string" || chosen === "") return null;
  ctx.lastSaveAsFolder = folderOf(chosen);
  return chosen;
}

// Event 243: asks where the fetched file `path` goes and copies it there.
// Resolves with the target, or null when nothing was chosen.
export async function saveTo(path) {
  const fetched = String(path ?? "");
  if (!fetched) return null;
  const target = await chooseTarget(basename(fetched), "choose folder", "*.*|*.*", "");
  if (!target) {
    log("save-to: nothing chosen for %s", fetched);
    return null;
  }
  writeSetting("common", "lastSaveAsFolder", ctx.lastSaveAsFolder);
  // A failure of the copy comes back as event 233.
  await call("copy", fetched, target);
  if (brokenMac) await msgBox("information", say("file saved to", target), kProductTitle);
  return target;
}

// Event 273 with 0: asks where the diagnostics package `path` goes and
// moves it there; without a choice the package is deleted. Resolves with
// the target, or null.
export async function finishDiagnostics(path) {
  const pkg = String(path ?? "");
  if (!pkg) return null;
  const target = brokenMac
    ? await chooseTarget(basename(pkg), "save diagnostics", "", "")
    : await chooseTarget(basename(pkg), "save diagnostics", "*.zip|*.zip", "zip");
  if (!target) {
    log("diagnostics package not saved, deleting %s", pkg);
    await call("rmdir", pkg);
    return null;
  }
  writeSetting("common", "lastSaveAsFolder", ctx.lastSaveAsFolder);
  await call("mv", pkg, target);
  if (brokenMac) await msgBox("information", say("file saved to", target), kProductTitle);
  return target;
}

// ---------------------------------------------------------------------------
// A box that is gone

// Event 244: moves the box folder aside as __deleted__<name> (a free
// variant of it when that name is taken), tells the user and reloads the
// tree. A name that is no single folder name moves nothing.
export async function boxGone(name) {
  const box = String(name ?? "");
  if (ctx.boxRoot) {
    if (validateBoxName(box) !== null) {
      log("box gone: refusing to move '%s', it is no box name", box);
    } else if (hostCall("stat", ctx.boxRoot + box) === null) {
      log("box gone: no folder %s%s to move aside", ctx.boxRoot, box);
    } else {
      const aside = hostCall("findFreePath", ctx.boxRoot + "__deleted__" + box);
      if (typeof aside !== "string") log("box gone: no free name beside %s%s", ctx.boxRoot, box);
      else if ((await call("mv", ctx.boxRoot + box, aside)) === undefined)
        log("box gone: cannot move %s%s aside", ctx.boxRoot, box);
    }
  }
  notifier().alert(say("Box is gone", box));
  views.loadFolders();
}

// ---------------------------------------------------------------------------
// File notifications (event 274)

function fileMessage(type, record) {
  const folder = (Number(record.Type) & FilePerms.Folder) !== 0;
  const subject = String(record.Subject ?? "");
  switch (type) {
    case ActivityType.NewFile:
      return subject === "" ? null : folder ? "userAddFolder" : "userAddFile";
    case ActivityType.FileDeleted:
      return folder ? "userDelFolder" : "userDelFile";
    case ActivityType.NewVersion:
      return subject === "" ? null : "userModFile";
    case ActivityType.UserActive:
      return "userAcceptInvite";
    default:
      return null;
  }
}

// The message of several changes of one kind by one member in one box.
const kBatchKeys = {
  userAddFile: "userAddFiles",
  userAddFolder: "userAddFolders",
  userDelFile: "userDelFiles",
  userDelFolder: "userDelFolders",
  userModFile: "userModFiles",
};

// The notifier announces a pass's activities one event after another. The
// ones that come within kBatchQuietMs of the one before make one batch,
// told when the batch has ended: per kind of change, member and box one
// message, naming the folder the changes share (its path in the box); a
// single change names its own item, several are counted.
export const kBatchQuietMs = 300;
let batch = [];
let batchTimer = 0;

// The box, and the folder in it, that every record's item lies in.
function placeOf(records) {
  let common = null;
  for (const r of records) {
    const parts = String(r.Folder ?? "").split("/").filter((p) => p !== "");
    if (common === null) {
      common = parts;
      continue;
    }
    let n = 0;
    while (n < common.length && n < parts.length && common[n] === parts[n]) n++;
    common = common.slice(0, n);
  }
  return [String(records[0]?.Box ?? ""), ...(common ?? [])].join("/");
}

function fileNotification(type, text) {
  let record;
  try {
    record = JSON.parse(String(text ?? ""));
  } catch {
    log("file notification without a record");
    return;
  }
  if (!record || typeof record !== "object") return;
  const key = fileMessage(type, record);
  if (!key) return;
  batch.push({ key, record });
  clearTimeout(batchTimer);
  batchTimer = setTimeout(flushFileNotifications, kBatchQuietMs);
}

// Tells the batch of file notifications now.
export function flushFileNotifications() {
  clearTimeout(batchTimer);
  batchTimer = 0;
  const items = batch;
  batch = [];
  const groups = new Map();
  for (const item of items) {
    const id = JSON.stringify([item.key, String(item.record.User ?? ""), String(item.record.Box ?? "")]);
    if (!groups.has(id)) groups.set(id, []);
    groups.get(id).push(item);
  }
  const messages = [];
  for (const group of groups.values()) {
    const { key, record } = group[0];
    const records = group.map((g) => g.record);
    const items = new Set(records.map((r) => JSON.stringify([String(r.Folder ?? ""), String(r.Subject ?? "")])));
    const place = placeOf(records);
    if (items.size === 1 || !kBatchKeys[key]) {
      messages.push(say(key, { ...record, Box: place }));
    } else {
      messages.push(say(kBatchKeys[key], { User: record.User, Box: place, Count: items.size }));
    }
  }
  // One batch: the popup shows its first message first.
  if (messages.length > 0) notifier().infoAll(messages);
}

// ---------------------------------------------------------------------------
// The event function

const pending = [];
let ready = false;

const showFileNotifier = () => readSetting("common", "showFileNotifier", "1") !== "0";

// The file a warning's detail record names (its "file", else its "name");
// "" when it names none.
function fileOf(detail) {
  if (!detail || typeof detail !== "object") return "";
  for (const key of ["file", "name"]) {
    if (typeof detail[key] === "string" && detail[key] !== "") return detail[key];
  }
  return "";
}

// The warning of event 234: the code's text filled with the detail (the
// JSON record the text holds, or the text). A warning about a file always
// names it: the engine sends the file as "file" or as "name", and either
// fills the text's <file> or <name>; a code whose text has no place for a
// file takes the page's own text for the code ("aeFileWarning<code>"), or
// the general one with the code's text after it ("aeFileWarning").
function warning(code, text) {
  let detail = String(text ?? "");
  if (detail.startsWith("{")) {
    try {
      detail = JSON.parse(detail);
    } catch {
      // stays text
    }
  }
  const file = fileOf(detail);
  if (!file) {
    notifier().warn(ErrorMsg.get(code, detail) || String(text ?? code));
    return;
  }
  const named = { ...detail };
  for (const key of ["file", "name"]) {
    if (typeof named[key] !== "string" || named[key] === "") named[key] = file;
  }
  const message = ErrorMsg.get(code, named);
  if (message.includes(file)) {
    notifier().warn(message);
    return;
  }
  const own = "aeFileWarning" + code;
  const hasOwn = Lang.table !== null && Object.hasOwn(Lang.table, own);
  notifier().warn(hasOwn ? say(own, named) : say("aeFileWarning", { file, message }));
}

async function handleEvent(code, number, text) {
  log("page: koravelEventCb %d %d", code, number);
  switch (code) {
    case EventTypes.Transferring:
      ctx.syncing = number !== 0;
      views.updateActivity();
      // Folders show the state of what they hold, which changed.
      views.refreshRowStates();
      break;
    case EventTypes.UpdateStatus: {
      const uids = Object.hasOwn(ctx.providerBoxMap, text) ? ctx.providerBoxMap[text] : [];
      for (const uid of uids) {
        ctx.boxStats[uid] = number;
        setLineStatus(uid, number);
      }
      break;
    }
    case EventTypes.Error:
      if (number === VxError.BoxCorrupted) {
        const path = ctx.boxRoot && text.startsWith(ctx.boxRoot) ? text.slice(ctx.boxRoot.length) : text;
        const uid = getUidFromBoxOrPath(path);
        if (uid !== undefined) {
          ctx.boxStats[uid] = number;
          setLineStatus(uid, number);
        }
      }
      openErrorDialog(number, text);
      break;
    case EventTypes.VersionChanged:
      if (text === ctx.currentBoxPath) views.loadVersions();
      break;
    case EventTypes.OpenReq:
      await call("open", text);
      break;
    case EventTypes.SaveTo:
      await saveTo(text);
      break;
    case EventTypes.NewConfig:
      await updateConfig();
      break;
    case EventTypes.Warning:
      warning(number, text);
      break;
    case EventTypes.Notification:
      if (showFileNotifier()) fileNotification(number, text);
      break;
    case EventTypes.FileBlocked:
      views.setBlocked(text, number !== 0);
      if (number !== 0) notifier().alert(say("aeFileBlocked", text));
      break;
    case EventTypes.WsFailure:
      notifier().alert(say("aeWsFailure", text));
      break;
    case EventTypes.FileRestored:
      if (showFileNotifier()) notifier().info(say("aeFileRestored", text));
      break;
    case EventTypes.BoxGone:
      await boxGone(text);
      break;
    case EventTypes.NewHardware:
      await msgBox("alert", say("new hardware"), kProductTitle);
      views.openSettings();
      break;
    case EventTypes.Logging:
      notifier().warn(say("logging on", text));
      break;
    case EventTypes.ProcessId:
      utils.logpid = number;
      break;
    case EventTypes.Diagnostics:
      if (number === 2) notifier().warn(say("diagnostics start"));
      if (number === 2 || number === 1) {
        ctx.diagnostics = true;
      } else if (number === 0) {
        ctx.diagnostics = false;
        await finishDiagnostics(text);
      } else {
        log("diagnostics event with %d ignored", number);
      }
      break;
    case EventTypes.LogLevel:
      utils.logging = (await call("logging")) === true;
      ctx.logging = utils.logging;
      break;
    case EventTypes.Invite:
      openDialog(kSubscribePage, { key: number });
      break;
    case EventTypes.Started:
      boxUp.set();
      views.setBusy(false);
      views.updateActivity();
      if (!hostCall("isAutoStart") && !hostCall("hasOpenedInvite")) setTimeout(isFirstStart, 1000);
      break;
    case EventTypes.Shutdown:
      closing();
      /* An internal failure ends the program: its reason is shown before
       * the window goes (the engine ends the process a few seconds later
       * whether or not the dialog was closed). */
      if (number === VxError.DbError) await openErrorDialog(number, JSON.stringify({ error: text })).closed;
      window.close();
      break;
    default:
      break;
  }
}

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

// ---------------------------------------------------------------------------
// Configuration, first start and the update check

async function config(field) {
  const value = parseResults(await call("getConfig", field), false, [VxError.ParameterNotSet]);
  return typeof value === "string" ? value : "";
}

// The page language and the provider's name from the configuration.
export async function updateConfig() {
  const locale = await config(ConfigField.Locale);
  if (locale && locale !== Lang.lang) {
    try {
      await Lang.setLanguage(locale);
    } catch (e) {
      log("cannot switch to %s: %s", locale, e?.message ?? e);
    }
  }
  views.setProviderTitle(await config(ConfigField.ProviderName));
}

async function pageExists(url) {
  try {
    return (await fetch(url, { cache: "no-store" })).ok;
  } catch {
    return false;
  }
}

let markConfigured;
// Resolves once the page speaks the configured language, so that a dialog it
// opens (the first-start dialog) speaks it too.
const configured = new Promise((resolve) => (markConfigured = resolve));

// Opens the first-start dialog when the tree has no entry, once the page
// has its configuration.
export async function isFirstStart() {
  await configured;
  const tree = treeElement();
  const empty = tree ? tree.querySelector(".sctElementHeader") === null : ctx.treeState === "[]";
  if (!empty) return false;
  if (!(await pageExists(kFirstStartPage))) {
    log("no first-start page in this program");
    return false;
  }
  openDialog(kFirstStartPage);
  return true;
}

const kMonths = { jan: 0, feb: 1, mar: 2, apr: 3, may: 4, jun: 5, jul: 6, aug: 7, sep: 8, oct: 9, nov: 10, dec: 11 };
const kZones = { ut: 0, utc: 0, gmt: 0, z: 0, wet: 0, cet: 60, met: 60, west: 60, cest: 120, eet: 120, eest: 180 };

// The time of a date text as "Mon, 01 Jan 2018 00:00:00 CET" (a zone
// name or +hhmm), or whatever Date.parse reads; NaN when unreadable.
export function parseCheckTime(text) {
  const s = String(text ?? "").trim();
  const m = /^(?:[A-Za-z]{3},\s*)?(\d{1,2})\s+([A-Za-z]{3})\s+(\d{4})\s+(\d{1,2}):(\d{2})(?::(\d{2}))?\s*([A-Za-z]+|[+-]\d{4})?$/.exec(s);
  if (m) {
    const month = kMonths[m[2].toLowerCase()];
    const zone = m[7] ?? "GMT";
    let offset;
    if (/^[+-]\d{4}$/.test(zone)) {
      offset = (zone[0] === "-" ? -1 : 1) * (Number(zone.slice(1, 3)) * 60 + Number(zone.slice(3)));
    } else {
      offset = kZones[zone.toLowerCase()];
    }
    const [day, hour, minute, second] = [Number(m[1]), Number(m[4]), Number(m[5]), Number(m[6] ?? 0)];
    if (month === undefined || offset === undefined || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
      return Number.NaN;
    return Date.UTC(Number(m[3]), month, day, hour, minute, second) - offset * 60000;
  }
  return /\d/.test(s) ? Date.parse(s) : Number.NaN;
}

// Milliseconds until the next automatic check after the check of
// `lastText`, at `now`: 0 when it is due. An unreadable text, and a time
// later than now (a clock set back), count as due; the wait fits a
// signed 32-bit timer.
export function updateCheckDelay(lastText, now = Date.now()) {
  const last = parseCheckTime(lastText);
  if (!Number.isFinite(last) || last > now) return 0;
  const left = last + kUpdateEveryMs - now;
  if (left <= 0) return 0;
  return Math.min(Math.max(left, kInt32Min), kInt32Max);
}

let updateTimer = 0;

// The weekly check: waits for the week to end when the last check is
// younger, else checks now and offers a newer version in a small window.
// Resolves with the wait set (ms), or 0 when it checked.
export async function doUpdateCheck(now = Date.now()) {
  clearTimeout(updateTimer);
  updateTimer = 0;
  const last = readSetting("common", "lastUpdateCheck", kNeverChecked);
  const wait = updateCheckDelay(last, now);
  if (wait > 0) {
    log("next update check in %d s", Math.round(wait / 1000));
    updateTimer = setTimeout(() => doUpdateCheck(), wait);
    return wait;
  }
  writeSetting("common", "lastUpdateCheck", new Date(now).toUTCString());
  const r = await call("updateCheck");
  if (r?.status === "OK") noteUpdate(r.version);
  if (!r || r.status !== "OK" || !r.version) {
    log("automatic update check: no newer version");
    return 0;
  }
  showUpdateAvailable();
  return 0;
}

// The small window "Update available": a click in it runs the interactive
// check; its close symbol only closes it.
function showUpdateAvailable() {
  const check = () => {
    CheckForUpdates().catch((e) => log("update check failed: %s", e?.message ?? e));
  };
  openWindow(kUpdatePage, { check });
}

// ---------------------------------------------------------------------------
// Closing and the diagnostics shortcut

// Saves the window's geometry and the tree's state.
function closing() {
  windowSave(window, "mainWin");
  writeSetting("mainWin", "treeState", String(ctx.treeState ?? "[]"));
}

// The title-bar close, refused by the shell, which calls this: the page
// saves, and hides the window while the tray icon is there (`hide`);
// without one the shell closes the window once this has returned. A
// closing window cannot save any more (its page is gone at once).
export function closeRequest(hide = true) {
  log("page: closeRequest %s", hide ? "hide" : "close");
  closing();
  if (hide !== false) trayHide();
}

// The Quit button: saves and closes the window, which ends the program.
export function quit() {
  log("page: quit");
  closing();
  trayQuit();
}

async function toggleDiagnostics() {
  if (ctx.diagnostics) {
    await call("diagnostics");
    return;
  }
  const answer = await msgBox("question", say("diagnostics on"), kProductTitle, [
    { id: "ok", text: "Ok" },
    { id: "no", text: "No" },
  ]);
  if (answer === "ok") await call("diagnostics");
}

function onKey(e) {
  const command = /mac/i.test(navigator.platform) ? e.metaKey : e.ctrlKey;
  if (command && e.altKey && !e.shiftKey && e.code === "KeyD") {
    e.preventDefault();
    toggleDiagnostics().catch((err) => log("diagnostics toggle failed: %s", err?.message ?? err));
  }
}

// ---------------------------------------------------------------------------
// Start

// On this platform an automatic start hides the window once the file
// table was first filled.
async function hideWhenShown() {
  await guiUp.wait();
  await sleep(51);
  trayHide();
}

let markReady;
// Resolves once the page has started far enough to handle events.
export const pageReady = new Promise((resolve) => (markReady = resolve));

function beReady() {
  ready = true;
  markReady();
  // Events that came while the page was starting, in order.
  for (const [code, number, text] of pending.splice(0)) koravelEventCb(code, number, text);
}

async function start() {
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
  views.setBusy(true);
  const docs = hostCall("documentsFolder");
  ctx.lastSaveAsFolder = readSetting("common", "lastSaveAsFolder", typeof docs === "string" ? docs : "");
  window.addEventListener("pagehide", closing);
  window.addEventListener("keydown", onKey);

  const newHardware = await config(ConfigField.NewHardware);
  if (newHardware !== "" && newHardware !== "0") pending.unshift([EventTypes.NewHardware, 0, ""]);
  if (hostCall("isAutoStart") === true) hideWhenShown();
  else trayRestore();

  views.setupViews();
  beReady();

  // An engine that is slow to start keeps the "Please wait" cover up for as
  // long as it takes; one that cannot start is the shell's to report, which
  // then ends the program. So this wait has no deadline.
  await boxUp.wait();
  await updateConfig();
  markConfigured();
  ctx.treeState = readSetting("mainWin", "treeState", "[]");
  views.loadFolders();
  views.setupHeaderAlignment();
  setTimeout(() => doUpdateCheck(), kUpdateFirstDelayMs);
}

// Resolves once the start has run through (after the engine came up).
export const started = new Promise((resolve) => setTimeout(resolve, 0))
  .then(start)
  .catch((e) => {
    log("main page start failed: %s", e?.message ?? e);
    if (!ready) beReady();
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
