// The automatic section of the backup pane: on or off, how often and how
// many are kept, the last result, and the notes of the rotation. Broken
// automatic settings offer only their reset.
import { invoke, translate } from '/theme-mode/theme-mode.js';
import { el } from '../../../shared/dom.js';
import { button, errorText, messageLine, setMessage, settingRow } from './backup-parts.js';
import { localTimeOfStamp, periodText } from './backup-text.js';

function noteLines(notes) {
  return notes.map((note) => el('div', 'bkup-file', note.path + ' —— ' + note.why));
}

function problemLines(status, redraw) {
  const reset = button(translate('backup.autoReset'));
  reset.dataset.act = 'auto-reset';
  const { row } = settingRow('backup.autoName', null, reset);
  reset.addEventListener('click', async () => {
    reset.disabled = true;
    try {
      redraw(await invoke('backup_reset_auto', {}));
    } catch (error) {
      reset.disabled = false;
      row.append(messageLine(errorText(error), 'err'));
    }
  });
  return [
    messageLine(status.problem, 'err'),
    row,
    el('div', 'settings-foot', translate('backup.autoResetHint')),
  ];
}

function stateLines(status, redraw) {
  const enabled = status.enabled === true;
  const toggle = button(translate(enabled ? 'backup.autoOff' : 'backup.autoOn'));
  toggle.dataset.act = 'auto-toggle';
  toggle.dataset.on = enabled ? '1' : '0';
  const { row } = settingRow('backup.autoName', enabled ? 'backup.autoStateOn' : 'backup.autoStateOff', toggle);
  const message = messageLine();
  toggle.addEventListener('click', async () => {
    toggle.disabled = true;
    try {
      redraw(await invoke('backup_set_auto', { enabled: !enabled }));
    } catch (error) {
      toggle.disabled = false;
      setMessage(message, errorText(error), 'err');
    }
  });
  const lines = [
    row,
    el('div', 'bkup-note', translate('backup.autoDesc', { every: periodText(status.every_minutes), keep: status.keep })),
    el('div', 'bkup-note', translate('backup.autoManualSafe')),
    message,
  ];
  if (status.last_success_at || status.last_result) {
    lines.push(el('div', 'bkup-note bkup-auto-last', translate('backup.autoLast', {
      when: status.last_success_at ? localTimeOfStamp(status.last_success_at) : '—',
      what: status.last_result || '',
    })));
  }
  if (status.pending_notice) lines.push(messageLine(status.pending_notice, 'err'));
  const released = Array.isArray(status.released) ? status.released : [];
  if (released.length > 0) {
    lines.push(messageLine(translate('backup.releasedLead', { n: released.length }), 'err'), ...noteLines(released));
  }
  const retry = Array.isArray(status.retry) ? status.retry : [];
  if (retry.length > 0) {
    lines.push(messageLine(translate('backup.retryLead', { n: retry.length })), ...noteLines(retry));
  }
  return lines;
}

export function autoSection() {
  const section = el('div', 'bkup-auto');
  const redraw = (status) => {
    const shown = status || {};
    section.replaceChildren(...(shown.problem ? problemLines(shown, redraw) : stateLines(shown, redraw)));
  };
  section.append(messageLine(translate('common.loading')));
  invoke('backup_auto_status', {}).then(redraw, (error) => {
    section.replaceChildren(messageLine(errorText(error), 'err'));
  });
  return section;
}
