// The notebook page's sync bookkeeping and its entry points for the shell:
// the sidebar's sync dot and title, the alert on the space entry, the
// notices (from "sync-toast", and about devices that left an account), the
// settled refresh after "sync-changed" and the sync panel behind
// #sync-entry. The shell starts it once and feeds it the space names, the
// statuses of its space lists and the foreground changes.
import { currentSpace, listen, syncDotState, translate } from '/theme-mode/theme-mode.js';
import { rosterAlias } from '../kit/device-alias.js';
import { noticeToast } from './notice-toast.js';
import { statusLabel } from './panel-home.js';
import {
  allStatuses, hasStatus, nameOf, rosterDepartures, setNames, statusOf, storeStatus,
} from './sync-book.js';
import {
  openSyncPanel, panelForegroundChanged, panelPairEvent, panelStatusChanged, setPanelHooks,
} from './sync-panel.js';

const SETTLE_MS = 300;

export { noticeToast };

const nonEmpty = (list) => Array.isArray(list) && list.length > 0;

// The dot and title of #sync-entry follow the foreground space's status;
// then the space entry's alert.
function drawSyncEntry() {
  const status = statusOf(currentSpace());
  const dot = document.getElementById('sync-dot');
  if (dot) dot.className = 'sync-dot ' + syncDotState(status);
  const entry = document.getElementById('sync-entry');
  if (entry) {
    entry.title = status && status.configured
      ? translate('sync.entryTitle', { state: statusLabel(status) })
      : translate('sync.entryTitleOff');
  }
  drawSpaceAlert();
}

// The space entry is marked while another space has an error or frozen peers.
function drawSpaceAlert() {
  const entry = document.getElementById('space-entry');
  if (!entry) return;
  const foreground = currentSpace();
  let alert = false;
  for (const [space, status] of allStatuses()) {
    if (space !== foreground && status && (status.error || nonEmpty(status.frozen))) alert = true;
  }
  entry.classList.toggle('alert', alert);
}

// A notice about `space`: prefixed with the space's name when it is not
// the one in front.
function noticeFor(space, text) {
  if (space === currentSpace()) {
    noticeToast(text);
    return;
  }
  const name = nameOf(space);
  noticeToast(translate('sync.toastFromSpace', { space: name === null ? translate('sync.otherSpace') : name, msg: text }));
}

function onStatus(payload) {
  if (!payload || typeof payload.space !== 'string' || !payload.status) return;
  const { space, status } = payload;
  storeStatus(space, status);
  drawSpaceAlert();
  for (const gone of rosterDepartures(space, status)) {
    noticeFor(space, translate('devices.departedToast', { name: rosterAlias(space, gone.id) || gone.short }));
  }
  if (space === currentSpace()) {
    drawSyncEntry();
    panelStatusChanged();
  }
}

// Starts the sync side of the page: the sync entry opens the panel, and
// the four sync events are listened to. `refresh` reads the view again
// once a burst of "sync-changed" has settled; `openSpaces` opens the
// shell's space menu.
export function initSync({ refresh, openSpaces } = {}) {
  const entry = document.getElementById('sync-entry');
  if (!entry) throw new Error('侧栏缺 #sync-entry(notebook.html 漂移?)');
  setPanelHooks({ openSpaces });
  entry.addEventListener('click', () => openSyncPanel());
  let settle = null;
  listen('sync-status', ({ payload }) => onStatus(payload));
  listen('sync-changed', ({ payload }) => {
    if (!payload || payload.space !== currentSpace()) return;
    clearTimeout(settle);
    settle = setTimeout(() => {
      settle = null;
      if (typeof refresh === 'function') refresh();
    }, SETTLE_MS);
  });
  listen('sync-toast', ({ payload }) => {
    if (payload && typeof payload.space === 'string' && payload.msg !== undefined) noticeFor(payload.space, String(payload.msg));
  });
  listen('sync-pair', ({ payload }) => panelPairEvent(payload));
  drawSyncEntry();
}

// The display names of the spaces (id → name), after every space list.
export function setSyncNames(map) {
  setNames(map);
}

// The statuses of a space list, where none has arrived yet.
export function seedSyncStatuses(spaces) {
  for (const space of Array.isArray(spaces) ? spaces : []) {
    if (space && typeof space.id === 'string' && space.status && !hasStatus(space.id)) storeStatus(space.id, space.status);
  }
  drawSyncEntry();
}

// Draws the sync entry again: after the page's static texts are put in,
// which give the entry the markup's fixed title.
export function redrawSyncEntry() {
  drawSyncEntry();
}

export function syncForegroundChanged() {
  drawSyncEntry();
  panelForegroundChanged();
}
