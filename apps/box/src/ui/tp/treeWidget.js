// The tree widget: the lazily built, keyboard-navigable tree of boxes and
// folders in the main window. An element of class treeWidget becomes a tree
// with TreeWidget.attach; fillTree hands it the entries and a field map
// naming the fields of an entry (id, caption, children, and optionally icon
// (a class name), data and path, copied into attributes). Children of a
// collapsed entry are built only when it is first expanded, and every fill
// or expansion is one mark-up text, so trees with many folders fill fast.
// Every value from an entry is escaped before it joins the mark-up.
//
//   import { TreeWidget, getExpandInfo } from "app://tp/treeWidget.js";
//   const tree = TreeWidget.attach(document.getElementById("folderTree"));
//   tree.el.addEventListener("change", (e) => show(e.detail));  // {id, data, path}
//   tree.el.addEventListener("expand", () => keep(getExpandInfo()));
//   tree.fillTree(entries, { id: "FileId", caption: "FileName", children: "Files",
//                            icon: "Icon", data: "BoxUid", path: "BoxPath" }, state);
//
// The expand state is a JSON array text: the ids (as texts) of the expanded
// entries, followed by {"id": <marked id>} when an entry is marked; "[]" is
// an empty tree. Ids of expanded entries inside a branch not built yet are
// kept too, so a refill with the state restores nested branches.
//
// Events sent by the tree element: "change" (detail {id, data, path} of the
// marked entry, id 0 and empty texts when none is marked), "expand" (after
// any expansion or collapse) and "activate" (Enter or a double click on an
// entry, detail as for change). Keys: Up, Down, Left (collapse), Right
// (expand), Enter; other keys are left to the page.
"use strict";

import { esc } from "./lang.js";

// The tree used last, for getExpandInfo without an argument: one page works
// with one tree at a time.
let lastTree = null;

const HEADER = "sctElementHeader";

function parseState(text) {
  const expanded = [];
  let selected = null;
  let list;
  try {
    list = JSON.parse(text ?? "[]");
  } catch {
    return { expanded, selected };
  }
  if (!Array.isArray(list)) return { expanded, selected };
  for (const item of list) {
    if (typeof item === "string" || typeof item === "number") expanded.push(String(item));
    else if (item && typeof item === "object" && item.id !== undefined && item.id !== null) selected = String(item.id);
  }
  return { expanded, selected };
}

export class TreeWidget {
  static attach(el) {
    if (!el.vxTree) el.vxTree = new TreeWidget(el);
    return el.vxTree;
  }

  // Attaches every .treeWidget element under root; gives the trees.
  static attachAll(root = document) {
    return Array.from(root.querySelectorAll(".treeWidget"), (el) => TreeWidget.attach(el));
  }

  constructor(el) {
    this.el = el;
    this.data = [];
    this.map = { id: "id", caption: "caption", children: "children" };
    this.entries = new Map(); // id text -> entry, first one depth-first
    this.expanded = new Set(); // ids of expanded entries, built or not
    this.marked = null; // the marked header element
    this.logger = null;
    if (!el.hasAttribute("tabindex")) el.tabIndex = 0;
    el.setAttribute("role", "tree");
    el.addEventListener("click", (e) => this.onClick(e));
    el.addEventListener("mousedown", (e) => {
      if (e.button !== 0) this.onClick(e);
    });
    el.addEventListener("dblclick", (e) => {
      const header = this.headerOfEvent(e);
      if (header) this.send("activate", this.detailOf(header));
    });
    el.addEventListener("keydown", (e) => this.onKey(e));
  }

  setLogger(instance, fn) {
    this.logger = typeof fn === "function" ? { instance, fn } : null;
  }

  log(text) {
    try {
      this.logger?.fn.call(this.logger.instance, "%s", text);
    } catch {
      // a failing logger never stops the tree
    }
  }

