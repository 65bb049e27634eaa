// The space menu's inline forms: new space and rename (one name field),
// join (server address and pairing code, with the join's progress), and
// reset (a warning and a confirmation). Each shows the back end's refusal
// as sent in its error line and stays usable.
import {
  MAIN_SPACE, bottomToast, cancelJoin, createSpace, currentSpace, joinSpace, listen,
  renameSpace, resetSpace, spaceDisplayName, translate,
} from '/theme-mode/theme-mode.js';
import { refreshSpaceEntry, switchToSpace } from './space-entry.js';
import { hasUnsavedInput } from './unsaved-input.js';
import { remountView } from './views.js';
import { el } from '/shared/dom.js';
import { DEFAULT_SYNC_SERVER } from '../sync/default-server.js';

const BYTES_PER_MB = 1048576;

// The join that runs (at most one, it outlives the menu): its attempt id
// and, while its form is shown, the elements that follow its progress.
let join = null; // { attemptId, status, joinButton, cancelButton }

function field(placeholderKey, value = '') {
  const input = el('input');
  input.type = 'text';
  input.spellcheck = false;
  input.autocomplete = 'off';
  input.placeholder = translate(placeholderKey);
  input.value = value;
  return input;
}

function button(labelKey, onClick) {
  const node = el('button', 'space-form-btn', translate(labelKey));
  node.type = 'button';
  node.addEventListener('click', onClick);
  return node;
}

// The form's frame; typed keys stay inside it (the views' hotkeys don't
// see them; Escape has closed the menu before it gets here).
function form() {
  const box = el('div', 'space-form');
  box.addEventListener('keydown', (event) => event.stopPropagation());
  box.addEventListener('keyup', (event) => event.stopPropagation());
  return box;
}

function errorLine() {
  return el('div', 'space-err space-form-err');
}

// New space ("create") or rename of the current space ("rename").
export function nameForm(mode, closeMenu) {
  const box = form();
  const input = field(mode === 'create' ? 'notebook.newSpacePh' : 'notebook.renameSpacePh');
  const err = errorLine();
  let busy = false;
  input.addEventListener('keydown', async (event) => {
    if (event.key !== 'Enter' || event.isComposing || busy) return;
    event.preventDefault();
    busy = true;
    input.disabled = true;
    err.textContent = '';
    const name = input.value;
    try {
      if (mode === 'create') {
        const space = await createSpace(name);
        closeMenu();
        await switchToSpace(space.id);
        bottomToast(translate('notebook.spaceCreated'));
      } else {
        await renameSpace(currentSpace(), name);
        closeMenu();
        await refreshSpaceEntry();
      }
    } catch (error) {
      input.disabled = false;
      err.textContent = String(error);
      input.focus();
    } finally {
      busy = false;
    }
  });
  box.append(input, err);
  return box;
}

function progressText(payload) {
  const phase = payload && payload.phase;
  if (phase === 'booting' && Number(payload.total) > 0) {
    const mb = (bytes) => (Number(bytes) / BYTES_PER_MB).toFixed(1);
    return translate('notebook.joinBootingProgress', { received: mb(payload.received), total: mb(payload.total) });
  }
  const keys = {
    preparing: 'notebook.joinPreparing',
    pairing: 'notebook.joinPairing',
    booting: 'notebook.joinBooting',
    publishing: 'notebook.joinPublishing',
    integrating: 'notebook.joinIntegrating',
  };
  return keys[phase] ? translate(keys[phase]) : String(phase);
}

// Follows "join-progress" of the running attempt; registered once at start.
export function listenJoinProgress() {
  return listen('join-progress', ({ payload }) => {
    if (!join || !payload || payload.attempt_id !== join.attemptId) return;
    if (join.status && join.status.isConnected) join.status.textContent = progressText(payload);
  });
}

function newAttemptId() {
  return Date.now() + '-' + Math.random().toString(36).slice(2, 10);
}

