// The page functions the shell's event module calls, recording each call
// for the test to read back.
window.seen = { events: [], tree: [], files: [], calls: [] };

function koravelEventCb(code, number, text) { seen.events.push([code, number, text]); }
function parseTreeData(result) { seen.tree.push(result); }
function parseFilesData(result) { seen.files.push(result); }
function trayRestore() { seen.calls.push("trayRestore"); }
function trayQuit() { seen.calls.push("trayQuit"); }
function langX(token) {
  if (token === "fails") throw new Error("no such text");
  if (token === "number") return 5;
  return "text of " + token;
}
