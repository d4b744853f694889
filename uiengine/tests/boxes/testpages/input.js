"use strict";
// What reaches the page of the user's input, in order: clicks and keys.
window.seen = [];
document.addEventListener("click", () => window.seen.push("click"));
document.addEventListener("keydown", (e) => window.seen.push("key:" + e.key));
