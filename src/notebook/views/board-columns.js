// The board's column manager: a modal panel over the notebook that lists the
// task columns of the current space and, while the back end's custom-column
// gate allows it, adds, renames, reorders (drag and drop) and deletes them.
//
// One manager at a time. Its state lives from open to close: the overlay,
// the board's change callback, the row being dragged and the number of the
// newest load. Loads may overlap: each takes a number, and a reply whose
// load is no longer the newest, or whose manager was closed meanwhile, is
// dropped. Every accepted change calls the callback and loads again; a
// refused one shows the back end's sentence as sent and changes nothing.
// Page thread only.
import { invokeScoped, translate } from '/theme-mode/theme-mode.js';
import { columnDisplayName, shownColumns } from '../kit/columns.js';
import { el } from '/shared/dom.js';

let manager = null;
let loadCount = 0;

const errorText = (error) => (error && error.message ? error.message : String(error));

/** Opens the column manager and loads it; onChange runs after every change
 *  the back end accepted. Does nothing while it is already open. */
export function openColumnManager(onChange) {
  if (manager) return;
  const overlay = el('div', 'bcm-overlay');
  const panel = el('div', 'bcm-panel');
  panel.setAttribute('role', 'dialog');
  panel.setAttribute('aria-modal', 'true');
  panel.setAttribute('aria-label', translate('cols.title'));
  overlay.append(panel);
  const m = {
    overlay,
    panel,
    onChange: typeof onChange === 'function' ? onChange : null,
    dragId: null,
    loadNo: 0,
    list: null,
    err: null,
    onKey: (event) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      closeColumnManager();
    },
  };
  // Only a press on the veil itself closes: presses inside the panel bubble
  // up to the overlay with the panel's element as their target.
  overlay.addEventListener('mousedown', (event) => {
    if (event.target === overlay) closeColumnManager();
  });
  panel.append(titleLine());
  manager = m;
  document.body.append(overlay);
  document.addEventListener('keydown', m.onKey);
  load(m);
}

/** Closes the column manager if it is open and forgets its state. */
export function closeColumnManager() {
  const m = manager;
  if (!m) return;
  manager = null;
  document.removeEventListener('keydown', m.onKey);
  m.overlay.remove();
  m.onChange = null;
  m.dragId = null;
}

/** The notice shown while the gate refuses column changes: the gate's own
 *  reason (or a generic one), and for devices that are behind, what to do. */
export function shutNotice(gate) {
  const box = el('div', 'bcm-shut');
  const reason = gate && typeof gate.reason === 'string' && gate.reason !== '' ? gate.reason : translate('cols.shutUnknown');
  box.append(el('div', 'bcm-why', reason));
  if (gate && gate.blocked_by === 'peers') box.append(el('div', 'bcm-tip', translate('cols.peersTip')));
  return box;
}

const isCurrent = (m, loadNo) => manager === m && m.loadNo === loadNo;

function titleLine() {
  return el('h2', 'bcm-title', translate('cols.title'));
}

async function load(m) {
  loadCount += 1;
  const loadNo = loadCount;
  m.loadNo = loadNo;
  let columns;
  let gate;
  try {
    [columns, gate] = await Promise.all([invokeScoped('list_board_columns'), invokeScoped('board_column_gate')]);
  } catch (error) {
    if (isCurrent(m, loadNo)) showLoadFailure(m, errorText(error));
    return;
  }
  if (!isCurrent(m, loadNo)) return;
  try {
    render(m, columns, gate);
  } catch (error) {
    showLoadFailure(m, errorText(error));
  }
}

function showLoadFailure(m, text) {
  m.list = null;
  m.err = null;
  m.panel.replaceChildren(titleLine(), el('p', 'bcm-err', translate('cols.loadFailed', { msg: text })));
}

// Builds the whole panel first and swaps it in at once, so a column that
// can't be named leaves the previous panel standing for the failure text.
function render(m, columns, gate) {
  const allowed = Boolean(gate) && gate.can_manage === true;
  const list = el('div', allowed ? 'bcm-list movable' : 'bcm-list');
  for (const column of shownColumns(columns)) list.append(columnRow(m, column, allowed));
  const err = el('p', 'bcm-err');
  err.setAttribute('role', 'alert');
  err.hidden = true;
  const parts = [titleLine(), el('p', 'bcm-hint', translate('cols.hint'))];
  if (!allowed) parts.push(shutNotice(gate));
  parts.push(list, err);
  if (allowed) parts.push(newColumnRow(m));
  m.list = list;
  m.err = err;
  m.dragId = null;
  m.panel.replaceChildren(...parts);
}

