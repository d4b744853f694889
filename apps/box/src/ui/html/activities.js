// The activity history: a dialog that lists the recorded activities of all
// boxes, filtered by box, date, type, user and a free search text, shows
// one activity in a small popup, and copies the list to the clipboard.
//
// The list comes from the asynchronous native getActivities(callback,
// query); a newer load supersedes an older one still under way, so a
// quick change of filters never shows an older answer. Everything the
// engine hands over (names, paths, members' addresses) is set as text.
//
// The export is tab-separated text with a header line; a field holding a
// tab, comma, quote or line break is quoted (quotes doubled), so a name
// with such characters stays one field when pasted into a spreadsheet.
"use strict";

import { log, parseResults, msgBox, VxError } from "app://utils/utils.js";
import { commonReady, closeDialog, windowRestore, langX, isHex, getFormattedDate } from "app://ts/common.js";
import { Lang } from "app://tp/lang.js";
import { SingleSelect } from "app://tp/tables.js";
import { ActivityType } from "app://ts/activityTypes.js";
import { FilePerms } from "app://ts/filePerms.js";

const $ = (id) => document.getElementById(id);

// The page's model. Users, Dates and Types are the filters' entries as
// { key (translation key, or the text itself), value }; List the shown
// activities.
export const Activities = { Users: [], Dates: [], Types: [], List: [], limit: 1000 };
export const kExportLimit = 10000;

const kWindowTitle = "activityWin";
const kDay = 86400;

// ---------------------------------------------------------------------------
// Labels

const hex = (n) => (Number(n) >>> 0).toString(16);

// The two numbers that name an activity's label and icon, as
// "<type>s<subject kind>" in lower-case hexadecimal.
export function activityKey(a) {
  const type = Number(a?.ActivityType) >>> 0;
  const kind = (Number(a?.SubjectType) >>> 0) & (FilePerms.File | FilePerms.Folder);
  return hex(type) + "s" + hex(kind);
}

// The translated label of an activity, "?" for one without a text. A
// purge has one label for files and folders.
export function activityLabel(a) {
  const key = (Number(a?.ActivityType) >>> 0) === ActivityType.FilePurged ? "st8s0" : "st" + activityKey(a);
  return Lang.text(key) ?? "?";
}

// ---------------------------------------------------------------------------
// Filters

// Local midnight of today, in seconds.
function todayStart(now = new Date()) {
  const d = new Date(now);
  d.setHours(0, 0, 0, 0);
  return Math.floor(d.getTime() / 1000);
}

function fill(select, entries) {
  select.replaceChildren();
  for (const e of entries) {
    const o = document.createElement("option");
    o.value = String(e.value);
    o.textContent = e.translate ? langX(e.key) : String(e.key);
    select.appendChild(o);
  }
}

const lower = (s) => String(s ?? "").toLowerCase();
const byLower = (f) => (a, b) => (lower(f(a)) < lower(f(b)) ? -1 : lower(f(a)) > lower(f(b)) ? 1 : 0);

async function listOf(name) {
  try {
    const data = parseResults(await native[name](), true);
    return Array.isArray(data) ? data : [];
  } catch (e) {
    log("%s gave no list: %s", name, e.message);
    return [];
  }
}

