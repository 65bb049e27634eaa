// Scrolling a card into view in a list whose off-screen cards are laid out
// lazily (content-visibility: auto). The first scroll is aimed from the
// estimated heights of the cards never drawn; those that come into view
// then take their real heights and push the card away (a 100,000-character
// idea above it moves it by many screens). So the card is watched frame by
// frame: once it has stopped moving, it is aimed again if it is not in
// view, until it rests in view. Only the cards that pass through the view
// are ever laid out, so a long list keeps its lazy layout.
// Page state: one settling scroll at a time.
import { watchFrames } from './frame-watch.js';

// A card is still once its place held for this many frames.
const STILL_FRAMES = 3;
// The bound on the watch, in frames (a smooth first scroll takes some).
const MAX_FRAMES = 240;

let stopCurrent = null;

// The part of the window that the card's scrolling boxes show.
function shownArea(element) {
  let area = { top: 0, bottom: window.innerHeight, left: 0, right: window.innerWidth };
  for (let up = element.parentElement; up; up = up.parentElement) {
    const style = getComputedStyle(up);
    if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
    const clip = up.getBoundingClientRect();
    area = {
      top: Math.max(area.top, clip.top), bottom: Math.min(area.bottom, clip.bottom),
      left: Math.max(area.left, clip.left), right: Math.min(area.right, clip.right),
    };
  }
  return area;
}

// In view: wholly, or with its top in the upper half of the view for a
// card taller than the view.
function inView(box, area) {
  const across = box.left >= area.left - 1 && box.right <= area.right + 1;
  const height = area.bottom - area.top;
  const down = box.height <= height
    ? box.top >= area.top - 1 && box.bottom <= area.bottom + 1
    : box.top >= area.top - 1 && box.top <= area.top + height / 2;
  return across && down;
}

function aim(element, behavior) {
  const area = shownArea(element);
  const fits = element.getBoundingClientRect().height <= area.bottom - area.top;
  element.scrollIntoView({ block: fits ? 'center' : 'start', inline: 'nearest', behavior });
}

/**
 * Scrolls `element` into view (centred, or its top at the top when it is
 * taller than the view) and keeps aiming at it until it rests in view.
 * `smooth` animates the first scroll only; the corrections are instant.
 */
export function scrollIntoViewSettled(element, { smooth = false } = {}) {
  if (stopCurrent) stopCurrent();
  aim(element, smooth ? 'smooth' : 'auto');
  let still = 0;
  let last = null;
  const stop = watchFrames(element, MAX_FRAMES, () => {
    const box = element.getBoundingClientRect();
    const place = `${box.top},${box.left},${box.height}`;
    still = place === last ? still + 1 : 0;
    last = place;
    if (still >= STILL_FRAMES) {
      if (inView(box, shownArea(element))) return true;
      aim(element, 'auto');
      still = 0;
      last = null;
    }
    return false;
  });
  stopCurrent = () => {
    stop();
    stopCurrent = null;
  };
}