function showError(m, text) {
  if (!m.err) return;
  m.err.textContent = text;
  m.err.hidden = false;
}

function clearError(m) {
  if (!m.err) return;
  m.err.textContent = '';
  m.err.hidden = true;
}

// Sends one column change. A refusal goes to the error line and leaves the
// panel as it is; an accepted change refreshes the board and the panel.
// Resolves true when the change was accepted.
async function change(m, name, args) {
  try {
    await invokeScoped(name, args);
  } catch (error) {
    if (manager === m) showError(m, errorText(error));
    return false;
  }
  if (manager !== m) return true;
  clearError(m);
  if (m.onChange) {
    try {
      m.onChange();
    } catch (error) {
      console.error('column manager: the change callback failed', error);
    }
  }
  load(m);
  return true;
}

function button(key, extraClass) {
  const b = el('button', extraClass ? `bcm-btn ${extraClass}` : 'bcm-btn', translate(key));
  b.type = 'button';
  return b;
}

// A button's click does its job and goes no further than the button.
function onPress(b, action) {
  b.addEventListener('click', (event) => {
    event.stopPropagation();
    action();
  });
}

function columnRow(m, column, allowed) {
  const deleted = column.deleted === true;
  const row = el('div', deleted ? 'bcm-col gone' : 'bcm-col');
  row.dataset.col = column.id;
  const head = el('div', 'bcm-col-head');
  const name = columnDisplayName(column);
  const live = allowed && !deleted;
  if (live) head.append(dragHandle(m, row));
  const nameNode = el('span', 'bcm-col-name', name);
  nameNode.title = name;
  head.append(nameNode);
  if (deleted) head.append(el('span', 'bcm-col-gone', translate('cols.deleted')));
  const count = Number(column.live_items) || 0;
  head.append(el('span', 'bcm-col-count', translate('cols.count', { n: count })));
  if (live) {
    const acts = el('div', 'bcm-col-acts');
    showActions(m, row, acts, column, name);
    head.append(acts);
  }
  row.append(head);
  if (allowed) acceptDrops(m, row);
  return row;
}

function showActions(m, row, acts, column, name) {
  const rename = button('cols.rename');
  onPress(rename, () => openRename(m, row, column, name));
  acts.replaceChildren(rename);
  if (column.deletable !== true) return;
  const remove = button('cols.delete', 'danger');
  const count = Number(column.live_items) || 0;
  if (count > 0) {
    remove.disabled = true;
    remove.title = translate('cols.deleteBlocked', { n: count });
  }
  onPress(remove, () => askDelete(m, row, acts, column, name));
  acts.append(remove);
}

function askDelete(m, row, acts, column, name) {
  const yes = button('cols.deleteYes', 'danger');
  const cancel = button('cols.cancel');
  onPress(cancel, () => showActions(m, row, acts, column, name));
  onPress(yes, () => {
    yes.disabled = true;
    change(m, 'delete_board_column', { id: column.id }).then((accepted) => {
      if (!accepted && manager === m) showActions(m, row, acts, column, name);
    });
  });
  acts.replaceChildren(el('span', 'bcm-col-q', translate('cols.deleteQ')), yes, cancel);
}

function openRename(m, row, column, name) {
  const open = row.querySelector('.bcm-col-edit .bcm-col-input');
  if (open) {
    open.focus();
    return;
  }
  const edit = el('div', 'bcm-col-edit');
  const input = el('input', 'bcm-col-input');
  input.type = 'text';
  input.value = name;
  input.autocomplete = 'off';
  input.spellcheck = false;
  input.setAttribute('aria-label', translate('cols.rename'));
  const save = button('cols.save');
  const cancel = button('cols.cancel');
  const closeEditor = () => edit.remove();
  const submit = () => {
    const title = input.value.trim();
    if (title === '') {
      showError(m, translate('cols.emptyName'));
      return;
    }
    if (title === name) {
      closeEditor();
      return;
    }
    change(m, 'rename_board_column', { id: column.id, title });
  };
  input.addEventListener('keydown', (event) => {
    if (event.isComposing) return;
    if (event.key === 'Enter') {
      event.preventDefault();
      submit();
    } else if (event.key === 'Escape') {
      // The editor takes this Escape; the manager stays open.
      event.preventDefault();
      event.stopPropagation();
      closeEditor();
    }
  });
  onPress(save, submit);
  onPress(cancel, closeEditor);
  edit.append(input, save, cancel);
  row.append(edit);
  input.focus();
  input.select();
}

