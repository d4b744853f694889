// The translation report: Ctrl+Shift+F11 puts on the clipboard the keys
// the page asked for that its table lacks, and the table's entries the
// page never used, so that a translator sees what to add or drop.
import { Lang } from "./lang.js";
import { msgBox } from "app://utils/utils.js";

let readers = null;

// Starts recording; call before the page's texts are first shown.
export function startReport() {
  readers = Lang.initStats();
  return readers;
}

// The report text and whether it is clean (nothing missing, nothing unused).
export function report() {
  const [missing, unused] = readers ?? startReport();
  const notFound = missing();
  const neverUsed = unused();
  let text = "";
  if (notFound.length) {
    const stub = {};
    for (const m of notFound) stub[m.key] = m.kind === "function" ? "function(v) { return \"?\"; }" : "?";
    text += "// items not found:\n" + JSON.stringify(stub, null, 2) + "\n";
  } else {
    text += "// OK, all items found\n";
  }
  if (neverUsed.length) {
    const entries = {};
    for (const k of neverUsed) entries[k] = typeof Lang.table[k] === "function" ? "{function}" : Lang.table[k];
    text += "// non used items:\n" + JSON.stringify(entries, null, 2) + "\n";
  } else {
    text += "// OK, no unused items\n";
  }
  return { text, notFound, neverUsed };
}

async function putReport() {
  const r = report();
  if (!r.notFound.length && !r.neverUsed.length) {
    await msgBox("information", "You are good. All items are used and there are no unknown items");
    return;
  }
  try {
    await native.setClipboard(r.text);
  } catch {
    await navigator.clipboard?.writeText(r.text).catch(() => {});
  }
  await msgBox("alert", "Translation report is placed to clipboard");
}

document.addEventListener("keydown", (e) => {
  if (e.key === "F11" && e.ctrlKey && e.shiftKey) {
    e.preventDefault();
    putReport();
  }
});
