// The manage dialog: the boxes the user belongs to or is invited to, with a
// search, the storage quota as text and a ring, and a check box per box that
// says whether the box is kept on this device. Ticks and unticks are only
// recorded (Boxes.ons, Boxes.offs); Ok applies them: unsubscribes after a
// question, subscribes through the subscribe dialog (or, once the user chose
// "dont ask" there, by queueing the installations directly). A row's context
// menu opens the delete dialog for its box.
//
// An invitation the engine rejects as invalid is removed with deleteBox only
// while its box is neither installed here nor owned by the user: removing
// such a box would delete it, not a stale invitation.
"use strict";

import { commonReady, closeDialog, openDialog, ctx, langX, getWindowSize, validateBoxName, handleBoxValidation, VxError, hostCall, nativeCaller, thrownResult } from "app://ts/common.js";
import { log, parseResults, msgBox, formatMBytes } from "app://utils/utils.js";
import { Lang } from "app://tp/lang.js";
import { SearchField, filterRows } from "app://tp/tables.js";
import { Invites } from "app://ts/invites.js";

// A native's answer; a call that throws answers as the stand-in given here.
const call = nativeCaller(thrownResult, { quiet: true });

const $ = (id) => document.getElementById(id);
const kSubscribePage = "app://html/subscribe.html";
const kDeletePage = "app://html/deleteBox.html";
const kKeypadEnter = 65421;

// The page model.
export const Boxes = {
  List: [],
  useText: "",
  boxRatio: 0,
  doesBox: false,
  ons: {},
  offs: {},
  dontAsk: false,
  localOn: true,
  hasMore: false,
  readyCount: 0,
};

function setBusy(on) {
  document.body.classList.toggle("busy", on);
}

function countDown() {
  Boxes.readyCount = Math.max(0, Boxes.readyCount - 1);
  if (Boxes.readyCount === 0) setBusy(false);
}

// ---------------------------------------------------------------------------
// Quota

const kSvg = "http://www.w3.org/2000/svg";

// The colour of the used arc for a share of the quota.
export function ringColour(ratio) {
  if (ratio < 0.9) return "#458b00";
  if (ratio < 0.95) return "#718c03";
  return "#d01500";
}

// Draws the ring: a grey band with the used share as an arc from the top,
// clockwise.
export function drawRing(ratio, holder = $("ring")) {
  const r = Math.min(1, Math.max(0, Number(ratio) || 0));
  const svg = document.createElementNS(kSvg, "svg");
  svg.setAttribute("viewBox", "0 0 35 35");
  svg.setAttribute("width", "35");
  svg.setAttribute("height", "35");
  svg.setAttribute("aria-hidden", "true");
  const band = (stroke) => {
    const c = document.createElementNS(kSvg, "circle");
    c.setAttribute("cx", "17.5");
    c.setAttribute("cy", "17.5");
    c.setAttribute("r", "13");
    c.setAttribute("fill", "none");
    c.setAttribute("stroke", stroke);
    c.setAttribute("stroke-width", "9");
    svg.appendChild(c);
    return c;
  };
  band("#c8c8c8").setAttribute("class", "track");
  const arc = band(ringColour(r));
  arc.setAttribute("class", "used");
  arc.setAttribute("pathLength", "100");
  arc.setAttribute("stroke-dasharray", (r * 100).toFixed(2) + " 100");
  arc.setAttribute("transform", "rotate(-90 17.5 17.5)");
  holder.replaceChildren(svg);
  holder.dataset.ratio = String(r);
}

// Reads the quota; the text and ring show it while the provider reports one.
async function loadMetrics() {
  const m = await call("getMetrics");
  let current = "0 B";
  let max = "0 B";
  Boxes.boxRatio = 0;
  Boxes.doesBox = false;
  if (m && m.status === "OK" && Number(m.boxMax) > 0) {
    const used = Math.max(0, Number(m.boxCurrent) || 0);
    current = formatMBytes(used);
    max = formatMBytes(m.boxMax);
    Boxes.boxRatio = used / Number(m.boxMax);
    Boxes.doesBox = true;
  } else if (m?.status !== "OK") {
    parseResults(m);
  }
  Boxes.useText = Lang.text("box use", { current, max }) ?? current + " / " + max;
  $("useText").textContent = Boxes.useText;
  drawRing(Boxes.boxRatio);
  $("quota").hidden = !Boxes.doesBox;
}

// ---------------------------------------------------------------------------
// The list

let loadSerial = 0;

