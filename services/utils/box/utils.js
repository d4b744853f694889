// The helpers every page shares: the script log line, the reader of the
// natives' result objects, the error dialog and message boxes, error texts
// by code, and path, size and date helpers. Pages import what they use:
//
//   import { utils, log, parseResults, ErrorMsg } from "app://utils/utils.js";
//   await utils.init(window);
//
// Dialogs and windows opened by a page receive a parameter record (see
// openWindow): the opener files it under the new window's name and hands
// it over when the window asks by message at start. Pages of different
// boxes are different origins, so the record travels as data (windows and
// functions in it stay behind) and never through a URL.
//
// Texts from outside (names, paths, codes' details) are shown as text: the
// message box and the error dialog never read them as mark-up.
import { VxError } from "./vxerror/codes.js";
import en from "./vxerror/en.js";
import de from "./vxerror/de.js";
import fr from "./vxerror/fr.js";
import cn from "./vxerror/cn.js";

export { VxError };

export const S_IFREG = 0x8000;
export const S_IFDIR = 0x4000;
export const S_IFCHR = 0x2000;
export const S_IFIFO = 0x1000;

const errorTables = { en, de, fr, cn };

// The pages name their language by the id of its tables and settings (en,
// de, fr, cn); a document names it by its language tag, which for Chinese
// is zh ("cn" is no language tag). languageTag gives the tag of an id,
// languageOfTag the id of a tag (its first subtag: "zh-CN" is cn too).
const kTagOfId = Object.freeze({ cn: "zh" });
export function languageTag(id) {
  const s = String(id ?? "");
  return Object.hasOwn(kTagOfId, s) ? kTagOfId[s] : s;
}
export function languageOfTag(tag) {
  const primary = String(tag ?? "").split(/[-_]/)[0].toLowerCase();
  return Object.keys(kTagOfId).find((id) => kTagOfId[id] === primary) ?? primary;
}

// The page's utility state. rootView is the main window (whose natives a
// page calls), parent the opening page; both are this window in the main
// window. translate turns a key into the page language's text; the
// translation library sets it, until then keys show as they are.
export const utils = {
  rootView: null,
  rootCtx: null,
  parent: null,
  inspect: false,
  logging: false,
  logpid: 0,
  lang: "en",
  params: null,
  translate: (key) => key,
  init,
};

// Reads the window's parameter record when it has one (dialogs), otherwise
// asks the natives (the main window). Returns the record or null.
export async function init(view = window) {
  const params = await windowParams(view);
  utils.params = params;
  if (params) {
    utils.rootView = view.opener ?? view;
    utils.parent = view.opener ?? null;
    utils.rootCtx = null;
    utils.inspect = !!params.inspect;
    utils.logging = !!params.logging;
    utils.logpid = Number(params.logpid) || 0;
    if (typeof params.lang === "string" && params.lang) utils.lang = params.lang;
  } else {
    utils.rootView = view;
    utils.parent = view;
    utils.inspect = await askFlag("inspect");
    utils.logging = await askFlag("logging");
    utils.lang = languageOfTag(view.document?.documentElement?.lang) || utils.lang;
  }
  return params;
}

async function askFlag(name) {
  try {
    return (await native[name]()) === true;
  } catch {
    return false;
  }
}

// ---------------------------------------------------------------------------
// Windows with parameters

let windowSerial = 0;
const pendingParams = new Map(); // window name -> record
const pendingReturns = new Map(); // window name -> settle function

const fromApp = (e) => typeof e.origin === "string" && e.origin.startsWith("app://");

// The data of a record that can travel by message: windows, functions and
// other values that cannot be copied stay behind.
function portable(params) {
  const out = {};
  for (const [k, v] of Object.entries(params ?? {})) {
    if (typeof v === "function" || (v && typeof v === "object" && "window" in v && v.window === v)) continue;
    try {
      out[k] = structuredClone(v);
    } catch {
      // not copyable: left out
    }
  }
  return out;
}

