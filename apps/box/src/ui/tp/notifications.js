// The notification popup: a small window in the lower right corner of the
// screen that stacks information, warning and alert messages and removes
// them when they expire. The main page owns one Notifications object; it
// keeps the messages and decides, and the popup page (notifications.html,
// which loads this same module) only shows what it is sent and reports the
// user's clicks and keys back. The two talk by message because pages of
// different boxes are different origins.
//
//   import { Notifications } from "app://tp/notifications.js";
//   const notifications = new Notifications();
//   notifications.setHeadLineCallBack((r) => Lang.x("Notification header", r));
//   notifications.warn(Lang.text("logging on", path));
//
// A message text is shown as written, always as text, never as mark-up
// (pass the plain reading of a translation). The headline callback gets
// {current (1-based), count} and gives the headline's mark-up; without it
// the headline is the text "current/count".
//
// An information lives 20 s, a warning or an alert 1 h; paging extends
// every message by 3 s. At most 30 messages are listed: a new one pushes
// out the oldest information, or the oldest message when all are warnings
// or alerts. The same text again renews the listed message instead of
// adding one. The expiry check runs every 500 ms while the popup is open;
// the last message to go closes the popup, and the next message opens it
// again where it was. The clock is a function handed to the constructor,
// so a test can drive it.
"use strict";

export const Level = Object.freeze({ information: 0, warning: 1, alert: 2 });
export const INFO_LIFETIME_MS = 20000;
export const IMPORTANT_LIFETIME_MS = 3600000;
export const MAX_MESSAGES = 30;
export const PAGING_EXTENSION_MS = 3000;
export const POPUP_WIDTH = 300;
export const POPUP_HEIGHT = 130;

const CHECK_START_MS = 1000;
const CHECK_EVERY_MS = 500;
// The name's beginning asks the UI engine for a notification window: no
// frame, kept above, out of the task list.
const WINDOW_NAME = "notify-vxNotifications";
const LEVEL_CLASS = ["info", "warning", "alert"];

const fromApp = (e) => typeof e.origin === "string" && e.origin.startsWith("app://");

export class Notifications {
  // options: now (the clock, ms since the epoch), owner (the window that
  // opens the popup), url (the popup page).
  constructor(options = {}) {
    this.now = options.now ?? (() => Date.now());
    this.owner = options.owner ?? window;
    this.url = options.url ?? new URL("notifications.html", import.meta.url).href;
    this.window = null;
    this.ready = false;
    this.messages = []; // {key, level, important, endTime, caption}
    this.current = 0;
    this.location = null; // {x, y}
    this.serial = 0;
    this.openings = 0;
    this.timers = { start: 0, every: 0 };
    this.creationCallback = null;
    this.headLineCallback = null;
    this.closeCallback = null;
    this.logger = null;
    this.raise = false;
    this.onMessage = (e) => this.fromPopup(e);
    this.owner.addEventListener("message", this.onMessage);
  }

  info(text) {
    return this.add(Level.information, text);
  }

  warn(text) {
    return this.add(Level.warning, text);
  }

  alert(text) {
    return this.add(Level.alert, text);
  }

  setLocation(x, y) {
    if (Number.isFinite(x) && Number.isFinite(y)) this.location = { x: Math.round(x), y: Math.round(y) };
  }

  // The position the popup was opened at or last seen at.
  getLocation() {
    return { ...(this.location ?? this.defaultLocation()) };
  }

  setCreationCallBack(fn) {
    this.creationCallback = typeof fn === "function" ? fn : null;
  }

  setHeadLineCallBack(fn) {
    this.headLineCallback = typeof fn === "function" ? fn : null;
  }

  // Called with the location {x, y} whenever the popup closes (by the user
  // or when its last message expired), for the page to store.
  setCloseCallBack(fn) {
    this.closeCallback = typeof fn === "function" ? fn : null;
  }

  setLogger(instance, fn) {
    this.logger = typeof fn === "function" ? { instance, fn } : null;
  }