async function runJoin(serverUrl, code, status, joinButton, cancelButton, closeMenu) {
  const attemptId = newAttemptId();
  join = { attemptId, status, joinButton, cancelButton };
  status.textContent = translate('notebook.joinPreparing');
  joinButton.disabled = true;
  let outcome;
  try {
    outcome = await joinSpace(serverUrl, code, attemptId);
  } catch (error) {
    const shown = join;
    join = null;
    if (shown.status.isConnected) shown.status.textContent = String(error);
    shown.joinButton.disabled = false;
    return;
  }
  const shown = join;
  join = null;
  if (outcome && outcome.kind === 'integrated') {
    const warnings = Array.isArray(outcome.warnings) ? outcome.warnings : [];
    const warn = warnings.length ? translate('notebook.joinWarnSuffix', { warnings: warnings.join(';') }) : '';
    const name = spaceDisplayName(outcome.space);
    closeMenu();
    await refreshSpaceEntry();
    if (hasUnsavedInput()) {
      bottomToast(translate('notebook.joinedStay', { name, warn }));
    } else {
      bottomToast(translate('notebook.joined', { name, warn }));
      await switchToSpace(outcome.space.id);
    }
    return;
  }
  // Joined but not set up: the space appears after a restart.
  const text = String((outcome && outcome.error) || '');
  bottomToast(text);
  if (shown.status.isConnected) shown.status.textContent = text;
  shown.cancelButton.textContent = translate('notebook.close');
  shown.cancelButton.dataset.closes = '1';
}

// Joining a space of the user's account by its pairing code.
export function joinForm(current, closeMenu) {
  const box = form();
  const suggested = current && current.status && current.status.server_url;
  const server = field('notebook.joinServerPh', suggested || DEFAULT_SYNC_SERVER);
  const code = field('notebook.joinCodePh');
  const status = errorLine();
  const row = el('div', 'space-form-actions');
  const joinButton = button('notebook.join', () => {
    const serverUrl = server.value.trim();
    const pairing = code.value.trim();
    if (!serverUrl || !pairing || join) return;
    runJoin(serverUrl, pairing, status, joinButton, cancelButton, closeMenu);
  });
  const cancelButton = button('notebook.cancel', () => {
    if (join && !cancelButton.dataset.closes) cancelJoin().catch(() => {});
    else closeMenu();
  });
  // A join that outlived an earlier menu: this form follows it now.
  if (join) {
    join.status = status;
    join.joinButton = joinButton;
    join.cancelButton = cancelButton;
    joinButton.disabled = true;
  }
  for (const input of [server, code]) {
    input.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' || event.isComposing) return;
      event.preventDefault();
      joinButton.click();
    });
  }
  row.append(joinButton, cancelButton);
  box.append(server, code, row, status);
  return box;
}

// Resetting the current space: all of its data on this device goes.
export function resetForm(current, closeMenu) {
  const box = form();
  const synced = !!(current && current.status && current.status.configured);
  const warning = el('div', 'space-form-warn', translate(synced ? 'notebook.resetWarnSynced' : 'notebook.resetWarnLocalOnly'));
  const err = errorLine();
  const row = el('div', 'space-form-actions');
  let busy = false;
  const confirm = button('notebook.resetConfirm', async () => {
    if (busy) return;
    busy = true;
    confirm.disabled = true;
    err.textContent = '';
    const spaceId = currentSpace();
    try {
      await resetSpace(spaceId);
    } catch (error) {
      err.textContent = String(error);
      busy = false;
      confirm.disabled = false;
      return;
    }
    closeMenu();
    if (spaceId !== MAIN_SPACE) {
      await switchToSpace(MAIN_SPACE);
    } else {
      await refreshSpaceEntry();
      remountView();
    }
  });
  confirm.classList.add('danger');
  const cancel = button('notebook.cancel', closeMenu);
  row.append(confirm, cancel);
  box.append(warning, row, err);
  return box;
}