window.addEventListener("message", (e) => {
  const m = e.data;
  if (!fromApp(e) || !m || typeof m !== "object" || typeof m.name !== "string") return;
  if (m.type === "vx-params?" && pendingParams.has(m.name)) {
    e.source?.postMessage({ type: "vx-params", name: m.name, params: pendingParams.get(m.name) }, e.origin);
  } else if (m.type === "vx-return") {
    pendingReturns.get(m.name)?.(m.value);
    e.source?.postMessage({ type: "vx-return-ack", name: m.name }, "*");
  }
});

// Opens url as a window of this page with the parameter record params;
// options: modal, width, height, name (a prefix), fit (the page gives its
// window its size once laid out: the window shows only then). Returns the
// new window and a promise of the value it hands to closeWithValue
// (undefined when it closes without one).
export function openWindow(url, params, options = {}) {
  // The name also carries a random part: a name a window of another page
  // already has (a dialog opening a dialog counts from 1 as well) would
  // load the page into that window instead of opening a new one. The word
  // "fit" after the kind tells the UI engine to keep the window unmapped
  // until the page has sized it.
  const name = (options.modal ? "modal" : "window") + (options.fit ? "-fit" : "") + "-" + (options.name || "w") +
    "-" + ++windowSerial + "-" + crypto.getRandomValues(new Uint32Array(1))[0].toString(36);
  pendingParams.set(name, portable({ logpid: utils.logpid, ...params }));
  let settle;
  const closed = new Promise((resolve) => (settle = resolve));
  const done = (value) => {
    if (!pendingReturns.has(name)) return;
    pendingReturns.delete(name);
    pendingParams.delete(name);
    settle(value);
  };
  pendingReturns.set(name, done);
  const features = [];
  if (options.width) features.push("width=" + Math.round(options.width));
  if (options.height) features.push("height=" + Math.round(options.height));
  const opened = window.open(url, name, features.join(","));
  if (!opened) {
    done(undefined);
  } else {
    const watch = setInterval(() => {
      if (opened.closed) {
        clearInterval(watch);
        done(undefined);
      }
    }, 250);
  }
  return { window: opened, closed };
}

// The parameter record this window was opened with (asked of the opener),
// or null when it has no opener or the opener has none for it.
export function windowParams(view = window, timeoutMs = 3000) {
  if (!view.opener || !view.name) return Promise.resolve(null);
  return new Promise((resolve) => {
    const timer = setTimeout(() => finish(null), timeoutMs);
    const listen = (e) => {
      const m = e.data;
      if (fromApp(e) && e.source === view.opener && m && m.type === "vx-params" && m.name === view.name)
        finish(m.params ?? {});
    };
    function finish(value) {
      clearTimeout(timer);
      view.removeEventListener("message", listen);
      resolve(value);
    }
    view.addEventListener("message", listen);
    view.opener.postMessage({ type: "vx-params?", name: view.name }, "*");
  });
}

// Closes this window, handing value to the opener's promise. A message to
// a page of another origin is lost when its sender closes at once, so the
// window closes when the opener has confirmed it (or after 3 s, when the
// opener does not answer).
export function closeWithValue(value, view = window) {
  const opener = view.opener;
  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    view.close();
  };
  view.addEventListener("message", (e) => {
    if (e.source === opener && e.data?.type === "vx-return-ack" && e.data.name === view.name) close();
  });
  try {
    if (!opener) return close();
    opener.postMessage({ type: "vx-return", name: view.name, value }, "*");
  } catch {
    // the opener is gone, or the value cannot be copied: nobody waits
    return close();
  }
  setTimeout(close, 3000);
}

// ---------------------------------------------------------------------------
// Formatting

