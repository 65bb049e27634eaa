// The restore block of the backup pane: a backup file and its code become
// a new space beside the others. A restore can't be cancelled from here;
// its button stays disabled until the back end answers.
import { invoke, translate } from '/theme-mode/theme-mode.js';
import { el } from '../../../shared/dom.js';
import { button, errorText, messageLine, setMessage, settingRow, textField } from './backup-parts.js';
import { localTimeOfStamp } from './backup-text.js';

function restoreForm() {
  const file = textField('backup.restoreFilePh');
  file.dataset.field = 'restore-file';
  const code = textField('backup.restoreCodePh');
  code.dataset.field = 'restore-code';
  code.autocomplete = 'off';
  const go = button(translate('backup.restoreGo'));
  go.dataset.act = 'restore-go';
  const acts = el('div', 'bkup-acts');
  acts.append(go);
  const result = messageLine();
  const warnings = el('div', 'bkup-warnings');

  async function start() {
    if (go.disabled) return;
    warnings.replaceChildren();
    if (!file.value.trim()) {
      setMessage(result, translate('backup.restoreNeedFile'), 'err');
      return;
    }
    if (!code.value.trim()) {
      setMessage(result, translate('backup.restoreNeedCode'), 'err');
      return;
    }
    go.disabled = true;
    setMessage(result, translate('backup.restoreRunning'));
    try {
      const restored = await invoke('backup_restore', { file: file.value, code: code.value });
      if (restored.integrated) {
        setMessage(result, translate('backup.restoreDone', {
          space: restored.source_space_name || translate('backup.restoreDoneUnnamed'),
          when: localTimeOfStamp(restored.created_at),
        }), 'ok');
      } else {
        setMessage(result, translate('backup.restoreOnDisk'), 'err');
      }
      const said = Array.isArray(restored.warnings) ? restored.warnings : [];
      warnings.replaceChildren(...said.map((text) => messageLine(String(text), 'err')));
    } catch (error) {
      setMessage(result, errorText(error), 'err');
    }
    go.disabled = false;
  }
  go.addEventListener('click', start);

  const parts = [
    el('div', 'settings-sub', translate('backup.restoreLead1')),
    el('div', 'settings-sub', translate('backup.restoreLead2')),
    el('div', 'settings-sub', translate('backup.restoreLead3')),
    messageLine(translate('backup.restoreLead4'), 'err'),
    file,
    code,
    el('div', 'hkset-desc', translate('backup.restoreCodeHint')),
    acts,
    result,
    warnings,
  ];
  return { parts, focus: () => file.focus() };
}

export function restoreBlock() {
  const toggle = button(translate('backup.restoreOpen'));
  toggle.dataset.act = 'restore-toggle';
  const { row } = settingRow('backup.restoreName', 'backup.restoreDesc', toggle);
  const out = el('div', 'bkup-out bkup-restore');
  toggle.addEventListener('click', () => {
    if (out.childElementCount > 0) {
      out.replaceChildren();
      toggle.textContent = translate('backup.restoreOpen');
      return;
    }
    const form = restoreForm();
    out.replaceChildren(...form.parts);
    toggle.textContent = translate('backup.restoreClose');
    form.focus();
  });
  return [row, out];
}
