// The sync panel's home page (without an account: create or join; with
// one: the state, its warnings and the actions), the pair page that shows
// a pairing code with its QR code, the advanced page and the update row.
import {
  MAIN_SPACE, appVersion, invokeScoped, syncDotState, syncsOverLan, translate,
} from '/theme-mode/theme-mode.js';
import { el } from '../../shared/dom.js';
import { manualUpdateCheck } from '../settings/update-banner.js';
import { nameCount } from './sync-book.js';
import { pairPayload, qrSvg } from './pair-qr.js';
import { actions, button, errorLine, errorText, note } from './panel-parts.js';

const SEATS_FULL_MARKER = '同步席位已满';

const STATE_KEYS = {
  off: 'sync.stateOff',
  connecting: 'sync.stateConnecting',
  booting: 'sync.stateBooting',
  online: 'sync.stateOnline',
  offline: 'sync.stateOffline',
};

// The label of a sync state; an unknown state shows as it came.
export function stateLabel(state) {
  return STATE_KEYS[state] ? translate(STATE_KEYS[state]) : String(state);
}

// The label of a status: its state's, unless the space syncs over the LAN
// while its relay session is down.
export function statusLabel(status) {
  if (syncsOverLan(status)) return translate('sync.stateLan', { n: Number(status.lan_peers) });
  return stateLabel(status.state);
}

const nonEmpty = (list) => Array.isArray(list) && list.length > 0;

// The application's version, asked once for the page.
let versionAsked = null;
function versionText() {
  if (!versionAsked) versionAsked = Promise.resolve().then(() => appVersion()).then((v) => String(v), () => null);
  return versionAsked;
}

function updateRow() {
  const row = el('div', 'sync-update-row');
  const check = button('sync.checkUpdate', () => { manualUpdateCheck(); });
  const version = el('span', 'sync-dim sync-version', translate('sync.versionLoading'));
  versionText().then((v) => {
    if (v) version.textContent = translate('sync.versionCurrent', { v });
  });
  row.append(check, version);
  return row;
}

function spacesRow(ctx) {
  if (nameCount() > 1) return null;
  return actions(button('shell.spacesEntry', () => ctx.openSpaces()));
}

function stateLine(status) {
  const line = el('div', 'sync-stateline');
  const dot = el('span', 'sync-dot ' + syncDotState(status));
  const label = el('b', '', statusLabel(status));
  line.append(dot, label);
  if (status.state === 'online') line.append(el('span', 'sync-dim', translate('sync.peersOnline', { n: status.peers_online })));
  return line;
}

// Add a device: ask for a pairing code and show it on the pair page.
function startPairing(ctx) {
  const { state } = ctx;
  state.pairCode = '';
  state.pairMessage = translate('sync.pairRequesting');
  state.pairFailed = false;
  ctx.go('pair');
  invokeScoped('sync_pair_start', {}).then((code) => {
    state.pairCode = String(code);
    state.pairMessage = translate('sync.pairInstructions');
  }, (error) => {
    state.pairFailed = true;
    state.pairMessage = errorText(error);
  }).then(() => {
    if (ctx.alive() && state.page === 'pair') ctx.redraw();
  });
}

export function homePage(ctx) {
  const status = ctx.status();
  const parts = [];
  if (!status || !status.configured) {
    if (status && status.error) parts.push(errorLine(status.error));
    parts.push(note('sync.homeIntro'));
    const main = ctx.space() === MAIN_SPACE;
    if (!main) parts.push(note('sync.nonMainHint', undefined, 'sync-dim'));
    parts.push(actions(
      button('sync.createAccount', () => ctx.go('create'), { go: true }),
      main ? button('sync.joinWithCode', () => ctx.go('join')) : null));
    parts.push(spacesRow(ctx), updateRow());
    return parts;
  }
  parts.push(stateLine(status));
  const warnings = [];
  if (status.skew === true) warnings.push('sync.skewWarn');
  if (status.clock_skew === true) warnings.push('sync.clockSkewWarn');
  if (nonEmpty(status.frozen)) warnings.push('sync.frozenWarn');
  for (const key of warnings) parts.push(note(key, undefined, 'sync-warn'));
  if (syncsOverLan(status)) {
    // The relay's error is not this space's fault line while it syncs:
    // the LAN's latest warning takes that place, the relay's text follows
    // as a note.
    if (status.lan_warning) parts.push(errorLine(status.lan_warning));
    parts.push(note('sync.lanRelayDown', undefined, 'sync-dim'));
    if (status.error) parts.push(el('div', 'sync-dim', status.error));
  } else if (status.error) {
    parts.push(errorLine(status.error));
  }
  parts.push(actions(
    button('sync.addDevice', () => startPairing(ctx), { go: true }),
    button('devices.entry', () => ctx.go('devices')),
    button('sync.viewRecovery', () => ctx.go('recovery'))));
  parts.push(spacesRow(ctx), actions(button('sync.advanced', () => ctx.go('advanced'))), updateRow());
  return parts;
}

export function pairPage(ctx) {
  const { state } = ctx;
  const status = ctx.status();
  const server = status && status.server_url ? status.server_url : null;
  const parts = [];
  if (state.pairCode) {
    if (server) parts.push(note('sync.serverKv', { url: server }, 'sync-kv'));
    // After a failure the code can no longer be used: it stays for the
    // user to compare with what was typed, struck through, without its QR
    // code, which a scanner would still read.
    parts.push(el('div', state.pairFailed ? 'sync-code sync-code--spent' : 'sync-code', state.pairCode));
    if (server && !state.pairFailed) {
      const box = el('div', 'sync-qr');
      box.append(qrSvg(pairPayload(server, state.pairCode)));
      parts.push(box);
    }
  }
  parts.push(state.pairFailed ? errorLine(state.pairMessage) : el('div', 'sync-note', state.pairMessage));
  const seatsFull = state.pairFailed && state.pairMessage.includes(SEATS_FULL_MARKER);
  parts.push(actions(
    seatsFull ? button('devices.entry', () => ctx.go('devices')) : null,
    button('sync.close', () => ctx.close())));
  return parts;
}

export function advancedPage(ctx) {
  const status = ctx.status();
  const parts = [];
  if (status && status.configured) {
    parts.push(note('sync.serverKv', { url: status.server_url || '' }, 'sync-kv'));
    parts.push(actions(button('sync.changeServer', () => ctx.go('server'))));
  }
  parts.push(actions(button('sync.back', () => ctx.go('home'))));
  return parts;
}