  // Fills the tree with the entries `data` under the field map `map`,
  // expanding and marking as the expand state text says (an unreadable
  // state counts as empty). Sends change.
  fillTree(data, map, expandState = "[]") {
    lastTree = this;
    const scrollTop = this.el.scrollTop;
    this.data = Array.isArray(data) ? data : [];
    this.map = { ...this.map, ...(map ?? {}) };
    this.entries = new Map();
    this.index(this.data);
    const state = parseState(expandState);
    this.expanded = new Set(state.expanded.filter((id) => this.hasChildren(this.entries.get(id))));
    this.marked = null;
    this.el.textContent = "";
    if (this.data.length === 0) {
      this.send("change", this.detailOf(null));
      return;
    }
    this.el.innerHTML = this.markup(this.data);
    const header = (state.selected !== null && this.headerById(state.selected)) || this.el.querySelector("." + HEADER);
    this.mark(header);
    this.el.scrollTop = scrollTop;
    this.send("change", this.detailOf(this.marked));
  }

  // The expand state text of this tree.
  getExpandInfo() {
    const ids = [];
    for (const h of this.el.querySelectorAll("." + HEADER + "[expanded]")) ids.push(h.getAttribute("name"));
    const shown = new Set(ids);
    for (const id of this.expanded) if (!shown.has(id)) ids.push(id);
    const state = [...ids];
    if (this.marked) state.push({ id: this.marked.getAttribute("name") });
    return JSON.stringify(state);
  }

  // The marked entry's {id, data, path}.
  get selection() {
    return this.detailOf(this.marked);
  }

  index(list) {
    const childrenField = this.map.children;
    const stack = [...list].reverse();
    while (stack.length) {
      const entry = stack.pop();
      if (!entry || typeof entry !== "object") continue;
      const id = String(entry[this.map.id] ?? "");
      if (!this.entries.has(id)) this.entries.set(id, entry);
      const kids = entry[childrenField];
      if (Array.isArray(kids)) for (let i = kids.length - 1; i >= 0; i--) stack.push(kids[i]);
    }
  }

  hasChildren(entry) {
    const kids = entry?.[this.map.children];
    return Array.isArray(kids) && kids.length > 0;
  }

  markup(list) {
    let html = "";
    for (const entry of list) if (entry && typeof entry === "object") html += this.entryMarkup(entry);
    return html;
  }

  entryMarkup(entry) {
    const m = this.map;
    const id = String(entry[m.id] ?? "");
    const kids = entry[m.children];
    const parent = this.hasChildren(entry);
    const open = parent && this.expanded.has(id);
    let html = '<div class="sctElement" role="none">';
    html += parent
      ? '<span class="sctHeaderPlus ' + (open ? "sctHeaderOpen" : "sctHeaderClose") + '"></span>'
      : '<span class="sctHeaderSpace"></span>';
    if (m.icon && entry[m.icon]) html += '<span class="sctIcon ' + esc(entry[m.icon]) + '"></span>';
    html += '<div class="' + HEADER + '" role="treeitem" id="' + esc(id) + '" name="' + esc(id) + '"';
    if (m.data && entry[m.data] !== undefined && entry[m.data] !== null) html += ' data="' + esc(entry[m.data]) + '"';
    if (m.path && entry[m.path] !== undefined && entry[m.path] !== null) html += ' path="' + esc(entry[m.path]) + '"';
    if (parent) html += (open ? " expanded" : "") + ' aria-expanded="' + open + '"';
    html += ' aria-selected="false">' + esc(entry[m.caption]) + "</div>";
    if (parent) {
      html += '<div class="sctElementContent" role="group"' + (open ? " expanded built" : "") + ">";
      if (open) html += this.markup(kids);
      html += "</div>";
    }
    return html + "</div>";
  }

  headerById(id) {
    return this.el.querySelector("." + HEADER + '[name="' + CSS.escape(String(id)) + '"]');
  }

  headerOfEvent(e) {
    const part = e.target.closest?.("." + HEADER + ", .sctIcon, .sctHeaderSpace");
    if (!part || !this.el.contains(part)) return null;
    return part.classList.contains(HEADER) ? part : part.parentElement.querySelector(":scope > ." + HEADER);
  }

