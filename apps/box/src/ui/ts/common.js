// The base every page script imports first. It sets up the page (the
// utilities, the translation, the shared head), opens dialogs and windows
// with the parameter record, keeps window geometry in the GUI settings,
// holds the tray functions the shell calls by name, the box validation
// messages, the proxy dialog, the interactive update check, language
// switching and small shared helpers.
//
//   import { ctx, commonReady, openDialog } from "app://ts/common.js";
//   const params = await commonReady(window);   // first thing a page does
//
// Parameter record. A dialog or window opened by openDialog/openWindow
// receives { root, rootCtx, parent, lang, eventCb, inspect, logging,
// extraArgs } from commonReady. Pages of different boxes are different
// origins, so the record travels by message (utils.js's openWindow) as
// data: windows and objects with state are found again on the other side
// through window.opener where the two pages share an origin (root,
// rootCtx, parent), and functions anywhere in eventCb or extraArgs travel
// as markers that call back into the page that owns them (a call answers
// with a promise of the function's result). Only the window a function
// was handed to may call it.
//
// Window geometry is read and written through the natives readSetting and
// writeSetting (section = the window title; keys x, y, w, h, s and
// splitter_<id>), and taken from or given to the window through the host's
// window natives windowGeometry, setWindowGeometry, windowState and
// setWindowState where the host has them; without them geometry is left
// as the engine placed it.
import { languages } from "app://html/defaultHeaders.js";
import {
  utils,
  log,
  languageTag,
  parseResults,
  msgBox,
  ErrorMsg,
  formatBytes,
  openErrorDialog,
  closeWithValue,
  openWindow as openParamWindow,
  kMessageShown,
} from "app://utils/utils.js";
import { VxError } from "app://utils/vxerror/codes.js";
import { Lang } from "app://tp/lang.js";
// Every page answers Ctrl+Shift+F11 with its translation report.
import { startReport } from "app://tp/lang-tool.js";
import { EventTypes } from "app://ts/eventTypes.js";
import { Roles } from "app://ts/roles.js";
import { FileStatus } from "app://ts/fileStatus.js";
import { ConfigField } from "app://ts/configFields.js";

export { EventTypes, Roles, FileStatus, ConfigField, VxError };

// The reverse table of the event codes: code -> name. Not enumerable, so
// the table's own members read as before.
if (!Object.hasOwn(EventTypes, "map")) {
  const map = {};
  for (const [name, code] of Object.entries(EventTypes)) map[code] = name;
  Object.defineProperty(EventTypes, "map", { value: Object.freeze(map), enumerable: false });
}

// The window states as the host's window natives number them.
export const WindowState = Object.freeze({ Hidden: 0, Shown: 1, Minimized: 2, Maximized: 3, FullScreen: 4 });

const kProductTitle = "koravel Manager";

// The page's namespace. The main page's is every dialog's rootCtx.
export const ctx = {
  positionLogging: 1,
  inspect: false,
  logging: false,
  evCb: null,
  windowTitle: "",
  providerBoxMap: {},
};

// The main window, the main page's ctx, the opening page, and whether the
// host cannot show save dialogs. Set by commonReady.
export let rootView = window;
export let rootCtx = ctx;
export let parentView = null;
export let brokenMac = false;

// What a dialog of the same origin reads of its opener (see above).
Object.defineProperty(window, "vxCommon", {
  value: Object.freeze({
    ctx,
    get rootView() {
      return rootView;
    },
    get rootCtx() {
      return rootCtx;
    },
  }),
});

// ---------------------------------------------------------------------------
// Natives

// A synchronous native's answer, or undefined when the host has no such
// native or it failed.
export function hostCall(name, ...args) {
  try {
    return native.sync[name](...args);
  } catch {
    return undefined;
  }
}

// Opens an http or https address in the user's browser; any other scheme
// is refused. Where the desktop has no browser that takes it, the user is
// told so, with the address to open (and to copy). True when a browser
// took it.
export function openInBrowser(url) {
  const address = String(url ?? "");
  if (!/^https?:\/\/\S+$/i.test(address)) {
    log("not opened in the browser: %s", address);
    return false;
  }
  if (hostCall("openInBrowser", address) === true) return true;
  log("no browser took %s", address);
  msgBox("warning", Lang.text("No browser", address) ?? address, langX(kProductTitle), [
    { id: "copy", text: "Copy to clipboard" },
    { id: "ok", text: "Ok" },
  ]).then((answer) => {
    if (answer === "copy") native.setClipboard(address).catch((e) => log("setClipboard failed: %s", e.message));
  });
  return false;
}

