// The error dialog: the code's message and description in the opener's
// language, filled with the failure's details. Opened by openErrorDialog
// (utils.js) with the parameters ec, lang and extraArgs. Every text is
// placed as text, so a detail holding mark-up stays visible as typed.
import { utils, log, ErrorMsg, errorTable, msgBox, languageTag } from "../utils.js";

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

// The reason a detail record carries for the failure (its member
// "details"), shown under "Further information" when the code has no
// description of its own; "" when it carries none.
function reasonOf(value) {
  return value !== null && typeof value === "object" && typeof value.details === "string" ? value.details.trim() : "";
}

// How long the page waits for its view to take the fitted height before it
// counts as ready anyway (a work area too low for the content never gives
// it).
const kFitWaitMs = 2000;

// The view at `height` pixels: at once when it is, else at its next
// resize to it, or after kFitWaitMs.
function viewHeight(height) {
  return new Promise((resolve) => {
    const done = () => {
      if (Math.abs(window.innerHeight - height) > 1) return false;
      window.removeEventListener("resize", check);
      clearTimeout(timer);
      resolve(true);
      return true;
    };
    const check = () => done();
    const timer = setTimeout(() => {
      window.removeEventListener("resize", check);
      resolve(false);
    }, kFitWaitMs);
    window.addEventListener("resize", check);
    done();
  });
}

// The window takes the height of its content at its width, centred over
// the window that opened it; the UI engine keeps it unmapped until then
// (it opens as a window that fits itself), so it shows at its own size.
// The description fills the window's height, so the content is measured
// with the page at its natural height. Ends once the view has that height;
// the body's data-fitted carries it.
async function fitToContent() {
  await document.fonts?.ready;
  document.body.classList.add("measuring");
  // Within what the native takes (the work area bounds it further).
  const height = Math.min(4000, Math.max(40, Math.ceil(document.body.getBoundingClientRect().height)));
  document.body.classList.remove("measuring");
  const r = await native.fitDialog(height).catch((e) => ({ status: "ERROR", desc: e?.message ?? String(e) }));
  if (r?.status !== "OK") {
    log("fitDialog failed: %s", r?.desc);
    return;
  }
  // The height the window was given, for whoever checks the fit.
  document.body.dataset.fitted = String(height);
  if (!(await viewHeight(height))) log("view height %d, not the fitted %d", window.innerHeight, height);
}

async function start() {
  const params = (await utils.init(window)) ?? {};
  const lang = typeof params.lang === "string" && params.lang ? params.lang : "en";
  utils.lang = lang;
  document.documentElement.lang = languageTag(lang);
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
  const description = ErrorMsg.desc(ec, value) || reasonOf(value) || table["stat-noinfo"];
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
  // Escape and Return close it as Close does (Return on a button does what
  // that button does), unless a message box over it is open.
  document.addEventListener("keydown", (e) => {
    if (e.defaultPrevented || document.querySelector("dialog[open]")) return;
    if (e.key === "Escape" || (e.key === "Enter" && !e.target.closest?.("button"))) window.close();
  });
  document.body.dataset.ready = "1";
}

start();