  onClick(e) {
    const toggle = e.target.closest?.(".sctHeaderPlus");
    if (toggle && this.el.contains(toggle) && e.button === 0) {
      this.setExpanded(toggle.parentElement.querySelector(":scope > ." + HEADER), null);
      return;
    }
    const header = this.headerOfEvent(e);
    if (header && header !== this.marked) {
      this.mark(header);
      this.send("change", this.detailOf(header));
    }
  }

  // Expands (open true), collapses (false) or switches (null) the entry of
  // `header`, building its children on the first expansion; sends expand
  // when something changed.
  setExpanded(header, open) {
    const element = header?.parentElement;
    const content = element?.querySelector(":scope > .sctElementContent");
    const toggle = element?.querySelector(":scope > .sctHeaderPlus");
    if (!content || !toggle) return false;
    const isOpen = header.hasAttribute("expanded");
    const want = open === null ? !isOpen : open;
    if (want === isOpen) return false;
    const id = header.getAttribute("name");
    if (want && !content.hasAttribute("built")) {
      const entry = this.entries.get(id);
      const kids = entry?.[this.map.children];
      if (Array.isArray(kids)) content.innerHTML = this.markup(kids);
      else this.log("tree entry " + id + " not found");
      content.setAttribute("built", "");
    }
    header.toggleAttribute("expanded", want);
    header.setAttribute("aria-expanded", String(want));
    content.toggleAttribute("expanded", want);
    toggle.classList.toggle("sctHeaderOpen", want);
    toggle.classList.toggle("sctHeaderClose", !want);
    if (want) this.expanded.add(id);
    else this.expanded.delete(id);
    lastTree = this;
    this.send("expand");
    return true;
  }

  mark(header) {
    if (this.marked) {
      this.marked.classList.remove("sctMarked");
      this.marked.setAttribute("aria-selected", "false");
    }
    this.marked = header ?? null;
    if (this.marked) {
      this.marked.classList.add("sctMarked");
      this.marked.setAttribute("aria-selected", "true");
    }
    lastTree = this;
  }

  visibleHeaders() {
    return Array.from(this.el.querySelectorAll("." + HEADER)).filter(
      (h) => !h.parentElement.parentElement.closest(".sctElementContent:not([expanded])"),
    );
  }

  onKey(e) {
    if (e.altKey || e.ctrlKey || e.metaKey) return;
    const header = this.marked;
    switch (e.key) {
      case "ArrowUp":
      case "ArrowDown": {
        e.preventDefault();
        const list = this.visibleHeaders();
        let at = list.indexOf(header);
        if (at < 0) at = e.key === "ArrowDown" ? -1 : list.length;
        const next = list[at + (e.key === "ArrowDown" ? 1 : -1)];
        if (next) {
          this.mark(next);
          this.scrollToMarked();
          this.send("change", this.detailOf(next));
        }
        break;
      }
      case "ArrowLeft":
        e.preventDefault();
        if (header) this.setExpanded(header, false);
        break;
      case "ArrowRight":
        e.preventDefault();
        if (header) this.setExpanded(header, true);
        break;
      case "Enter":
        if (header) {
          e.preventDefault();
          this.send("activate", this.detailOf(header));
        }
        break;
      default:
        break;
    }
  }

  scrollToMarked() {
    const view = this.el.getBoundingClientRect();
    const box = this.marked.getBoundingClientRect();
    if (box.top < view.top || box.bottom > view.bottom) this.marked.scrollIntoView({ block: "nearest" });
  }

  detailOf(header) {
    if (!header) return { id: 0, data: "", path: "" };
    const id = header.getAttribute("name");
    const entry = this.entries.get(id);
    return {
      id: entry ? entry[this.map.id] : id,
      data: header.getAttribute("data") ?? "",
      path: header.getAttribute("path") ?? "",
    };
  }

  send(type, detail) {
    this.el.dispatchEvent(new CustomEvent(type, { detail }));
  }
}

// The expand state text of `tree` (a tree element or a TreeWidget), or of
// the tree used last; "[]" when there is none.
export function getExpandInfo(tree) {
  const widget = tree instanceof TreeWidget ? tree : tree?.vxTree ?? lastTree;
  return widget ? widget.getExpandInfo() : "[]";
}

export default TreeWidget;
