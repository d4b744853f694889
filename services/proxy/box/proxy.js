// The proxy dialog: no proxy, a static server or a proxy auto-configuration
// (PAC) file, and proxy credentials. Its opener hands it, as extraArgs,
// Selection, Server, PacFile, Username, Password and two functions:
// Save(values, statusCb), which tests and keeps the values and calls
// statusCb(true or false) when done, and Reset(), called when the user
// cancels (Cancel, or the window's frame). The dialog keeps nothing: it
// edits the values and closes after Save's answer, whatever it was.
//
// Only the chosen kind travels: a static choice hands Save an empty PAC
// file and the reverse, so a proxy chosen after a PAC file leaves no PAC
// file behind, and the dialogs do not offer it again.
import { commonReady, closeDialog, ctx } from "app://ts/common.js";
import { log } from "app://utils/utils.js";
import { Lang } from "app://tp/lang.js";

const $ = (id) => document.getElementById(id);

// The page model: the parameter record, and whether PAC files are offered
// (everywhere but macOS, whose engine still uses a stored one).
export const Config = {
  params: [],
  doesPac: !/Mac/i.test(navigator.platform ?? ""),
};

const kFields = ["Selection", "Server", "PacFile", "Username", "Password"];

function selectionOf(value) {
  const n = Number.parseInt(value, 10);
  return Number.isInteger(n) ? n : 0;
}

// The values as they are handed to Save: the kind not chosen left empty,
// no credentials without a proxy.
export function valuesToSave(record) {
  const v = {};
  for (const f of kFields) v[f] = f === "Selection" ? selectionOf(record[f]) : String(record[f] ?? "");
  if (v.Selection !== 1) v.Server = "";
  if (v.Selection !== 2) v.PacFile = "";
  if (v.Selection !== 1 && v.Selection !== 2) v.Username = v.Password = "";
  return v;
}

// The fields' state for a selection: each field editable only with its
// own choice.
function showSelection(selection) {
  $("txtServer").readOnly = selection !== 1;
  $("txtPAC").readOnly = selection !== 2;
}

function setBusy(on) {
  $("fields").disabled = on;
  $("btnSave").disabled = on;
  $("btnCancel").disabled = on;
  $("progress").hidden = !on;
}

async function start() {
  const params = (await commonReady(window)) ?? {};
  log("ready");
  const record = params.extraArgs && typeof params.extraArgs === "object" ? params.extraArgs : {};
  Config.params[0] = record;
  document.title = Lang.text("settings") ?? "Proxy Settings (optional)";
  document.body.classList.toggle("no-pac", !Config.doesPac);

  record.Selection = selectionOf(record.Selection);
  const radios = Array.from(document.querySelectorAll('input[name="selection"]'));
  for (const r of radios) {
    r.checked = Number(r.value) === record.Selection && (Config.doesPac || record.Selection !== 2);
    r.addEventListener("click", () => {
      record.Selection = Number(r.value);
      showSelection(record.Selection);
    });
  }
  const bind = (id, field) => {
    const el = $(id);
    el.value = String(record[field] ?? "");
    el.addEventListener("input", () => (record[field] = el.value));
  };
  bind("txtServer", "Server");
  bind("txtPAC", "PacFile");
  bind("txtUser", "Username");
  bind("txtPassword", "Password");
  showSelection(Config.doesPac || record.Selection !== 2 ? record.Selection : -1);

  // Reset goes to the opener once, however the dialog is left without Save.
  let finished = false;
  const reset = () => {
    if (finished) return;
    finished = true;
    if (typeof record.Reset === "function") record.Reset().catch(() => {});
  };
  window.addEventListener("pagehide", reset);

  $("btnCancel").addEventListener("click", () => {
    log("cancel");
    reset();
    closeDialog(undefined);
  });

  $("btnSave").addEventListener("click", async () => {
    if (finished) return;
    finished = true;
    const values = valuesToSave(record);
    log("save: selection %d server '%s' pac '%s' user '%s'", values.Selection, values.Server, values.PacFile,
        values.Username);
    setBusy(true);
    // Closes once, after the opener's answer: from statusCb, or when Save
    // ends without calling it. The close waits a turn so the answer to the
    // opener's call still leaves this window.
    let closing = false;
    const done = (ok) => {
      if (closing) return;
      closing = true;
      log("saved: %s", ok === true ? "yes" : "no");
      setBusy(false);
      setTimeout(() => closeDialog(ok === true), 0);
    };
    try {
      if (typeof record.Save !== "function") throw new Error("the opener gave no Save");
      await record.Save(values, (ok) => done(ok));
    } catch (e) {
      log("save failed: %s", e?.message ?? String(e));
    }
    done(false);
  });

  ctx.proxyReady = true;
  document.body.dataset.ready = "1";
}

start();