function newColumnRow(m) {
  const box = el('div', 'bcm-new');
  const input = el('input', 'bcm-col-input');
  input.type = 'text';
  input.placeholder = translate('cols.newPlaceholder');
  input.autocomplete = 'off';
  input.spellcheck = false;
  const add = button('cols.add');
  const submit = () => {
    const title = input.value.trim();
    if (title === '') {
      showError(m, translate('cols.emptyName'));
      return;
    }
    change(m, 'create_board_column', { title }).then((accepted) => {
      if (accepted) input.value = '';
    });
  };
  input.addEventListener('keydown', (event) => {
    if (event.isComposing || event.key !== 'Enter') return;
    event.preventDefault();
    submit();
  });
  onPress(add, submit);
  box.append(input, add);
  return box;
}

// ---- Reordering by drag and drop ----

function dragHandle(m, row) {
  const handle = el('span', 'bcm-col-drag', '⠿');
  handle.title = translate('cols.dragHint');
  handle.draggable = true;
  handle.addEventListener('dragstart', (event) => {
    m.dragId = row.dataset.col;
    row.classList.add('dragging');
    if (event.dataTransfer) {
      event.dataTransfer.effectAllowed = 'move';
      event.dataTransfer.setData('text/plain', m.dragId);
      const box = row.getBoundingClientRect();
      event.dataTransfer.setDragImage(row, event.clientX - box.left, event.clientY - box.top);
    }
  });
  handle.addEventListener('dragend', () => {
    m.dragId = null;
    row.classList.remove('dragging');
    clearDropMarks(m, null);
  });
  return handle;
}

function clearDropMarks(m, except) {
  if (!m.list) return;
  for (const other of m.list.querySelectorAll('.drop-before, .drop-after')) {
    if (other !== except) other.classList.remove('drop-before', 'drop-after');
  }
}

function acceptDrops(m, row) {
  const isTarget = () => m.dragId !== null && row.dataset.col !== m.dragId;
  row.addEventListener('dragover', (event) => {
    if (!isTarget()) return;
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = 'move';
    const box = row.getBoundingClientRect();
    const before = event.clientY < box.top + box.height / 2;
    clearDropMarks(m, row);
    row.classList.toggle('drop-before', before);
    row.classList.toggle('drop-after', !before);
  });
  row.addEventListener('dragleave', (event) => {
    if (event.relatedTarget && row.contains(event.relatedTarget)) return;
    row.classList.remove('drop-before', 'drop-after');
  });
  row.addEventListener('drop', (event) => {
    if (!isTarget()) return;
    event.preventDefault();
    const after = row.classList.contains('drop-after');
    const dragged = m.dragId;
    clearDropMarks(m, null);
    const order = Array.from(m.list.children, (child) => child.dataset.col);
    const move = reorderMove(order, dragged, row.dataset.col, after);
    if (move) change(m, 'reorder_board_column', move);
  });
}

// The reorder command for dropping `dragged` before or after `target`, with
// the ids of the rows as shown; null when nothing would move.
function reorderMove(order, dragged, target, after) {
  const rest = order.filter((id) => id !== dragged);
  const at = rest.indexOf(target);
  if (at < 0) return null;
  const prevId = after ? target : (rest[at - 1] ?? null);
  const nextId = after ? (rest[at + 1] ?? null) : target;
  const own = order.indexOf(dragged);
  if (own < 0) return null;
  const ownPrev = order[own - 1] ?? null;
  const ownNext = order[own + 1] ?? null;
  if (ownPrev === prevId && ownNext === nextId) return null;
  return { id: dragged, prevId, nextId };
}
