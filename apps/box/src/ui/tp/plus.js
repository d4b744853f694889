// Model binding: ties elements to members of a page-script model, so a
// page changes its model and the mark-up follows.
//
//   <div model="Versions">
//     <button @enabled="uid" @display="!busy">…</button>
//     <input name="Info.Name">                 value, written back on edit
//     <tbody each="row in List"><tr><td name="row.Version"></td></tr></tbody>
//   </div>
//
//   import { Plus } from "app://tp/plus.js";
//   const ctx = Plus.start(document.body, { uid: "", Versions: { List: [] } });
//   ctx.Versions.List = rows;                   // the table follows
//
// Bindings hold paths (a.b.c, optionally led by "!"), never code: nothing
// here evaluates text. Attributes: model, name, @display, @enabled,
// @disabled, @checked, @readonly, @class ("name: path" toggles a class),
// and any other @attr (sets attr to the value). each="[index,] item in
// path" repeats its first child per element of the list; rows bound to the
// same element are kept, so replacing one element renders only its row.
"use strict";

const targets = new WeakMap(); // proxy -> target
const proxies = new WeakMap(); // target -> proxy
const roots = new Set();
let scheduled = false;

function schedule() {
  if (scheduled) return;
  scheduled = true;
  queueMicrotask(() => {
    scheduled = false;
    for (const r of roots) render(r.el, r.scope);
  });
}

// A model whose changes (at any depth) re-render the bound elements.
function observable(value) {
  if (value === null || typeof value !== "object") return value;
  if (targets.has(value)) return value;
  const known = proxies.get(value);
  if (known) return known;
  const proxy = new Proxy(value, {
    get(target, key, receiver) {
      return observable(Reflect.get(target, key, receiver));
    },
    set(target, key, v) {
      const raw = targets.get(v) ?? v;
      const changed = target[key] !== raw;
      target[key] = raw;
      if (changed || Array.isArray(target)) schedule();
      return true;
    },
    deleteProperty(target, key) {
      delete target[key];
      schedule();
      return true;
    },
  });
  proxies.set(value, proxy);
  targets.set(proxy, value);
  return proxy;
}

const raw = (v) => targets.get(v) ?? v;

// A path's value in scope: a chain of own members, read as a whole.
function read(scope, path) {
  let p = String(path).trim();
  let negate = false;
  while (p.startsWith("!")) {
    negate = !negate;
    p = p.slice(1).trim();
  }
  let v = scope;
  for (const part of p.split(".")) {
    if (v === null || v === undefined) break;
    v = v[part];
  }
  return negate ? !v : v;
}

function write(scope, path, value) {
  const parts = String(path).trim().split(".");
  const last = parts.pop();
  const owner = parts.length ? read(scope, parts.join(".")) : scope;
  if (owner !== null && typeof owner === "object") owner[last] = value;
}

// A scope whose own names (item, index, collection) come before the model's.
function childScope(parent, names) {
  return new Proxy(names, {
    get: (t, k) => (k in t ? t[k] : parent[k]),
    set: (t, k, v) => {
      if (k in t) t[k] = v;
      else parent[k] = v;
      return true;
    },
    has: (t, k) => k in t || k in parent,
  });
}

// The member at path of scope as a model, read anew on every access (so the
// binding follows when the member is replaced); names it lacks come from
// the outer model.
function modelScope(scope, path) {
  const inner = () => {
    const m = read(scope, path);
    return m !== null && typeof m === "object" ? m : {};
  };
  return new Proxy(Object.create(null), {
    get: (t, k) => (k in inner() ? inner()[k] : scope[k]),
    set: (t, k, v) => {
      if (k in inner()) inner()[k] = v;
      else scope[k] = v;
      return true;
    },
    has: (t, k) => k in inner() || k in scope,
  });
}

const editable = (el) => ["INPUT", "SELECT", "TEXTAREA"].includes(el.tagName);

function showValue(el, value) {
  if (typeof el.setBoundValue === "function") return el.setBoundValue(value);
  if (editable(el)) {
    if (el.ownerDocument.activeElement === el) return; // the user is typing
    if (el.type === "checkbox" || el.type === "radio") el.checked = !!value;
    else el.value = value === undefined || value === null ? "" : String(value);
  } else {
    el.textContent = value === undefined || value === null ? "" : String(value);
  }
}

