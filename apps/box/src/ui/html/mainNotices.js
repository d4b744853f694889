// What the engine's events tell the user in the notification popup beyond
// a fixed text: the changes other members made to files (event 274),
// gathered into one message per kind, member and box, and the warnings
// (event 234), which always name the file they are about; the one warning
// that is good news, a waiting invitation sent (338), is told as such.
"use strict";

import { readSetting, VxError } from "app://ts/common.js";
import { log, ErrorMsg } from "app://utils/utils.js";
import { Lang } from "app://tp/lang.js";
import { ActivityType } from "app://ts/activityTypes.js";
import { FilePerms } from "app://ts/filePerms.js";
import { notifier, text as say } from "./mainShared.js";

// Whether the user wants to hear of file changes ([common] showFileNotifier).
export const showFileNotifier = () => readSetting("common", "showFileNotifier", "1") !== "0";

// ---------------------------------------------------------------------------
// File notifications (event 274)

function fileMessage(type, record) {
  const folder = (Number(record.Type) & FilePerms.Folder) !== 0;
  const subject = String(record.Subject ?? "");
  switch (type) {
    case ActivityType.NewFile:
      return subject === "" ? null : folder ? "userAddFolder" : "userAddFile";
    case ActivityType.FileDeleted:
      return folder ? "userDelFolder" : "userDelFile";
    case ActivityType.NewVersion:
      return subject === "" ? null : "userModFile";
    case ActivityType.UserActive:
      return "userAcceptInvite";
    default:
      return null;
  }
}

// The message of several changes of one kind by one member in one box.
const kBatchKeys = {
  userAddFile: "userAddFiles",
  userAddFolder: "userAddFolders",
  userDelFile: "userDelFiles",
  userDelFolder: "userDelFolders",
  userModFile: "userModFiles",
};

// The notifier announces a pass's activities one event after another. The
// ones that come within kBatchQuietMs of the one before make one batch,
// told when the batch has ended: per kind of change, member and box one
// message, naming the folder the changes share (its path in the box); a
// single change names its own item, several are counted.
export const kBatchQuietMs = 300;
let batch = [];
let batchTimer = 0;

// The box, and the folder in it, that every record's item lies in.
function placeOf(records) {
  let common = null;
  for (const r of records) {
    const parts = String(r.Folder ?? "").split("/").filter((p) => p !== "");
    if (common === null) {
      common = parts;
      continue;
    }
    let n = 0;
    while (n < common.length && n < parts.length && common[n] === parts[n]) n++;
    common = common.slice(0, n);
  }
  return [String(records[0]?.Box ?? ""), ...(common ?? [])].join("/");
}

// Event 274: the activity of type `type` whose record is the JSON `text`
// joins the batch being gathered.
export function fileNotification(type, text) {
  let record;
  try {
    record = JSON.parse(String(text ?? ""));
  } catch {
    log("file notification without a record");
    return;
  }
  if (!record || typeof record !== "object") return;
  const key = fileMessage(type, record);
  if (!key) return;
  batch.push({ key, record });
  clearTimeout(batchTimer);
  batchTimer = setTimeout(flushFileNotifications, kBatchQuietMs);
}

// Tells the batch of file notifications now.
export function flushFileNotifications() {
  clearTimeout(batchTimer);
  batchTimer = 0;
  const items = batch;
  batch = [];
  const groups = new Map();
  for (const item of items) {
    const id = JSON.stringify([item.key, String(item.record.User ?? ""), String(item.record.Box ?? "")]);
    if (!groups.has(id)) groups.set(id, []);
    groups.get(id).push(item);
  }
  const messages = [];
  for (const group of groups.values()) {
    const { key, record } = group[0];
    const records = group.map((g) => g.record);
    const items = new Set(records.map((r) => JSON.stringify([String(r.Folder ?? ""), String(r.Subject ?? "")])));
    const place = placeOf(records);
    if (items.size === 1 || !kBatchKeys[key]) {
      messages.push(say(key, { ...record, Box: place }));
    } else {
      messages.push(say(kBatchKeys[key], { User: record.User, Box: place, Count: items.size }));
    }
  }
  // One batch: the popup shows its first message first.
  if (messages.length > 0) notifier().infoAll(messages);
}

// ---------------------------------------------------------------------------
// Warnings (event 234)

// The file a warning's detail record names (its "file", else its "name");
// "" when it names none.
function fileOf(detail) {
  if (!detail || typeof detail !== "object") return "";
  for (const key of ["file", "name"]) {
    if (typeof detail[key] === "string" && detail[key] !== "") return detail[key];
  }
  return "";
}

// The warning of event 234: the code's text filled with the detail (the
// JSON record the text holds, or the text). A warning about a file always
// names it: the engine sends the file as "file" or as "name", and either
// fills the text's <file> or <name>; a code whose text has no place for a
// file takes the page's own text for the code ("aeFileWarning<code>"), or
// the general one with the code's text after it ("aeFileWarning").
export function warning(code, text) {
  let detail = String(text ?? "");
  if (detail.startsWith("{")) {
    try {
      detail = JSON.parse(detail);
    } catch {
      // stays text
    }
  }
  if (code === VxError.InviteSent) {
    notifier().info(ErrorMsg.get(code, detail) || String(text ?? code));
    return;
  }
  const file = fileOf(detail);
  if (!file) {
    notifier().warn(ErrorMsg.get(code, detail) || String(text ?? code));
    return;
  }
  const named = { ...detail };
  for (const key of ["file", "name"]) {
    if (typeof named[key] !== "string" || named[key] === "") named[key] = file;
  }
  const message = ErrorMsg.get(code, named);
  if (message.includes(file)) {
    notifier().warn(message);
    return;
  }
  const own = "aeFileWarning" + code;
  const hasOwn = Lang.table !== null && Object.hasOwn(Lang.table, own);
  notifier().warn(hasOwn ? say(own, named) : say("aeFileWarning", { file, message }));
}
