// The device roster page of the sync panel: the account's devices as the
// last status of the space carries them, with their names, badges and
// ids, and the administration actions behind a confirmation. Its commands
// go to the space the page was opened for; their results are drawn only
// while that space is still in front.
import { copyText, invokePinned, translate } from '/theme-mode/theme-mode.js';
import { el } from '../../shared/dom.js';
import { loadAliases, rosterAlias } from '../kit/device-alias.js';
import { markRemovedHere, rosterOf, statusOf } from './sync-book.js';
import { noticeToast } from './notice-toast.js';
import { idHead, shortIds } from './short-ids.js';
import { actions, errorLine, errorText } from './panel-parts.js';

export function freshRosterState() {
  return {
    space: null,
    pending: null, // { device, action: "leave" | "remove" | "grant" | "revoke" }
    unfolded: null,
    busy: false,
    actionError: '',
    refreshing: false,
    refreshError: '',
  };
}

const COMMAND_ACTION = { leave: 'Remove', remove: 'Remove', grant: 'GrantAdmin', revoke: 'RevokeAdmin' };

const CONFIRM = {
  leave: { question: 'devices.leaveQ', lines: ['devices.leaveL1', 'devices.leaveL2', 'devices.leaveL3'], yes: 'devices.leaveYes' },
  remove: { question: 'devices.removeQ', lines: ['devices.removeL1', 'devices.removeL2', 'devices.removeL3', 'devices.removeL4'], yes: 'devices.removeYes' },
  grant: { question: 'devices.grantQ', lines: ['devices.grantL1'], yes: 'devices.ok' },
  revoke: { question: 'devices.revokeQ', lines: ['devices.revokeL1'], yes: 'devices.ok' },
};

const DONE_TOAST = {
  remove: 'devices.removedToast', grant: 'devices.grantedToast', revoke: 'devices.revokedToast',
};

function headerButton(text, onClick, danger = false) {
  const node = el('button', danger ? 'hbtn dev-danger' : 'hbtn', text);
  node.type = 'button';
  node.addEventListener('click', onClick);
  return node;
}

// The roster page, as the panel's "devices" page: opening it (the first
// draw for a fresh state) starts a refresh and loads the aliases.
export function devicesPage(ctx) {
  const rs = ctx.state.roster;
  if (rs.space === null) {
    rs.space = ctx.space();
    const space = rs.space;
    refreshRoster(ctx, false);
    loadAliases(space).then(() => {
      if (ctx.alive() && ctx.state.page === 'devices' && ctx.space() === space) ctx.redraw();
    }, (error) => console.error('device_identity:', error));
  }
  return rosterContent(ctx);
}

function inFront(ctx, space) {
  return ctx.alive() && ctx.space() === space;
}

function refreshRoster(ctx, draw = true) {
  const rs = ctx.state.roster;
  if (rs.refreshing) return;
  const space = rs.space;
  rs.refreshing = true;
  rs.refreshError = '';
  if (draw) ctx.redraw();
  invokePinned(space, 'sync_roster_refresh', {}).then(() => {
    rs.refreshError = '';
  }, (error) => {
    rs.refreshError = errorText(error);
  }).then(() => {
    rs.refreshing = false;
    if (inFront(ctx, space) && ctx.state.roster === rs && ctx.state.page === 'devices') ctx.redraw();
  });
}

function perform(ctx, device, kind, name) {
  const rs = ctx.state.roster;
  if (rs.busy) return;
  const space = rs.space;
  rs.busy = true;
  rs.actionError = '';
  ctx.redraw();
  invokePinned(space, 'sync_device_admin', { deviceId: device, action: COMMAND_ACTION[kind] }).then(() => {
    if (COMMAND_ACTION[kind] === 'Remove') markRemovedHere(space, device);
    rs.pending = null;
    if (kind === 'leave') noticeToast(translate('devices.leftToast'));
    else noticeToast(translate(DONE_TOAST[kind], { name }));
  }, (error) => {
    rs.actionError = errorText(error);
  }).then(() => {
    rs.busy = false;
    if (inFront(ctx, space) && ctx.state.roster === rs && ctx.state.page === 'devices') ctx.redraw();
  });
}

function actionRow(ctx) {
  const rs = ctx.state.roster;
  const refresh = headerButton(translate(rs.refreshing ? 'devices.refreshing' : 'devices.refresh'), () => refreshRoster(ctx));
  refresh.disabled = rs.refreshing;
  return actions(refresh, headerButton(translate('sync.back'), () => ctx.go('home')));
}

