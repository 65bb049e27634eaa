// The hotkeys pane of the settings: one row per global hotkey with its
// accelerator and a "change" button that records a new one. While a row
// records, a capture listener on the window takes every key press before
// any other handler of the page (the panel's Escape and the zoom keys
// included), so the panel stays open until the recording ends.
import { invoke, translate } from '/theme-mode/theme-mode.js';
import { el } from '../../shared/dom.js';
import { hotkeyLabel, onMac } from '../../shared/hotkey-label.js';
import { recordedPress } from './accelerator.js';

const ROWS = [
  { which: 'capture', name: 'settings.captureWin', desc: 'settings.captureWinDesc' },
  { which: 'notebook', name: 'settings.notebookWin', desc: 'settings.notebookWinDesc' },
];

function setMessage(line, text, kind) {
  line.textContent = text;
  line.classList.toggle('ok', kind === 'ok');
  line.classList.toggle('err', kind === 'err');
}

// Builds the pane from the current hotkeys ({capture, notebook}); returns
// {pane, stopRecording, isRecording}.
export function buildHotkeysPane(initialHotkeys) {
  const mac = onMac();
  let hotkeys = { ...initialHotkeys };
  let recording = null; // { which, remove }
  const rows = new Map();
  const shown = (which) => hotkeyLabel(hotkeys[which] || '', mac);

  const pane = el('div', 'settings-pane');
  pane.dataset.cat = 'hotkeys';
  pane.append(
    el('div', 'settings-title', translate('settings.hotkeysTitle')),
    el('div', 'settings-sub', translate('settings.hotkeysIntro')));

  function stopRecording() {
    if (!recording) return;
    const { which, remove } = recording;
    recording = null;
    remove();
    const row = rows.get(which);
    row.combo.classList.remove('recording');
    row.combo.textContent = shown(which);
  }

  async function save(which, accel) {
    const row = rows.get(which);
    row.combo.textContent = '…';
    try {
      const answer = await invoke('set_hotkey', { which, accel });
      hotkeys = { capture: answer.capture, notebook: answer.notebook };
      row.combo.textContent = shown(which);
      setMessage(row.message, translate('settings.hotkeyUpdated'), 'ok');
    } catch (error) {
      row.combo.textContent = shown(which);
      setMessage(row.message, String(error), 'err');
    }
  }

  function startRecording(which) {
    stopRecording();
    const row = rows.get(which);
    row.combo.classList.add('recording');
    row.combo.textContent = translate('settings.pressNewHotkey');
    setMessage(row.message, '', null);
    // The button keeps no focus, so no key of the recording presses it.
    row.change.blur();
    const onKey = (event) => {
      event.preventDefault();
      event.stopImmediatePropagation();
      const outcome = recordedPress(event, mac);
      if (outcome.cancel) {
        stopRecording();
      } else if (outcome.error) {
        setMessage(row.message, translate(outcome.error), 'err');
      } else if (outcome.accel) {
        stopRecording();
        save(which, outcome.accel);
      }
    };
    window.addEventListener('keydown', onKey, true);
    recording = { which, remove: () => window.removeEventListener('keydown', onKey, true) };
  }

  for (const entry of ROWS) {
    const row = el('div', 'hkset-row');
    row.dataset.which = entry.which;
    const combo = el('span', 'hkset-combo', shown(entry.which));
    const change = el('button', 'hkset-change', translate('settings.change'));
    change.type = 'button';
    change.addEventListener('click', () => startRecording(entry.which));
    const keys = el('div', 'hkset-keys');
    keys.append(combo, change);
    const message = el('div', 'hkset-msg');
    row.append(
      el('div', 'hkset-name', translate(entry.name)), keys,
      el('div', 'hkset-desc', translate(entry.desc)), message);
    rows.set(entry.which, { combo, change, message });
    pane.append(row);
  }
  pane.append(el('div', 'settings-foot', translate(mac ? 'settings.recordHintMac' : 'settings.recordHint')));

  return { pane, stopRecording, isRecording: () => recording !== null };
}
