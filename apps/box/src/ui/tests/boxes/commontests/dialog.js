// A dialog of the common page base's tests: reports what its parameter
// record holds, calls a function of its opener through it, raises an event
// through eventCb, and returns all of it to openDialog.
import { commonReady, closeDialog, ctx, rootCtx } from "app://ts/common.js";

const params = await commonReady(window);
const extra = params.extraArgs;
const doubled = await extra.double(21);
await params.eventCb(274, 1, extra.name);
closeDialog({
  lang: params.lang,
  docLang: document.documentElement.lang,
  label: document.getElementById("lbl").textContent,
  title: document.title.includes("9.8.7"),
  name: extra.name,
  list: extra.list,
  doubled,
  logging: params.logging === window.opener.vxCommon.ctx.logging,
  windowTitle: ctx.windowTitle,
  sharedRootCtx: rootCtx === window.opener.vxCommon.ctx && params.rootCtx === rootCtx,
  parentIsOpener: params.parent === window.opener,
});
