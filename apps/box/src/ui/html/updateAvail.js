// The small window that says a newer version may be there. Opened by the
// main page with { check }: a click anywhere in it (or Enter) closes it and
// runs check, the interactive update check of the main page; its close
// symbol (or Escape) only closes it. It sits on top, 300 by 120 in the
// middle of the screen.
"use strict";

import { commonReady, hostCall } from "app://ts/common.js";
import { log } from "app://utils/utils.js";
import { Lang } from "app://tp/lang.js";

const kWidth = 300;
const kHeight = 120;

async function start() {
  const record = await commonReady(window);
  const check = record?.extraArgs?.check;
  document.title = Lang.text("Update available") ?? "Update available";
  // The message is a translation of ours, written as mark-up.
  document.getElementById("message").innerHTML = Lang.translate("Maybe Update Avail") ?? "";
  const x = Math.max(0, Math.round(((window.screen?.availWidth ?? kWidth) - kWidth) / 2));
  const y = Math.max(0, Math.round(((window.screen?.availHeight ?? kHeight) - kHeight) / 2));
  hostCall("setWindowGeometry", x, y, kWidth, kHeight);
  hostCall("setKeepAbove", true);

  let done = false;
  const finish = (runCheck) => {
    if (done) return;
    done = true;
    if (!runCheck || typeof check !== "function") {
      window.close();
      return;
    }
    // The main page answers once it has taken the call; the window goes
    // then (or after two seconds without an answer).
    const fallback = setTimeout(() => window.close(), 2000);
    Promise.resolve()
      .then(() => check())
      .catch((e) => log("update check failed: %s", e?.message ?? e))
      .finally(() => {
        clearTimeout(fallback);
        window.close();
      });
  };
  const frame = document.getElementById("frame");
  frame.addEventListener("click", (e) => finish(!e.target.closest("#close")));
  window.addEventListener("keydown", (e) => {
    if (e.key === "Escape") finish(false);
    else if (e.key === "Enter" && e.target === frame) finish(true);
  });
  frame.focus();
}

start().catch((e) => log("update window: %s", e?.message ?? e));
