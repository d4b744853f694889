// The box properties dialog, opened with { uid }. Three tabs: the members
// of the box with an editor for the selected one (name, notes, role,
// sharing permission, removal, re-invitation), the box's own local name,
// description and local-copy default, and the box's public shares.
//
// A member's Meta is a scrambled JSON object (key: box uid + e-mail
// address); it is unscrambled when the members load and held in clear only
// inside this dialog. Of it this dialog uses the member Share and keeps
// every other member as it was. Without a working share list the sharing
// permission is neither shown nor written, so Meta is only written back
// when it was read in clear.
//
// Every name, address, note and share name from the engine or provider is
// set as text, never as mark-up.
"use strict";

import {
  commonReady,
  closeDialog,
  ctx,
  openDialog,
  handleBoxValidation,
  validateBoxName,
  getRoleList,
  providerCanShare,
  windowRestore,
  fitDialog,
  FittingDialogs,
  langX,
  onLangChange,
  Roles,
  nativeCaller,
  thrownResult,
  VxError,
  openInBrowser,
} from "app://ts/common.js";
import { log, parseResults, msgBox } from "app://utils/utils.js";
import { Lang } from "app://tp/lang.js";
import { Tabs } from "app://tp/tabs.js";
import { SingleSelect } from "app://tp/tables.js";
import { UserPerm } from "app://ts/userPerms.js";
import { UserField } from "app://ts/userField.js";
import { BoxInfo } from "app://ts/boxInfo.js";

// A native's answer; a call that throws answers as the stand-in given here.
const call = nativeCaller((e) => thrownResult(e, VxError.ErrorCustomMessage));

const $ = (id) => document.getElementById(id);
const kTitle = "koravel Manager";
const kWindowTitle = "boxPropertyWin";
const kWidth = FittingDialogs.boxProps;

// The page model.
export const BoxProps = {
  uid: "",
  Info: {
    MicroTime: 0, Name: "", Desc: "", ProviderUrl: "", ProviderVersion: "", Uid: "", OwnerEmail: "",
    SubscriberName: "", SubscriberEmail: "", SubscriberRoleId: 0, SubscriberPerms: 0, SubscriberMeta: "",
    AccessCode: "", LocalOn: false,
  },
  Users: [],
  Shares: [],
  currentUser: null,
  roles: getRoleList(),
  sharingWorks: true,
};

export const canShare = () => BoxProps.sharingWorks && providerCanShare(BoxProps.Info);
export const manageUser = () => (Number(BoxProps.Info.SubscriberPerms) & UserPerm.Manage) !== 0;
export const owner = () => BoxProps.Info.OwnerEmail === BoxProps.Info.SubscriberEmail;
const isOwnerRow = (u) => Number(u?.RoleId) === Roles.Owner;
const isMe = (u) => u?.Email === BoxProps.Info.SubscriberEmail;
// The owner made the box and this user has it here: both have taken it up,
// whether or not the provider has reported that.
const hasAccepted = (u) => Boolean(u?.Activated) || isOwnerRow(u) || isMe(u);

// A member's clear Meta as an object; anything unreadable counts as {}.
export function metaOf(user) {
  const m = user?.Meta;
  if (m && typeof m === "object" && !Array.isArray(m)) return { ...m };
  try {
    const o = JSON.parse(String(m ?? ""));
    return o && typeof o === "object" && !Array.isArray(o) ? o : {};
  } catch {
    return {};
  }
}

// ---------------------------------------------------------------------------
// Members

function rowTooltip(u) {
  const tips = [];
  if (isOwnerRow(u)) tips.push(langX("Owner"));
  if (isMe(u)) tips.push(langX("this is me"));
  if (tips.length === 0) return "";
  return tips.length === 1 ? tips[0] : tips.join(". ") + ".";
}

function cell(row, text) {
  const td = document.createElement("td");
  td.textContent = String(text ?? "");
  row.appendChild(td);
  return td;
}

function userRow(u) {
  const tr = document.createElement("tr");
  tr.id = "row" + u.Id;
  tr.setAttribute("role", "option");
  tr.setAttribute("userId", String(u.Id));
  tr.classList.toggle("owner", isOwnerRow(u));
  tr.classList.toggle("user", isMe(u));
  const tip = rowTooltip(u);
  if (tip) tr.title = tip;
  const name = cell(tr, u.Name);
  if (!String(u.Name ?? "")) {
    const none = document.createElement("span");
    none.className = "hint noName";
    none.textContent = langX("no name");
    name.appendChild(none);
  }
  if (tip) {
    const hint = document.createElement("span");
    hint.className = "hint";
    hint.textContent = "(" + tip + ")";
    name.appendChild(hint);
  }
  cell(tr, u.Email);
  cell(tr, langX(hasAccepted(u) ? "Yes" : "No"));
  tr.vxUser = u;
  return tr;
}

