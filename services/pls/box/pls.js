// The provider setup dialog's page: the account's e-mail address and
// password, the provider URL (hidden until Ctrl+M or Ctrl+O) and the proxy
// settings, handed to the host's "getPlsConfig", which stores them and
// tries the login; its callback closes the window on success and shows the
// error dialog otherwise. The proxy dialog edits the proxy values of
// pls.params, checked by the host's "checkProxyConf".
//
// The passwords never reach a log line: every line showing the parameters
// or the proxy values shows them without the two.
import { utils, log, parseResults, openErrorDialog, VxError } from "app://utils/utils.js";
import { Lang } from "app://tp/lang.js";
import { startReport } from "app://tp/lang-tool.js";
import { openDialog } from "app://ts/common.js";

// Where the password-reset page lives, and the provider URL the empty field
// shows as an example.
const kPortal = "https://www.koravel.net";
const kExampleProviderUrl = "https://provider.koravel.net";
const kProxyDialog = "app://proxy/proxy.html";
const kLanguages = ["en", "de", "fr", "cn"];
// The shortest user name and password the provider takes.
export const kMinLength = 6;

export const pls = { inspect: false, logging: false, params: null };
export const Conf = { url: "", email: "", password: "" };

const $ = (id) => document.getElementById(id);

// The parameters without the two passwords, for log lines.
export function withoutPasswords(params) {
  const { Password, ProxyPassword, ...rest } = params ?? {};
  void Password;
  void ProxyPassword;
  return rest;
}

function setBusy(on) {
  $("progress").hidden = !on;
  document.body.classList.toggle("busy", on);
  for (const el of document.querySelectorAll("input, button, a")) {
    if (on) el.setAttribute("disabled", "");
    else el.removeAttribute("disabled");
  }
}

function readForm() {
  Conf.email = $("email").value.trim();
  Conf.password = $("password").value;
  Conf.url = $("url").value.trim();
}

// The fields of the form that are too short, as [field id, text key].
export function tooShort() {
  const found = [];
  if (Conf.email.length < kMinLength) found.push(["email", "email short"]);
  if (Conf.password.length < kMinLength) found.push(["password", "password short"]);
  return found;
}

