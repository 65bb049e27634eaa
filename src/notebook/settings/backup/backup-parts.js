// The pieces the backup pane is built of: setting rows, buttons, message
// lines and fields, in the settings panel's classes. Every text goes in as
// text.
import { translate } from '/theme-mode/theme-mode.js';
import { el } from '../../../shared/dom.js';

export function button(text, className = 'hkset-change') {
  const node = el('button', className, text);
  node.type = 'button';
  return node;
}

// A message line ("hkset-msg"), empty unless `text` is given.
export function messageLine(text, kind) {
  const line = el('div', 'hkset-msg');
  if (text !== undefined) setMessage(line, text, kind);
  return line;
}

// `kind` is 'ok', 'err' or nothing.
export function setMessage(line, text, kind) {
  line.textContent = text;
  line.classList.toggle('ok', kind === 'ok');
  line.classList.toggle('err', kind === 'err');
}

// A setting row: the name at the left, the controls at the right end, the
// description (when it has text) on a line of its own.
export function settingRow(nameKey, descKey, ...controls) {
  const row = el('div', 'hkset-row');
  const desc = el('div', 'hkset-desc', descKey ? translate(descKey) : '');
  row.append(el('div', 'hkset-name', translate(nameKey)), ...controls, desc);
  return { row, desc };
}

// A text field of the pane; it takes the full width of its line.
export function textField(placeholderKey, value = '') {
  const input = el('input', 'alias-input bkup-input');
  input.type = 'text';
  input.spellcheck = false;
  input.placeholder = translate(placeholderKey);
  input.value = value;
  return input;
}

// Enter in `input` runs `onEnter`, Escape runs `onEscape` (when given) and
// goes no further, so the panel stays open.
export function fieldKeys(input, onEnter, onEscape) {
  input.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.isComposing) {
      event.preventDefault();
      onEnter();
    } else if (event.key === 'Escape' && onEscape) {
      event.preventDefault();
      event.stopPropagation();
      onEscape();
    }
  });
}

// The text of a failed command (the bridge rejects with the back end's
// sentence; anything else is shown as it converts).
export function errorText(error) {
  if (error && typeof error === 'object' && 'message' in error) return String(error.message);
  return String(error);
}
