// Where a scrolled list is read, kept across a redraw by its first card in
// view rather than by the scroll position alone: the new cards off screen
// take a placeholder height (the cards' content-visibility) until they are
// laid out, so the same scroll position would show other cards, or could
// not be reached at all while fewer are drawn. Page thread only.
import { watchFrames } from './frame-watch.js';

/**
 * The place `scroller` is read at: the first of its `cards` (drawn nodes
 * carrying data-task-id, in order) not wholly above its top edge, by id,
 * and how far that card's top lies below the edge; with the scroll position
 * for a list whose cards are gone.
 */
export function readingPlace(scroller, cards) {
  const edge = scroller.getBoundingClientRect().top;
  for (const card of cards) {
    const box = card.getBoundingClientRect();
    if (box.bottom > edge) return { id: card.dataset.taskId, offset: box.top - edge, scrollTop: scroller.scrollTop };
  }
  return { id: null, offset: 0, scrollTop: scroller.scrollTop };
}

// The cards that come into view take their real heights a frame later,
// which moves the card kept: it is put back each frame until it has held
// its place this many frames, for at most MAX_FRAMES.
const STILL_FRAMES = 3;
const MAX_FRAMES = 60;

/**
 * Scrolls `scroller` back to `place`: the card `cardOf(id)` (drawn by it
 * when it was not yet) put back at its offset and held there while the
 * cards around it are laid out; else, when that card is no longer listed,
 * the old scroll position. `reach(top)` scrolls there, drawing the cards
 * below that the view needs first: a redraw draws as many as there were,
 * and the batches drawn as the end comes near follow only later.
 */
export function returnToPlace(scroller, place, cardOf, reach) {
  if (!place || (place.scrollTop === 0 && place.offset >= 0)) return;
  const card = place.id ? cardOf(place.id) : null;
  if (!card) {
    reach(place.scrollTop);
    return;
  }
  const drift = () => card.getBoundingClientRect().top - scroller.getBoundingClientRect().top - place.offset;
  reach(scroller.scrollTop + drift());
  let still = 0;
  watchFrames(card, MAX_FRAMES, () => {
    const off = drift();
    if (Math.abs(off) < 1) return ++still >= STILL_FRAMES;
    still = 0;
    reach(scroller.scrollTop + off);
    return false;
  });
}