function rosterContent(ctx) {
  const rs = ctx.state.roster;
  const status = statusOf(rs.space);
  const roster = rosterOf(status);
  const refreshErr = errorLine(rs.refreshError, 'dev-refresh-err');
  if (!roster) {
    const waiting = el('div', 'sync-note', translate(rs.refreshing ? 'devices.loading' : 'devices.unavailable'));
    return [waiting, refreshErr, actionRow(ctx)];
  }
  const me = status.device_id;
  const ids = roster.map((entry) => String(entry.device));
  const shorts = shortIds(ids);
  const admins = roster.filter((entry) => entry.admin === true).length;
  const meAdmin = roster.some((entry) => String(entry.device) === me && entry.admin === true);
  const parts = [];
  if (admins === 0) parts.push(el('div', 'sync-warn', translate('devices.noAdmin')));
  else if (admins === 1 && roster.length >= 2) parts.push(el('div', 'sync-note', translate('devices.oneAdminHint')));
  const ordered = roster.slice().sort((a, b) => {
    const ia = String(a.device);
    const ib = String(b.device);
    if (ia === me) return -1;
    if (ib === me) return 1;
    return ia < ib ? -1 : ia > ib ? 1 : 0;
  });
  const list = el('div', 'dev-list');
  for (const entry of ordered) {
    list.append(deviceRow(ctx, {
      id: String(entry.device),
      admin: entry.admin === true,
      mine: String(entry.device) === me,
      short: shorts.get(String(entry.device)),
      manageable: admins > 0,
      meAdmin,
    }));
  }
  parts.push(list, errorLine(rs.actionError, 'dev-act-err'), refreshErr, actionRow(ctx));
  return parts;
}

function deviceRow(ctx, device) {
  const rs = ctx.state.roster;
  const alias = rosterAlias(rs.space, device.id);
  const name = alias || device.short;
  const row = el('div', 'dev-row');
  row.dataset.device = device.id;
  const head = el('div', 'dev-head');
  head.append(el('span', 'dev-name', name));
  if (device.mine) head.append(el('span', 'dev-badge', translate('devices.badgeThis')));
  if (device.admin) head.append(el('span', 'dev-badge dev-badge--admin', translate('devices.badgeAdmin')));
  row.append(head, idLine(ctx, device));

  if (rs.pending && rs.pending.device === device.id) {
    row.append(confirmation(ctx, device, rs.pending.action, name));
    return row;
  }
  if (!device.manageable) return row;
  const choose = (action) => () => {
    rs.pending = { device: device.id, action };
    rs.actionError = '';
    ctx.redraw();
  };
  const acts = el('div', 'dev-acts');
  if (device.mine) {
    acts.append(headerButton(translate('devices.leave'), choose('leave'), true));
  } else if (device.meAdmin) {
    acts.append(
      headerButton(translate(device.admin ? 'devices.revokeAdmin' : 'devices.grantAdmin'), choose(device.admin ? 'revoke' : 'grant')),
      headerButton(translate('devices.remove'), choose('remove'), true));
  }
  if (acts.childElementCount > 0) row.append(acts);
  return row;
}

function idLine(ctx, device) {
  const rs = ctx.state.roster;
  const unfolded = rs.unfolded === device.id;
  const line = el('div', 'dev-idline');
  const id = el('button', 'dev-id', unfolded ? device.id : device.short + '…');
  id.type = 'button';
  id.title = translate(unfolded ? 'devices.idCollapse' : 'devices.idExpand');
  id.addEventListener('click', () => {
    rs.unfolded = unfolded ? null : device.id;
    ctx.redraw();
  });
  line.append(id);
  if (unfolded) {
    line.append(headerButton(translate('devices.copyId'), async () => {
      const copied = await copyText(device.id);
      noticeToast(translate(copied ? 'devices.idCopied' : 'devices.copyFailed'));
    }));
  }
  return line;
}

function confirmation(ctx, device, action, name) {
  const rs = ctx.state.roster;
  const spec = CONFIRM[action];
  const box = el('div', 'dev-confirm');
  box.append(el('div', 'dev-confirm-q', translate(spec.question, action === 'leave' ? undefined : { name })));
  box.append(el('div', 'dev-confirm-id', device.id));
  const list = el('ul', 'dev-confirm-list');
  for (const key of spec.lines) list.append(el('li', '', translate(key)));
  box.append(list);
  const toastName = rosterAlias(rs.space, device.id) || idHead(device.id);
  const yes = headerButton(translate(spec.yes), () => perform(ctx, device.id, action, toastName), true);
  const no = headerButton(translate('devices.cancel'), () => {
    rs.pending = null;
    ctx.redraw();
  });
  yes.disabled = rs.busy;
  no.disabled = rs.busy;
  const acts = el('div', 'dev-acts');
  acts.append(yes, no);
  box.append(acts);
  return box;
}
