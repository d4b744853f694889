// The delete confirmation. Opened with { uid, owner, boxName, parentView }:
// the question asks whether to delete the box (the owner) or to leave it (a
// member), and a code of three digits (100 to 998) must be typed to go on.
// Ok with exactly that code calls deleteBox(uid, false), which removes the
// box without keeping a local copy; on success the dialog hands its opener
// true and closes, and a parentView given as a function of the opener is
// called first, so the dialog that opened this one can close itself (the
// opener's own timer). A failure shows the error dialog and the dialog
// stays; any other typed text is refused with "incorrect code" and nothing
// is deleted. Escape acts as Cancel.
"use strict";

import { log, msgBox, parseResults } from "app://utils/utils.js";
import { commonReady, closeDialog, langX, VxError, fitDialog, FittingDialogs, wireDialogForm } from "app://ts/common.js";
import { Lang } from "app://tp/lang.js";

const kWidth = FittingDialogs.deleteBox;
const kTitle = "koravel Manager";

const $ = (id) => document.getElementById(id);

// The page's state, from the opener's record.
const state = { uid: "", owner: false, boxName: "", parentView: null, code: 0 };

// A number from 100 to 998: always three digits.
function newCode(random = Math.random()) {
  return Math.trunc(random * 899 + 100);
}


let working = false;

async function ok() {
  if (working) return;
  working = true;
  try {
    await confirm();
  } finally {
    working = false;
  }
}

async function confirm() {
  if ($("code").value !== String(state.code)) {
    log("delete refused: the code typed is not the one shown");
    await msgBox("alert", langX("incorrect code"), kTitle);
    $("code").focus();
    $("code").select();
    return;
  }
  let res;
  try {
    res = await native.deleteBox(state.uid, false);
  } catch (e) {
    res = { status: "ERROR", ec: VxError.ErrorNotDefined, desc: e.message };
  }
  if (!parseResults(res)) return;
  log("box deleted");
  if (typeof state.parentView === "function") {
    try {
      await state.parentView();
    } catch (e) {
      log("the opener did not take the deletion: %s", e.message);
    }
  }
  closeDialog(true);
}

async function ready() {
  const record = await commonReady(window);
  const args = record?.extraArgs ?? {};
  state.uid = typeof args.uid === "string" ? args.uid : String(args.uid ?? "");
  state.owner = args.owner === true;
  state.boxName = String(args.boxName ?? "");
  state.parentView = typeof args.parentView === "function" ? args.parentView : null;
  state.code = newCode();
  document.title = langX("Confirmation");
  // The table's texts escape their argument, so the box name stays text.
  Lang.setLabel($("question"), state.owner ? "really delete box" : "really drop membership");
  Lang.setValue($("question"), state.boxName);
  Lang.setValue($("confirm"), state.code);

  wireDialogForm($("content"), ok, () => !working);
  fitDialog($("content"), kWidth);
  $("code").focus();
  document.body.dataset.ready = "1";
}

ready().catch((e) => log("delete dialog: %s", e?.message ?? e));
