// Short-lived messages: a point toast at given coordinates (its look and
// its rise-and-fade animation are the style sheet's "copy-toast"), and the
// bottom toast, centred near the window's bottom for a time that grows with
// the text's length.

const POINT_TOAST_MS = 1000;
const BOTTOM_DISTANCE_PX = 28;
const BOTTOM_BASE_MS = 1000;
const BOTTOM_PER_CHAR_MS = 110;
const BOTTOM_LEAST_MS = 2200;
const BOTTOM_MOST_MS = 6000;

// Shows `text` at (x, y) for `ms`; returns the element (removed by itself).
export function pointToast(x, y, text, { ms = POINT_TOAST_MS, extraClass } = {}) {
  const toast = document.createElement('div');
  toast.className = 'copy-toast';
  if (extraClass) toast.classList.add(extraClass);
  toast.textContent = text;
  toast.style.left = x + 'px';
  toast.style.top = y + 'px';
  toast.style.animationDuration = ms + 'ms';
  document.body.append(toast);
  setTimeout(() => toast.remove(), ms);
  return toast;
}

// How long the bottom toast shows `text`: 1 s plus 110 ms a character,
// kept between 2.2 s and 6 s.
export function bottomToastMs(text) {
  const chars = Array.from(String(text)).length;
  return Math.min(BOTTOM_MOST_MS, Math.max(BOTTOM_LEAST_MS, BOTTOM_BASE_MS + BOTTOM_PER_CHAR_MS * chars));
}

export function bottomToast(text, ms) {
  const duration = ms === undefined || ms === null ? bottomToastMs(text) : ms;
  return pointToast(window.innerWidth / 2, window.innerHeight - BOTTOM_DISTANCE_PX, text, { ms: duration });
}
