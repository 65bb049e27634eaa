// The automatic-backup notices: a banner on the notebook page when the
// automatic-backup thread reports trouble ("backup://auto"), or when a
// notice is pending at page start; each reason at most once in the life
// of the page, however often the thread repeats it.
//
// Page state: the reasons already announced.
import { invoke, listen, translate } from '/theme-mode/theme-mode.js';
import { el } from '../../../shared/dom.js';
import { button } from './backup-parts.js';

const announced = new Set();
let started = false;

function showBanner(text) {
  for (const old of document.querySelectorAll('.auto-backup-banner')) old.remove();
  const banner = el('div', 'update-banner auto-backup-banner');
  const close = button(translate('backup.autoBannerClose'), 'hbtn');
  close.addEventListener('click', () => banner.remove());
  const acts = el('div', 'update-acts');
  acts.append(close);
  banner.append(
    el('div', 'update-msg', translate('backup.autoBannerLead')),
    el('div', 'update-notes', text),
    acts);
  document.body.append(banner);
  requestAnimationFrame(() => banner.classList.add('show'));
}

// Shows `text` unless `reason` was announced before; true when shown.
function announce(reason, text) {
  if (announced.has(reason)) return false;
  announced.add(reason);
  showBanner(text);
  return true;
}

// Once at page start.
export function startAutoBackupNotices() {
  if (started) return;
  started = true;
  listen('backup://auto', ({ payload }) => {
    if (!payload || typeof payload.reason !== 'string') return;
    announce(payload.reason, String(payload.text));
  });
  invoke('backup_auto_status', {}).then((status) => {
    if (status && status.pending_notice) announce(status.pending_notice, status.pending_notice);
  }, () => {});
}
