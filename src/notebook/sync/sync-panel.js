// The sync panel: an overlay of the notebook page over the foreground
// space's sync. It exists only while open; closing it forgets every value
// of its pages. Each page change, and each reply or event that concerns
// the page shown, draws the panel again from its state: the title, then
// the page's content.
import { currentSpace, translate } from '/theme-mode/theme-mode.js';
import { el } from '../../shared/dom.js';
import { statusOf } from './sync-book.js';
import { advancedPage, homePage, pairPage } from './panel-home.js';
import { ceremonyPage, createPage, joinPage, recoveryPage, serverPage } from './panel-forms.js';
import { devicesPage, freshRosterState } from './roster-page.js';

const PAIR_DONE_CLOSE_MS = 1800;

const PAGES = {
  home: homePage,
  create: createPage,
  join: joinPage,
  ceremony: ceremonyPage,
  pair: pairPage,
  recovery: recoveryPage,
  server: serverPage,
  advanced: advancedPage,
  devices: devicesPage,
};

let hooks = { openSpaces: null };
let panel = null;

export function setPanelHooks(given) {
  hooks = { ...hooks, ...given };
}

export function panelPage() {
  return panel ? panel.page : null;
}

function freshState() {
  return {
    page: 'home',
    newRecovery: '',
    pairCode: '',
    pairMessage: '',
    pairFailed: false,
    shownRecovery: '',
    roster: freshRosterState(),
  };
}

// What a page renderer works with. `alive()` is false once the panel this
// context belongs to has closed, so late replies draw nothing.
function contextOf(open) {
  const ctx = {
    state: open.state,
    space: () => currentSpace(),
    status: () => statusOf(currentSpace()),
    alive: () => panel === open,
    go: (page) => {
      if (panel !== open) return;
      // Opening the roster starts it afresh.
      if (page === 'devices' && open.state.page !== 'devices') open.state.roster = freshRosterState();
      open.state.page = page;
      draw(open);
    },
    redraw: () => { if (panel === open) draw(open); },
    close: () => { if (panel === open) closeSyncPanel(); },
    openSpaces: () => {
      if (typeof hooks.openSpaces !== 'function') {
        throw new Error('同步面板没接空间入口(initSync 漏传 openSpaces?)');
      }
      closeSyncPanel();
      hooks.openSpaces();
    },
  };
  return ctx;
}

function draw(open) {
  const { title, body } = open;
  title.textContent = translate('sync.panelTitle');
  const render = PAGES[open.state.page] || homePage;
  body.replaceChildren(...render(open.ctx).filter(Boolean));
  const first = body.querySelector('input');
  if (first && open.focusedPage !== open.state.page) first.focus();
  open.focusedPage = open.state.page;
}

export function closeSyncPanel() {
  if (!panel) return;
  const open = panel;
  panel = null;
  clearTimeout(open.doneTimer);
  window.removeEventListener('keydown', open.onKey, true);
  open.overlay.remove();
}

// Opens the panel on "home"; nothing happens while it is open.
export function openSyncPanel() {
  if (panel) return;
  const overlay = el('div', 'sync-overlay');
  const box = el('div', 'sync-panel');
  box.setAttribute('role', 'dialog');
  const title = el('div', 'sync-title');
  const body = el('div', 'sync-body');
  box.append(title, body);
  overlay.append(box);
  const open = { overlay, title, body, state: freshState(), doneTimer: null, focusedPage: null };
  open.ctx = contextOf(open);
  // Taken before the views see it; the ceremony can't be left this way.
  open.onKey = (event) => {
    if (event.key !== 'Escape' || panel !== open || open.state.page === 'ceremony') return;
    event.preventDefault();
    event.stopPropagation();
    closeSyncPanel();
  };
  overlay.addEventListener('mousedown', (event) => {
    if (event.target === overlay && open.state.page !== 'ceremony') closeSyncPanel();
  });
  window.addEventListener('keydown', open.onKey, true);
  panel = open;
  document.body.append(overlay);
  draw(open);
}

// A new status of the foreground space: the pages that show it follow.
export function panelStatusChanged() {
  if (panel && ['home', 'advanced', 'devices'].includes(panel.state.page)) draw(panel);
}

// The foreground space changed: the pages that depend on it follow.
export function panelForegroundChanged() {
  if (panel && ['home', 'advanced'].includes(panel.state.page)) draw(panel);
}

// A "sync-pair" event: only the pair page of the foreground space hears
// it; "done" closes the panel a moment later if it still shows the page.
export function panelPairEvent(payload) {
  if (!panel || panel.state.page !== 'pair' || !payload || payload.space !== currentSpace()) return;
  const open = panel;
  if (typeof payload.detail === 'string') open.state.pairMessage = payload.detail;
  if (payload.phase === 'failed') open.state.pairFailed = true;
  if (payload.phase === 'done') {
    clearTimeout(open.doneTimer);
    open.doneTimer = setTimeout(() => {
      if (panel === open && open.state.page === 'pair') closeSyncPanel();
    }, PAIR_DONE_CLOSE_MS);
  }
  draw(open);
}