// A caller of the asynchronous natives: call(name, ...args) answers what
// native `name` answers; where the call throws, the failure is logged
// (unless `quiet`) and the answer is failed(error), the page's own stand-in.
export function nativeCaller(failed, { quiet = false } = {}) {
  return async (name, ...args) => {
    try {
      return await native[name](...args);
    } catch (e) {
      if (!quiet) log("%s failed: %s", name, e?.message ?? e);
      return failed(e);
    }
  };
}

// The error result standing for a native call that threw.
export function thrownResult(e, ec = VxError.ErrorNotDefined) {
  return { status: "ERROR", ec, desc: String(e?.message ?? e) };
}

// The dialogs whose page gives its window its size once laid out
// (fitDialog), by page, with the width each takes. Their window opens at
// that width and stays unmapped until the page has fitted its height, so
// it never shows at one size and then jumps to another.
export const FittingDialogs = Object.freeze({
  addBox: 500,
  boxProps: 700,
  deleteBox: 500,
  firstStart: 500,
  inviteUser: 600,
  shareNew: 620,
  subscribe: 500,
});

// The width of a dialog page that fits itself, null for any other page.
export function fittingWidth(url) {
  const page = /^app:\/\/html\/(\w+)\.html$/.exec(String(url ?? ""))?.[1];
  return page && Object.hasOwn(FittingDialogs, page) ? FittingDialogs[page] : null;
}

// Whether this window was opened as one that fits itself: the word "fit"
// after the kind in its name (see utils.js's openWindow).
function opensFitted(view = window) {
  return /^[a-z]+-fit-/.test(view.name ?? "");
}

// Where the opener wants a window that fits itself: held until fitDialog
// gives it its size, so that it is placed and sized in one step.
let fitPlacement = null;
// Whether such a window has been given a size, which shows it.
let fitShown = false;

// Shows a window that fits itself before its page sized it, where the
// opener placed it and at the size it has: a page that speaks (a message
// box) before its content is laid out must be seen; its fit follows later.
function showUnfitted() {
  if (fitShown) return;
  const g = windowGeometry();
  if (!g) return;
  fitShown = true;
  const [cx, cy] = centreOf(fitPlacement, g);
  hostCall("setWindowGeometry", Math.round(cx - g.w / 2), Math.round(cy - g.h / 2), g.w, g.h);
}

// A window shown before the engine exists (the engine keeps the user's
// language) starts in the system's language.
export async function startInSystemLanguage() {
  try {
    const locale = await native.getLocale();
    if (typeof locale === "string" && locale) document.documentElement.lang = languageTag(locale);
  } catch (e) {
    log("getLocale failed: %s", e.message);
  }
}

// Gives a dialog's window `width` and the height of `content` (plus the
// body's bottom padding), keeping its centre where the window was (or, on
// the first fit of a window that fits itself, where its opener placed it);
// again whenever the content changes its size. The first fit of a window
// that fits itself always sizes it: that is what shows it.
export function fitDialog(content, width) {
  let first = opensFitted() && !fitShown;
  const fit = () => {
    const g = windowGeometry();
    if (!g) return;
    const body = getComputedStyle(document.body);
    const h = Math.ceil(content.getBoundingClientRect().bottom + parseFloat(body.paddingBottom || "0"));
    const showing = first;
    first = false;
    fitShown = true;
    if (!showing && Math.abs(g.w - width) <= 1 && Math.abs(g.h - h) <= 1) return;
    const [cx, cy] = centreOf(showing ? fitPlacement : null, g);
    hostCall("setWindowGeometry", Math.round(cx - width / 2), Math.round(cy - h / 2), width, h);
  };
  fit();
  if (typeof ResizeObserver === "function") new ResizeObserver(fit).observe(content);
}

// The centre of a placement (see place) or, without one, of geometry g.
function centreOf(placement, g) {
  if (placement === "screen") {
    return [(window.screen?.availWidth ?? g.w) / 2, (window.screen?.availHeight ?? g.h) / 2];
  }
  const r = isPlain(placement) && [placement.x, placement.y, placement.w, placement.h].every(Number.isInteger) ? placement : g;
  return [r.x + r.w / 2, r.y + r.h / 2];
}

// A dialog's form: submitting it runs `ok`; the button btnCancel and the
// Escape key close the dialog with false, Escape only while no message box
// is open and `mayCancel()` allows it.
export function wireDialogForm(form, ok, mayCancel = () => true) {
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    ok();
  });
  document.getElementById("btnCancel")?.addEventListener("click", () => closeDialog(false));
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && document.querySelector("dialog[open]") === null && mayCancel()) {
      e.preventDefault();
      closeDialog(false);
    }
  });
}