// What is wrong with a provider URL as [text key, detail], or null for a
// usable one or none (the provider is then looked up). The URL must begin
// with http:// or https:// and name a host, optionally with a port, before
// any path.
export function urlProblem(url) {
  if (!url) return null;
  const parts = /^([A-Za-z][A-Za-z0-9+.-]*):\/\/([^/?#]*)/.exec(url);
  if (!parts || !["http", "https"].includes(parts[1].toLowerCase())) return ["url scheme", ""];
  // A host name, an IPv4 address or an IPv6 address in brackets; then the
  // port, when one is given.
  const [, host, port] = /^(\[[0-9A-Fa-f:.]+\]|[^:]*)(?::(.*))?$/.exec(parts[2]);
  const bad = (/^\[[0-9A-Fa-f:.]+\]$/.test(host) ? null : /[^A-Za-z0-9.-]/.exec(host)) ?? /[^0-9]/.exec(port ?? "");
  // A blank shown between quotes would read as nothing: it is named.
  if (bad) return /\s/.test(bad[0]) ? ["url blank", ""] : ["url char", bad[0]];
  if (!host || /^[.-]/.test(host)) return ["url host", ""];
  if (port !== undefined && !(port.length <= 5 && Number(port) >= 1 && Number(port) <= 65535)) return ["url host", ""];
  return null;
}

// Everything that keeps the form from being sent, as [field id, text key,
// detail].
export function formProblems() {
  const found = tooShort();
  const url = urlProblem(Conf.url);
  if (url) found.push(["url", ...url]);
  return found;
}

// Tells what keeps the form from being sent, below the fields (nothing
// when `problems` is empty), marks those fields and, with `focus`, puts
// the cursor into the first.
function showProblems(problems, focus = true) {
  const box = $("formProblem");
  box.replaceChildren();
  for (const id of ["email", "password", "url"]) {
    const bad = problems.some(([field]) => field === id);
    $(id).classList.toggle("error", bad);
    if (bad) $(id).setAttribute("aria-invalid", "true");
    else $(id).removeAttribute("aria-invalid");
  }
  for (const [, key, detail] of problems) {
    const line = document.createElement("span");
    line.textContent = Lang.text(key, detail ?? kMinLength) ?? key;
    box.appendChild(line);
  }
  box.hidden = problems.length === 0;
  if (problems.some(([field]) => field === "url")) $("showUrl").hidden = false;
  if (focus && problems.length) $(problems[0][0]).focus();
}

// The text key telling that no provider answered at the provider URL the
// user gave, by the code of the failed login: nothing answered at all
// (58), or something that is no provider (59). Null for other failures and
// without a URL (the provider was looked up).
export function silentAddress(result) {
  if (!Conf.url || result?.status !== "ERROR") return null;
  if (result.ec === VxError.NoInternet) return "url silent";
  if (result.ec === VxError.ProtocolError) return "url not provider";
  return null;
}

// The login's answer: closes the dialog on success. A provider URL where
// no provider answered is told below the fields, naming it, with the field
// shown and marked; any other failure has shown the error dialog
// (parseResults). The dialog stays.
function loginDone(result) {
  setBusy(false);
  const silent = silentAddress(result);
  if (silent) {
    log("no provider answered at the provider URL: code %d", result.ec);
    showProblems([["url", silent, Conf.url]]);
    return;
  }
  if (parseResults(result)) {
    log("login accepted");
    window.close();
  }
}

export async function login() {
  log("Login pressed");
  readForm();
  const problems = formProblems();
  showProblems(problems);
  if (problems.length) {
    log("login refused: %s", problems.map(([field, key]) => field + ": " + key).join(", "));
    return false;
  }
  setBusy(true);
  const p = pls.params ?? {};
  let immediate;
  try {
    immediate = await native.getPlsConfig(
      Conf.email,
      Conf.password,
      Conf.url,
      Number.parseInt(p.ProxySelection, 10) || 0,
      String(p.ProxyHost ?? ""),
      String(p.ProxyPacFile ?? ""),
      String(p.ProxyUsername ?? ""),
      String(p.ProxyPassword ?? ""),
      loginDone,
    );
  } catch (e) {
    immediate = { status: "ERROR", ec: VxError.ErrorNotDefined ?? 0, desc: e.message };
  }
  if (!immediate || immediate.status !== "OK") {
    setBusy(false);
    parseResults(immediate);
    return false;
  }
  return true;
}

const proxyFields = [
  ["Selection", "ProxySelection"],
  ["Server", "ProxyHost"],
  ["PacFile", "ProxyPacFile"],
  ["Username", "ProxyUsername"],
  ["Password", "ProxyPassword"],
];

// The extra arguments of the proxy dialog: the current proxy values of
// pls.params, Save (checked by the host, then kept in pls.params) and Reset
// (the values as they were when the dialog was opened).
export function proxyArgs() {
  const p = pls.params;
  const held = {};
  for (const [, key] of proxyFields) held[key] = p[key];
  const args = {};
  for (const [name, key] of proxyFields) args[name] = p[key] ?? (name === "Selection" ? 0 : "");
  args.Save = async (b, statusCb) => {
    const selection = Number.parseInt(b?.Selection, 10) || 0;
    const values = ["Server", "PacFile", "Username", "Password"].map((k) => String(b?.[k] ?? ""));
    log("proxy save: selection %d server '%s' pac '%s' user '%s'", selection, values[0], values[1], values[2]);
    const result = await new Promise((resolve) => {
      native
        .checkProxyConf(selection, ...values, resolve)
        .then((r) => {
          if (!r || r.status !== "OK") resolve(r);
        })
        .catch((e) => resolve({ status: "ERROR", ec: VxError.ErrorNotDefined ?? 0, desc: e.message }));
    });
    let told = false;
    const failed = async (ec, desc) => {
      told = true;
      await statusCb?.(false);
      openErrorDialog(ec, desc);
    };
    if (!parseResults(result, false, 0, failed)) {
      if (!told) await statusCb?.(false);
      return false;
    }
    p.ProxySelection = selection;
    [p.ProxyHost, p.ProxyPacFile, p.ProxyUsername, p.ProxyPassword] = values;
    await statusCb?.(true);
    return true;
  };
  args.Reset = () => {
    Object.assign(p, held);
    return true;
  };
  return args;
}

async function openProxy() {
  log("Open proxy");
  const args = proxyArgs();
  const shown = {};
  for (const [name] of proxyFields) if (name !== "Password") shown[name] = args[name];
  log("proxy values: %s", JSON.stringify(shown));
  await openDialog(kProxyDialog, args);
}

function toggleUrl() {
  const group = $("showUrl");
  group.hidden = !group.hidden;
}

// The window takes the height of the form, whatever its language, the
// provider URL field and the problems told below the fields make it.
function fitWindow() {
  const form = $("Conf");
  const fit = () => {
    const padding = parseFloat(getComputedStyle(document.body).paddingBottom || "0");
    const height = Math.ceil(form.getBoundingClientRect().bottom + window.scrollY + padding);
    if (Math.abs(height - window.innerHeight) <= 1) return;
    native.fitHeight(height).catch((e) => log("fitHeight failed: %s", e?.message ?? e));
  };
  fit();
  if (typeof ResizeObserver === "function") new ResizeObserver(fit).observe(form);
}

async function ready() {
  await utils.init(window);
  pls.params = parseResults(await native.getParams().catch(() => null), true) || {};
  pls.inspect = !!pls.params.Inspect;
  pls.logging = !!pls.params.Logging;
  utils.inspect = pls.inspect;
  utils.logging = pls.logging;
  log("params: %s", JSON.stringify(withoutPasswords(pls.params)));
  const lang = kLanguages.includes(pls.params.Locale) ? pls.params.Locale : "en";
  utils.lang = lang;
  if (pls.inspect) startReport();
  await Lang.start(document, lang);
  utils.translate = (key) => Lang.text(key) ?? key;
  document.title = Lang.text("PLS") ?? "PLS";
  $("url").placeholder = kExampleProviderUrl;

  $("lnkForgot").addEventListener("click", (e) => {
    e.preventDefault();
    log("Open password reset");
    window.open(kPortal + "/phpLostPassword.php", "_blank");
  });
  $("Conf").addEventListener("submit", (e) => {
    e.preventDefault();
    login();
  });
  $("btnProxy").addEventListener("click", () => openProxy());
  // A problem told goes once its field is long enough; no new one is told
  // while typing.
  for (const id of ["email", "password", "url"]) {
    $(id).addEventListener("input", () => {
      if (!$("formProblem").hidden) {
        readForm();
        showProblems(formProblems().filter(([field]) => $(field).classList.contains("error")), false);
      }
    });
  }
  document.addEventListener("keyup", (e) => {
    if (e.ctrlKey && (e.key === "m" || e.key === "M" || e.key === "o" || e.key === "O")) toggleUrl();
  });
  $("email").focus();
  fitWindow();
  document.body.dataset.ready = "1";
}

Object.assign(window, { pls, Conf, plsLogin: login, plsProxyArgs: proxyArgs });
ready();
