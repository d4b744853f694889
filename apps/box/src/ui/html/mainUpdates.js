// The weekly update check: once a week since the last check ([common]
// lastUpdateCheck) the page asks whether a newer version exists and offers
// it in a small window, whose click runs the interactive check. The first
// check waits for the engine to have started; a younger last check sets a
// timer for the rest of its week.
"use strict";

import { openWindow, readSetting, writeSetting, CheckForUpdates, noteUpdate, nativeCaller } from "app://ts/common.js";
import { log } from "app://utils/utils.js";

const kDayMs = 24 * 3600 * 1000;
const kUpdateEveryMs = 7 * kDayMs;
const kNeverChecked = "Mon, 01 Jan 2018 00:00:00 CET";
const kInt32Max = 2147483647;
const kInt32Min = -2147483648;
const kUpdatePage = "app://html/updateAvail.html";

// A native's answer; a call that throws answers as the stand-in given here.
const call = nativeCaller(() => undefined);

const kMonths = { jan: 0, feb: 1, mar: 2, apr: 3, may: 4, jun: 5, jul: 6, aug: 7, sep: 8, oct: 9, nov: 10, dec: 11 };
const kZones = { ut: 0, utc: 0, gmt: 0, z: 0, wet: 0, cet: 60, met: 60, west: 60, cest: 120, eet: 120, eest: 180 };

// The time of a date text as "Mon, 01 Jan 2018 00:00:00 CET" (a zone
// name or +hhmm), or whatever Date.parse reads; NaN when unreadable.
export function parseCheckTime(text) {
  const s = String(text ?? "").trim();
  const m = /^(?:[A-Za-z]{3},\s*)?(\d{1,2})\s+([A-Za-z]{3})\s+(\d{4})\s+(\d{1,2}):(\d{2})(?::(\d{2}))?\s*([A-Za-z]+|[+-]\d{4})?$/.exec(s);
  if (m) {
    const month = kMonths[m[2].toLowerCase()];
    const zone = m[7] ?? "GMT";
    let offset;
    if (/^[+-]\d{4}$/.test(zone)) {
      offset = (zone[0] === "-" ? -1 : 1) * (Number(zone.slice(1, 3)) * 60 + Number(zone.slice(3)));
    } else {
      offset = kZones[zone.toLowerCase()];
    }
    const [day, hour, minute, second] = [Number(m[1]), Number(m[4]), Number(m[5]), Number(m[6] ?? 0)];
    if (month === undefined || offset === undefined || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
      return Number.NaN;
    return Date.UTC(Number(m[3]), month, day, hour, minute, second) - offset * 60000;
  }
  return /\d/.test(s) ? Date.parse(s) : Number.NaN;
}

// Milliseconds until the next automatic check after the check of
// `lastText`, at `now`: 0 when it is due. An unreadable text, and a time
// later than now (a clock set back), count as due; the wait fits a
// signed 32-bit timer.
export function updateCheckDelay(lastText, now = Date.now()) {
  const last = parseCheckTime(lastText);
  if (!Number.isFinite(last) || last > now) return 0;
  const left = last + kUpdateEveryMs - now;
  if (left <= 0) return 0;
  return Math.min(Math.max(left, kInt32Min), kInt32Max);
}

let updateTimer = 0;

// The weekly check: waits for the week to end when the last check is
// younger, else checks now and offers a newer version in a small window.
// Resolves with the wait set (ms), or 0 when it checked.
export async function doUpdateCheck(now = Date.now()) {
  clearTimeout(updateTimer);
  updateTimer = 0;
  const last = readSetting("common", "lastUpdateCheck", kNeverChecked);
  const wait = updateCheckDelay(last, now);
  if (wait > 0) {
    log("next update check in %d s", Math.round(wait / 1000));
    updateTimer = setTimeout(() => doUpdateCheck(), wait);
    return wait;
  }
  writeSetting("common", "lastUpdateCheck", new Date(now).toUTCString());
  const r = await call("updateCheck");
  if (r?.status === "OK") noteUpdate(r.version);
  if (!r || r.status !== "OK" || !r.version) {
    log("automatic update check: no newer version");
    return 0;
  }
  showUpdateAvailable();
  return 0;
}

// The small window "Update available": a click in it runs the interactive
// check; its close symbol only closes it.
function showUpdateAvailable() {
  const check = () => {
    CheckForUpdates().catch((e) => log("update check failed: %s", e?.message ?? e));
  };
  openWindow(kUpdatePage, { check });
}