export function readSetting(section, key, def = "") {
  const v = hostCall("readSetting", String(section), String(key), String(def));
  return typeof v === "string" ? v : String(def);
}

export function writeSetting(section, key, value) {
  const r = hostCall("writeSetting", String(section), String(key), String(value));
  return r !== undefined && r !== null && r.status !== "ERROR";
}

// ---------------------------------------------------------------------------
// Handing functions to another window

const kFn = "$vxfn";
const handed = new Map(); // id -> { fn, peer }
const waiting = new Map(); // call -> { resolve, reject, peer }
let fnSerial = 0;
let callSerial = 0;

const fromApp = (e) => typeof e.origin === "string" && e.origin.startsWith("app://");
const isPlain = (v) => v !== null && typeof v === "object" && [Object.prototype, null].includes(Object.getPrototypeOf(v));

// value with every function in it replaced by a marker the peer can call;
// the ids made are added to ids.
function handOver(value, peer, ids = []) {
  if (typeof value === "function") {
    const id = ++fnSerial;
    handed.set(id, { fn: value, peer });
    ids.push(id);
    return { [kFn]: id };
  }
  if (Array.isArray(value)) return value.map((v) => handOver(v, peer, ids));
  if (isPlain(value)) {
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = handOver(v, peer, ids);
    return out;
  }
  return value;
}

// value with every marker replaced by a function calling into peer.
function takeOver(value, peer) {
  if (Array.isArray(value)) return value.map((v) => takeOver(v, peer));
  if (isPlain(value)) {
    const keys = Object.keys(value);
    if (keys.length === 1 && keys[0] === kFn && Number.isInteger(value[kFn])) return remoteFunction(value[kFn], peer);
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = takeOver(v, peer);
    return out;
  }
  return value;
}

function remoteFunction(id, peer) {
  return (...args) =>
    new Promise((resolve, reject) => {
      // Functions among the arguments stay callable until the call ends.
      const call = ++callSerial;
      const ids = [];
      const settle = (fn) => (value) => {
        forget(ids);
        fn(value);
      };
      waiting.set(call, { resolve: settle(resolve), reject: settle(reject), peer });
      try {
        peer.postMessage({ type: "vx-fn", id, call, args: handOver(args, peer, ids) }, "*");
      } catch (e) {
        waiting.delete(call);
        settle(reject)(e);
      }
    });
}

function forget(ids) {
  for (const id of ids) handed.delete(id);
}

window.addEventListener("message", async (e) => {
  const m = e.data;
  if (!fromApp(e) || !isPlain(m) || !e.source) return;
  if (m.type === "vx-fn") {
    const entry = handed.get(m.id);
    if (!entry || entry.peer !== e.source || !Array.isArray(m.args)) return;
    let reply;
    try {
      const value = await entry.fn(...takeOver(m.args, e.source));
      reply = { type: "vx-fn-return", call: m.call, value: handOver(value, e.source) };
    } catch (err) {
      reply = { type: "vx-fn-return", call: m.call, error: String(err?.message ?? err) };
    }
    try {
      e.source.postMessage(reply, "*");
    } catch {
      e.source.postMessage({ type: "vx-fn-return", call: m.call, error: "the result cannot be handed over" }, "*");
    }
  } else if (m.type === "vx-fn-return") {
    const w = waiting.get(m.call);
    if (!w || w.peer !== e.source) return;
    waiting.delete(m.call);
    if ("error" in m) w.reject(new Error(String(m.error)));
    else w.resolve(takeOver(m.value, e.source));
  }
});

// ---------------------------------------------------------------------------
// Page start

// The value of fn(), or undefined when it throws (a window of another
// origin).
function reach(fn) {
  try {
    return fn();
  } catch {
    return undefined;
  }
}