// Fills the four selectors: boxes and members from the engine, dates from
// today's local midnight, the type groups from the activity table.
export async function loadFilters() {
  const boxes = (await listOf("getBoxInfos")).filter((b) => b && typeof b === "object").sort(byLower((b) => b.Name));
  fill($("selBox"), [
    { key: "all boxes", value: "*", translate: true },
    ...boxes.map((b) => ({ key: String(b.Name ?? ""), value: String(b.Uid ?? "") })),
  ]);

  const t = todayStart();
  Activities.Dates = [
    { key: "today", value: t },
    { key: "last 1d", value: t - kDay },
    { key: "last 7d", value: t - 7 * kDay },
    { key: "last 30d", value: t - 30 * kDay },
    { key: "last 90d", value: t - 90 * kDay },
    { key: "all time", value: 0 },
  ].map((e) => ({ ...e, translate: true }));
  fill($("selDate"), Activities.Dates);

  Activities.Types = [
    { key: "all act", value: 0 },
    { key: "file act", value: ActivityType.FileTypes },
    { key: "member act", value: ActivityType.UserTypes },
  ].map((e) => ({ ...e, translate: true }));
  fill($("selType"), Activities.Types);

  // One entry per address: the first of equal addresses.
  const seen = new Set();
  const users = [];
  for (const u of await listOf("getUsers")) {
    const email = String(u?.Email ?? "");
    if (!email || seen.has(email)) continue;
    seen.add(email);
    users.push({ key: email, value: email });
  }
  users.sort(byLower((u) => u.key));
  Activities.Users = [{ key: "all users", value: "*", translate: true }, ...users];
  fill($("selUser"), Activities.Users);

  $("selBox").value = "*";
  $("selDate").value = String(t);
  $("selType").value = "0";
  $("selUser").value = "*";
}

// The query of the current filters.
export function currentQuery(limit = Activities.limit) {
  const box = $("selBox").value;
  const user = $("selUser").value;
  return {
    uid: box === "*" ? "" : box,
    microTime: (Number($("selDate").value) || 0) * 1000000,
    actor: user === "*" ? "" : user,
    subject: $("search").value,
    activityType: Number($("selType").value) || 0,
    limit,
  };
}

// ---------------------------------------------------------------------------
// The list

const setBusy = (on) => document.body.classList.toggle("busy", on);

// Runs getActivities with query; resolves with its answer, a failure
// record when the call itself fails.
function fetchActivities(query) {
  return new Promise((resolve) => {
    const failed = (desc) => resolve({ status: "ERROR", ec: VxError.ErrorNotDefined, desc });
    native
      .getActivities(resolve, query)
      .then((r) => {
        if (r?.status === "ERROR") resolve(r);
      })
      .catch((e) => failed(e.message));
  });
}

// The answer's list of activities, or null after a failure (the error
// dialog is open then).
function activitiesOf(result) {
  try {
    const list = parseResults(result, true);
    if (Array.isArray(list)) return list;
    if (list !== false) log("activities answer is no list");
  } catch (e) {
    log("unreadable activities: %s", e.message);
  }
  return null;
}

let loadSerial = 0;

export function loadActivities() {
  const serial = ++loadSerial;
  setBusy(true);
  $("list").hidden = true;
  return fetchActivities(currentQuery()).then((r) => {
    if (serial === loadSerial) parseActivities(r);
  });
}

const detail = (d) => (isHex(d) ? "-" : String(d ?? ""));

// The local time of an activity as the main window writes dates
// ("2026-12-15 18:39:31").
export function activityDate(microTime) {
  return getFormattedDate(new Date(Math.floor(Number(microTime) / 1000)));
}

function cell(row, text, className = "") {
  const td = document.createElement("td");
  td.textContent = text;
  if (className) td.className = className;
  row.appendChild(td);
  return td;
}

export function parseActivities(result) {
  const body = $("list").tBodies[0];
  body.replaceChildren();
  const list = activitiesOf(result);
  Activities.List = list ?? [];
  for (const a of Activities.List) {
    const row = document.createElement("tr");
    const what = activityLabel(a);
    const when = activityDate(a.MicroTime);
    Object.assign(row.dataset, {
      box: String(a.BoxName ?? ""),
      when,
      what,
      who: String(a.Actor ?? ""),
      d1: detail(a.Detail),
      d2: detail(a.Detail2),
      subject: String(a.SubjectLong ?? ""),
    });
    cell(row, what, "activityIcon icon icon" + activityKey(a));
    cell(row, when);
    cell(row, String(a.Subject ?? "")).title = String(a.SubjectLong ?? "");
    cell(row, String(a.Actor ?? ""));
    body.appendChild(row);
  }
  Lang.setValue($("overflowText"), Activities.limit);
  $("overflow").hidden = Activities.List.length < Activities.limit;
  $("list").hidden = false;
  setBusy(false);
}