// Loads the members; selects the member with e-mail address `keep` when
// it is still there, else the first.
export async function loadUsers(keep = "") {
  const body = $("userTable").tBodies[0];
  body.replaceChildren();
  const list = parseResults(await call("getUsers", BoxProps.uid), true);
  const users = Array.isArray(list) ? list.filter((u) => u && typeof u === "object") : [];
  if (canShare()) {
    for (const u of users) {
      if (!u.Meta) {
        u.Meta = {};
        continue;
      }
      const clear = await call("entschwurbel", String(u.Meta), String(u.BoxUid ?? BoxProps.uid) + String(u.Email));
      u.Meta = typeof clear === "string" ? clear : "";
    }
  }
  BoxProps.Users = users;
  for (const u of users) body.appendChild(userRow(u));
  const rows = Array.from(body.rows);
  const row = rows.find((r) => keep && r.vxUser.Email === keep) ?? rows[0];
  if (row) selectRow(row);
  else setUser(null);
}

function selectRow(row) {
  for (const r of row.parentElement.rows) r.classList.toggle("selected", r === row);
  for (const r of row.parentElement.rows) r.classList.toggle("current", r === row);
  setUser(row.vxUser);
}

// Makes u the member in the editor and sets what may be changed.
export function setUser(u) {
  const cu = u ? { ...u } : null;
  BoxProps.currentUser = cu;
  const manage = manageUser();
  const sharing = canShare();
  if (cu && sharing) cu.Share = metaOf(cu).Share === true;
  if (cu && isOwnerRow(cu)) cu.Share = true;

  $("userName").value = cu ? String(cu.Name ?? "") : "";
  $("userNotes").value = cu ? String(cu.Notes ?? "") : "";
  $("userAccepted").textContent = cu ? langX(hasAccepted(cu) ? "Yes" : "No") : "";
  const ownerRow = cu !== null && isOwnerRow(cu);
  $("userRole").hidden = ownerRow;
  $("userOwner").hidden = !ownerRow;
  $("userOwner").value = langX("Owner_5");
  if (cu && !ownerRow) $("userRole").value = String(cu.RoleId);
  $("userRole").disabled = !cu || isMe(cu) || !manage;
  $("shareRow").hidden = !sharing;
  $("userShare").checked = cu?.Share === true;
  $("userShare").disabled = !cu || !manage || ownerRow;
  $("userName").readOnly = !cu || !manage;
  $("userNotes").readOnly = !cu || !manage;
  $("btnRemove").disabled = !cu || isMe(cu) || ownerRow || !manage;
  $("btnReinvite").disabled = !cu || ownerRow || !manage;
  $("btnSaveUser").disabled = !cu || !manage;
  $("btnInvite").disabled = !manage;
}

// The result's dirty flag, or null (error dialog shown) on failure.
async function setField(u, field, value) {
  const r = await call("setUser", String(u.BoxUid ?? BoxProps.uid), String(u.Email), field, String(value));
  if (parseResults(r) === false) return null;
  return r.dirty === true;
}

export async function saveUser() {
  const u = BoxProps.currentUser;
  if (!u) return false;
  const name = $("userName").value;
  if (/[<>@]/.test(name)) {
    await msgBox("alert", langX("invalid username"), langX(kTitle));
    return false;
  }
  const changes = [
    [UserField.Name, name],
    [UserField.Notes, $("userNotes").value],
  ];
  if (!isOwnerRow(u)) changes.push([UserField.RoleId, $("userRole").value]);
  let dirty = false;
  for (const [field, value] of changes) {
    const d = await setField(u, field, value);
    if (d === null) return false;
    dirty = dirty || d;
  }
  if (canShare()) {
    const meta = metaOf(u);
    meta.Share = $("userShare").checked;
    const sealed = await call("verschwurbel", JSON.stringify(meta), String(BoxProps.Info.Uid || BoxProps.uid) + String(u.Email));
    if (typeof sealed !== "string") {
      parseResults(sealed);
      return false;
    }
    const d = await setField(u, UserField.Meta, sealed);
    if (d === null) return false;
    dirty = dirty || d;
  }
  if (dirty) await loadUsers(u.Email);
  return true;
}

export async function removeUser() {
  const u = BoxProps.currentUser;
  if (!u) return false;
  const who = String(u.Name ?? "") || String(u.Email);
  const answer = await msgBox("question", Lang.text("remove member?", who) ?? who, langX("Confirmation"), [
    { id: "yes", text: "Yes" },
    { id: "no", text: "No" },
  ]);
  if (answer !== "yes") return false;
  if ((await setField(u, UserField.Revoke, "")) === null) return false;
  await loadUsers();
  return true;
}