// The first call of every page's ready handler. Returns the parameter
// record the page was opened with (functions in it callable), or null for
// the main window.
export async function commonReady(view = window) {
  const params = await utils.init(view);
  utils.translate = (key) => Lang.text(key) ?? key;
  log("* * * Starting * * *");
  ctx.inspect = utils.inspect;
  ctx.logging = utils.logging;
  if (params) {
    const opener = view.opener;
    const up = reach(() => opener.vxCommon);
    parentView = opener;
    rootView = reach(() => up.rootView) ?? opener;
    rootCtx = reach(() => up.rootCtx) ?? null;
  } else {
    parentView = view;
    rootView = view;
    rootCtx = ctx;
  }
  utils.rootView = rootView;
  utils.rootCtx = rootCtx;
  utils.parent = parentView;

  // The report counts the keys the page asks for from its first text on.
  startReport();
  brokenMac = hostCall("isBrokenMac") === true;
  if (brokenMac) log("We're running on a broken mac. Disabling Save As dialogs.");
  Lang.onChange(onLangChange);
  if (typeof view.koravelEventCb === "function") ctx.evCb = view.koravelEventCb;

  if (!params) {
    await startLanguage(view.document, await configuredLanguage());
    if (ctx.windowTitle) log("stored size of %s: %v", ctx.windowTitle, getWindowSize(ctx.windowTitle));
    return null;
  }
  const record = {
    root: rootView,
    rootCtx,
    parent: parentView,
    lang: typeof params.lang === "string" && params.lang ? params.lang : "en",
    eventCb: params.eventCb ? takeOver(params.eventCb, view.opener) : null,
    inspect: !!params.inspect,
    logging: !!params.logging,
    extraArgs: params.extraArgs === undefined ? null : takeOver(params.extraArgs, view.opener),
  };
  if (typeof params.windowTitle === "string") ctx.windowTitle = params.windowTitle;
  if (await startLanguage(view.document, record.lang)) onLangChange(record.lang);
  if (record.eventCb) ctx.evCb = record.eventCb;
  if (params.placement) {
    if (opensFitted(view)) fitPlacement = params.placement;
    else place(params.placement);
  }
  if (opensFitted(view)) view.addEventListener(kMessageShown, showUnfitted, { once: true });
  return record;
}

// Shows the page in lang (the root's language when empty); the page's
// texts, hidden while it still showed its keys (data-lang-pending on the
// root), show from then on, also when the language cannot be loaded.
async function startLanguage(doc, lang) {
  try {
    await Lang.start(doc, lang);
    return true;
  } catch (e) {
    log("cannot show the page's language: %s", e.message);
    if (lang && (await startLanguage(doc, ""))) return true;
    return false;
  } finally {
    doc.documentElement.removeAttribute("data-lang-pending");
  }
}

// The language the engine's settings keep (on a first run the system's),
// read before the engine has started: the main window speaks it from its
// first paint instead of waiting for the engine. Empty where the window has
// no engine to ask or the engine has no table for it.
async function configuredLanguage() {
  try {
    const r = await native.getConfig(ConfigField.Locale);
    const lang = r?.status === "OK" && typeof r.data === "string" ? r.data : "";
    return languages.includes(lang) ? lang : "";
  } catch {
    return "";
  }
}

// Puts this window where its opener decided: the stored geometry, or the
// middle of the screen.
function place(placement) {
  if (placement === "screen") {
    const g = windowGeometry();
    const w = g ? g.w : window.outerWidth;
    const h = g ? g.h : window.outerHeight;
    const x = Math.max(0, Math.round(((window.screen?.availWidth ?? w) - w) / 2));
    const y = Math.max(0, Math.round(((window.screen?.availHeight ?? h) - h) / 2));
    hostCall("setWindowGeometry", x, y, w, h);
  } else if (isPlain(placement) && [placement.x, placement.y, placement.w, placement.h].every(Number.isInteger)) {
    hostCall("setWindowGeometry", placement.x, placement.y, placement.w, placement.h);
  }
}

// ---------------------------------------------------------------------------
// Dialogs and windows

let openSerial = 0;

function open(url, extraArgs, windowTitle, modal) {
  const ids = [];
  const evCb = typeof window.koravelEventCb === "function" ? window.koravelEventCb : ctx.evCb;
  const title = String(windowTitle ?? "");
  const size = title ? getWindowSize(title) : null;
  const stored = size && size.x !== null && size.w !== null && !winBroken(title);
  const params = {
    lang: Lang.lang || utils.lang,
    eventCb: typeof evCb === "function" ? handOver(evCb, null, ids) : null,
    inspect: ctx.inspect,
    logging: ctx.logging,
    extraArgs: extraArgs === undefined ? null : handOver(extraArgs, null, ids),
    windowTitle: title,
    // Without a title the engine centres the window over its opener.
    placement: !title ? null : stored ? { x: size.x, y: size.y ?? 0, w: size.w, h: size.h ?? size.w } : "screen",
  };
  const width = fittingWidth(url);
  const options = { modal, fit: width !== null, name: modal ? "dialog" + ++openSerial : "frame" + ++openSerial };
  if (stored) {
    options.width = size.w;
    if (size.h !== null) options.height = size.h;
  }
  // A page that fits itself is laid out at its own width from the start.
  if (width !== null) options.width = width;
  const opened = openParamWindow(url, params, options);
  for (const id of ids) handed.get(id).peer = opened.window;
  opened.closed.then(() => forget(ids));
  return opened;
}

