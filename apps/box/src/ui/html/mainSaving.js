// Saving what the engine hands the page: a fetched version of a file
// (event 243) is copied where the user chooses, a diagnostics package
// (event 273 with 0) moved there or deleted. Also the diagnostics shortcut
// (Ctrl+Alt+D) that starts and stops the diagnostics whose package this
// saves. Where a host cannot show a save dialog (brokenMac) the user
// chooses a folder and the file takes a free name in it.
"use strict";

import { ctx, writeSetting, brokenMac, langX, hostCall, nativeCaller } from "app://ts/common.js";
import { log, msgBox, basename, insureSlash } from "app://utils/utils.js";
import { kTitle, text as say } from "./mainShared.js";

// A native's answer; a call that throws answers as the stand-in given here.
const call = nativeCaller(() => undefined);

// The folder `chosen` is in (no trailing "/" but for the root).
function folderOf(chosen) {
  const p = String(chosen);
  const slash = p.lastIndexOf("/");
  return slash <= 0 ? "/" : p.slice(0, slash);
}

function saveFolder() {
  const folder = String(ctx.lastSaveAsFolder ?? "");
  if (folder.startsWith("/")) return folder;
  const docs = hostCall("documentsFolder");
  return typeof docs === "string" && docs.startsWith("/") ? docs : "/";
}

// Asks where the file `name` goes: the target path, or null when the user
// chose nothing. Remembers the folder in ctx.lastSaveAsFolder.
async function chooseTarget(name, caption, filter, extension) {
  const folder = saveFolder();
  if (brokenMac) {
    const chosen = await call("chooseFolder", langX(caption), folder);
    if (typeof chosen !== "string" || chosen === "") return null;
    ctx.lastSaveAsFolder = chosen;
    const free = hostCall("findFreePath", insureSlash(chosen) + name);
    return typeof free === "string" ? free : null;
  }
  const proposed = (folder === "/" ? "" : folder) + "/" + name;
  const chosen = await call("chooseSaveFile", langX(caption), proposed, filter, extension);
  if (typeof chosen !== "string" || chosen === "") return null;
  ctx.lastSaveAsFolder = folderOf(chosen);
  return chosen;
}

// Event 243: asks where the fetched file `path` goes and copies it there.
// Resolves with the target, or null when nothing was chosen.
export async function saveTo(path) {
  const fetched = String(path ?? "");
  if (!fetched) return null;
  const target = await chooseTarget(basename(fetched), "choose folder", "*.*|*.*", "");
  if (!target) {
    log("save-to: nothing chosen for %s", fetched);
    return null;
  }
  writeSetting("common", "lastSaveAsFolder", ctx.lastSaveAsFolder);
  // A failure of the copy comes back as event 233.
  await call("copy", fetched, target);
  if (brokenMac) await msgBox("information", say("file saved to", target), kTitle);
  return target;
}

// Event 273 with 0: asks where the diagnostics package `path` goes and
// moves it there; without a choice the package is deleted. Resolves with
// the target, or null.
export async function finishDiagnostics(path) {
  const pkg = String(path ?? "");
  if (!pkg) return null;
  const target = brokenMac
    ? await chooseTarget(basename(pkg), "save diagnostics", "", "")
    : await chooseTarget(basename(pkg), "save diagnostics", "*.zip|*.zip", "zip");
  if (!target) {
    log("diagnostics package not saved, deleting %s", pkg);
    await call("rmdir", pkg);
    return null;
  }
  writeSetting("common", "lastSaveAsFolder", ctx.lastSaveAsFolder);
  await call("mv", pkg, target);
  if (brokenMac) await msgBox("information", say("file saved to", target), kTitle);
  return target;
}

// ---------------------------------------------------------------------------
// The diagnostics shortcut

// Stops the diagnostics when they run; else asks, and starts them. Their
// state changes only with event 273.
async function toggleDiagnostics() {
  if (ctx.diagnostics) {
    await call("diagnostics");
    return;
  }
  const answer = await msgBox("question", say("diagnostics on"), kTitle, [
    { id: "ok", text: "Ok" },
    { id: "no", text: "No" },
  ]);
  if (answer === "ok") await call("diagnostics");
}

// The window's key handler of the shortcut: Ctrl+Alt+D (Command in place
// of Ctrl on macOS).
export function diagnosticsKey(e) {
  const command = /mac/i.test(navigator.platform) ? e.metaKey : e.ctrlKey;
  if (command && e.altKey && !e.shiftKey && e.code === "KeyD") {
    e.preventDefault();
    toggleDiagnostics().catch((err) => log("diagnostics toggle failed: %s", err?.message ?? err));
  }
}
