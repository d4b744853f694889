// The add-box dialog: a name (up to 256 characters) and a description (up
// to 1024). Ok trims both and checks the name here first, so a name that
// would leave the box root or name no folder ("/", "..", blanks) never
// reaches a native; then validateNewBox asks the engine. A folder of that
// name in the box root is offered for import ("yes import" creates the box
// over it, No keeps the dialog open with the name); any other refusal is
// shown by handleBoxValidation and the dialog stays. addBox creates the
// box: an empty uid means it was made while off-line and is created on the
// server later, which the user is told. The dialog closes after creating,
// also after a failure once its error dialog has been dismissed, and hands
// its opener true when a box was made. Escape acts as Cancel.
"use strict";

import { log, msgBox, parseResults, openErrorDialog } from "app://utils/utils.js";
import { commonReady, closeDialog, handleBoxValidation, validateBoxName, langX, VxError, fitDialog, FittingDialogs, wireDialogForm, nativeCaller, thrownResult } from "app://ts/common.js";

// A native's answer; a call that throws answers as the stand-in given here.
const call = nativeCaller(thrownResult);

const kWidth = FittingDialogs.addBox;
const kTitle = "koravel Manager";

const $ = (id) => document.getElementById(id);

let working = false;

async function ok() {
  if (working) return;
  working = true;
  try {
    await addBox();
  } finally {
    working = false;
  }
}

async function addBox() {
  const name = $("boxName").value.trim();
  const desc = $("boxDesc").value.trim();
  const refused = validateBoxName(name);
  if (refused) {
    log("box name refused before validation");
    await handleBoxValidation(refused, name);
    $("boxName").focus();
    return;
  }
  const res = await call("validateNewBox", name);
  const code = res?.status === "OK" ? VxError.Ok : Number.isInteger(res?.ec) ? res.ec : VxError.ErrorNotDefined;
  if (code === VxError.BoxFolderExists) {
    const answer = await msgBox("question", langX("Box folder exists"), kTitle, [
      { id: "import", text: "yes import" },
      { id: "no", text: "No" },
    ]);
    if (answer === "import") await create(name, desc);
    else $("boxName").focus();
    return;
  }
  if (code !== VxError.Ok) {
    await handleBoxValidation(res, name);
    $("boxName").focus();
    return;
  }
  await create(name, desc);
}

// Creates the box and closes the dialog. An error dialog is a window of
// this one, so the dialog waits until it has been dismissed.
async function create(name, desc) {
  const res = await call("addBox", name, desc);
  let errorShown = null;
  parseResults(res, false, 0, (ec, detail) => {
    errorShown = openErrorDialog(ec, detail).closed;
  });
  const made = res?.status === "OK";
  if (made) {
    const uid = typeof res.data === "string" ? res.data : "";
    log("box added %s", uid ? "" : "while off-line");
    if (!uid) await msgBox("information", langX("box will be added when online"), kTitle);
  }
  if (errorShown) await errorShown;
  closeDialog(made);
}

async function ready() {
  await commonReady(window);
  document.title = langX("Add box");
  wireDialogForm($("content"), ok, () => !working);
  fitDialog($("content"), kWidth);
  $("boxName").focus();
  document.body.dataset.ready = "1";
}

ready().catch((e) => log("add box dialog: %s", e?.message ?? e));