// Opens url as a modal dialog of this page; resolves with the value the
// dialog hands to closeDialog (undefined when it closes without one).
export function openDialog(url, extraArgs = null, windowTitle = "") {
  log("open dialog %s", url);
  return open(url, extraArgs, windowTitle, true).closed;
}

// Opens url as a window beside this page (not modal); returns the new
// window.
export function openWindow(url, extraArgs = null, windowTitle = "") {
  log("open window %s", url);
  return open(url, extraArgs, windowTitle, false).window;
}

// Closes this dialog with value for its opener's openDialog, saving its
// geometry first when it has a window title.
export function closeDialog(value, view = window) {
  if (ctx.windowTitle) windowSave(view, ctx.windowTitle);
  closeWithValue(value, view);
}

// ---------------------------------------------------------------------------
// Window geometry

const intOrNull = (text) => (/^-?\d+$/.test(String(text ?? "").trim()) ? Number.parseInt(text, 10) : null);

// The stored geometry of a window title: x, y, w, h and state s as
// integers, a missing or unreadable one as null; a negative y is 0 so the
// title bar stays on the screen, a missing state is the shown state.
export function getWindowSize(title) {
  const get = (key) => intOrNull(readSetting(title, key, ""));
  const y = get("y");
  return { x: get("x"), y: y !== null && y < 0 ? 0 : y, w: get("w"), h: get("h"), s: get("s") ?? WindowState.Shown };
}

// Stores each value that is not null.
export function setWindowSize(title, x, y, w, h, s) {
  const values = { x, y, w, h, s };
  for (const [key, value] of Object.entries(values)) {
    if (value !== null && value !== undefined) writeSetting(title, key, Math.round(Number(value)));
  }
}

// Whether the window manager places dialogs wrongly (the setting
// winRestoreBroken): then only the main window keeps its geometry.
export function winBroken(title) {
  return hostCall("winRestoreBroken") === true && title !== "mainWin";
}

// The window's outer frame on the screen.
function windowGeometry(view = window) {
  const g = hostCall("windowGeometry");
  if (isPlain(g)) {
    const r = { x: g.x, y: g.y, w: g.w, h: g.h };
    if ([r.x, r.y, r.w, r.h].every(Number.isFinite)) return r;
  }
  if (g === undefined && Number.isFinite(view.screenX) && view.outerWidth > 0)
    return { x: view.screenX, y: view.screenY, w: view.outerWidth, h: view.outerHeight };
  return null;
}

// The window's state number, or null when the host does not tell.
function windowState(view = window) {
  const s = hostCall("windowState");
  if (Number.isInteger(s)) return s;
  if (typeof s === "string") {
    const named = Object.entries(WindowState).find(([name]) => name.toLowerCase() === s.toLowerCase());
    if (named) return named[1];
  }
  if (s === undefined && view.document?.visibilityState === "hidden") return WindowState.Hidden;
  return null;
}

// Frames with splitters: an element of class "frameset" with an id lays
// out its panes as a grid (columns, or rows with class "rows"); its state
// is the comma-separated list of its track lengths.
function framesets(view) {
  return Array.from(view.document.querySelectorAll(".frameset[id]"));
}

const trackProperty = (el) => (el.classList.contains("rows") ? "gridTemplateRows" : "gridTemplateColumns");

export function framesetState(el) {
  const view = el.ownerDocument.defaultView;
  return view
    .getComputedStyle(el)
    [trackProperty(el)].split(/\s+/)
    .filter((t) => t !== "")
    .join(",");
}

// Applies a stored state; false (and nothing changed) when it does not
// read as a list of lengths.
export function applyFramesetState(el, text) {
  const tracks = String(text ?? "")
    .split(",")
    .map((t) => t.trim());
  const length = /^\d+(\.\d+)?(px|fr|%)?$/;
  if (tracks.length === 0 || !tracks.every((t) => length.test(t))) return false;
  el.style[trackProperty(el)] = tracks.map((t) => (/^[\d.]+$/.test(t) ? t + "px" : t)).join(" ");
  return true;
}

// Applies the stored geometry of windowTitle to the window; with
// addClosingCb the geometry is saved when the page goes. False when there
// is nothing to apply.
export function windowRestore(view, windowTitle, addClosingCb = true) {
  if (addClosingCb) view.addEventListener("pagehide", () => windowSave(view, windowTitle), { once: true });
  const { x, y, w, h, s } = getWindowSize(windowTitle);
  if ((x === null && w === null) || winBroken(windowTitle)) return false;
  // A window that fits itself is placed and sized by fitDialog, around the
  // stored geometry's centre, and shown only then.
  if (!opensFitted(view)) {
    hostCall("setWindowState", s);
    const now = windowGeometry(view);
    const at = { x: x ?? now?.x ?? 0, y: y ?? now?.y ?? 0 };
    if (now) hostCall("setWindowGeometry", at.x, at.y, now.w, now.h);
    const width = w ?? now?.w;
    const height = h ?? now?.h;
    if (Number.isInteger(width) && Number.isInteger(height)) hostCall("setWindowGeometry", at.x, at.y, width, height);
  }
  for (const el of framesets(view)) {
    const stored = readSetting(windowTitle, "splitter_" + el.id, "");
    if (stored) applyFramesetState(el, stored);
  }
  return true;
}

