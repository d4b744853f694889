// The translation library: loads the table of the page's language and
// shows its texts in the page's mark-up. The keys are the texts written in
// the mark-up: labels (label, dfn, .dfn, th), formatted values (var, .var
// with a value attribute), titles and placeholders (title, placeholder and
// novalue attributes). The head names one table per language:
//
//   <link rel="translation" hreflang="de" href="app://lang/de.js">
//
// A table is a module whose default export maps keys to texts (the first
// "#" stands for the argument) or to functions of the argument. Table texts
// are mark-up written by us; an argument is text from outside (a box name,
// a path) and is escaped before it joins a text, so translate() always
// gives safe mark-up and text() its plain reading.
//
//   import { Lang } from "app://tp/lang.js";
//   await Lang.start();            // loads the root's language, shows it
//   await Lang.setLanguage("fr");  // switches, runs the change handler
//   Lang.x("Box is gone", name);   // mark-up with name escaped
//
// Languages are named by the ids of their tables (en, de, fr, cn); the
// root's lang attribute and the links' hreflang carry language tags (zh
// for cn, utils.js languageTag).
"use strict";

import { languageTag, languageOfTag } from "app://utils/utils.js";

// Text safe inside mark-up and attribute values.
export function esc(value) {
  return String(value ?? "")
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

// printf-style formatting for the tables' functions: %s (escaped), %d, %u.
export function fmt(format, ...args) {
  let i = 0;
  return format.replace(/%([sdu%])/g, (all, kind) => {
    if (kind === "%") return "%";
    const arg = args[i++];
    if (kind === "s") return esc(arg);
    const n = Math.trunc(Number(arg)) || 0;
    return String(kind === "u" ? Math.abs(n) : n);
  });
}

// The plain text of mark-up (entities decoded, elements dropped). The
// parsed document is inert: nothing in it loads or runs.
export function plainText(markup) {
  const s = String(markup ?? "");
  if (!/[<&]/.test(s)) return s;
  return new DOMParser().parseFromString("<body>" + s, "text/html").body.textContent;
}

const kKey = "data-lang-key";
const kTitleKey = "data-lang-title";
const kPlaceholderKey = "data-lang-placeholder";
const kNovalueKey = "data-lang-novalue";

const labelSelector = "label, dfn, .dfn, th";
const formatterSelector = "var, .var";

let changeHandler = null;
let stats = null;
let observer = null;

export const Lang = {
  // The loaded table, its language id, and the document it serves.
  table: null,
  lang: "",
  doc: null,

  // The table's value for key: a text with its first "#" replaced by the
  // escaped value, or a function's result; undefined for a missing key.
  translate(key, value = "") {
    const table = Lang.table;
    const k = String(key);
    if (!table || !Object.hasOwn(table, k)) {
      if (stats) stats.missing.set(k, typeof value === "object" && value !== null ? "function" : "text");
      return undefined;
    }
    if (stats) stats.used.add(k);
    const entry = table[k];
    if (typeof entry === "function") return entry(value);
    return String(entry).replace("#", () => esc(value));
  },

  // The translation as plain text (captions, titles, placeholders).
  text(key, value = "") {
    const markup = Lang.translate(key, value);
    return markup === undefined ? undefined : plainText(markup);
  },

  // The handler called after every language switch; with doRun at once.
  onChange(handler, doRun = false) {
    changeHandler = handler;
    if (doRun && handler) handler(Lang.lang);
  },

  // Starts recording missing and used keys; gives the two readers.
  initStats() {
    stats = { missing: new Map(), used: new Set() };
    const s = stats;
    return [
      () => Array.from(s.missing, ([key, kind]) => ({ key, kind })),
      () => Object.keys(Lang.table ?? {}).filter((k) => !s.used.has(k)),
    ];
  },

  // Loads the root's language (or lang) and shows it; watches the page for
  // new elements. Call once when the page starts.
  async start(doc = document, lang = "") {
    Lang.doc = doc;
    await Lang.setLanguage(lang || languageOfTag(doc.documentElement.lang) || "en", false);
    if (!observer && typeof MutationObserver === "function") {
      observer = new MutationObserver((records) => {
        for (const r of records)
          for (const n of r.addedNodes) if (n.nodeType === 1) attachTree(n);
      });
      observer.observe(doc.documentElement, { childList: true, subtree: true });
    }
  },

  // Switches the page to language id: the root's lang (the id's tag) and
  // dir attributes, the table, every element's text, then the change
  // handler.
  async setLanguage(id, notify = true) {
    const doc = Lang.doc ?? document;
    Lang.doc = doc;
    const table = await loadTable(doc, id);
    Lang.table = table;
    Lang.lang = id;
    const root = doc.documentElement;
    root.setAttribute("lang", languageTag(id));
    root.setAttribute("dir", id === "ar" || id === "he" ? "rtl" : "ltr");
    attachTree(root);
    if (notify && changeHandler) changeHandler(id);
  },

  // Gives a label a new key and shows its translation.
  setLabel(el, key) {
    el.setAttribute(kKey, key);
    updateLabel(el);
  },

  // Gives a formatted element a new argument and shows it again.
  setValue(el, value) {
    el.setAttribute("value", JSON.stringify(value));
    updateFormatter(el);
  },

  // Shows the current table in every translatable element below root.
  apply(root = (Lang.doc ?? document).documentElement) {
    attachTree(root);
  },
};
Lang.x = Lang.translate;

async function loadTable(doc, id) {
  const link = Array.from(doc.querySelectorAll('link[rel="translation"]')).find((l) => languageOfTag(l.hreflang) === id);
  if (!link) throw new Error("no translation link for language " + id);
  const module = await import(link.href);
  const table = module.default;
  if (!table || typeof table !== "object") throw new Error("translation table " + link.href + " is no table");
  return table;
}

// The key an element's aspect reads, taken from the element the first time.
function keyOf(el, attr, initial) {
  if (!el.hasAttribute(attr)) el.setAttribute(attr, initial);
  return el.getAttribute(attr);
}

function updateLabel(el) {
  const key = keyOf(el, kKey, el.textContent.trim());
  if (!key) return;
  const markup = Lang.translate(key);
  if (markup === undefined) el.textContent = key;
  else el.innerHTML = markup;
}

function updateFormatter(el) {
  const key = keyOf(el, kKey, el.textContent.trim());
  if (!key) return;
  let value = 0;
  const raw = el.getAttribute("value");
  if (raw !== null && raw !== "") {
    try {
      value = JSON.parse(raw);
    } catch {
      value = raw;
    }
  }
  const markup = Lang.translate(key, value);
  if (markup === undefined) el.textContent = key;
  else el.innerHTML = markup;
}

function updateAttribute(el, attr, keyAttr) {
  const key = keyOf(el, keyAttr, el.getAttribute(attr) ?? "");
  if (!key) return;
  el.setAttribute(attr, Lang.text(key) ?? key);
}

// Attaches the aspects to el and every element below it, in document order.
function attachTree(el) {
  if (!Lang.table) return;
  const all = [el, ...el.querySelectorAll("*")];
  for (const e of all) {
    if (e.closest("[data-lang-skip]")) continue;
    if (e.matches(formatterSelector)) updateFormatter(e);
    else if (e.matches(labelSelector) && (e.hasAttribute(kKey) || e.children.length === 0)) updateLabel(e);
    if (e.hasAttribute("title") && e !== e.ownerDocument.documentElement) updateAttribute(e, "title", kTitleKey);
    if (e.hasAttribute("placeholder")) updateAttribute(e, "placeholder", kPlaceholderKey);
    if (e.hasAttribute("novalue")) updateAttribute(e, "novalue", kNovalueKey);
  }
}

export default Lang;
