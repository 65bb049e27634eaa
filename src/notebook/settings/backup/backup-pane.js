// The backup pane of the settings: setting up encrypted backups with the
// one-time backup code, the folder, a run on demand, the backup files,
// the automatic backups, clearing a blocked staging area and restoring a
// file as a new space. Every back-end failure is shown as it came.
//
// Pane state: whether a backup code is on screen and not yet confirmed or
// cancelled (the ceremony), and whether the panel has closed.
import { invoke, translate } from '/theme-mode/theme-mode.js';
import { el } from '../../../shared/dom.js';
import { autoSection } from './backup-auto.js';
import { blockedNotice } from './backup-blocked.js';
import { fileList } from './backup-files.js';
import {
  button, errorText, fieldKeys, messageLine, setMessage, settingRow, textField,
} from './backup-parts.js';
import { restoreBlock } from './backup-restore.js';
import { runRow } from './backup-run.js';

function folderRow(status) {
  let saved = status.dir;
  const field = textField('backup.dirPh', saved);
  field.dataset.field = 'dir';
  const save = button(translate('common.save'));
  save.dataset.act = 'dir-save';
  const open = button(translate('backup.openDir'));
  open.dataset.act = 'dir-open';
  const ctrls = el('div', 'alias-ctrls');
  ctrls.append(field, save, open);
  const { row } = settingRow('backup.dirName', null, ctrls);
  const message = messageLine();
  row.append(message);

  async function commit() {
    if (save.disabled) return;
    save.disabled = true;
    try {
      const answer = await invoke('backup_set_dir', { dir: field.value });
      saved = answer.dir;
      field.value = saved;
      setMessage(message, translate('backup.dirSaved'), 'ok');
    } catch (error) {
      field.value = saved;
      setMessage(message, errorText(error), 'err');
    }
    save.disabled = false;
  }
  save.addEventListener('click', commit);
  fieldKeys(field, commit);
  open.addEventListener('click', () => {
    setMessage(message, '');
    invoke('backup_open_dir', {}).catch((error) => setMessage(message, errorText(error), 'err'));
  });
  return row;
}

// Returns {body, close}: the body to put in the pane, and what the panel
// calls when it closes.
function backupBody() {
  const body = el('div', 'bkup-body');
  body.append(messageLine(translate('common.loading')));
  let ceremony = false;
  let closed = false;

  function ceremonyShown(code) {
    ceremony = true;
    const field = textField('backup.ceremonyConfirmPh');
    field.dataset.field = 'ceremony';
    field.autocomplete = 'off';
    const confirm = button(translate('backup.ceremonyConfirm'));
    confirm.dataset.act = 'ceremony-confirm';
    const cancel = button(translate('backup.ceremonyCancel'));
    cancel.dataset.act = 'ceremony-cancel';
    const acts = el('div', 'bkup-acts');
    acts.append(confirm, cancel);
    const error = messageLine();

    confirm.addEventListener('click', async () => {
      if (confirm.disabled) return;
      confirm.disabled = true;
      setMessage(error, '');
      try {
        await invoke('backup_confirm_setup', { code: field.value });
      } catch (failure) {
        confirm.disabled = false;
        setMessage(error, errorText(failure), 'err');
        return;
      }
      ceremony = false;
      load(translate('backup.ceremonyDone'));
    });
    cancel.addEventListener('click', () => {
      ceremony = false;
      invoke('backup_cancel_setup', {}).catch(() => {});
      load();
    });
    fieldKeys(field, () => confirm.click(), () => { field.value = ''; });

    body.replaceChildren(
      el('div', 'settings-sub', translate('backup.ceremonyIntro')),
      el('div', 'bkup-code', code),
      el('div', 'bkup-warn', translate('backup.ceremonyWarn')),
      field,
      acts,
      error);
    field.focus();
  }

  function notSetUp() {
    const start = button(translate('backup.setUp'));
    start.dataset.act = 'setup';
    const { row } = settingRow('backup.title', 'backup.notSet', start);
    const message = messageLine();
    row.append(message);
    start.addEventListener('click', async () => {
      start.disabled = true;
      setMessage(message, '');
      let code;
      try {
        code = await invoke('backup_begin_setup', { dir: null });
      } catch (error) {
        start.disabled = false;
        setMessage(message, errorText(error), 'err');
        return;
      }
      // A code that arrives after the panel closed is shown to no one:
      // the set-up it began must not stay pending.
      if (closed) invoke('backup_cancel_setup', {}).catch(() => {});
      else ceremonyShown(code);
    });
    return [row];
  }

  function statusBlock(status) {
    if (status.problem) {
      return [
        messageLine(translate('backup.problemLead') + status.problem, 'err'),
        el('div', 'settings-foot', translate('backup.problemHint')),
      ];
    }
    if (status.blocked) return [blockedNotice(status.blocked, draw)];
    if (!status.configured) return notSetUp();
    return [folderRow(status), runRow(draw), fileList(), autoSection()];
  }

  // Draws the body from a status; `note` (a success text) follows it.
  function draw(status, note) {
    ceremony = false;
    const shown = status || {};
    const parts = statusBlock(shown);
    // Broken backup settings hide every action, the restore too.
    if (!shown.problem) parts.push(...restoreBlock());
    if (note) parts.push(messageLine(note, 'ok'));
    body.replaceChildren(...parts);
  }

  function load(note) {
    invoke('backup_status', {}).then((status) => draw(status, note), (error) => {
      body.replaceChildren(messageLine(errorText(error), 'err'));
    });
  }

  load();
  return {
    body,
    close() {
      closed = true;
      if (!ceremony) return;
      ceremony = false;
      invoke('backup_cancel_setup', {}).catch(() => {});
    },
  };
}

// The pane of the "backup" category; `close()` cancels a ceremony still
// on screen when the panel closes.
export function buildBackupPane() {
  const pane = el('div', 'settings-pane');
  pane.dataset.cat = 'backup';
  const { body, close } = backupBody();
  pane.append(
    el('div', 'settings-title', translate('backup.title')),
    el('div', 'settings-sub', translate('backup.sub')),
    body,
    el('div', 'settings-foot', translate('backup.footSecrets')),
    el('div', 'settings-foot', translate('backup.footUninstall')));
  return { pane, close };
}
