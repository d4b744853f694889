// The settings dialog: engine options and GUI settings side by side on
// three tabs (provider, program, system). Each field is a Conf record
// naming its element, where its value lives (an engine option id, or a key
// of the GUI settings' section "common") and how it behaves; the fields
// read from a store are registered in Settings.Fields. Ok writes the GUI
// settings and the engine options that changed, and tells the main page
// through its event function (NewConfig) when the engine's configuration
// changed, so it applies the new language and provider name. The stored
// password lives only in its field record while the dialog is open.
//
// Opened by the main page with { notifyTest }: a function of the main
// page that shows an information notification there (it answers across
// the windows by message, see common.js).
"use strict";

import {
  ctx,
  rootView,
  commonReady,
  closeDialog,
  getWindowSize,
  winBroken,
  langX,
  doProxySettings,
  CheckForUpdates,
  knownUpdate,
  ConfigField,
  EventTypes,
  VxError,
  hostCall,
  nativeCaller,
  thrownResult,
} from "app://ts/common.js";
import { log, parseResults, msgBox, openErrorDialog } from "app://utils/utils.js";
import { Lang } from "app://tp/lang.js";
import { Tabs } from "app://tp/tabs.js";
import { NetMode } from "app://ts/netMode.js";

// A native's answer; a call that throws answers as the stand-in given here.
const call = nativeCaller(thrownResult);

const kTitle = "koravel Manager";
const kWidth = 700;
const kHeight = 500;

// What a field is and does. Only BOOL, SECRET, LABEL, NO_CONFIG and
// GUI_CONFIG change what the page does; READ_ONLY fields are never written.
export const FieldType = Object.freeze({
  STRING: 0x0001,
  INTEGER: 0x0002,
  BOOL: 0x0004,
  SECRET: 0x0008,
  NO_GUI: 0x0010,
  NO_CONFIG: 0x0020,
  PLS_TRIGGER: 0x0040,
  EXPORTED: 0x0080,
  READ_ONLY: 0x0100,
  DIR_PATH: 0x0200,
  LABEL: 0x0400,
  BUTTON: 0x0800,
  NO_LABEL: 0x1000,
  GUI_CONFIG: 0x2000,
});

// One field: name is its element's id, confId the engine option or the GUI
// settings key, choices a table whose members become the options of a
// selector, def the GUI setting's default.
export class Conf {
  constructor(name, confId, fieldType, { helpText = "", choices = null, def = "" } = {}) {
    this.name = name;
    this.confId = confId;
    this.fieldType = fieldType;
    this.helpText = helpText;
    this.choices = choices;
    this.def = def;
    this.value = "";
    this.initValue = "";
  }
  is(bits) {
    return (this.fieldType & bits) !== 0;
  }
}

const T = FieldType;
const kLocales = Object.freeze({ en: "en", de: "de", fr: "fr", cn: "cn" });

// The fields in the order they are made.
const kFields = [
  new Conf("providerName", ConfigField.ProviderName, T.STRING | T.READ_ONLY | T.PLS_TRIGGER),
  new Conf("vexanoUser", ConfigField.VexanoUser, T.STRING | T.READ_ONLY | T.PLS_TRIGGER),
  new Conf("vexanoPass", ConfigField.VexanoPass, T.STRING | T.SECRET | T.PLS_TRIGGER),
  new Conf("locale", ConfigField.Locale, T.STRING, { choices: kLocales }),
  new Conf("boxRoot", ConfigField.BoxRoot, T.STRING | T.READ_ONLY | T.DIR_PATH, { helpText: "Root path help" }),
  new Conf("networkMode", ConfigField.NetworkMode, T.INTEGER | T.NO_LABEL, {
    choices: NetMode,
    helpText: "Net mode help",
  }),
  new Conf("startWithSystem", "startWithSystem", T.BOOL | T.GUI_CONFIG | T.NO_LABEL, { def: "1" }),
  new Conf("showFileNotifier", "showFileNotifier", T.BOOL | T.GUI_CONFIG | T.NO_LABEL, { def: "1" }),
];

