// The subscribe dialog: shows one invitation and accepts it. Two openers:
// the main page for an invitation that arrived (extraArgs { key }, the key
// of the invitation the shell holds), and the manage dialog for a box the
// user ticked (extraArgs { uid, name, data, owner, installed, setDontAsk }:
// data is the box's invitation, read here into a key; setDontAsk(localOn)
// tells the manage dialog to install its other boxes without asking).
//
// The dialog owns the key from start to close: whichever way it closes,
// inviteClean releases the invitation in the shell.
//
// An invitation the engine rejects as invalid removes its box only while
// the box is neither installed here nor owned by the user.
"use strict";

import { commonReady, closeDialog, langX, handleBoxValidation, validateBoxName, VxError, hostCall, fitDialog, FittingDialogs, nativeCaller, thrownResult } from "app://ts/common.js";
import { log, parseResults, msgBox, ErrorMsg } from "app://utils/utils.js";
import { Lang } from "app://tp/lang.js";
import { Invites } from "app://ts/invites.js";
import { UserPerm } from "app://ts/userPerms.js";

// A native's answer; a call that throws answers as the stand-in given here.
const call = nativeCaller(thrownResult, { quiet: true });

const $ = (id) => document.getElementById(id);
const kTitle = "koravel Manager";
const kWidth = FittingDialogs.subscribe;

// The page model.
export const Invitation = {
  boxName: "",
  sender: "",
  boxDesc: "",
  readOnly: false,
  data: "",
  key: 0,
  invite: false,
};

let extra = {};
let finished = false;

// Releases the invitation held, once.
function releaseKey(sync = false) {
  const key = Invitation.key;
  if (!key) return;
  Invitation.key = 0;
  if (sync && hostCall("inviteClean", key) !== undefined) return;
  call("inviteClean", key);
}

function finish(value) {
  if (finished) return;
  finished = true;
  releaseKey();
  closeDialog(value);
}

// A field of the invitation as text ("" when it cannot be read).
async function field(id) {
  const r = await call("inviteGet", Invitation.key, id);
  const v = parseResults(r);
  return typeof v === "string" ? v : "";
}

// Whether the box of an invalid invitation may be removed: not when it is
// owned by the user or installed here (its box info is there), nor when
// that cannot be told.
async function mayRemove(uid) {
  if (extra.owner === true || extra.installed === true) return false;
  const info = await call("getBoxInfo", uid);
  return info?.status === "ERROR" && info.ec === VxError.BoxNotFound;
}

// Reads the invitation the manage dialog handed over; false when the
// dialog has nothing to show (it may have closed).
async function readData() {
  const r = await call("readInvite", Invitation.data);
  if (r?.status === "OK" && Number.isInteger(Number(r.data)) && Number(r.data) > 0) {
    Invitation.key = Number(r.data);
    return true;
  }
  const ec = r?.ec;
  const uid = String(extra.uid ?? "");
  if (ec === VxError.DubiousRecipient) {
    await handleBoxValidation(r, String(extra.name ?? ""));
    finish(false);
  } else if (ec === VxError.InvalidInvitation) {
    if (await mayRemove(uid)) {
      log("invalid invitation: box %s removed", uid);
      if (parseResults(await call("deleteBox", uid, false))) finish(false);
    } else {
      log("invalid invitation: box %s is owned or installed, kept", uid);
      await msgBox("alert", ErrorMsg.get(ec, String(extra.name ?? "")) || String(ec), kTitle);
      finish(false);
    }
  } else {
    parseResults(r);
  }
  return false;
}

async function fillModel() {
  Invitation.boxName = (await field(Invites.BoxName)) || String(extra.name ?? "");
  const perms = Number.parseInt(await field(Invites.Perms), 10);
  Invitation.readOnly = !((Number.isInteger(perms) ? perms : 0) & UserPerm.Write);
  const name = (await field(Invites.SenderName)).trim();
  const email = (await field(Invites.SenderEmail)).trim();
  Invitation.sender = name && email ? name + " <" + email + ">" : name || email;
  Invitation.boxDesc = await field(Invites.BoxDesc);
  $("boxName").value = Invitation.boxName;
  $("sender").value = Invitation.sender;
  $("boxDesc").value = Invitation.boxDesc;
  $("readOnly").hidden = !Invitation.readOnly;
}

// Accept: the local-copy default and the name go to the invitation, which
// is then validated and installed.
export async function accept() {
  if (finished || !Invitation.key) return;
  const key = Invitation.key;
  const boxName = $("boxName").value.trim();
  const localOn = $("localOn").checked;
  const refused = validateBoxName(boxName);
  if (refused) {
    await handleBoxValidation(refused, boxName);
    return;
  }
  Invitation.boxName = boxName;
  if (!parseResults(await call("inviteSet", key, Invites.IsSubscribed, localOn ? "1" : "0"))) return;
  if (!parseResults(await call("inviteSet", key, Invites.BoxName, boxName))) return;
  if (!Invitation.invite && $("dontAsk").checked && typeof extra.setDontAsk === "function") {
    try {
      await extra.setDontAsk(localOn);
    } catch (e) {
      log("the manage dialog did not take dont ask: %s", e?.message ?? e);
    }
  }
  const code = await handleBoxValidation(await call("inviteValidate", key), boxName);
  if ([VxError.BoxLimitExceeded, VxError.BoxExists, VxError.BoxInList, VxError.DubiousRecipient].includes(code)) {
    finish(false);
    return;
  }
  if (code !== VxError.Ok) return;
  if (parseResults(await call("inviteInstall", key))) finish(true);
}

// With window restoring broken the window is at least 700 by 600;
// otherwise it is 500 wide and as high as its form.
function minimumSize() {
  if (hostCall("winRestoreBroken") !== true) {
    fitDialog($("form"), kWidth);
    return;
  }
  const w = Math.max(700, window.outerWidth || 0);
  const h = Math.max(600, window.outerHeight || 0);
  hostCall("setWindowGeometry", Math.max(0, window.screenX || 0), Math.max(0, window.screenY || 0), w, h);
}

async function start() {
  const params = await commonReady(window);
  extra = params?.extraArgs && typeof params.extraArgs === "object" ? params.extraArgs : {};
  window.addEventListener("pagehide", () => releaseKey(true));
  minimumSize();

  const key = Number(extra.key);
  Invitation.invite = Number.isInteger(key) && key > 0;
  Invitation.data = String(extra.data ?? "");
  const caption = Invitation.invite ? "Accept box" : "Subscribe box";
  Lang.setLabel($("heading"), caption);
  Lang.setLabel($("question"), Invitation.invite ? "want to accept" : "want to subscribe");
  document.title = langX(caption);
  $("dontAskRow").hidden = Invitation.invite;

  $("btnIgnore").addEventListener("click", () => finish(false));
  $("form").addEventListener("submit", (e) => {
    e.preventDefault();
    accept();
  });
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && !document.querySelector("dialog[open]")) finish(false);
  });

  let ready = true;
  if (Invitation.invite) Invitation.key = key;
  else ready = await readData();
  if (ready && !finished) await fillModel();
  $("btnAccept").disabled = !Invitation.key;
  $("btnAccept").focus();
  document.body.dataset.ready = "1";
}

start();