// Loads the quota, then the boxes matching query.
export async function loadList(query = "") {
  const serial = ++loadSerial;
  Boxes.readyCount = 2;
  Boxes.hasMore = false;
  setBusy(true);
  await loadMetrics();
  if (serial !== loadSerial) return;
  const answered = (res) => {
    if (serial !== loadSerial) return;
    const data = parseResults(res, true);
    fill(data && Array.isArray(data.boxes) ? data.boxes : [], data?.hasMore === true);
    countDown();
  };
  const started = await call("getInvites", "", String(query ?? ""), answered);
  if (serial !== loadSerial) return;
  if (!started || started.status !== "OK") {
    parseResults(started);
    fill([], false);
    countDown();
  }
  countDown();
}

const has = (map, uid) => Object.hasOwn(map, uid);

// Whether the row's box is to be kept here once Ok applies the changes.
function wanted(row) {
  if (has(Boxes.ons, row.Uid)) return true;
  if (has(Boxes.offs, row.Uid)) return false;
  return row.Checked === true;
}

function cell(tr, text, title = "") {
  const td = document.createElement("td");
  td.textContent = text;
  if (title) td.title = text;
  tr.appendChild(td);
  return td;
}

// Shows the rows; a change recorded earlier stays shown.
function fill(boxes, hasMore) {
  Boxes.List = boxes.filter((b) => b && typeof b === "object" && typeof b.Uid === "string");
  Boxes.hasMore = hasMore;
  const body = $("boxRows");
  body.replaceChildren();
  for (const row of Boxes.List) {
    const name = String(row.Name ?? "");
    const tr = document.createElement("tr");
    tr.dataset.uid = row.Uid;
    const first = document.createElement("td");
    first.className = row.Owner === true ? "icoBoxOwn" : "icoBox";
    first.title = name;
    const box = document.createElement("input");
    box.type = "checkbox";
    box.checked = wanted(row);
    box.setAttribute("subscribeBox", row.Uid);
    box.setAttribute("value", name);
    box.setAttribute("from", String(row.From ?? ""));
    box.setAttribute("owner", row.Owner === true ? "true" : "false");
    box.addEventListener("click", () => record(row.Uid, name, box.checked));
    const label = document.createElement("span");
    label.className = "boxName";
    label.textContent = name;
    first.append(box, label);
    tr.appendChild(first);
    cell(tr, String(row.Description ?? ""), true);
    cell(tr, Lang.text("From text", row) ?? String(row.From ?? ""));
    cell(tr, String(row.Date ?? ""));
    body.appendChild(tr);
  }
  $("moreBoxes").hidden = !hasMore;
  $("noBoxes").hidden = Boxes.List.length > 0;
  $("hits").textContent = String(Boxes.List.length);
}

// Records a tick or an untick of a box.
export function record(uid, name, checked) {
  if (checked) {
    if (has(Boxes.offs, uid)) delete Boxes.offs[uid];
    else Boxes.ons[uid] = name;
  } else if (has(Boxes.ons, uid)) {
    delete Boxes.ons[uid];
  } else {
    Boxes.offs[uid] = name;
  }
}

// Ticks or unticks every row the search shows, through the row's own click
// so the same bookkeeping runs; a row already in that state is left alone.
export function checkAll(on) {
  for (const tr of $("boxRows").rows) {
    if (tr.hidden) continue;
    const box = tr.querySelector('input[type="checkbox"]');
    if (box && box.checked !== on) box.click();
  }
}

// ---------------------------------------------------------------------------
// Invalid invitations

// Removes the box of an invitation the engine rejected as invalid, unless
// the box is installed here or owned by the user; true when it was removed.
export async function removeInvalid(uid, row = Boxes.List.find((b) => b.Uid === uid)) {
  if (row?.Owner === true || row?.Checked === true) {
    log("invalid invitation of box %s: owned or installed, kept", uid);
    return false;
  }
  const info = await call("getBoxInfo", uid);
  if (info?.status !== "ERROR" || info.ec !== VxError.BoxNotFound) {
    log("invalid invitation of box %s: the box is here or unknown, kept", uid);
    return false;
  }
  log("invalid invitation of box %s: removed", uid);
  return parseResults(await call("deleteBox", uid, false)) !== false;
}

// ---------------------------------------------------------------------------
// Ok

// Queues the installation of row's box without a dialog, with localOn.
async function installQuietly(row, name) {
  const refused = validateBoxName(name);
  if (refused) {
    await handleBoxValidation(refused, name);
    return;
  }
  const read = await call("readInvite", String(row.Data ?? ""));
  if (read?.status !== "OK") {
    if (read?.ec === VxError.InvalidInvitation) await removeInvalid(row.Uid, row);
    else parseResults(read);
    return;
  }
  const key = Number(read.data);
  const set = await call("inviteSet", key, Invites.IsSubscribed, Boxes.localOn ? "1" : "0");
  if (!parseResults(set) || !parseResults(await call("inviteInstallAsync", key, name))) {
    await call("inviteClean", key);
  }
}

function question(name) {
  const text = Lang.text("Unsync box tpl") ?? "%s";
  return text.replace("%s", () => name);
}

