// The sync panel's building blocks: notes, error lines, buttons, fields
// and the action row. Every text goes in as text.
import { translate } from '/theme-mode/theme-mode.js';
import { el } from '../../shared/dom.js';

export function note(key, vars, className = 'sync-note') {
  return el('div', className, translate(key, vars));
}

// An error line; empty, it takes no room.
export function errorLine(text = '', extra = '') {
  return el('div', extra ? 'sync-err ' + extra : 'sync-err', text);
}

// A panel button: quiet, or primary with `go`, or dangerous with `danger`.
export function button(key, onClick, { go = false, danger = false, vars } = {}) {
  let className = 'sync-btn';
  if (go) className += ' go';
  if (danger) className += ' danger';
  const node = el('button', className, translate(key, vars));
  node.type = 'button';
  node.addEventListener('click', onClick);
  return node;
}

export function actions(...buttons) {
  const row = el('div', 'sync-actions');
  row.append(...buttons.filter(Boolean));
  return row;
}

// A text field of the panel; keys typed in it stay in it (Enter runs
// `onEnter`), so the views' hotkeys never see them.
export function field(placeholderKey, value, onEnter) {
  const input = el('input', 'sync-input');
  input.type = 'text';
  input.spellcheck = false;
  input.autocomplete = 'off';
  input.placeholder = translate(placeholderKey);
  input.value = value || '';
  input.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') return;
    event.stopPropagation();
    if (event.key === 'Enter' && !event.isComposing && onEnter) onEnter();
  });
  input.addEventListener('keyup', (event) => event.stopPropagation());
  return input;
}

// The text of a refusal: the back end's sentence as sent.
export function errorText(error) {
  if (error && typeof error === 'object' && 'message' in error) return String(error.message);
  return String(error);
}
