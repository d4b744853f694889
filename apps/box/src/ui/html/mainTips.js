// Tooltips of the file table that follow their text. The cells whose text
// changes while the pointer rests on them (a row's state, the share of a
// transfer done) carry it as data-tip, not title: a title's tooltip keeps
// the text it opened with until the pointer moves, and would read "80 %"
// over a cell that says 90 %. The page draws these tips itself and writes
// the text again whenever the rows change under the pointer.
"use strict";

// How long the pointer rests before the tip shows, and the tip's offset
// from the pointer.
const kShowAfterMs = 500;
const kOffsetX = 12;
const kOffsetY = 18;

const tip = { area: null, el: null, over: null, place: null, x: 0, y: 0, timer: 0, frame: 0 };

// Where an element with a tip lies in the table: its row's file id, its
// cell's index and whether it is the cell itself; null outside a row.
function placeOf(el) {
  const cell = el?.closest("td");
  const row = cell?.closest("tr[fileId]");
  if (!row) return null;
  return { id: row.getAttribute("fileId"), cell: cell.cellIndex, own: el === cell };
}

// The element with a tip at that place now (the row may have been written
// anew), or null.
function tipAt(place) {
  if (!place) return null;
  const row = tip.area?.querySelector('tr[fileId="' + CSS.escape(place.id) + '"]');
  const cell = row?.cells[place.cell];
  if (!cell) return null;
  return place.own ? (cell.hasAttribute("data-tip") ? cell : null) : cell.querySelector("[data-tip]");
}

function hide() {
  clearTimeout(tip.timer);
  tip.timer = 0;
  if (tip.el) tip.el.hidden = true;
}

// Shows the tip of the element under the pointer, placed beside the
// pointer and kept inside the window.
function show() {
  tip.timer = 0;
  const text = tip.over?.dataset.tip ?? "";
  if (!text) {
    hide();
    return;
  }
  if (!tip.el) {
    tip.el = document.createElement("div");
    tip.el.id = "liveTip";
    tip.el.setAttribute("role", "tooltip");
    document.body.appendChild(tip.el);
  }
  if (tip.el.textContent !== text) tip.el.textContent = text;
  tip.el.hidden = false;
  const w = tip.el.offsetWidth;
  const h = tip.el.offsetHeight;
  const x = Math.max(0, Math.min(tip.x + kOffsetX, window.innerWidth - w - 2));
  const y = tip.y + kOffsetY + h > window.innerHeight ? Math.max(0, tip.y - h - 4) : tip.y + kOffsetY;
  tip.el.style.left = x + "px";
  tip.el.style.top = y + "px";
}

// The rows changed: the tip shows the text of the element now at the place
// of the one it belongs to (a row written anew replaces that element).
export function refreshTip() {
  if (!tip.over) return;
  const over = tipAt(tip.place);
  if (over !== tip.over) {
    tip.over = over;
    if (!over) {
      hide();
      return;
    }
  }
  if (tip.el && !tip.el.hidden) show();
}

// The text of the tip as shown, "" while none shows (for the page's tests).
export function shownTip() {
  return tip.el && !tip.el.hidden ? tip.el.textContent : "";
}

// Draws the tips of the elements with data-tip inside `area`.
export function setupTips(area) {
  if (!area || tip.area) return;
  tip.area = area;
  area.addEventListener("mousemove", (e) => {
    tip.x = e.clientX;
    tip.y = e.clientY;
    const over = e.target instanceof Element ? e.target.closest("[data-tip]") : null;
    if (over === tip.over) {
      if (tip.el && !tip.el.hidden) show();
      return;
    }
    tip.over = over;
    tip.place = placeOf(over);
    hide();
    if (over) tip.timer = setTimeout(show, kShowAfterMs);
  });
  // Leaving, a click and scrolling end the tip; the next move starts anew.
  const leave = () => {
    tip.over = null;
    tip.place = null;
    hide();
  };
  area.addEventListener("mouseleave", leave);
  area.addEventListener("mousedown", leave);
  area.addEventListener("wheel", leave, { passive: true });
  area.addEventListener("scroll", leave, { passive: true });
  new MutationObserver(() => {
    if (tip.frame) return;
    tip.frame = requestAnimationFrame(() => {
      tip.frame = 0;
      refreshTip();
    });
  }).observe(area, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-tip"] });
}