  get isOpen() {
    return this.window !== null && !this.window.closed;
  }

  // Adds a message of `level`; gives the popup window when this call
  // opened it, else undefined.
  add(level, text) {
    const caption = String(text ?? "");
    const created = this.isOpen ? undefined : this.open();
    const important = level !== Level.information;
    const endTime = this.now() + (important ? IMPORTANT_LIFETIME_MS : INFO_LIFETIME_MS);
    const same = this.messages.find((m) => m.caption === caption);
    if (same) {
      // A repeat never shortens a listed message nor lowers its level.
      same.endTime = Math.max(same.endTime, endTime);
      if (level > same.level) {
        same.level = level;
        same.important = true;
      }
    } else {
      if (this.messages.length >= MAX_MESSAGES) {
        const oldestInfo = this.messages.findIndex((m) => !m.important);
        this.removeAt(oldestInfo >= 0 ? oldestInfo : 0);
      }
      this.messages.push({ key: ++this.serial, level, important, endTime, caption });
      this.current = this.messages.length - 1;
      this.raise = true;
    }
    this.render();
    return created ?? undefined;
  }

  // Adds informations told together (a batch of changes summed up) and
  // shows the first of them: the popup opens on page 1 of the batch, not
  // on its last page. Gives the popup window when this call opened it.
  infoAll(texts) {
    const list = Array.from(texts ?? [], (t) => String(t ?? ""));
    let created;
    let first = null;
    for (const text of list) {
      const win = this.info(text);
      if (win) created = win;
      const added = this.messages.find((m) => m.caption === text);
      if (first === null && added) first = added.key;
    }
    const at = this.messages.findIndex((m) => m.key === first);
    if (at >= 0 && at !== this.current) {
      this.current = at;
      this.render();
    }
    return created;
  }

  previous() {
    this.page(-1);
  }

  next() {
    this.page(1);
  }

  page(step) {
    if (this.messages.length === 0) return;
    this.current = Math.min(Math.max(this.current + step, 0), this.messages.length - 1);
    for (const m of this.messages) m.endTime += PAGING_EXTENSION_MS;
    this.render();
  }

  // Removes the expired messages; closes the popup when none is left. Runs
  // every 500 ms while the popup is open.
  checkExpiry() {
    if (this.window !== null && this.window.closed) {
      // closed through its title bar
      this.close();
      return;
    }
    const now = this.now();
    let removed = false;
    for (let i = 0; i < this.messages.length; ) {
      if (this.messages[i].endTime <= now) {
        this.removeAt(i);
        removed = true;
      } else {
        i++;
      }
    }
    if (this.messages.length === 0) {
      if (this.window !== null) this.close();
    } else if (removed) {
      this.render();
    }
  }

  // Closes the popup and discards every message; the next message opens it
  // again at the last location.
  close() {
    this.messages = [];
    this.current = 0;
    clearTimeout(this.timers.start);
    clearInterval(this.timers.every);
    const win = this.window;
    this.window = null;
    this.ready = false;
    if (win && !win.closed) win.close();
    if (win && this.closeCallback) {
      try {
        this.closeCallback(this.getLocation());
      } catch (e) {
        this.log("close callback failed: " + e);
      }
    }
  }

  // The first position: the work area's lower right corner, 30 px in.
  defaultLocation() {
    const s = this.owner.screen ?? {};
    const left = Number(s.availLeft) || 0;
    const top = Number(s.availTop) || 0;
    return {
      x: Math.max(left, left + (Number(s.availWidth) || 0) - POPUP_WIDTH - 30),
      y: Math.max(top, top + (Number(s.availHeight) || 0) - POPUP_HEIGHT - 30),
    };
  }