export const Settings = { Fields: {} };

let notifyTest = null;
const $ = (id) => document.getElementById(id);
const setBusy = (on) => document.body.classList.toggle("busy", on);

// 0, false, "0", the empty text (and nothing) are 0; anything else is 1.
export function clean(value) {
  const off = [0, false, "0", "", null, undefined];
  return off.includes(value) ? 0 : 1;
}

// The stored value of a field as text; an option never set reads empty.
async function readValue(field) {
  if (field.is(T.GUI_CONFIG)) {
    const r = await call("readSetting", "common", field.name, field.def);
    return typeof r === "string" ? r : field.def;
  }
  const v = parseResults(await call("getConfig", field.confId), false, [VxError.FileNotFound, VxError.ParameterNotSet]);
  return typeof v === "string" ? v : v === false || v === true ? "" : String(v);
}

function fillChoices(field, el) {
  for (const [member, value] of Object.entries(field.choices)) {
    const option = document.createElement("option");
    option.value = String(value);
    // A translation key the translation library keeps showing in the
    // page's language.
    option.className = "dfn";
    option.textContent = field.name + "_" + member;
    el.appendChild(option);
  }
}

function show(field, el) {
  if (field.is(T.BOOL)) el.checked = clean(field.initValue) === 1;
  else if (field.is(T.SECRET)) el.value = "";
  else el.value = field.initValue;
}

// The field's current value from its element, cleaned.
function current(field) {
  const el = $(field.name);
  if (field.is(T.BOOL)) return el.checked ? 1 : 0;
  return el.value;
}

export function changed(field) {
  const now = current(field);
  if (field.is(T.BOOL)) return clean(field.initValue) !== now;
  if (field.is(T.SECRET)) return now !== "";
  return String(now) !== String(field.initValue);
}

async function loadFields() {
  for (const field of kFields) {
    const el = $(field.name);
    if (field.choices) fillChoices(field, el);
    if (field.is(T.LABEL | T.NO_CONFIG)) continue;
    field.initValue = await readValue(field);
    field.value = field.initValue;
    show(field, el);
    Settings.Fields[field.name] = field;
  }
}

// ---------------------------------------------------------------------------
// Buttons

async function checkLogin() {
  const typed = $("vexanoPass").value;
  const password = typed !== "" ? typed : (Settings.Fields.vexanoPass?.initValue ?? "");
  if (password === "") {
    openErrorDialog(VxError.InvalidCredentials, "No password set");
    return;
  }
  setBusy(true);
  const r = await call("checkConfig", password);
  setBusy(false);
  if (parseResults(r) !== false) await msgBox("information", langX("loginSuccess"), langX(kTitle));
}

// Asks twice (go on at all; keep the local files), then empties the
// configuration and has the program start again: the main window closes a
// moment later, by a timer of its own, and this dialog closes.
async function reset() {
  const go = await msgBox("question", langX("reset explanation"), langX("Confirmation"), [
    { id: "cancel", text: "Cancel" },
    { id: "ok", text: "Ok" },
  ]);
  if (go !== "ok") return;
  const keepAnswer = await msgBox("question", langX("keep local files"), langX(kTitle), [
    { id: "keep", text: "yes keep" },
    { id: "no", text: "No" },
  ]);
  // Dismissed without an answer: nothing is reset.
  if (keepAnswer !== "keep" && keepAnswer !== "no") return;
  if (parseResults(await call("resetConfig", keepAnswer === "keep")) === false) return;
  parseResults(await call("triggerRestart"));
  closeMainWindowSoon();
  closeDialog();
}

function closeMainWindowSoon() {
  try {
    const main = rootView && rootView !== window ? rootView : null;
    if (!main) {
      log("no main window to close");
      return;
    }
    // The timer and the function belong to the main window, so they run
    // after this dialog has gone.
    const quit = typeof main.trayQuit === "function" ? main.trayQuit : main.close.bind(main);
    main.setTimeout(quit, 200);
  } catch (e) {
    log("cannot close the main window: %s", e?.message ?? e);
  }
}

