// The notice of a blocked staging area: the reason and the one thing that
// helps, clearing it. Shown for a blocked status and under a run whose
// report says blocked.
import { invoke, translate } from '/theme-mode/theme-mode.js';
import { el } from '../../../shared/dom.js';
import { button, errorText, messageLine, setMessage, settingRow } from './backup-parts.js';

// Returns the notice's elements. A cleared area's status goes to
// `drawStatus(status, note)`, which redraws the whole body and appends
// `note` (or nothing while still blocked).
export function blockedNotice(reason, drawStatus) {
  const box = el('div', 'bkup-blocked');
  const why = messageLine(reason, 'err');
  const retry = button(translate('backup.retryCleanup'));
  retry.dataset.act = 'retry-cleanup';
  const { row } = settingRow('backup.title', null, retry);
  retry.addEventListener('click', async () => {
    retry.disabled = true;
    retry.textContent = translate('backup.cleaning');
    let status;
    try {
      status = await invoke('backup_retry_cleanup', {});
    } catch (error) {
      retry.disabled = false;
      retry.textContent = translate('backup.retryCleanup');
      setMessage(why, errorText(error), 'err');
      return;
    }
    drawStatus(status, status && status.blocked ? null : translate('backup.cleanNowOk'));
  });
  box.append(why, row);
  return box;
}
