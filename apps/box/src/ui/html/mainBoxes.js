// The engine's configuration as the page follows it, and the boxes as they
// come and go: the page's language and the provider's name (at the start
// and with event 270), the first-start dialog while there is no box, and a
// box that is gone (event 244), whose folder is moved aside.
"use strict";

import { ctx, openDialog, validateBoxName, ConfigField, VxError, hostCall, nativeCaller } from "app://ts/common.js";
import { log, parseResults } from "app://utils/utils.js";
import { Lang } from "app://tp/lang.js";
import { $, text as say, notifier } from "./mainShared.js";
import { loadFolders } from "./mainTree.js";
import { setProviderTitle } from "./mainLayout.js";

const kFirstStartPage = "app://html/firstStart.html";

// A native's answer; a call that throws answers as the stand-in given here.
const call = nativeCaller(() => undefined);

// The configuration option `field` as text; "" when it is not set.
export async function config(field) {
  const value = parseResults(await call("getConfig", field), false, [VxError.ParameterNotSet]);
  return typeof value === "string" ? value : "";
}

// The page language and the provider's name from the configuration.
export async function updateConfig() {
  const locale = await config(ConfigField.Locale);
  if (locale && locale !== Lang.lang) {
    try {
      await Lang.setLanguage(locale);
    } catch (e) {
      log("cannot switch to %s: %s", locale, e?.message ?? e);
    }
  }
  setProviderTitle(await config(ConfigField.ProviderName));
}

async function pageExists(url) {
  try {
    return (await fetch(url, { cache: "no-store" })).ok;
  } catch {
    return false;
  }
}

let configuredNow;
// Resolves once the page speaks the configured language, so that a dialog it
// opens (the first-start dialog) speaks it too.
const configured = new Promise((resolve) => (configuredNow = resolve));

// The start calls this once the page has its configuration.
export function markConfigured() {
  configuredNow();
}

// Opens the first-start dialog when the tree has no entry, once the page
// has its configuration.
export async function isFirstStart() {
  await configured;
  const tree = $("folderTree");
  const empty = tree ? tree.querySelector(".sctElementHeader") === null : ctx.treeState === "[]";
  if (!empty) return false;
  if (!(await pageExists(kFirstStartPage))) {
    log("no first-start page in this program");
    return false;
  }
  openDialog(kFirstStartPage);
  return true;
}

// Event 244: moves the box folder aside as __deleted__<name> (a free
// variant of it when that name is taken), tells the user and reloads the
// tree. A name that is no single folder name moves nothing.
export async function boxGone(name) {
  const box = String(name ?? "");
  if (ctx.boxRoot) {
    if (validateBoxName(box) !== null) {
      log("box gone: refusing to move '%s', it is no box name", box);
    } else if (hostCall("stat", ctx.boxRoot + box) === null) {
      log("box gone: no folder %s%s to move aside", ctx.boxRoot, box);
    } else {
      const aside = hostCall("findFreePath", ctx.boxRoot + "__deleted__" + box);
      if (typeof aside !== "string") log("box gone: no free name beside %s%s", ctx.boxRoot, box);
      else if ((await call("mv", ctx.boxRoot + box, aside)) === undefined)
        log("box gone: cannot move %s%s aside", ctx.boxRoot, box);
    }
  }
  notifier().alert(say("Box is gone", box));
  loadFolders();
}
