// The invitation dialog, opened with { uid } for a new member, or with
// { uid, email, name, notes, roleId } to invite a member again. It builds
// the invitation mail from the provider's template (or the built-in one)
// with the user's personal message in it and hands it to addUser.
//
// The message is kept per box (GUI setting [messageTemplates] <uid>, Base64
// of its UTF-8 text) and offered again next time. Its field shows the name
// typed where the message says [NAME], as the mail will; Invite.message
// keeps the placeholder, which is what is stored and filled at sending. In the mail every value
// and the message are HTML-escaped; the placeholders are replaced in one
// pass, so a value that itself reads like a placeholder stays as typed.
"use strict";

import { commonReady, closeDialog, getRoleList, readSetting, writeSetting, langX, onLangChange, Roles, ConfigField,
  fitDialog, FittingDialogs, nativeCaller, thrownResult, VxError } from "app://ts/common.js";
import { log, parseResults, msgBox, openErrorDialog, base64Encode, base64Decode, ErrorMsg } from "app://utils/utils.js";
import { Lang } from "app://tp/lang.js";
import { Validation } from "app://tp/validate.js";

// A native's answer; a call that throws answers as the stand-in given here.
const call = nativeCaller((e) => thrownResult(e, VxError.ErrorCustomMessage));

const $ = (id) => document.getElementById(id);
const kTitle = "koravel Manager";
const kWidth = FittingDialogs.inviteUser;

// The page model.
export const Invite = {
  uid: "",
  o: { BoxName: "", Sender: "" },
  role: Roles.Read,
  roles: getRoleList(),
  message: "",  // the message with its [NAME] placeholders
  shownName: "",  // what stands for [NAME] in the message field
};

// An option's text, "" when it cannot be read (the error dialog is not
// shown: a missing provider detail leaves its placeholder empty).
async function option(field) {
  const v = parseResults(await call("getConfig", field), false, -1, () => {});
  return typeof v === "string" ? v : "";
}

// The provider's address as the mail templates use it: ending in "/", so
// that "[PROVIDERURL]phpSignUpMember.php" is a page of the provider.
export const providerUrlSl = (url) => (url && !url.endsWith("/") ? url + "/" : url);

const escapeHtml = (text) =>
  String(text ?? "").replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");

// The typed message as mark-up: entities for & < >, line breaks as <br/>,
// each pair of blanks as &nbsp;.
export function messageHtml(text) {
  return escapeHtml(text).replace(/\r?\n/g, "<br/>").replace(/ {2}/g, "&nbsp;");
}

// Replaces every [KEY] of values (escaped) in text, in one pass.
export function fillPlaceholders(text, values) {
  const keys = Object.keys(values).map((k) => k.replace(/[^A-Z]/g, ""));
  if (keys.length === 0) return String(text);
  const pattern = new RegExp("\\[(" + keys.join("|") + ")\\]", "g");
  return String(text).replace(pattern, (all, key) => escapeHtml(values[key]));
}

// The mail body: the template with the placeholders filled and [MESSAGE]
// replaced by the message, whose own placeholders are filled the same way.
export function buildMail(template, message, values) {
  const html = fillPlaceholders(messageHtml(message), values);
  return fillPlaceholders(template, values).split("[MESSAGE]").join(html);
}

const kNamePlaceholder = "[NAME]";

// Every whole-word occurrence of `word` in text replaced by `by`.
function replaceWord(text, word, by) {
  const escaped = word.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  return text.replace(new RegExp("(?<![\\p{L}\\p{N}])" + escaped + "(?![\\p{L}\\p{N}])", "gu"), () => by);
}

// The message field: the message with the typed name for [NAME] (the
// placeholder itself while no name is typed).
export function showMessage() {
  Invite.shownName = $("name").value.trim();
  $("message").value = Invite.shownName
    ? Invite.message.split(kNamePlaceholder).join(Invite.shownName)
    : Invite.message;
}

// Takes the message field's text back, the name shown in it turned back
// into [NAME].
export function takeMessage() {
  const text = $("message").value;
  Invite.message = Invite.shownName ? replaceWord(text, Invite.shownName, kNamePlaceholder) : text;
}

function defaultMessage() {
  return Lang.text("Personal Invitation tpl", { BoxName: Invite.o.BoxName, Sender: Invite.o.Sender }) ?? "";
}

function storedMessage() {
  const stored = readSetting("messageTemplates", Invite.uid, "");
  if (!stored) return "";
  try {
    return base64Decode(stored);
  } catch {
    log("the stored message of %s is no Base64", Invite.uid);
    return "";
  }
}