// Stores the window's geometry, state and frameset states under
// windowTitle; nothing while it is minimized or hidden, or for a dialog
// when winBroken. False when nothing was stored.
export function windowSave(view, windowTitle) {
  if (winBroken(windowTitle)) return false;
  const state = windowState(view);
  if (state === WindowState.Minimized || state === WindowState.Hidden) return false;
  const g = windowGeometry(view);
  if (!g) return false;
  setWindowSize(windowTitle, g.x, g.y, g.w, g.h, state ?? WindowState.Shown);
  for (const el of framesets(view)) writeSetting(windowTitle, "splitter_" + el.id, framesetState(el));
  return true;
}

// ---------------------------------------------------------------------------
// Tray functions (the shell calls trayRestore and trayQuit by name)

export function trayHide() {
  const state = windowState(rootView);
  if (rootCtx && state !== WindowState.Minimized && state !== WindowState.Hidden)
    rootCtx.lastWindowState = state ?? WindowState.Shown;
  hostCall("setWindowState", WindowState.Hidden);
}

export function trayRestore() {
  const state = rootCtx?.lastWindowState ?? WindowState.Shown;
  hostCall("setWindowState", state);
  // Topmost for a moment raises the window over the others; then it gets
  // back the setting it had.
  const before = hostCall("setKeepAbove", true);
  hostCall("setKeepAbove", before === true);
  hostCall("raiseWindow");
  const view = rootView ?? window;
  view.focus();
  view.document?.documentElement?.focus?.();
}

export function trayQuit() {
  (rootView ?? window).close();
}

// ---------------------------------------------------------------------------
// Language

// The translation of token as text; the token itself when the table has
// none (so the tray never shows an empty text).
export function langX(token) {
  return Lang.text(token) ?? String(token);
}

// Runs whenever the page's language is set: the caption, the tray texts
// and the error texts follow.
export function onLangChange(lang = Lang.lang) {
  if (lang) utils.lang = lang;
  const version = hostCall("getAppVersion");
  const caption = Lang.text("Main Title", typeof version === "string" ? version : "");
  if (caption) document.title = caption;
  native.updateLang().catch(() => {});
  log("language is now %s", utils.lang);
}

// ---------------------------------------------------------------------------
// Box validation

// The codes whose own error text explains the refusal.
const explained = new Set([
  VxError.BoxFolderExists,
  VxError.BoxNameTaken,
  VxError.InvalidBoxName,
  VxError.BoxInList,
  VxError.BoxLimitExceeded,
  VxError.DubiousRecipient,
  VxError.BoxExists,
]);

// A box name becomes a folder name: one that could leave the box root or
// name no folder (a "/", a NUL, "." or "..", nothing but blanks) is
// refused before any native sees it. Returns
// the refusal as a result object, or null for a usable name.
export function validateBoxName(boxName) {
  const name = String(boxName ?? "");
  if (name.trim() === "" || name.includes("/") || name.includes("\0") || name === "." || name === "..")
    return { status: "ERROR", ec: VxError.InvalidBoxName, desc: JSON.stringify({ file: name }) };
  return null;
}

// Shows why res (of validateNewBox, setBoxInfo or inviteValidate) refused
// boxName; resolves with the code (0 for success) once the message is
// dismissed. Names and details are shown as text.
export async function handleBoxValidation(res, boxName) {
  if (res && res.status === "OK") return VxError.Ok;
  const ec = Number.isInteger(res?.ec) ? res.ec : VxError.ErrorNotDefined;
  let detail = String(boxName ?? "");
  if (res && typeof res.desc === "string" && res.desc !== "") {
    detail = res.desc;
    if (detail.startsWith("{")) {
      try {
        detail = JSON.parse(detail);
      } catch {
        // stays text
      }
    }
  }
  log("box validation: code %d", ec);
  // The code's own text speaks of a file name; this one names the box (as
  // the refusal gives it, else as entered).
  const refusedName = typeof detail === "object" && typeof detail?.file === "string" ? detail.file : boxName;
  const text =
    ec === VxError.InvalidBoxName
      ? Lang.text("invalid box name", String(refusedName ?? ""))
      : explained.has(ec)
        ? ErrorMsg.get(ec, detail)
        : Lang.text("addBoxError", String(boxName ?? ""));
  await msgBox("alert", text || String(ec), kProductTitle);
  return ec;
}

