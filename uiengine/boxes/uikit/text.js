// Page helpers for text that comes from outside (names, paths, mail
// addresses): it always becomes text of the page, never mark-up.
"use strict";

// Replaces the content of el by the text s.
function text(el, s) {
  el.textContent = s == null ? "" : String(s);
  return el;
}

// A new element of tag with the text s.
function textElement(tag, s) {
  return text(document.createElement(tag), s);
}

// Sets the attribute name of el to the text s (never an event handler).
function textAttr(el, name, s) {
  if (/^on/i.test(name)) {
    throw new Error("refused event attribute " + name);
  }
  el.setAttribute(name, s == null ? "" : String(s));
  return el;
}