// The detail record of an invitation that did not go for the error window
// or the notice: { email, details }. The engine describes an invitation
// that failed, whose member stays listed without it, or that waits to be
// sent, as the JSON text {"email", "details"} (the reason); any other
// description is the binding's own message, which names no reason.
export function failureDetails(desc, email) {
  let told = null;
  try {
    told = JSON.parse(String(desc ?? ""));
  } catch {
    told = null;
  }
  if (told === null || typeof told !== "object" || Array.isArray(told)) return { email, details: "" };
  return {
    email: typeof told.email === "string" && told.email ? told.email : email,
    details: typeof told.details === "string" ? told.details : "",
  };
}

let sending = false;

export async function inviteNow() {
  if (sending || !$("form").isValid) return false;
  const email = $("email").value.trim();
  const name = $("name").value.trim();
  const notes = $("notes").value.trim();
  takeMessage();
  const message = Invite.message.trim();
  if (/[<>@]/.test(name)) {
    await msgBox("alert", langX("invalid username"), langX(kTitle));
    return false;
  }
  sending = true;
  $("btnInvite").disabled = true;
  try {
    const template = parseResults(await call("getInviteTpl"));
    if (typeof template !== "string") return false;
    const values = {
      PROVIDERNAME: await option(ConfigField.ProviderName),
      PROVIDERURL: providerUrlSl(await option(ConfigField.ProviderUrl)),
      PROVIDERHOMEPAGE: await option(ConfigField.ProviderHomepage),
      SENDER: await option(ConfigField.Name),
      LANGUAGE: (await option(ConfigField.Locale)).toUpperCase(),
      NAME: name || email,
      TITLE: Invite.o.BoxName,
    };
    writeSetting("messageTemplates", Invite.uid, base64Encode(message));
    const body = buildMail(template, message, values);
    const subject = Lang.text("invite subject", Invite.o.BoxName) ?? Invite.o.BoxName;
    const role = Number($("role").value) || Roles.Read;
    const r = await call("addUser", Invite.uid, role, email, name, notes, "", subject, body);
    // A failure names the address it was about ("Failed inviting <email>.")
    // and the reason the engine gave, shown under "Further information".
    // An invitation waiting to be sent is no failure: the engine sends it
    // by itself and the main window tells when it has gone, so it is told
    // as a notice and the dialog's work is done.
    let waiting = null;
    const failed = (ec, desc) => {
      if (ec === VxError.InviteWaiting) waiting = failureDetails(desc, email);
      else openErrorDialog(ec, failureDetails(desc, email));
    };
    if (parseResults(r, false, 0, failed) === false) {
      if (waiting === null) return false;
      await msgBox("information", ErrorMsg.get(VxError.InviteWaiting, waiting), langX(kTitle));
      closeDialog(true);
      return true;
    }
    await msgBox("information", langX("Invite Success"), langX(kTitle));
    closeDialog(true);
    return true;
  } finally {
    sending = false;
    Validation.check($("form"));
  }
}

function fillRoles() {
  $("role").replaceChildren(
    ...Invite.roles.map((r) => {
      const o = document.createElement("option");
      o.value = String(r.val);
      o.dataset.token = r.token;
      o.textContent = langX(r.token);
      return o;
    }),
  );
}

async function start() {
  const params = (await commonReady(window)) ?? {};
  const extra = params.extraArgs && typeof params.extraArgs === "object" ? params.extraArgs : {};
  Invite.uid = String(extra.uid ?? "");
  document.title = langX("Invite user");
  const info = parseResults(await call("getBoxInfo", Invite.uid), true);
  Invite.o.BoxName = info && typeof info === "object" ? String(info.Name ?? "") : "";
  // The box the invitation is for, named under the heading (as text).
  Lang.setValue($("intoBoxText"), Invite.o.BoxName);
  $("intoBox").hidden = Invite.o.BoxName === "";
  Invite.o.Sender = await option(ConfigField.Name);
  const role = Number(extra.roleId);
  if (Invite.roles.some((r) => r.val === role)) Invite.role = role;

  fillRoles();
  $("role").value = String(Invite.role);
  $("email").value = String(extra.email ?? "");
  $("name").value = String(extra.name ?? "");
  $("notes").value = String(extra.notes ?? "");
  Invite.message = storedMessage() || defaultMessage();
  showMessage();
  $("name").addEventListener("input", showMessage);
  $("message").addEventListener("input", takeMessage);
  Validation.attach(document);

  $("form").addEventListener("submit", (e) => {
    e.preventDefault();
    inviteNow();
  });
  $("btnCancel").addEventListener("click", () => closeDialog(false));
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && !document.querySelector("dialog[open]")) closeDialog(false);
  });
  Lang.onChange((lang) => {
    onLangChange(lang);
    document.title = langX("Invite user");
    for (const o of $("role").options) o.textContent = langX(o.dataset.token);
  });
  document.body.classList.remove("busy");
  fitDialog($("content"), kWidth);
  $("email").focus();
  document.body.dataset.ready = "1";
}

export const ready = start();
