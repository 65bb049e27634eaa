// The run row of the backup pane: a backup of every space on demand and
// the report of what it made, what failed and why.
import { invoke, translate } from '/theme-mode/theme-mode.js';
import { el } from '../../../shared/dom.js';
import { blockedNotice } from './backup-blocked.js';
import { button, errorText, messageLine, settingRow } from './backup-parts.js';
import { fileNameOf, sizeText } from './backup-text.js';

const LEFTOVER = {
  unverified: 'backup.leftoverUnverified',
  invalid: 'backup.leftoverInvalid',
};

// The lines of a `BackupReportDto`.
export function reportLines(report) {
  const made = Array.isArray(report.made) ? report.made : [];
  const failed = Array.isArray(report.failed) ? report.failed : [];
  const lines = [made.length > 0
    ? messageLine(translate('backup.reportMade', { n: made.length }), 'ok')
    : messageLine(translate('backup.reportNone'), 'err')];
  for (const file of made) {
    // The size stays on one line even where the long name breaks.
    const line = el('div', 'bkup-file', fileNameOf(file.path) + ' · ');
    line.append(el('span', 'bkup-size', sizeText(file.bytes)));
    lines.push(line);
  }
  if (failed.length > 0) {
    lines.push(messageLine(translate('backup.reportFailed', { n: failed.length }), 'err'));
    for (const failure of failed) {
      const leftover = LEFTOVER[failure.leftover_kind];
      lines.push(el('div', 'bkup-file bkup-failed',
        failure.space_id + ' —— ' + failure.message + (leftover ? translate(leftover) : '')));
    }
  }
  if (report.fatal) lines.push(messageLine(translate('backup.reportFatal') + report.fatal, 'err'));
  if (Number(report.skipped) > 0) {
    lines.push(messageLine(translate('backup.reportSkipped', { n: Number(report.skipped) }), 'err'));
  }
  return lines;
}

// `drawStatus` redraws the pane after the blocked notice cleared the area.
export function runRow(drawStatus) {
  const run = button(translate('backup.runNow'));
  run.dataset.act = 'run';
  const { row } = settingRow('backup.runName', 'backup.runDesc', run);
  const out = el('div', 'bkup-out bkup-run-out');
  row.append(out);
  run.addEventListener('click', async () => {
    run.disabled = true;
    out.replaceChildren(messageLine(translate('backup.running')));
    try {
      const report = await invoke('backup_run', {});
      out.replaceChildren(...reportLines(report || {}));
      if (report && report.blocked) out.append(blockedNotice(report.blocked, drawStatus));
    } catch (error) {
      out.replaceChildren(messageLine(errorText(error), 'err'));
    }
    run.disabled = false;
  });
  return row;
}