// ---------------------------------------------------------------------------
// Proxy settings

async function resourceExists(url) {
  try {
    return (await fetch(url, { cache: "no-store" })).ok;
  } catch {
    return false;
  }
}

const kProxyDialog = "app://proxy/proxy.html";

// Stores a proxy selection: 2 the auto-configuration file, 1 the server
// (each with user and password), 0 clears all four options.
async function storeProxy(selection, values) {
  const set = (field, value) => native.setConfig(field, String(value ?? "")).then((r) => parseResults(r));
  if (selection === 0) {
    for (const f of [ConfigField.ProxyServer, ConfigField.ProxyPacFile, ConfigField.ProxyUser, ConfigField.ProxyPass])
      await set(f, "");
    return;
  }
  if (selection === 2) await set(ConfigField.ProxyPacFile, values.PacFile);
  else await set(ConfigField.ProxyServer, values.Server);
  await set(ConfigField.ProxyUser, values.Username);
  await set(ConfigField.ProxyPass, values.Password);
}

// Opens the proxy dialog with the stored values; resolves with its value,
// or false when the program has no proxy dialog.
export async function doProxySettings() {
  if (!(await resourceExists(kProxyDialog))) {
    log("no proxy dialog in this program");
    return false;
  }
  const read = async (field) => {
    // An option never set answers FileNotFound: it reads as empty.
    const v = parseResults(await native.getConfig(field).catch(() => null), false, VxError.FileNotFound);
    return typeof v === "string" ? v : "";
  };
  const stored = {
    Server: await read(ConfigField.ProxyServer),
    PacFile: await read(ConfigField.ProxyPacFile),
    Username: await read(ConfigField.ProxyUser),
    Password: await read(ConfigField.ProxyPass),
  };
  const selectionOf = (v) => (v.PacFile ? 2 : v.Server ? 1 : 0);
  const record = {
    Selection: selectionOf(stored),
    ...stored,
    Save: async (b, statusCb) => {
      const selection = Number.parseInt(b?.Selection, 10) || 0;
      const checked = await new Promise((resolve) => {
        native
          .checkProxy(selection, String(b?.Server ?? ""), String(b?.PacFile ?? ""), String(b?.Username ?? ""),
                      String(b?.Password ?? ""), resolve)
          .then((r) => {
            if (r?.status !== "OK") resolve(r);
          })
          .catch((e) => resolve({ status: "ERROR", ec: VxError.ErrorNotDefined, desc: e.message }));
      });
      if (!checked || checked.status !== "OK") {
        await statusCb?.(false);
        openErrorDialog(checked?.ec ?? VxError.ErrorNotDefined, checked?.desc ?? "");
        return false;
      }
      await statusCb?.(true);
      await storeProxy(selection, b);
      return true;
    },
    Reset: async () => {
      await storeProxy(selectionOf(stored), stored);
      return true;
    },
  };
  return openDialog(kProxyDialog, record);
}

// ---------------------------------------------------------------------------
// Interactive update check

const setBusy = (on) => document.body?.classList.toggle("busy", on);

// The newer version the last check found (the weekly one or the user's),
// kept in the GUI settings ([common] updateKnown) until a check finds none
// or this program has reached it; "" when no update is known.
export function knownUpdate() {
  const version = readSetting("common", "updateKnown", "").trim();
  if (!version) return "";
  const mine = hostCall("getAppVersion");
  return typeof mine === "string" && mine && compareVersion(mine, version) >= 0 ? "" : version;
}

// Keeps what an update check answered: the newer version, or none.
export function noteUpdate(version) {
  writeSetting("common", "updateKnown", String(version ?? ""));
}

export async function CheckForUpdates() {
  const r = await native.updateCheck().catch(() => null);
  if (!r || r.status !== "OK") {
    log("update check gave no answer");
    return;
  }
  const version = String(r.version ?? "");
  const link = String(r.link ?? "");
  noteUpdate(version);
  const title = langX("Update available");
  if (!version) {
    await msgBox("information", langX("Up to date"), title);
    return;
  }
  const question = link ? Lang.text("Update information available", version) : Lang.text("New version available", version);
  const answer = await msgBox("question", question ?? version, title, [
    { id: "cancel", text: "Cancel" },
    { id: "yes", text: "Yes" },
  ]);
  if (answer !== "yes") return;
  if (link) {
    openInBrowser(link);
    return;
  }
  setBusy(true);
  native.updateDo(String(r.url ?? ""), CheckForUpdatesCallback).catch((e) =>
    CheckForUpdatesCallback({ status: "ERROR", ec: VxError.ErrorNotDefined, desc: e.message }),
  );
}

