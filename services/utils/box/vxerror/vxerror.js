// The error dialog: the code's message and description in the opener's
// language, filled with the failure's details. Opened by openErrorDialog
// (utils.js) with the parameters ec, lang and extraArgs. Every text is
// placed as text, so a detail holding mark-up stays visible as typed.
import { utils, log, ErrorMsg, errorTable, msgBox } from "../utils.js";

const $ = (id) => document.getElementById(id);

// The detail record of extraArgs: an object as it is; a text that reads as
// a JSON object becomes that object; any other text stays text.
function detailOf(extra) {
  if (extra === null || extra === undefined) return "";
  if (typeof extra === "object") return extra;
  const text = String(extra).trim();
  if (text.startsWith("{")) {
    try {
      const parsed = JSON.parse(text);
      log("Converted extra arg to object");
      return parsed;
    } catch {
      log("No valid JSON, using extra arg directly");
    }
  }
  return String(extra);
}

// The window takes the height of its content at its width, centred over
// the window that opened it. The description fills the window's height, so
// the content is measured with the page at its natural height.
async function fitToContent() {
  await document.fonts?.ready;
  document.body.classList.add("measuring");
  const height = Math.ceil(document.body.getBoundingClientRect().height);
  document.body.classList.remove("measuring");
  if (height === window.innerHeight) return;
  const r = await native.fitDialog(height).catch((e) => ({ status: "ERROR", desc: e?.message ?? String(e) }));
  if (r?.status !== "OK") log("fitDialog failed: %s", r?.desc);
}

async function start() {
  const params = (await utils.init(window)) ?? {};
  const lang = typeof params.lang === "string" && params.lang ? params.lang : "en";
  utils.lang = lang;
  document.documentElement.lang = lang;
  const table = errorTable(lang);
  const ec = Number(params.ec ?? 0);
  const extra = params.extraArgs ?? "";
  const caption = typeof table["stat-title"] === "function" ? table["stat-title"]({ ec }) : table["stat-title"];

  document.title = table["stat-msg"];
  $("heading").textContent = table["stat-msg"];
  $("extinfo").textContent = table["stat-extinfo"];
  $("copy").textContent = table["stat-clipit"];
  $("close").textContent = table["stat-close"];
  setTimeout(() => (document.title = caption), 1);

  log("vxerror extra arg '%s'", typeof extra === "object" ? JSON.stringify(extra) : extra);
  const value = detailOf(extra);
  const message = ErrorMsg.get(ec, value);
  const description = ErrorMsg.desc(ec, value) || table["stat-noinfo"];
  $("msg").textContent = message;
  $("desc").textContent = description;

  await fitToContent();

  $("copy").addEventListener("click", async () => {
    const report = `${caption}\n\n${message}\n\n${table["stat-extinfo"]}\n${description}\n`;
    log("clip: '%s'", report);
    try {
      await native.setClipboard(report);
    } catch {
      await navigator.clipboard?.writeText(report).catch(() => {});
    }
    await msgBox("information", table["stat-clipped"], table["stat-msg"], [{ id: "ok", text: table["stat-ok"] }]);
  });
  $("close").addEventListener("click", () => window.close());
  // Escape closes it as Close does, unless a message box over it is open.
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && !e.defaultPrevented && !document.querySelector("dialog[open]")) window.close();
  });
  document.body.dataset.ready = "1";
}

start();
