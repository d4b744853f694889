// Runs while the main page is parsed, before its modules: the shell may
// hand over events as soon as the document has loaded, before the modules
// have run. Until mainEvents.js takes over, the calls wait here in order.
"use strict";

window.vxEarlyEvents = [];
window.koravelEventCb = (code, number, text) => {
  window.vxEarlyEvents.push([code, number, text]);
};

// Tree and file lists handed over this early need no keeping: the page
// asks for the tree itself once the engine is up, and no folder is shown
// before that.
window.parseTreeData = () => {};
window.parseFilesData = () => {};