// ---------------------------------------------------------------------------
// The info popup

export function showInfo(row, x = 0, y = 0) {
  const d = row.dataset;
  $("infoWhat").textContent = d.what;
  $("infoSubject").textContent = d.subject;
  $("infoWhen").textContent = d.when;
  $("infoWho").textContent = d.who;
  $("infoD1").textContent = d.d1;
  $("infoD2").textContent = d.d2;
  $("infoBox").textContent = d.box;
  // A detail the activity has not is left out with its label.
  for (const id of ["infoD1", "infoD2"]) {
    const empty = $(id).textContent === "";
    $(id).hidden = empty;
    $(id).previousElementSibling.hidden = empty;
  }
  const popup = $("info");
  if (!popup.open) popup.show();
  const w = popup.offsetWidth;
  const h = popup.offsetHeight;
  popup.style.left = Math.max(0, Math.min(x + 8, window.innerWidth - w - 4)) + "px";
  popup.style.top = Math.max(0, Math.min(y + 8, window.innerHeight - h - 4)) + "px";
}

// ---------------------------------------------------------------------------
// Export

const quoted = (field) => {
  const s = String(field ?? "");
  return /[\t,"\r\n]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
};
const line = (fields) => fields.map(quoted).join("\t") + "\n";

// The clipboard text of a list of activities.
export function exportText(list) {
  let text = line(["activity", "dt", "info", "user", "box"].map(langX));
  for (const a of list) {
    text += line([activityLabel(a), activityDate(a.MicroTime), a.SubjectLong, a.Actor, a.BoxName]);
  }
  return text;
}

// Copies the activities of the current filters (up to kExportLimit) to
// the clipboard; true when they are there.
export async function exportActivities() {
  if (Activities.List.length === 0) return false;
  setBusy(true);
  const list = activitiesOf(await fetchActivities(currentQuery(kExportLimit)));
  if (!list) {
    setBusy(false);
    return false;
  }
  let copied;
  try {
    copied = parseResults(await native.setClipboard(exportText(list)));
  } catch (e) {
    log("setClipboard failed: %s", e.message);
    copied = false;
  }
  setBusy(false);
  if (!copied) return false;
  let message = langX("export ready");
  if (list.length >= kExportLimit) message += "\n" + langX("export limit");
  await msgBox("information", message, langX("Activities"));
  loadActivities();
  return true;
}

// ---------------------------------------------------------------------------
// Start

function onSearchKey(e) {
  if (e.key === "Enter" || e.key === "Execute") {
    e.preventDefault();
    loadActivities();
  }
}

async function ready() {
  await commonReady(window);
  document.title = langX("Activities");
  windowRestore(window, kWindowTitle);
  for (const id of ["selBox", "selDate", "selType", "selUser"]) $(id).addEventListener("change", () => loadActivities());
  $("btnRefresh").addEventListener("click", () => loadActivities());
  $("search").addEventListener("keydown", onSearchKey);
  $("btnExport").addEventListener("click", () => exportActivities());
  $("btnClose").addEventListener("click", () => closeDialog(null));
  const body = $("list").tBodies[0];
  SingleSelect.attach(body);
  body.addEventListener("click", (e) => {
    const row = e.target.closest("tr");
    if (row && body.contains(row)) showInfo(row, e.clientX, e.clientY);
  });
  document.addEventListener("mousedown", (e) => {
    if ($("info").open && !$("info").contains(e.target) && !body.contains(e.target)) $("info").close();
  });
  // Escape closes the info popup when it is open, else the window; a
  // message box over the page takes its own Escape.
  document.addEventListener("keydown", (e) => {
    if (e.key !== "Escape" || e.defaultPrevented) return;
    if ($("info").open) $("info").close();
    else if (!document.querySelector("dialog[open]")) closeDialog(null);
  });
  setBusy(true);
  await loadFilters();
  await loadActivities();
  document.body.dataset.ready = "1";
}

ready();