function applyAttributes(el, scope) {
  for (const attr of Array.from(el.attributes)) {
    if (!attr.name.startsWith("@")) continue;
    const name = attr.name.slice(1);
    if (name === "class") {
      for (const part of attr.value.split(";")) {
        const m = /^\s*([\w-]+)\s*:\s*(.+?)\s*$/.exec(part);
        if (m) el.classList.toggle(m[1], !!read(scope, m[2]));
      }
      continue;
    }
    const v = read(scope, attr.value);
    switch (name) {
      case "display": el.style.display = v ? "" : "none"; break;
      case "enabled": el.disabled = !v; break;
      case "disabled": el.disabled = !!v; break;
      case "checked": el.checked = !!v; break;
      case "readonly": el.readOnly = !!v; break;
      case "collapsed": el.classList.toggle("collapsed", !!v); break;
      default:
        if (/^on/i.test(name)) break; // never an event handler
        if (v === undefined || v === null || v === false) el.removeAttribute(name);
        else el.setAttribute(name, String(v));
    }
  }
}

function bindInput(el, scope, path) {
  el.vxScope = scope;
  if (el.vxBound) return;
  el.vxBound = true;
  const back = () => {
    const v = el.type === "checkbox" || el.type === "radio" ? el.checked : el.value;
    write(el.vxScope, path, v);
  };
  el.addEventListener("input", back);
  el.addEventListener("change", back);
}

// each="item in path" or "index, item in path"
function parseEach(text) {
  const m = /^\s*(?:(\w+)\s*,\s*)?(\w+)\s+in\s+([\w.!]+)\s*$/.exec(text);
  return m ? { index: m[1] || "index", item: m[2], path: m[3] } : null;
}

function renderEach(el, scope) {
  const spec = parseEach(el.getAttribute("each"));
  if (!spec) return;
  if (!el.vxTemplate) {
    el.vxTemplate = el.firstElementChild;
    el.vxTemplate?.remove();
    el.vxRows = new Map();
    el.replaceChildren();
  }
  if (!el.vxTemplate) return;
  const list = read(scope, spec.path);
  const items = Array.isArray(raw(list)) ? list : [];
  const old = el.vxRows;
  const next = new Map();
  const rows = [];
  for (let i = 0; i < items.length; i++) {
    const item = items[i];
    const key = raw(item);
    const pool = old.get(key);
    let row = pool && pool.length ? pool.shift() : null;
    if (!row) row = el.vxTemplate.cloneNode(true);
    row.vxModel = childScope(scope, { [spec.item]: item, [spec.index]: i, collection: items });
    if (!next.has(key)) next.set(key, []);
    next.get(key).push(row);
    rows.push(row);
  }
  for (const pool of old.values()) for (const row of pool) row.remove();
  el.vxRows = next;
  rows.forEach((row, i) => {
    if (el.children[i] !== row) el.insertBefore(row, el.children[i] ?? null);
    render(row, row.vxModel);
  });
  if (el.tagName === "SELECT" && el.hasAttribute("name")) showValue(el, read(scope, el.getAttribute("name")));
}

function render(el, scope) {
  if (el.hasAttribute("model")) {
    const path = el.getAttribute("model");
    el.vxModel = path ? modelScope(scope, path) : scope;
  }
  const here = el.vxModel ?? scope;
  applyAttributes(el, here);
  if (el.hasAttribute("each")) {
    renderEach(el, here);
    return;
  }
  if (el.hasAttribute("name") && el !== el.ownerDocument.documentElement && !el.matches("form, iframe, meta, a")) {
    const path = el.getAttribute("name");
    showValue(el, read(here, path));
    if (editable(el)) bindInput(el, here, path);
  }
  for (const child of Array.from(el.children)) render(child, here);
}

export const Plus = {
  observable,
  raw,

  // Binds everything below el to the namespace (made observable) and
  // gives the observable model back.
  start(el, namespace) {
    const scope = observable(namespace);
    roots.add({ el, scope });
    render(el, scope);
    return scope;
  },

  // The nearest model of an element.
  modelOf(el) {
    for (let e = el; e; e = e.parentElement) if (e.vxModel) return e.vxModel;
    for (const r of roots) if (r.el.contains(el)) return r.scope;
    return null;
  },

  // Renders every bound element again at once (the model changed behind
  // the binding's back).
  refresh() {
    for (const r of roots) render(r.el, r.scope);
  },
};

export default Plus;
