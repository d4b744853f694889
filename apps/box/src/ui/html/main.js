// The main window's page module (main.html loads it): it gathers what the
// page's modules offer and ties them together. The modules from the bottom
// up; each imports only modules listed before it, none imports this one:
//   mainShared.js     page state, the start's latches, the notification
//                     popup, small helpers; the calls up (`above`)
//   mainRows.js       the rows of the file and version tables as mark-up
//   mainTips.js       the tooltips of the file table
//   mainTransfers.js  row states: folders, sizes and progress, blocked files
//   mainLayout.js     busy cover, activity, provider mark, headings, splitters
//   mainFiles.js      the file table, the version table, the buttons' state
//   mainTree.js       the folder tree and the box marks in it
//   mainClosing.js    what the window saves as it goes, the Quit button
//   mainCommands.js   open, share, zap, permission checks, toolbar, drops
//   mainMenus.js      the context menus
//   mainViews.js      the views' handlers and keyboard, set up at the start
//   mainNotices.js, mainSaving.js, mainBoxes.js, mainUpdates.js,
//   mainStart.js      the flows the engine's events start, and the start
//   mainEvents.js     the event function; it runs the start
// mainTransfers.js calls up to mainFiles.js and mainLayout.js, which import
// it, through the table `above` of mainShared.js, set here.
//
// Page functions the shell calls by name, set on window here:
// parseTreeData, parseFilesData and onFilesDropped; mainEvents.js sets the
// others (koravelEventCb, closeRequest, trayRestore, trayQuit).
//
// Exports: the views' functions, the commands (openSelectedFiles,
// shareSelectedFiles, zapSelectedFiles, isSharingAllowed, isInviteAllowed,
// isReadOnly, the two menu handlers), fillFilesList, the row tables Files
// and Versions, and helpUrl. The permission checks ask the engine for the
// box info, so they answer promises.
"use strict";

import { above } from "./mainShared.js";
import { parseTreeData } from "./mainTree.js";
import { loadFiles, parseFilesData } from "./mainFiles.js";
import { onFilesDropped } from "./mainCommands.js";
import { updateActivity } from "./mainLayout.js";
import "./mainEvents.js";

export { notifications } from "./mainShared.js";
export { MAX_ROWS, rowState, Files, Versions } from "./mainRows.js";
export { folderTree, loadFolders, parseTreeData } from "./mainTree.js";
export { MAX_PARTIAL_ROWS, loadFiles, parseFilesData, fillFilesList, loadVersions, updateButtons } from "./mainFiles.js";
export { showRowStates, folderState, refreshRowStates, setBlocked, lookAtTransfers } from "./mainTransfers.js";
export {
  DEFAULT_MANUAL_HOST,
  openSelectedFiles,
  shareSelectedFiles,
  isSharingAllowed,
  isInviteAllowed,
  isReadOnly,
  zapSelectedFiles,
  openSettings,
  helpUrl,
  onFilesDropped,
} from "./mainCommands.js";
export { handleContextMenu, handleVersionMenu, closeMenu } from "./mainMenus.js";
export { shownTip } from "./mainTips.js";
export {
  setBusy,
  showActivity,
  updateActivity,
  setProviderTitle,
  kResizeHandle,
  fitHeadings,
  setupHeaderAlignment,
} from "./mainLayout.js";

export { setupViews } from "./mainViews.js";

Object.assign(above, { loadFiles, updateActivity });

Object.assign(window, { parseTreeData, parseFilesData, onFilesDropped });
