// The tab control: a .tabs element holds a strip (div.strip) of labels
// whose for attribute names a panel (a child with that id or name).
// Activating a label collapses the current panel (event "collapsed"),
// expands the new one (event "expanded") and, when the user did it, posts
// "statechange" on the control. Keys: Ctrl+Tab / Ctrl+Shift+Tab anywhere
// in the control; Left / Right and Home / End only while the control itself
// or its strip has the focus, so that a field in a panel keeps them for its
// caret (and a list or a choice for its own moves).
//
//   import { Tabs } from "app://tp/tabs.js";
//   const tabs = Tabs.attach(document.querySelector(".tabs"));
//   tabs.current = "box users";
"use strict";

export class Tabs {
  static attach(el) {
    if (!el.vxTabs) el.vxTabs = new Tabs(el);
    return el.vxTabs;
  }

  constructor(el) {
    this.el = el;
    if (!el.hasAttribute("tabindex")) el.tabIndex = 0;
    const labels = this.labels();
    for (const p of this.panels()) p.hidden = true;
    const first = labels.find((l) => l.hasAttribute("selected")) ?? labels[0];
    if (first) this.activate(first, false);
    const strip = el.querySelector(":scope > .strip");
    this.strip = strip;
    const press = (e) => {
      const label = e.target.closest("[for]");
      if (label && strip?.contains(label)) {
        e.preventDefault();
        this.activate(label, true);
        // The keys go on from the tab the user chose.
        el.focus({ preventScroll: true });
      }
    };
    strip?.addEventListener("mousedown", press);
    strip?.addEventListener("dblclick", press);
    el.addEventListener("keydown", (e) => this.key(e));
  }

  labels() {
    return Array.from(this.el.querySelectorAll(":scope > .strip [for]"));
  }

  panels() {
    return this.labels().map((l) => this.panelOf(l)).filter(Boolean);
  }

  panelOf(label) {
    const name = label.getAttribute("for");
    return Array.from(this.el.children).find((c) => c.id === name || c.getAttribute("name") === name) ?? null;
  }

  get current() {
    return this.el.querySelector(":scope > .strip [for].current")?.getAttribute("for") ?? null;
  }

  set current(name) {
    const label = this.labels().find((l) => l.getAttribute("for") === name);
    if (label) this.activate(label, false);
  }

  activate(label, byUser) {
    if (label.classList.contains("current")) return;
    const old = this.labels().find((l) => l.classList.contains("current"));
    if (old) {
      old.classList.remove("current");
      const panel = this.panelOf(old);
      if (panel) {
        panel.hidden = true;
        panel.dispatchEvent(new CustomEvent("collapsed"));
      }
    }
    const panel = this.panelOf(label);
    if (panel) {
      panel.dispatchEvent(new CustomEvent("expanded"));
      panel.hidden = false;
    }
    label.classList.add("current");
    if (byUser) setTimeout(() => this.el.dispatchEvent(new CustomEvent("statechange")), 0);
  }

  key(e) {
    const labels = this.labels();
    const at = labels.findIndex((l) => l.classList.contains("current"));
    let to = -1;
    const onStrip = e.target === this.el || (this.strip?.contains(e.target) ?? false);
    if (e.key === "Tab" && e.ctrlKey) to = e.shiftKey ? at - 1 : at + 1;
    else if (!onStrip || e.altKey || e.ctrlKey || e.metaKey) return;
    else if (e.key === "ArrowLeft") to = at - 1;
    else if (e.key === "ArrowRight") to = at + 1;
    else if (e.key === "Home") to = 0;
    else if (e.key === "End") to = labels.length - 1;
    else return;
    e.preventDefault();
    if (to >= 0 && to < labels.length) this.activate(labels[to], true);
  }
}

export default Tabs;
