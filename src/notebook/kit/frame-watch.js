// A watch run once a frame over an element whose place settles only as the
// cards around it are laid out (content-visibility: auto): the settled
// scroll to a card, the place of a column kept across a redraw. The user's
// own scrolling, clicking or typing ends it: it never fights them. It ends
// as well when the element leaves the page, or after `maxFrames`.
// Page thread only.

const USER_ACTIONS = ['pointerdown', 'wheel', 'keydown'];

/**
 * Calls `step()` in each animation frame from the next one on, until it
 * returns true or the watch ends as above. Returns the function that ends
 * it early.
 */
export function watchFrames(element, maxFrames, step) {
  let stopped = false;
  let frame = 0;
  let frames = 0;
  const stop = () => {
    stopped = true;
    if (frame) cancelAnimationFrame(frame);
    frame = 0;
    USER_ACTIONS.forEach((name) => window.removeEventListener(name, stop, true));
  };
  USER_ACTIONS.forEach((name) => window.addEventListener(name, stop, true));
  const watch = () => {
    frame = 0;
    if (stopped) return;
    if (!element.isConnected || ++frames > maxFrames || step()) {
      stop();
      return;
    }
    frame = requestAnimationFrame(watch);
  };
  frame = requestAnimationFrame(watch);
  return stop;
}
