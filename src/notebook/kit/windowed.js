// A long list drawn in windows: the first items at once, the rest in
// batches as the end of what is drawn comes near the screen, so that a list
// of thousands costs what its first screens cost. The items are fixed when
// the list is made (a refresh makes a new list); the nodes built stay.
// Page thread only.

const FIRST = 40;
const BATCH = 40;
// Later batches grow with what is drawn (half of it), up to this many: a
// long scroll takes a few frames, not one a batch of forty.
const MOST = 200;

/**
 * Draws `items` into `host`, each through `build(item, index)` (→ its node),
 * in order; whatever else `host` holds stays before them. Options: `first`
 * (drawn at once, never fewer than a first screen's worth: a redraw passes
 * how many its list had drawn), `batch` (the least drawn each time the end
 * comes near), `root` (the scrolling element whose view counts; null: the
 * window) and `margin` (how near, as a root margin); `onBatch()` runs after
 * each batch that came later than the first. Returns:
 * - drawn(): how many items are drawn;
 * - ensure(index): draws every item up to that one (a hit to locate, a card
 *   to edit, the scroll position to keep);
 * - rest(): the items not drawn yet, in order;
 * - end: the marker after the drawn nodes while some are not drawn (insert
 *   before it to put a node at the end of what is drawn), else null;
 * - reach(scroller, top): draws batches until `scroller` can scroll to
 *   `top` (a position kept from an earlier mount);
 * - stop(): no more batches (the list is replaced or the view unmounted).
 */
export function windowedList(host, items, build, {
  first = FIRST, batch = BATCH, root = null, margin = '600px', onBatch = null,
} = {}) {
  let count = 0;
  let end = document.createElement('div');
  end.className = 'win-end';
  end.setAttribute('aria-hidden', 'true');
  let observer = null;

  function finish() {
    if (observer) observer.disconnect();
    observer = null;
    if (end) end.remove();
    end = null;
  }

  // A build may ask for more (a card made active at once draws the ones
  // after it): the request extends the batch being drawn.
  let wanted = 0;
  let drawing = false;
  function drawTo(limit) {
    wanted = Math.max(wanted, limit);
    if (drawing) return;
    drawing = true;
    try {
      const nodes = document.createDocumentFragment();
      while (count < Math.min(wanted, items.length)) {
        const at = count;
        count += 1;
        nodes.append(build(items[at], at));
      }
      host.insertBefore(nodes, end && end.parentNode === host ? end : null);
    } finally {
      drawing = false;
    }
    if (count >= items.length) finish();
  }

  drawTo(Math.max(first, FIRST));
  if (end) {
    host.append(end);
    observer = new IntersectionObserver((entries) => {
      if (!end || !entries.some((entry) => entry.isIntersecting)) return;
      drawTo(count + Math.max(batch, Math.min(MOST, Math.floor(count / 2))));
      if (onBatch) onBatch();
      // Still near after this batch (a tall screen): observing afresh
      // reports the marker's state again in the next frame.
      if (end && observer) {
        observer.unobserve(end);
        observer.observe(end);
      }
    }, { root, rootMargin: margin });
    observer.observe(end);
  }

  return {
    drawn: () => count,
    ensure: (index) => drawTo(index + 1),
    rest: () => items.slice(count),
    get end() { return end; },
    reach(scroller, top) {
      while (end && scroller.scrollHeight < top + scroller.clientHeight) drawTo(count + batch);
      scroller.scrollTop = top;
    },
    stop: finish,
  };
}