async function invite(args) {
  await openDialog("app://html/inviteUser.html", args);
  await loadUsers(BoxProps.currentUser?.Email ?? "");
}

// ---------------------------------------------------------------------------
// Shares

const two = (n) => String(n).padStart(2, "0");

// "YYYY-MM-DD hh:mm:ss" in UTC as "%Y-%m-%d %H:%M" in local time; "" when
// it does not read as a time.
export function localExpiration(gmt) {
  const d = new Date(String(gmt ?? "").replace(" ", "T") + "Z");
  if (Number.isNaN(d.getTime())) return "";
  return d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + " " + two(d.getHours()) + ":" +
         two(d.getMinutes());
}

export function shareLink(shareId) {
  const id = String(shareId ?? "");
  return String(BoxProps.Info.ProviderUrl ?? "") + "pb/" + encodeURIComponent(id.slice(0, 2)) + "/" +
         encodeURIComponent(id);
}

function prepareShares(list) {
  const shares = Array.isArray(list) ? list.filter((s) => s && typeof s === "object") : [];
  for (const s of shares) {
    if (s.fileCnt === undefined || s.fileCnt === null) s.fileCnt = Array.isArray(s.files) ? s.files.length : 0;
    if (s.expirationGMT) s.expiration = localExpiration(s.expirationGMT);
  }
  return shares;
}

function shareButton(kind, titleKey, action) {
  const b = document.createElement("button");
  b.type = "button";
  b.className = kind;
  b.title = langX(titleKey);
  b.dataset.titleKey = titleKey;
  b.appendChild(document.createElement("span"));
  b.addEventListener("click", action);
  return b;
}

function shareRow(s) {
  const tr = document.createElement("tr");
  cell(tr, s.name);
  cell(tr, s.fileCnt).className = "num";
  cell(tr, s.expiration ?? "");
  const options = cell(tr, "");
  options.className = "shareButtons";
  if (s.shareId) {
    const link = shareLink(s.shareId);
    options.append(
      shareButton("copy", "Copy to clipboard", () => call("setClipboard", link).then((r) => parseResults(r))),
      shareButton("open", "Open in webbrowser", () => openLink(link)),
      shareButton("delete", "Delete share", () => deleteShare(s.shareId)),
    );
  }
  return tr;
}

// Only web addresses go to the browser (openInBrowser refuses others).
function openLink(link) {
  openInBrowser(link);
}

// The share list; without shares the table gives way to a line that says
// nothing is shared.
function showShares() {
  $("shareTable").tBodies[0].replaceChildren(...BoxProps.Shares.map(shareRow));
  $("shareList").hidden = BoxProps.Shares.length === 0;
  $("noShares").hidden = BoxProps.Shares.length !== 0;
}

function showSharing() {
  $("sharesTab").hidden = !canShare();
  $("shareRow").hidden = !canShare();
}

export async function loadShares() {
  let r = null;
  try {
    r = await native.shareGetList(BoxProps.uid);
  } catch (e) {
    log("shareGetList failed: %s", e.message);
  }
  let reply = null;
  if (r && r.status === "OK") {
    try {
      reply = typeof r.data === "string" ? JSON.parse(r.data) : r.data;
    } catch {
      reply = null;
    }
  }
  if (!reply || typeof reply !== "object" || (reply.status !== undefined && reply.status !== "OK")) {
    log("no share list: sharing is off in this dialog");
    BoxProps.sharingWorks = false;
    BoxProps.Shares = [];
    showShares();
    if (Tabs.attach($("tabs")).current === "shares") Tabs.attach($("tabs")).current = "users";
    showSharing();
    return false;
  }
  BoxProps.Shares = prepareShares(reply.shares);
  showShares();
  showSharing();
  return true;
}

export async function deleteShare(shareId) {
  const answer = await msgBox("warning", langX("Delete share question"), langX("Delete share"), [
    { id: "cancel", text: "Cancel" },
    { id: "yes", text: "Yes" },
  ]);
  if (answer !== "yes") return false;
  const ok = parseResults(await call("shareDelete", BoxProps.uid, String(shareId))) !== false;
  await loadShares();
  return ok;
}

// ---------------------------------------------------------------------------
// The box

export async function saveInfo() {
  const uid = BoxProps.uid;
  const name = $("boxName").value;
  const r = validateBoxName(name) ?? (await call("setBoxInfo", uid, BoxInfo.Name, name));
  if ((await handleBoxValidation(r, name)) !== 0) return false;
  if (parseResults(await call("setBoxInfo", uid, BoxInfo.Desc, $("boxDesc").value)) === false) return false;
  const localOn = $("boxLocalOn").checked ? "true" : "false";
  if (parseResults(await call("setBoxInfo", uid, BoxInfo.LocalOn, localOn)) === false) return false;
  closeDialog(true);
  return true;
}