  open() {
    const at = this.getLocation();
    const features = `width=${POPUP_WIDTH},height=${POPUP_HEIGHT},left=${at.x},top=${at.y}`;
    // A fresh name each time: the window closed last may still be going.
    const win = this.owner.open(this.url, WINDOW_NAME + ++this.openings, features);
    if (!win) {
      this.log("the notification popup could not be opened");
      return null;
    }
    this.window = win;
    this.ready = false;
    this.location = at;
    if (this.creationCallback) {
      try {
        this.creationCallback(win);
      } catch (e) {
        this.log("creation callback failed: " + e);
      }
    }
    this.timers.start = setTimeout(() => {
      this.timers.every = setInterval(() => this.checkExpiry(), CHECK_EVERY_MS);
    }, CHECK_START_MS);
    return win;
  }

  removeAt(i) {
    this.messages.splice(i, 1);
    if (i < this.current) this.current--;
    else if (i === this.current) this.current = Math.min(i, this.messages.length - 1);
    if (this.current < 0) this.current = 0;
  }

  headline() {
    const record = { current: this.messages.length ? this.current + 1 : 0, count: this.messages.length };
    if (this.headLineCallback) {
      try {
        return { html: String(this.headLineCallback(record) ?? "") };
      } catch (e) {
        this.log("headline callback failed: " + e);
      }
    }
    return { text: record.current + "/" + record.count };
  }

  // Sends the popup what it shows: the whole list, the current one, the
  // headline and where it should be.
  render() {
    if (!this.ready || !this.isOpen) return;
    const state = {
      type: "vx-notify-show",
      messages: this.messages.map((m) => ({ key: m.key, level: m.level, caption: m.caption })),
      current: this.current,
      headline: this.headline(),
      raise: this.raise,
      // The popup speaks the language of the page that owns it.
      lang: String(this.owner.document?.documentElement?.lang ?? ""),
    };
    this.raise = false;
    this.window.postMessage(state, "*");
  }

  fromPopup(e) {
    const m = e.data;
    if (!this.window || e.source !== this.window || !fromApp(e) || !m || typeof m !== "object") return;
    switch (m.type) {
      case "vx-notify-ready":
        this.ready = true;
        this.raise = true;
        this.window.postMessage({ type: "vx-notify-place", x: this.location?.x, y: this.location?.y }, "*");
        this.render();
        break;
      case "vx-notify-at":
        if (Number.isFinite(m.x) && Number.isFinite(m.y)) this.location = { x: m.x, y: m.y };
        break;
      case "vx-notify-previous":
        this.previous();
        break;
      case "vx-notify-next":
        this.next();
        break;
      case "vx-notify-close":
        this.close();
        break;
      default:
        break;
    }
  }

  log(text) {
    try {
      this.logger?.fn.call(this.logger.instance, "%s", text);
    } catch {
      // a failing logger never stops the popup
    }
  }
}

// ---------------------------------------------------------------------------
// The popup page: shows the opener's messages and reports the user's acts.

