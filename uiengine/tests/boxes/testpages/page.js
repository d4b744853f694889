"use strict";
// The opener's state that a dialog reads.
window.pageCtx = { secret: 42, events: [] };

// Called by the host from its worker.
function onWorkerEvent(name, value) {
  window.pageCtx.events.push({ name, value });
  return window.pageCtx.events.length;
}

// Opens url as a dialog; resolves with what the dialog returns.
function openDialog(url, modal) {
  return new Promise((resolve) => {
    window.dialogReturn = (value) => resolve(value);
    window.open(url, modal ? "modal" : "dialog", "width=320,height=200");
  });
}

// Lists names as text, whatever they contain.
function showFiles(names) {
  const list = document.getElementById("files");
  list.replaceChildren();
  for (const n of names) list.appendChild(textElement("li", n));
  return list.children.length;
}

document.addEventListener("DOMContentLoaded", () => {
  const go = document.getElementById("go");
  if (!go) return;
  go.addEventListener("click", async () => {
    const sum = await native.add(20, 22);
    text(document.getElementById("out"), "sum " + sum);
  });
});
