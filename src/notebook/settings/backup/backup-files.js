// The backup list of the pane: the files in the backup folder, each with
// a button that decrypts and checks it completely.
import { invoke, translate } from '/theme-mode/theme-mode.js';
import { el } from '../../../shared/dom.js';
import { button, errorText, messageLine, settingRow } from './backup-parts.js';
import { localTime, sizeText } from './backup-text.js';

function setState(state, text, kind) {
  state.textContent = text;
  state.classList.toggle('ok', kind === 'ok');
  state.classList.toggle('err', kind === 'err');
}

function fileItem(entry) {
  const item = el('div', 'bkup-item');
  item.dataset.path = entry.path;
  const hasTime = entry.modified_ms !== null && entry.modified_ms !== undefined;
  const meta = el('span', 'bkup-item-meta',
    sizeText(entry.bytes) + (hasTime ? ' · ' + localTime(entry.modified_ms) : ''));
  const state = el('span', 'bkup-item-state', translate('backup.listUnverified'));
  const verify = button(translate('backup.listVerify'));
  verify.dataset.act = 'verify';
  verify.addEventListener('click', async () => {
    verify.disabled = true;
    setState(state, translate('backup.listVerifying'));
    try {
      const checked = await invoke('backup_verify', { path: entry.path });
      setState(state, translate('backup.listOk', {
        space: checked.space_name || checked.space_id,
        size: sizeText(checked.plain_bytes),
      }), 'ok');
    } catch (error) {
      setState(state, errorText(error), 'err');
    }
    verify.disabled = false;
  });
  item.append(el('span', 'bkup-item-name', entry.file_name), meta, state, verify);
  return item;
}

export function fileList() {
  const reload = button(translate('backup.listReload'));
  reload.dataset.act = 'list-reload';
  const { row } = settingRow('backup.listName', 'backup.listDesc', reload);
  const out = el('div', 'bkup-out bkup-list');
  row.append(out);

  async function load() {
    reload.disabled = true;
    out.replaceChildren(messageLine(translate('common.loading')));
    try {
      const entries = await invoke('backup_list', {});
      out.replaceChildren(...(Array.isArray(entries) && entries.length > 0
        ? entries.map(fileItem)
        : [messageLine(translate('backup.listEmpty'))]));
    } catch (error) {
      out.replaceChildren(messageLine(errorText(error), 'err'));
    }
    reload.disabled = false;
  }
  reload.addEventListener('click', load);
  load();
  return row;
}
