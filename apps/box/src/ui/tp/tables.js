// Table behaviours: rows of a tbody selected by the mouse and keys (class
// selected on a row, class current on the row last acted on), and a search
// field over a table. Each posts a "change" event on the tbody when the
// selection changes.
//
//   import { MultiSelect, SingleSelect, SearchField } from "app://tp/tables.js";
//   MultiSelect.attach(tbody); SingleSelect.attach(tbody);
//   SearchField.attach(container);        // a .searchTable holding a table
"use strict";

const isMac = /Mac/.test(navigator.platform);
const cmd = (e) => (isMac ? e.metaKey : e.ctrlKey);
const rowsOf = (body) => Array.from(body.rows ?? body.querySelectorAll(":scope > tr"));
const changed = (body) => setTimeout(() => body.dispatchEvent(new Event("change")), 0);

function makeCurrent(body, row) {
  for (const r of rowsOf(body)) r.classList.toggle("current", r === row);
}

export const MultiSelect = {
  attach(body) {
    if (!body.hasAttribute("tabindex")) body.tabIndex = 0;
    body.addEventListener("keydown", (e) => {
      if (cmd(e) && (e.key === "a" || e.key === "A")) {
        e.preventDefault();
        for (const r of rowsOf(body)) r.classList.add("selected");
        changed(body);
      }
    });
    // The left button: a plain click selects one row, with Ctrl toggles.
    body.addEventListener("click", (e) => {
      const row = e.target.closest("tr");
      if (!row || row.parentElement !== body) return;
      if (cmd(e)) row.classList.toggle("selected");
      else for (const r of rowsOf(body)) r.classList.toggle("selected", r === row);
      makeCurrent(body, row);
      changed(body);
    });
    body.addEventListener("mouseup", (e) => {
      if (e.button !== 2) return;
      const row = e.target.closest("tr");
      if (!row || row.parentElement !== body) return;
      const rows = rowsOf(body);
      if (cmd(e)) {
        row.classList.toggle("selected");
      } else if (e.shiftKey) {
        const first = rows.findIndex((r) => r.classList.contains("selected"));
        const at = rows.indexOf(row);
        const from = first < 0 ? at : Math.min(first, at);
        const to = first < 0 ? at : Math.max(first, at);
        for (let i = from; i <= to; i++) rows[i].classList.add("selected");
      } else if (!row.classList.contains("selected")) {
        for (const r of rows) r.classList.toggle("selected", r === row);
      }
      makeCurrent(body, row);
      changed(body);
    });
  },
};

export const SingleSelect = {
  attach(body) {
    const pick = (e) => {
      const row = e.target.closest("tr");
      if (!row || row.parentElement !== body) return;
      for (const r of rowsOf(body)) r.classList.toggle("selected", r === row);
      makeCurrent(body, row);
      changed(body);
    };
    body.addEventListener("click", pick);
    body.addEventListener("mouseup", (e) => e.button === 2 && pick(e));
  },
};

// Shows only the rows whose text, in lower case, contains text in lower
// case; an empty text shows every row.
export function filterRows(table, text) {
  const needle = String(text ?? "").toLowerCase();
  for (const body of table.tBodies)
    for (const r of body.rows) r.hidden = needle !== "" && !r.textContent.toLowerCase().includes(needle);
}

export const SearchField = {
  attach(container, placeholder = "Search") {
    const table = container.querySelector("table");
    if (!table) return;
    const close = () => {
      container.querySelector(":scope > .vx-search")?.remove();
      filterRows(table, "");
      table.focus();
    };
    container.addEventListener("keydown", (e) => {
      if (!(cmd(e) && !e.altKey && (e.key === "f" || e.key === "F"))) return;
      e.preventDefault();
      if (container.querySelector(":scope > .vx-search")) return close();
      const field = document.createElement("input");
      field.type = "search";
      field.className = "vx-search";
      field.placeholder = placeholder;
      field.addEventListener("keydown", (k) => {
        if (k.key === "Enter") filterRows(table, field.value);
        else if (k.key === "Escape") close();
        // Ctrl+F goes on to the container, which closes the field.
        if (!(cmd(k) && (k.key === "f" || k.key === "F"))) k.stopPropagation();
      });
      container.appendChild(field);
      field.focus();
    });
  },
};