// printf-style formatting: %s %d %i %u %f %x %X %v %%, with an optional
// width and precision (%5d, %.1f, %03d).
export function sprintf(fmt, ...args) {
  let i = 0;
  return String(fmt).replace(/%(-?)(0?)(\d*)(?:\.(\d+))?([sdiufxXv%])/g, (all, left, zero, width, prec, kind) => {
    if (kind === "%") return "%";
    const arg = args[i++];
    let out;
    switch (kind) {
      case "d":
      case "i":
        out = String(Math.trunc(Number(arg)) || 0);
        break;
      case "u":
        out = String(Math.abs(Math.trunc(Number(arg)) || 0));
        break;
      case "f":
        out = (Number(arg) || 0).toFixed(prec === undefined ? 6 : Number(prec));
        break;
      case "x":
        out = (Number(arg) >>> 0).toString(16);
        break;
      case "X":
        out = (Number(arg) >>> 0).toString(16).toUpperCase();
        break;
      case "v":
        out = typeof arg === "object" && arg !== null ? JSON.stringify(arg) : String(arg);
        break;
      default:
        out = arg === undefined ? "undefined" : arg === null ? "null" : String(arg);
        if (prec !== undefined) out = out.slice(0, Number(prec));
    }
    const w = Number(width || 0);
    if (out.length < w) {
      const pad = (zero && !left ? "0" : " ").repeat(w - out.length);
      out = left ? out + pad : pad + out;
    }
    return out;
  });
}

const two = (n) => String(n).padStart(2, "0");

// Local time as "%Y-%m-%d %H:%M:%S".
function localStamp(d) {
  return (
    d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + " " +
    two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds())
  );
}

// ---------------------------------------------------------------------------
// The script log line

// The caller of log(): its function, file base name and line, from the
// script stack ("fn@url:line:column" lines).
function callerOf(stack) {
  const lines = String(stack || "").split("\n").filter((l) => l.trim() !== "");
  // lines[0] is logLine, lines[1] log, lines[2] its caller.
  const line = lines[2] ?? lines[lines.length - 1] ?? "";
  const m = /^(.*?)@(.*):(\d+):\d+$/.exec(line.trim());
  if (!m) return { fn: "", file: "", line: 0 };
  const file = m[2].slice(m[2].lastIndexOf("/") + 1);
  return { fn: m[1] || "(anonymous)", file, line: Number(m[3]) };
}

// The text of a script log line (without the line feed).
export function logLine(fmt, args, now = new Date(), stack = new Error().stack) {
  const at = callerOf(stack);
  const message = args.length ? sprintf(fmt, ...args) : String(fmt);
  return (
    localStamp(now) + "." + String(now.getMilliseconds()).padStart(3, "0") + "000 [" + utils.logpid +
    "]:[SCRIPT]: VERB: " + at.fn + "(" + at.file + ":" + at.line + "): " + message
  );
}

// Writes a script log line through the root view's native "log" when
// logging is on; with inspect on, also to the console.
export function log(fmt, ...args) {
  if (!utils.logging) return;
  const line = logLine(fmt, args);
  native.log(line).catch(() => {});
  if (utils.inspect) console.log(line);
}

// ---------------------------------------------------------------------------
// Results of the natives

// Reads a UI result object: the data (parsed as JSON with doParse) or true
// on success, false on failure or an unknown status. A failure other than
// the quiet ones (ignoredErrors: a code or a list of codes; 0 by default)
// opens errorDialog(ec, desc). Only the status and code of a failure are
// logged, never the whole object: its text may echo what the user typed.
export function parseResults(o, doParse = false, ignoredErrors = 0, errorDialog = openErrorDialog) {
  if (o === undefined || o === null) {
    log("Nothing to parse");
    return false;
  }
  if (o.status === "ERROR") {
    const ec = o.ec;
    const quiet = Array.isArray(ignoredErrors)
      ? ignoredErrors.includes(ec)
      : Number.isInteger(ignoredErrors) && ignoredErrors === ec;
    if (!quiet) {
      log("Error code: %v Description: %s", ec, o.desc);
      if (ec !== 0) {
        log("error for results: %s", JSON.stringify({ status: o.status, ec, members: Object.keys(o) }));
        errorDialog(ec, o.desc);
      }
    }
    return false;
  }
  if (o.status === "OK") {
    if (o.data === undefined) return true;
    return doParse ? JSON.parse(o.data) : o.data;
  }
  log("parseResults: Unknown result: %v", o.status);
  return false;
}

