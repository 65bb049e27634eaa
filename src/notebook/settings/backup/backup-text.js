// How the backup pane writes sizes, file names, times and the automatic
// period. Plain functions of their input (the local time reads the page's
// time zone).
import { translate } from '/theme-mode/theme-mode.js';

const MB = 1048576;
const KB = 1024;

// A byte count: "1.5 MB" from 1 MiB up, whole kilobytes from 1 KiB up,
// else bytes.
export function sizeText(bytes) {
  const count = Number(bytes) || 0;
  if (count >= MB) return (count / MB).toFixed(1) + ' MB';
  if (count >= KB) return Math.round(count / KB) + ' KB';
  return count + ' B';
}

// The part of a path after its last "/" or "\".
export function fileNameOf(path) {
  const text = String(path);
  return text.slice(Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\')) + 1);
}

const two = (n) => String(n).padStart(2, '0');

// "YYYY-MM-DD HH:MM" in local time for milliseconds since the epoch.
export function localTime(ms) {
  const date = new Date(Number(ms));
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())} ` +
    `${two(date.getHours())}:${two(date.getMinutes())}`;
}

// The same for an RFC 3339 text; a text the engine can't read is shown as
// it came, rather than as "NaN".
export function localTimeOfStamp(stamp) {
  const ms = Date.parse(String(stamp));
  return Number.isNaN(ms) ? String(stamp) : localTime(ms);
}

// The automatic period: whole days, else whole hours, else minutes.
export function periodText(everyMinutes) {
  const minutes = Number(everyMinutes) || 0;
  if (minutes > 0 && minutes % 1440 === 0) return translate('backup.everyDays', { n: minutes / 1440 });
  if (minutes > 0 && minutes % 60 === 0) return translate('backup.everyHours', { n: minutes / 60 });
  return translate('backup.everyMinutes', { n: minutes });
}
