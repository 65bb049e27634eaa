// Every date and time text of the notebook views: day headings, full
// timestamps, due dates and their states. Local time unless a function says
// otherwise. The clock is injectable so tests can fix "now".
import { currentLanguage, translate } from '../../shared/i18n.js';

let clock = () => new Date();

/** Replaces the clock (a function returning a Date); null restores the real one. */
export function setClockForTests(fn) {
  clock = fn || (() => new Date());
}

/** The clock's current time. */
export function now() {
  return clock();
}

const pad2 = (n) => String(n).padStart(2, '0');

function localDateText(date) {
  return date.getFullYear() + '-' + pad2(date.getMonth() + 1) + '-' + pad2(date.getDate());
}

function localMidnight(date) {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate());
}

/** Today's local date as "YYYY-MM-DD". */
export function todayText() {
  return localDateText(now());
}

/** Monday 00:00 (local) of the current week; a Sunday belongs to the week begun six days before. */
export function weekStart() {
  const today = localMidnight(now());
  const back = (today.getDay() + 6) % 7;
  return new Date(today.getFullYear(), today.getMonth(), today.getDate() - back);
}

/** The local calendar date of a time, "YYYY-MM-DD" (groups cards under day headings). */
export function dayKey(time) {
  return localDateText(new Date(time));
}

/** Local calendar days from the date of `time` to today (rounded, so DST days count as one). */
export function daysAgo(time) {
  const then = localMidnight(new Date(time));
  return Math.round((localMidnight(now()) - then) / 86400000);
}

/** The first moment (ms) of the local calendar day `days` days before today. */
export function dayStartBefore(days) {
  const today = now();
  return new Date(today.getFullYear(), today.getMonth(), today.getDate() - days).getTime();
}

/** The day heading of a time: today, yesterday, the day before, else month/day (and year when not this year). */
export function dayLabel(time) {
  const date = new Date(time);
  const d = daysAgo(date);
  if (d === 0) return translate('tasktime.today');
  if (d === 1) return translate('tasktime.yesterday');
  if (d === 2) return translate('tasktime.dayBeforeYesterday');
  const m = date.getMonth() + 1;
  const day = date.getDate();
  if (date.getFullYear() === now().getFullYear()) return translate('tasktime.monthDay', { m, d: day });
  return translate('tasktime.yearMonthDay', { y: date.getFullYear(), m, d: day });
}

/** The full timestamp of a time: month as a word, day, 24-hour hh:mm; the year when not this year. */
export function fullTimestamp(time) {
  const date = new Date(time);
  const options = { month: 'long', day: 'numeric', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' };
  if (date.getFullYear() !== now().getFullYear()) options.year = 'numeric';
  return date.toLocaleString(currentLanguage() === 'zh' ? 'zh-CN' : 'en-US', options);
}

// Day number of a "YYYY-MM-DD" text counted in UTC, so no time zone or DST
// shift can move it; NaN for anything that is not such a date.
function dayNumber(text) {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text));
  if (!match) return NaN;
  return Date.UTC(Number(match[1]), Number(match[2]) - 1, Number(match[3])) / 86400000;
}

/** 'none' without a date; 'overdue', 'today' or 'future' against today's date text. */
export function dueState(dueOn, today = todayText()) {
  if (!dueOn) return 'none';
  const n = dayNumber(dueOn) - dayNumber(today);
  if (n < 0) return 'overdue';
  return n === 0 ? 'today' : 'future';
}

/** The due label of a due date against today: today, tomorrow, yesterday, n days overdue, in n days, else m/d. */
export function dueLabel(dueOn, today = todayText()) {
  const n = dayNumber(dueOn) - dayNumber(today);
  if (n === 0) return translate('tasktime.today');
  if (n === 1) return translate('tasktime.tomorrow');
  if (n === -1) return translate('tasktime.yesterday');
  if (n < -1) return translate('tasktime.overdueDays', { n: -n });
  if (n <= 7) return translate('tasktime.inDays', { n });
  const [, month, day] = String(dueOn).split('-').map(Number);
  return month + '/' + day;
}