function startPopup(doc) {
  const view = doc.defaultView;
  const opener = view.opener;
  const headline = doc.getElementById("headline");
  const area = doc.getElementById("messages");
  const tell = (type, extra = {}) => {
    try {
      opener?.postMessage({ type, ...extra }, "*");
    } catch {
      // the main window is gone
    }
  };
  const keepAbove = () => {
    try {
      Promise.resolve(view.native?.setKeepAbove(true)).catch(() => {});
    } catch {
      // the host offers no keep-above: the popup stays an ordinary window
    }
  };
  let shown = { messages: [], current: 0 };

  const show = (state) => {
    const blocks = new Map(Array.from(area.children, (b) => [b.dataset.key, b]));
    const keep = new Set();
    state.messages.forEach((m, i) => {
      const key = String(m.key);
      keep.add(key);
      let block = blocks.get(key);
      if (!block) {
        block = doc.createElement("div");
        block.dataset.key = key;
        const symbol = doc.createElement("div");
        symbol.className = "symbol";
        const text = doc.createElement("div");
        text.className = "text";
        block.append(symbol, text);
        area.append(block);
      }
      block.className = "message " + (LEVEL_CLASS[m.level] ?? "info");
      block.querySelector(".text").textContent = String(m.caption ?? "");
      const current = i === state.current;
      block.classList.toggle("current", current);
      block.setAttribute("aria-hidden", current ? "false" : "true");
    });
    for (const [key, block] of blocks) if (!keep.has(key)) block.remove();
    if (state.headline && typeof state.headline.html === "string") headline.innerHTML = state.headline.html;
    else headline.textContent = String(state.headline?.text ?? "");
    // The headline's plain reading names the window in the task list.
    const title = headline.textContent.replace(/\s+/g, " ").trim();
    if (title) doc.title = title;
    if (typeof state.lang === "string" && state.lang !== "") doc.documentElement.lang = state.lang;
    shown = state;
    if (state.raise) keepAbove();
  };

  const currentBlock = () => area.children[shown.current] ?? null;

  view.addEventListener("message", (e) => {
    const m = e.data;
    if (e.source !== opener || !fromApp(e) || !m || typeof m !== "object") return;
    if (m.type === "vx-notify-show" && Array.isArray(m.messages)) {
      show(m);
    } else if (m.type === "vx-notify-place" && Number.isFinite(m.x) && Number.isFinite(m.y)) {
      place(m.x, m.y);
    }
  });
  doc.getElementById("close").addEventListener("click", () => tell("vx-notify-close"));
  doc.getElementById("previous").addEventListener("click", () => tell("vx-notify-previous"));
  doc.getElementById("next").addEventListener("click", () => tell("vx-notify-next"));
  area.addEventListener("dblclick", () => tell("vx-notify-close"));
  doc.addEventListener("keydown", (e) => {
    if (e.altKey || e.ctrlKey || e.metaKey) return;
    const scroll = { ArrowUp: -25, ArrowDown: 25 }[e.key];
    if (e.key === "Escape") tell("vx-notify-close");
    else if (e.key === "ArrowLeft") tell("vx-notify-previous");
    else if (e.key === "ArrowRight") tell("vx-notify-next");
    else if (scroll) currentBlock()?.scrollBy(0, scroll);
    else return;
    e.preventDefault();
  });
  // The window natives place the calling window and read where it is; a
  // host without them leaves placing to the window manager and the page's
  // own screen position is read instead.
  const nativeCall = async (name, ...args) => {
    try {
      return { ok: true, value: await view.native[name](...args) };
    } catch {
      return { ok: false };
    }
  };
  // The popup has no frame: its headline bar is the caption the user drags
  // it by (the tools on it stay buttons).
  doc.querySelector(".bar")?.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || e.target.closest(".tool")) return;
    e.preventDefault();
    nativeCall("beginWindowMove");
  });
  let last = null; // the position last reported or placed, "x,y"
  const place = async (x, y) => {
    last = x + "," + y;
    const done = await nativeCall("setWindowGeometry", x, y, POPUP_WIDTH, POPUP_HEIGHT);
    if (!done.ok) {
      try {
        view.moveTo(x, y);
      } catch {
        // placing is up to the window manager
      }
    }
  };
  // The position is reported while the popup lives: a page gets no move
  // events.
  const report = async () => {
    const g = await nativeCall("windowGeometry");
    const native = g.ok && g.value && Number.isFinite(g.value.x) && Number.isFinite(g.value.y);
    const at = native ? { x: g.value.x, y: g.value.y } : { x: view.screenX, y: view.screenY };
    const text = at.x + "," + at.y;
    if (last === null) {
      // Without natives the first reading is where the window manager put
      // the window before it was placed; only later readings are moves.
      last = text;
      if (!native) return;
    }
    if (text !== last) {
      last = text;
      tell("vx-notify-at", at);
    }
  };
  view.setInterval(report, CHECK_EVERY_MS);
  tell("vx-notify-ready");
  keepAbove();
}

if (typeof document !== "undefined" && document.body?.id === "vxNotifications") startPopup(document);

export default Notifications;
