// The main window's page until the full one is built: "Please wait" until
// the engine is up (event 247), then the folder tree as JSON text. It
// defines the page functions the shell calls and logs each call.

function pageLog(text) {
  if (window.native && native.log) native.log("page: " + text).catch(() => {});
}

function showText(id, text) {
  const element = document.getElementById(id);
  if (element) element.textContent = text;
}

function resultText(result) {
  if (result && typeof result === "object" && "data" in result) return String(result.data);
  return JSON.stringify(result);
}

function loadTree() {
  native.getTree((result) => parseTreeData(result)).catch((e) => pageLog("getTree failed: " + e.message));
}

function koravelEventCb(code, number, text) {
  pageLog("koravelEventCb " + code + " " + number);
  if (code === 247) {
    showText("status", "");
    loadTree();
  }
}

function parseTreeData(result) {
  pageLog("parseTreeData");
  showText("status", "");
  showText("tree", resultText(result));
}

function parseFilesData(result) {
  pageLog("parseFilesData");
  showText("files", resultText(result));
}

function langX(token) {
  pageLog("langX " + token);
  return String(token);
}

function trayRestore() {
  pageLog("trayRestore");
  window.focus();
}

function trayQuit() {
  pageLog("trayQuit");
  window.close();
}

// The tray's texts follow the page's language; the page sets its language
// once it has loaded.
window.addEventListener("DOMContentLoaded", () => {
  native.updateLang().catch((e) => pageLog("updateLang failed: " + e.message));
});