// ---------------------------------------------------------------------------
// Error texts

// Texts of the result codes in the page language (utils.lang).
export const ErrorMsg = {
  table: null,
  tableLang: "",
  // The code's message, filled with value (a detail record or a text).
  get(ec, value) {
    return lookup("msg", ec, value);
  },
  // The code's longer description, or "" when it has none.
  desc(ec, value) {
    return lookup("desc", ec, value);
  },
};

function lookup(kind, ec, value) {
  if (ErrorMsg.tableLang !== utils.lang) {
    ErrorMsg.table = errorTables[utils.lang] ?? null;
    ErrorMsg.tableLang = utils.lang;
    if (ErrorMsg.table) log("update error language to %s", utils.lang);
    else log("failed retrieving error data for %s from file %s", utils.lang, "/utils/vxerror/" + utils.lang + ".js");
  }
  if (!ErrorMsg.table) {
    log("do not have a valid error xlation table");
    return "";
  }
  const key = sprintf("%s-%d", kind, ec);
  const entry = Object.hasOwn(ErrorMsg.table, key) ? ErrorMsg.table[key] : undefined;
  if (entry === undefined) {
    if (kind === "msg") log("do not have a valid error entry for '%s'", key);
    return "";
  }
  if (typeof entry === "function") return entry(value);
  return value === undefined ? entry : entry.replace("#", () => String(value));
}

// The error tables by language id, for the error dialog.
export function errorTable(lang) {
  return errorTables[lang] ?? errorTables.en;
}

// Opens the error dialog for code ec; extraArgs is the failure's detail (a
// record or its JSON text, or a plain text).
export function openErrorDialog(ec, extraArgs) {
  const params = {
    root: utils.rootView,
    rootCtx: utils.rootCtx,
    parent: window,
    lang: utils.lang,
    ec,
    inspect: utils.inspect,
    logging: utils.logging,
    extraArgs: extraArgs === undefined || extraArgs === "" ? null : extraArgs,
  };
  return openWindow("app://utils/vxerror/vxerror.html", params, { width: 550, height: 290, name: "vxerror", fit: true });
}

// ---------------------------------------------------------------------------
// Message boxes

const trusted = Symbol("trusted mark-up");

// Marks text as mark-up the caller wrote itself, for msgBox; everything
// else is shown as text.
export function trustedHtml(html) {
  return { [trusted]: true, html: String(html) };
}

// A modal message box in this page: type "information", "question",
// "warning" or anything else for an alert; text (text, or trustedHtml);
// buttons a list of {id, text} (text is a translation key); resolves with
// the id of the button pressed ("" when dismissed with Escape).
export function msgBox(type, text, title = "", buttons = null, myView = null) {
  const doc = (myView ?? window).document;
  const kind = ["information", "question", "warning"].includes(type) ? type : "alert";
  const list = buttons && buttons.length ? buttons : [{ id: "ok", text: "Ok" }];
  const plain = text && text[trusted] ? text.html.replace(/<[^>]*>/g, "") : String(text ?? "");
  const width = plain.length > 600 ? 550 : plain.length > 400 ? 450 : 350;

  const box = doc.createElement("dialog");
  box.className = "vx-msgbox vx-msgbox-" + kind;
  box.style.width = width + "px";
  if (title) {
    const caption = doc.createElement("header");
    caption.className = "vx-msgbox-title";
    caption.textContent = title;
    box.appendChild(caption);
  }
  const content = doc.createElement("div");
  content.className = "vx-msgbox-content " + kind;
  if (text && text[trusted]) content.innerHTML = text.html;
  else content.textContent = plain;
  box.appendChild(content);
  const bar = doc.createElement("div");
  bar.className = "vx-msgbox-buttons";
  box.appendChild(bar);
  return new Promise((resolve) => {
    for (const b of list) {
      const button = doc.createElement("button");
      button.className = "dfn";
      button.dataset.id = b.id;
      button.textContent = utils.translate(b.text);
      button.addEventListener("click", () => box.close(String(b.id)));
      bar.appendChild(button);
    }
    box.addEventListener("close", () => {
      box.remove();
      resolve(box.returnValue);
    });
    doc.body.appendChild(box);
    box.showModal();
    // A window kept hidden until its page sizes it shows now: the box must
    // be seen (see fitDialog in common.js).
    doc.defaultView?.dispatchEvent(new Event(kMessageShown));
  });
}