export async function CheckForUpdatesCallback(data) {
  setBusy(false);
  const code = data?.status === "OK" ? VxError.Ok : Number(data?.ec ?? VxError.ErrorNotDefined);
  if (code === VxError.Ok) {
    window.close();
    return;
  }
  await msgBox("warning", Lang.text("Update failure", code + ": " + String(data?.desc ?? "")) ?? String(code),
               langX("Update available"));
}

// ---------------------------------------------------------------------------
// Tree and file entries

// Sets Icon and Size of entries and their Files lists (recursively); boxes
// get their box info (quietly skipped while a box is being removed). Size
// becomes the readable text; the engine's number stays in Bytes.
export async function SetIconValues(entries, mainCtx = null) {
  for (const entry of entries ?? []) {
    if (!isPlain(entry)) continue;
    entry.Icon = "Status" in entry ? "icoFile" : "icoFolder";
    if (Array.isArray(entry.Files) && !entry.FilePart) {
      const uid = entry.BoxUid;
      const info = parseResults(await native.getBoxInfo(uid).catch(() => null), true, [VxError.BoxNotFound]);
      if (info && typeof info === "object") {
        entry.Icon = info.SubscriberRoleId === Roles.Owner ? "icoBoxOwn" : "icoBox";
        mapUidToProviderUrl(info.ProviderUrl, uid);
        if (info.Corrupted && mainCtx) {
          mainCtx.boxStats ??= {};
          mainCtx.boxStats[uid] = VxError.BoxCorrupted;
        }
      } else {
        entry.Icon = "icoBox";
      }
    }
    if (entry.Size !== undefined && entry.Size !== null && !("Bytes" in entry)) entry.Bytes = Number(entry.Size) || 0;
    entry.Size = entry.Status === FileStatus.LocalOff || entry.Size === undefined || entry.Size === null ? "" : formatBytes(entry.Size);
    if (Array.isArray(entry.Files)) await SetIconValues(entry.Files, mainCtx);
  }
  return entries;
}

export function mapUidToProviderUrl(providerUrl, uid) {
  const key = String(providerUrl ?? "");
  if (!Object.hasOwn(ctx.providerBoxMap, key)) ctx.providerBoxMap[key] = [];
  ctx.providerBoxMap[key].push(uid);
}

// ---------------------------------------------------------------------------
// Small helpers

// -1, 0 or 1 as version a is older, equal or newer than b ("5.0.6.7557" <
// "5.0.7" < "5.0.7.1"); parts split at ".", "_" and "-" compare as numbers
// when both are, else as text.
export function compareVersion(a, b) {
  const pa = String(a ?? "").split(/[._-]/);
  const pb = String(b ?? "").split(/[._-]/);
  const n = Math.min(pa.length, pb.length);
  for (let i = 0; i < n; i++) {
    const numeric = /^\d+$/.test(pa[i]) && /^\d+$/.test(pb[i]);
    const x = numeric ? Number(pa[i]) : pa[i];
    const y = numeric ? Number(pb[i]) : pb[i];
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return Math.sign(pa.length - pb.length);
}

export function providerCanShare(boxInfo) {
  if (!boxInfo || !boxInfo.ProviderVersion) return false;
  return compareVersion(boxInfo.ProviderVersion, "5.0.7") >= 0;
}

// The roles in table order as { val, token } (token: the translation key
// of the role's label); Owner only when owner is true.
export function getRoleList(owner = false) {
  return Object.entries(Roles)
    .filter(([name]) => owner || name !== "Owner")
    .map(([name, val]) => ({ val, token: name + "_" + val }));
}

// The part of a box path behind its box name ("" for a bare box name).
export function filePartFromBoxPath(boxPath) {
  const p = String(boxPath ?? "");
  const slash = p.indexOf("/");
  return slash < 0 ? "" : p.slice(slash + 1);
}

const two = (n) => String(n).padStart(2, "0");

// "%Y-%m-%d %H:%M:%S" in local time.
export function getFormattedDate(date) {
  const d = date instanceof Date ? date : new Date(date);
  return (
    d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + " " +
    two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds())
  );
}

export function isHex(text) {
  return typeof text === "string" && text.length > 0 && text.length % 2 === 0 && /^[0-9a-fA-F]+$/.test(text);
}

// The page functions the shell calls by name.
window.trayRestore = trayRestore;
window.trayQuit = trayQuit;
window.langX = langX;
