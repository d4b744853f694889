// The main window's layout and indicators: the "Please wait" cover, the
// activity indicator, the provider's logo or name (which lead to the
// provider's page), the headings kept wide enough for their text, the
// toolbar kept above the file table, and the splitters between the tree,
// the file table and the version table.
"use strict";

import { ctx, ConfigField } from "app://ts/common.js";
import { call, $, text, openInBrowser } from "./mainShared.js";
import { lookAtTransfers } from "./mainTransfers.js";
import { Lang } from "app://tp/lang.js";
import { parseResults } from "app://utils/utils.js";

export function setBusy(on) {
  document.body?.classList.toggle("busy", !!on);
}

// The activity indicator: "syncing" while the engine transfers, "waiting"
// while files wait for a transfer though none runs (`waiting` of them),
// else "idle".
export function showActivity(state, waiting = 0) {
  const el = $("activityInfo");
  if (!el) return;
  const mode = state === true ? "syncing" : state === "waiting" || state === "syncing" ? state : "idle";
  el.classList.toggle("syncing", mode === "syncing");
  el.classList.toggle("waiting", mode === "waiting");
  const label = el.querySelector("label");
  if (label) Lang.setLabel(label, mode === "syncing" ? "Syncing" : mode === "waiting" ? "Waiting" : "Idle");
  if (mode === "waiting") el.title = text("Waiting tip", waiting);
  else el.removeAttribute("title");
}

// How often the indicator looks again while files wait and none runs.
const kWaitingEveryMs = 2000;
const activity = { timer: 0 };

// Sets the activity indicator from the engine's transfer state
// (ctx.syncing, event 238, which counts only what runs) and the one listing
// of the files on their way that the rows show too (lookAtTransfers):
// "syncing" while a transfer runs or a file is being uploaded or
// downloaded, "waiting" while others wait; while any is on its way, looks
// again every kWaitingEveryMs, so that "Idle" shows only once nothing is
// left.
export function updateActivity() {
  clearTimeout(activity.timer);
  activity.timer = 0;
  const { waiting, running } = lookAtTransfers();
  if (waiting > 0) activity.timer = setTimeout(updateActivity, kWaitingEveryMs);
  if (ctx.syncing || running) showActivity("syncing");
  else showActivity(waiting > 0 ? "waiting" : "idle", waiting);
}

// The provider's name: the logo's tooltip, and the text shown in its place
// when the logo cannot be shown.
export function setProviderTitle(title) {
  const name = String(title ?? "");
  const logo = $("providerLogo");
  if (logo) logo.title = name;
  const text = $("providerName");
  if (text) {
    text.textContent = name;
    text.title = name;
  }
  showProviderMark();
}

// The logo when it decodes, else the provider's name (nothing while the
// name is not known yet).
function showProviderMark() {
  const logo = $("providerLogo");
  const text = $("providerName");
  if (!logo || !text) return;
  const broken = logo.dataset.broken === "1" || (logo.complete && logo.naturalWidth === 0);
  logo.hidden = broken;
  text.hidden = !broken || text.textContent === "";
}

// The provider's page (the provider logo and name lead there).
export async function openProviderPage() {
  const url = parseResults(await call("getConfig", ConfigField.ProviderUrl));
  if (typeof url === "string" && url) openInBrowser(url);
}

// The provider's logo and name lead to the provider's page (by pointer and
// keyboard); the name shows while the logo does not load.
export function setupProviderMark() {
  for (const mark of [$("providerLogo"), $("providerName")]) {
    mark.addEventListener("click", () => openProviderPage());
    mark.addEventListener("keydown", (e) => {
      if (e.key === "Enter" || e.key === " ") {
        e.preventDefault();
        openProviderPage();
      }
    });
  }
  $("providerLogo").addEventListener("error", () => {
    $("providerLogo").dataset.broken = "1";
    showProviderMark();
  });
  $("providerLogo").addEventListener("load", () => {
    delete $("providerLogo").dataset.broken;
    showProviderMark();
  });
  showProviderMark();
}

// The room a heading keeps free at its right end for the handle that
// resizes its column.
export const kResizeHandle = 16;

