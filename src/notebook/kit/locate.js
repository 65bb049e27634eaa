// The locate highlight: the view puts "just-located" on the card it
// scrolled to; the mark stays until the user's next action (a press, a
// wheel turn or a key), then fades out through "locate-fading".
// Page state: one marked card at a time.
import { scrollIntoViewSettled } from './settled-scroll.js';

let marked = null;
let stopWaiting = null;

function clearMarks(card) {
  card.classList.remove('just-located', 'locate-fading');
}

/** Marks a card as just located; the mark fades at the user's next action. */
export function markLocated(card) {
  if (stopWaiting) stopWaiting();
  if (marked && marked !== card && marked.isConnected) clearMarks(marked);
  marked = card;
  const events = ['pointerdown', 'wheel', 'keydown'];
  const onAction = () => {
    stopWaiting();
    if (!card.isConnected) return;
    card.classList.add('locate-fading');
    const onEnd = (event) => {
      if (event.target !== card || event.propertyName !== 'box-shadow') return;
      card.removeEventListener('transitionend', onEnd);
      clearMarks(card);
      if (marked === card) marked = null;
    };
    card.addEventListener('transitionend', onEnd);
  };
  stopWaiting = () => {
    events.forEach((name) => window.removeEventListener(name, onAction, true));
    stopWaiting = null;
  };
  events.forEach((name) => window.addEventListener(name, onAction, true));
}

/**
 * Shows a located card: marked, and scrolled into view where it rests once
 * the lazily laid out cards around it have their real heights.
 */
export function showLocated(card, { smooth = false } = {}) {
  card.classList.add('just-located');
  markLocated(card);
  scrollIntoViewSettled(card, { smooth });
}