async function deleteBox() {
  if (BoxProps.Shares.length > 0) {
    await msgBox("information", langX("not allowed to delete box"), langX(kTitle));
    return;
  }
  const deleted = await openDialog("app://html/deleteBox.html", {
    uid: BoxProps.uid,
    owner: owner(),
    boxName: String(BoxProps.Info.Name ?? ""),
  });
  if (deleted) closeDialog(true);
}

function showInfo() {
  const i = BoxProps.Info;
  $("boxName").value = String(i.Name ?? "");
  $("boxOwner").value = String(i.OwnerEmail ?? "");
  $("boxDesc").value = String(i.Desc ?? "");
  $("boxLocalOn").checked = i.LocalOn === true || i.LocalOn === "true" || i.LocalOn === 1;
  Lang.setLabel($("deleteLabel"), owner() ? "Delete Box" : "drop membership");
}

function fillRoles() {
  const select = $("userRole");
  select.replaceChildren(
    ...BoxProps.roles.map((r) => {
      const o = document.createElement("option");
      o.value = String(r.val);
      o.dataset.token = r.token;
      o.textContent = langX(r.token);
      return o;
    }),
  );
}

// Texts the translation library does not reach (set from the model).
function retranslate() {
  for (const o of $("userRole").options) o.textContent = langX(o.dataset.token);
  document.title = langX("Box properties");
  for (const row of $("userTable").tBodies[0].rows) {
    const fresh = userRow(row.vxUser);
    fresh.className = row.className;
    row.replaceWith(fresh);
  }
  setUser(BoxProps.currentUser && BoxProps.Users.find((u) => u.Email === BoxProps.currentUser.Email));
  for (const b of $("shareTable").querySelectorAll("button[data-title-key]")) b.title = langX(b.dataset.titleKey);
}

async function start() {
  const params = (await commonReady(window)) ?? {};
  const extra = params.extraArgs && typeof params.extraArgs === "object" ? params.extraArgs : {};
  BoxProps.uid = String(extra.uid ?? "");
  log("box properties of %s", BoxProps.uid);
  if (!ctx.windowTitle) ctx.windowTitle = kWindowTitle;
  document.title = langX("Box properties");
  fillRoles();
  const tabs = Tabs.attach($("tabs"));
  SingleSelect.attach($("userTable").tBodies[0]);
  $("userTable").tBodies[0].addEventListener("click", (e) => {
    const row = e.target.closest("tr");
    if (row?.vxUser) selectRow(row);
  });

  const info = parseResults(await call("getBoxInfo", BoxProps.uid), true);
  if (info && typeof info === "object") Object.assign(BoxProps.Info, info);
  showInfo();
  showSharing();
  await loadUsers();
  if (canShare()) await loadShares();
  tabs.current = "users";
  windowRestore(window, ctx.windowTitle);
  evenPanels();
  fitDialog($("content"), kWidth);

  $("btnSaveUser").addEventListener("click", () => saveUser());
  $("btnRemove").addEventListener("click", () => removeUser());
  $("btnInvite").addEventListener("click", () => invite({ uid: BoxProps.uid }));
  $("btnReinvite").addEventListener("click", () => {
    const u = BoxProps.currentUser;
    if (!u) return;
    invite({
      uid: BoxProps.uid,
      email: String(u.Email ?? ""),
      name: $("userName").value,
      notes: $("userNotes").value,
      roleId: Number($("userRole").value),
    });
  });
  $("btnDeleteBox").addEventListener("click", () => deleteBox());
  $("btnOk").addEventListener("click", () => saveInfo());
  $("btnCancel").addEventListener("click", () => closeDialog(false));
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && !document.querySelector("dialog[open]")) closeDialog(false);
  });
  Lang.onChange((lang) => {
    onLangChange(lang);
    retranslate();
    evenPanels();
  });
  document.body.classList.remove("busy");
  document.body.dataset.ready = "1";
}

// Gives every tab the height of the highest, so the window, sized from its
// content, keeps its size when another tab is chosen.
export function evenPanels() {
  const panels = Array.from($("tabs").querySelectorAll(":scope > section"));
  $("tabs").style.removeProperty("--panel-height");
  let highest = 0;
  for (const p of panels) {
    const hidden = p.hidden;
    p.hidden = false;
    highest = Math.max(highest, p.offsetHeight);
    p.hidden = hidden;
  }
  if (highest > 0) $("tabs").style.setProperty("--panel-height", highest + "px");
}

export const ready = start();