// The window event a message box raises as it opens.
export const kMessageShown = "vx-message-shown";

// ---------------------------------------------------------------------------
// Sizes, texts, dates

// How the page language (utils.lang) writes numbers, by the language's
// BCP 47 tag of the error tables (en-US when unknown), made once per
// language.
const numberForms = new Map();
function numberForm(lang = utils.lang) {
  let form = numberForms.get(lang);
  if (!form) {
    const tag = errorTables[lang]?.bcp47 ?? "en-US";
    let decimal = ".";
    let percent = (n) => n + "%";
    try {
      decimal = new Intl.NumberFormat(tag).formatToParts(1.5).find((p) => p.type === "decimal")?.value ?? ".";
      const f = new Intl.NumberFormat(tag, { style: "percent", maximumFractionDigits: 0, useGrouping: false });
      percent = (n) => f.format(n / 100);
    } catch {
      // no Intl data for the tag: the English forms
    }
    form = { decimal, percent };
    numberForms.set(lang, form);
  }
  return form;
}

// The decimal point of a number formatted with "%.1f" in the page
// language's own separator ("1,5" in German and French).
const withDecimal = (text) => text.replace(".", numberForm().decimal);

// 1023 -> "1023 B", 1536 -> "1.5 KB" ("1,5 KB" in German and French), then
// MB and GB (steps of 1024).
export function formatBytes(bytes) {
  const b = Number(bytes) || 0;
  if (b < 1024) return sprintf("%d B", b);
  if (b < 1048576) return withDecimal(sprintf("%.1f KB", b / 1024));
  if (b < 1073741824) return withDecimal(sprintf("%.1f MB", b / 1048576));
  return withDecimal(sprintf("%.1f GB", b / 1073741824));
}

// The same steps from megabytes: "%d MB", then GB, TB and PB.
export function formatMBytes(megabytes) {
  const m = Number(megabytes) || 0;
  if (m < 1024) return sprintf("%d MB", m);
  if (m < 1048576) return withDecimal(sprintf("%.1f GB", m / 1024));
  if (m < 1073741824) return withDecimal(sprintf("%.1f TB", m / 1048576));
  return withDecimal(sprintf("%.1f PB", m / 1073741824));
}

// A whole percentage as the page language writes it: "50%" in English and
// Chinese, "50 %" in German and French (with their non-breaking blanks).
export function formatPercent(percent) {
  return numberForm().percent(Math.trunc(Number(percent) || 0));
}

// Text as mark-up: entities for & < > (and quotes, for attributes), line
// breaks as <br/>, pairs of blanks as &nbsp;.
export function text2Html(text) {
  return String(text ?? "")
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/\r?\n/g, "<br/>")
    .replace(/ {2}/g, "&nbsp;");
}

// Text safe inside mark-up and attribute values.
export function escapeHtml(text) {
  return String(text ?? "")
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

// Grows the script heap ahead of a large list.
export function preallocateHeap(megabytes) {
  let a = new Array(Math.max(0, Number(megabytes) || 0) * 1048576);
  a.fill(0);
  a = null;
  return a;
}

// "%Y/%m/%d %H:%M:%S" of a time in microseconds since 1970, local time.
export function dateFromMicroTime(microseconds) {
  const d = new Date(Math.floor(Number(microseconds) / 1000));
  return (
    d.getFullYear() + "/" + two(d.getMonth() + 1) + "/" + two(d.getDate()) + " " +
    two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds())
  );
}