// Gives every column with a width of its own at least the room its
// heading needs in the page's language, its text, padding and resize
// handle (a heading is never cut to "St…"); the name column takes what is
// left.
export function fitHeadings(table) {
  const cols = Array.from(table?.querySelectorAll("colgroup > col") ?? []);
  const heads = Array.from(table?.tHead?.rows[0]?.cells ?? []);
  const range = document.createRange();
  cols.forEach((col, i) => {
    const th = heads[i];
    if (!th || !col.className) return;
    col.style.width = "";
    range.selectNodeContents(th);
    const style = getComputedStyle(th);
    // (+2: the column's share of the cell borders.)
    const need = Math.ceil(range.getBoundingClientRect().width + parseFloat(style.paddingLeft) +
                           parseFloat(style.paddingRight) + kResizeHandle) + 2;
    if (need > th.clientWidth) col.style.width = need + "px";
  });
}

function keepHeadingsFitted(table) {
  if (!table?.tHead) return;
  fitHeadings(table);
  new MutationObserver(() => fitHeadings(table)).observe(table.tHead, {
    subtree: true,
    childList: true,
    characterData: true,
  });
}

// The toolbar starts above the file table: the spacer takes the width
// between the header caption and the left edge of the files frame.
function alignHeader() {
  const files = $("files");
  const caption = $("headerCaption");
  const spacer = $("headerSpacer");
  if (!files || !caption || !spacer) return;
  const width = files.getBoundingClientRect().left - caption.getBoundingClientRect().right;
  spacer.style.width = Math.max(0, Math.round(width)) + "px";
}

let aligned = false;
export function setupHeaderAlignment() {
  alignHeader();
  if (aligned) return;
  aligned = true;
  window.addEventListener("resize", alignHeader);
}

// The stored frame states fix every track; the rest goes back to the flexible
// track so the views follow the window's size.
function normalizeFramesets() {
  const tracks = (el, prop) => (el.style[prop] || getComputedStyle(el)[prop]).split(/\s+/).filter(Boolean);
  const tree = $("tree");
  const files = $("files");
  const cols = tracks(tree, "gridTemplateColumns");
  if (cols.length === 3) tree.style.gridTemplateColumns = cols[0] + " " + cols[1] + " 1fr";
  const rows = tracks(files, "gridTemplateRows");
  if (rows.length === 3) files.style.gridTemplateRows = "1fr " + rows[1] + " " + rows[2];
}

// A splitter between two tracks of a frame; `first` true when the dragged
// size is the track before it (the tree), false for the one after it (the
// version table).
function setupSplitter(splitter, frame, columns, first, min) {
  const prop = columns ? "gridTemplateColumns" : "gridTemplateRows";
  const gap = () => (columns ? splitter.offsetWidth : splitter.offsetHeight);
  const total = () => (columns ? frame.clientWidth : frame.clientHeight);
  const setSize = (size) => {
    const s = Math.round(Math.max(min, Math.min(size, total() - gap() - min)));
    frame.style[prop] = first ? s + "px " + gap() + "px 1fr" : "1fr " + gap() + "px " + s + "px";
    if (columns) alignHeader();
  };
  const sizeNow = () => {
    const pane = first ? splitter.previousElementSibling : splitter.nextElementSibling;
    return columns ? pane.offsetWidth : pane.offsetHeight;
  };
  splitter.addEventListener("pointerdown", (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    splitter.setPointerCapture(e.pointerId);
    splitter.classList.add("dragging");
    const start = columns ? e.clientX : e.clientY;
    const size = sizeNow();
    const move = (m) => {
      const d = (columns ? m.clientX : m.clientY) - start;
      setSize(first ? size + d : size - d);
    };
    const up = () => {
      splitter.classList.remove("dragging");
      splitter.removeEventListener("pointermove", move);
      splitter.removeEventListener("pointerup", up);
      splitter.removeEventListener("pointercancel", up);
      alignHeader();
    };
    splitter.addEventListener("pointermove", move);
    splitter.addEventListener("pointerup", up);
    splitter.addEventListener("pointercancel", up);
  });
  splitter.addEventListener("keydown", (e) => {
    const grow = columns ? "ArrowRight" : "ArrowUp";
    const shrink = columns ? "ArrowLeft" : "ArrowDown";
    if (e.key !== grow && e.key !== shrink) return;
    e.preventDefault();
    setSize(sizeNow() + (e.key === grow ? 10 : -10));
  });
}


// The layout's handlers: headings that follow the page's language, the
// frames at their stored sizes, and the two splitters.
export function setupLayout() {
  keepHeadingsFitted($("fileView"));
  keepHeadingsFitted($("versionView"));
  normalizeFramesets();
  setupSplitter($("vsplitter"), $("tree"), true, true, 80);
  setupSplitter($("hsplitter"), $("files"), false, false, 40);
}