export async function ok() {
  $("btnOk").disabled = true;
  let allYes = false;
  for (const [uid, name] of Object.entries(Boxes.offs)) {
    if (!allYes) {
      const answer = await msgBox("question", question(name), langX("Confirmation"), [
        { id: "yes", text: "Yes" },
        { id: "dontask", text: "dont ask" },
        { id: "no", text: "No" },
      ]);
      if (answer === "dontask") allYes = true;
      else if (answer !== "yes") continue;
    }
    parseResults(await call("doSubscribe", uid, false));
  }
  for (const [uid, name] of Object.entries(Boxes.ons)) {
    const row = Boxes.List.find((b) => b.Uid === uid);
    if (!row) continue;
    if (!Boxes.dontAsk) {
      await openDialog(kSubscribePage, {
        uid,
        name,
        data: String(row.Data ?? ""),
        owner: row.Owner === true,
        installed: row.Checked === true,
        setDontAsk: (localOn) => {
          Boxes.dontAsk = true;
          Boxes.localOn = localOn === true;
          return true;
        },
      });
    } else {
      await installQuietly(row, name);
    }
  }
  closeDialog(true);
}

// ---------------------------------------------------------------------------
// Context menu

let menuRow = null;

function hideMenu() {
  $("rowMenu").hidden = true;
  menuRow = null;
}

function showMenu(row, x, y) {
  menuRow = row;
  const menu = $("rowMenu");
  const item = $("menuDelete");
  item.textContent = langX(row.Owner === true ? "Delete Box" : "drop membership");
  menu.style.left = Math.max(0, Math.min(x, window.innerWidth - 180)) + "px";
  menu.style.top = Math.max(0, Math.min(y, window.innerHeight - 40)) + "px";
  menu.hidden = false;
  item.focus();
}

// Closes this dialog 200 ms after a deletion, once.
let closingAfterDelete = false;
function closeAfterDelete() {
  if (!closingAfterDelete) {
    closingAfterDelete = true;
    setTimeout(() => closeDialog(true), 200);
  }
  return true;
}

// Opens the delete dialog for row's box. It calls parentView once the box
// is gone (and answers true): this dialog then closes too.
export async function openDelete(row) {
  hideMenu();
  const value = await openDialog(kDeletePage, {
    uid: row.Uid,
    owner: row.Owner === true,
    boxName: String(row.Name ?? ""),
    parentView: closeAfterDelete,
  });
  log("delete dialog closed: %v", value);
  if (value === true) closeAfterDelete();
}

// ---------------------------------------------------------------------------
// Start

function sizeWindow(width, height) {
  if (ctx.windowTitle && getWindowSize(ctx.windowTitle).w !== null) return;
  const x = Math.max(0, Math.round(((window.screen?.availWidth ?? width) - width) / 2));
  const y = Math.max(0, Math.round(((window.screen?.availHeight ?? height) - height) / 2));
  hostCall("setWindowGeometry", x, y, width, height);
}

function search() {
  loadList($("search").value);
}

async function start() {
  await commonReady(window);
  if (!ctx.windowTitle) ctx.windowTitle = "manageWin";
  document.title = langX("Manage boxes");
  sizeWindow(800, 480);

  $("btnSearch").addEventListener("click", search);
  $("search").addEventListener("keydown", (e) => {
    if (e.key === "Enter" || e.keyCode === kKeypadEnter) {
      e.preventDefault();
      search();
    }
  });
  $("btnCheckAll").addEventListener("click", () => checkAll(true));
  $("btnUncheckAll").addEventListener("click", () => checkAll(false));
  $("btnCancel").addEventListener("click", () => closeDialog(false));
  $("btnOk").addEventListener("click", ok);
  SearchField.attach($("tableArea"), langX("Search Fields"));

  $("boxRows").addEventListener("contextmenu", (e) => {
    const tr = e.target.closest("tr");
    const row = tr && Boxes.List.find((b) => b.Uid === tr.dataset.uid);
    if (!row) return;
    e.preventDefault();
    const at = e.clientX || e.clientY ? { x: e.clientX, y: e.clientY } : tr.getBoundingClientRect();
    showMenu(row, at.x, at.y);
  });
  $("menuDelete").addEventListener("click", () => menuRow && openDelete(menuRow));
  $("rowMenu").addEventListener("focusout", (e) => {
    if (!$("rowMenu").contains(e.relatedTarget)) hideMenu();
  });
  document.addEventListener("keydown", (e) => {
    if (e.key !== "Escape" || document.querySelector("dialog[open]")) return;
    if (!$("rowMenu").hidden) hideMenu();
    else if (!$("tableArea").querySelector(".vx-search")) closeDialog(false);
  });

  await loadList("");
  document.body.dataset.ready = "1";
}

// The table filter of the search field, for the tests and Ctrl+F alike.
export { filterRows };

start();