// Base64 of the UTF-8 bytes of text, and back; empty stays empty.
export function base64Encode(text) {
  const s = String(text ?? "");
  if (!s) return "";
  let bin = "";
  for (const b of new TextEncoder().encode(s)) bin += String.fromCharCode(b);
  return btoa(bin);
}

export function base64Decode(text) {
  const s = String(text ?? "");
  if (!s) return "";
  const bin = atob(s);
  return new TextDecoder().decode(Uint8Array.from(bin, (c) => c.charCodeAt(0)));
}

// The items whose value under key was not seen before, in order.
export function unique(items, key) {
  const seen = new Set();
  return (items ?? []).filter((item) => {
    const v = item?.[key];
    if (seen.has(v)) return false;
    seen.add(v);
    return true;
  });
}

// ---------------------------------------------------------------------------
// Paths

// [name, ext] split at the last "." of the last segment (ext keeps its ".").
export function nameExt(path) {
  const p = String(path ?? "");
  const dot = p.lastIndexOf(".");
  if (dot < 0 || dot < p.lastIndexOf("/")) return [p, ""];
  return [p.slice(0, dot), p.slice(dot)];
}

// [folder, name] split at the last "/" (the folder keeps its "/").
export function dirBase(path) {
  const p = String(path ?? "");
  const slash = p.lastIndexOf("/");
  return slash < 0 ? ["", p] : [p.slice(0, slash + 1), p.slice(slash + 1)];
}

export const basename = (path) => dirBase(path)[1];
export const dirname = (path) => dirBase(path)[0];

// The path with a trailing "/".
export function insureSlash(path) {
  const p = String(path ?? "");
  return p.endsWith("/") ? p : p + "/";
}

// A file: URL as a path; a path stays as it is.
export function pathOf(urlOrPath) {
  const s = String(urlOrPath ?? "");
  if (!s.startsWith("file://")) return s;
  return decodeURIComponent(s.slice("file://".length));
}

// The mode of what is at path (the host's native "stat"), or null.
function statMode(path) {
  try {
    const st = native.sync.stat(pathOf(path));
    return st && typeof st.mode === "number" ? st.mode : null;
  } catch {
    return null;
  }
}

export const exists = (path) => statMode(path) !== null;
export const isDir = (path) => ((statMode(path) ?? 0) & 0xf000) === S_IFDIR;

// The path itself when free, else the first free name(1)ext, name(2)ext, …
export function findAvailablePath(path, existsFn = exists) {
  const p = pathOf(path);
  if (!existsFn(p)) return p;
  const [folder, base] = dirBase(p);
  const [name, ext] = nameExt(base);
  for (let i = 1; ; i++) {
    const candidate = folder + name + "(" + i + ")" + ext;
    if (!existsFn(candidate)) return candidate;
  }
}

// Copies a folder tree, making missing folders and skipping hidden entries
// (the host's natives "stat", "mkdir", "readdir" and "copy"). False when
// the source is no folder or a folder cannot be made.
export async function copyFolder(source, destination) {
  const from = insureSlash(pathOf(source));
  const to = insureSlash(pathOf(destination));
  if (!isDir(from)) {
    log("copyFolder: %s is no folder", from);
    return false;
  }
  if (!isDir(to)) {
    try {
      await native.mkdir(to);
    } catch (e) {
      log("copyFolder: cannot make %s: %s", to, e.message);
      return false;
    }
  }
  let entries = [];
  try {
    entries = await native.readdir(from);
  } catch {
    entries = [];
  }
  for (const name of entries) {
    if (name.startsWith(".")) continue;
    if (isDir(from + name)) {
      if (!(await copyFolder(from + name, to + name))) return false;
    } else {
      await native.copy(from + name, to + name).catch(() => {});
    }
  }
  return true;
}