async function help(name) {
  const field = kFields.find((f) => f.name === name);
  if (field?.helpText) await msgBox("information", langX(field.helpText), langX(field.name));
}

async function runNotifyTest() {
  if (typeof notifyTest !== "function") {
    log("no notification function");
    return;
  }
  try {
    await notifyTest(langX("Notify Test Message"));
  } catch (e) {
    log("notify test failed: %s", e?.message ?? e);
  }
}

let saving = false;

async function save() {
  if (saving) return;
  saving = true;
  setBusy(true);
  let configChanged = false;
  for (const field of Object.values(Settings.Fields)) {
    const value = current(field);
    if (field.is(T.GUI_CONFIG)) {
      const wasChanged = changed(field);
      parseResults(await call("writeSetting", "common", field.name, String(value)));
      // The autostart entry follows the setting at once, not only at the
      // next start.
      if (field.name === "startWithSystem" && wasChanged) parseResults(await call("setMacAutoStart", value));
      continue;
    }
    if (field.is(T.READ_ONLY) || !changed(field)) continue;
    const r = await call("setConfig", field.confId, field.is(T.INTEGER) ? Number(value) : String(value));
    // Failures of setConfig are not shown; the engine logs them.
    if (r?.status === "OK" && clean(r.dirty) === 1) configChanged = true;
  }
  if (configChanged && typeof ctx.evCb === "function") {
    try {
      await ctx.evCb(EventTypes.NewConfig, 0, "");
    } catch (e) {
      log("the main page did not take the new configuration: %s", e?.message ?? e);
    }
  }
  closeDialog();
}

function cancel() {
  closeDialog();
}

// ---------------------------------------------------------------------------
// Start

// Without a stored place the dialog takes its own size, centred.
function sizeWindow(stored) {
  if (stored) return;
  const x = Math.max(0, Math.round(((window.screen?.availWidth ?? kWidth) - kWidth) / 2));
  const y = Math.max(0, Math.round(((window.screen?.availHeight ?? kHeight) - kHeight) / 2));
  hostCall("setWindowGeometry", x, y, kWidth, kHeight);
}

// "Update available" only when a check has found a newer version, else
// the action "Check for updates"; either runs the interactive check.
function showUpdateButton() {
  Lang.setLabel($("btnUpdate"), knownUpdate() ? "Update available" : "Check for updates");
}

async function start() {
  const record = await commonReady(window);
  document.title = langX("Settings");
  notifyTest = record?.extraArgs?.notifyTest ?? null;
  const title = ctx.windowTitle;
  sizeWindow(title !== "" && getWindowSize(title).w !== null && !winBroken(title));
  Tabs.attach($("tabs"));

  $("checkVexano").addEventListener("click", checkLogin);
  $("proxySettings").addEventListener("click", () => doProxySettings());
  $("resetConfig").addEventListener("click", reset);
  showUpdateButton();
  $("btnUpdate").addEventListener("click", async () => {
    await CheckForUpdates();
    showUpdateButton();
  });
  $("notifyTest").addEventListener("click", runNotifyTest);
  for (const b of document.querySelectorAll("button.help")) b.addEventListener("click", () => help(b.dataset.help));
  $("btnOk").addEventListener("click", save);
  $("btnCancel").addEventListener("click", cancel);
  // The dialog shows the language chosen at once.
  $("locale").addEventListener("change", () => {
    const lang = $("locale").value;
    if (!Object.values(kLocales).includes(lang)) return;
    Lang.setLanguage(lang)
      .then(() => (document.title = langX("Settings")))
      .catch((e) => log("cannot show %s: %s", lang, e?.message ?? e));
  });
  document.addEventListener("keydown", (e) => {
    if (e.key !== "Escape" || document.querySelector("dialog[open]")) return;
    e.preventDefault();
    cancel();
  });

  try {
    await loadFields();
  } finally {
    setBusy(false);
  }
  document.body.dataset.ready = "1";
}

start().catch((e) => {
  log("settings dialog: %s", e?.message ?? e);
  setBusy(false);
});
