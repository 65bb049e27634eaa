// The quiet refresh's first read: the space's change stamp, a short text
// that moves with any write to the space. A view keeps the stamp and its
// own choices (what it shows besides the data: a tab, a filter, today's
// date) of its last full read in a mark; while both are the same, nothing
// it draws can have changed and it reads no list again.
//
// The mark also holds whether a refresh asked for outright (after an
// editor closed, say) has yet to draw: a quiet refresh that overtakes it
// ends it, so it must draw in its place even when nothing changed.
import { invokeScoped } from '../../shared/spaces.js';

/** The current space's change stamp, or null when it can't be read (then
 *  the lists are read as they would be without it). */
export function changeStamp() {
  return invokeScoped('change_stamp', {}).then((stamp) => (typeof stamp === 'string' ? stamp : null), () => null);
}

/** A mark of no full read yet. */
export function newStampMark() {
  return { stamp: null, choices: null, owed: false };
}

/** A refresh that must draw has started. */
export function markAsked(mark) {
  mark.owed = true;
}

/** A refresh draws: none is owed any more. */
export function markDrawn(mark) {
  mark.owed = false;
}

/** Records a full read: the stamp read before its lists, and the choices it was drawn for. */
export function markRead(mark, stamp, choices) {
  mark.stamp = stamp;
  mark.choices = choices;
}

/** Forgets the last full read (after a failed one), so that the next quiet refresh reads again. */
export function forgetRead(mark) {
  markRead(mark, null, null);
}

/** True when a stamp that could be read and the choices are those of the
 *  last full read, and no drawing is owed. */
export function unchangedSince(mark, stamp, choices) {
  return !mark.owed && stamp !== null && stamp === mark.stamp && choices === mark.choices;
}
