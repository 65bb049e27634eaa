// A long list drawn in a window: a run of its items, from `lo` to `hi`, is
// in the DOM. The run grows at either end, a batch at a time, as that end
// comes near the view, and the items that fall far behind the view at the
// other end are taken off the page. A list of thousands so costs what its
// first screens cost to open, and what the screens around the reader cost
// to hold, however far the reader scrolled; an item far off is drawn by
// opening the window around it (`ensure`). The items are fixed when the
// list is made (a refresh makes a new list). Page thread only.

const FIRST = 40;
const BATCH = 40;
// Batches drawn at most in one frame at either end: a fast wheel or a jump
// to the end outruns one batch a frame.
const MAX_BATCHES = 8;
// How far behind the view, in screens, the items at the other end go once
// an end grew: far enough that scrolling back a little finds them drawn.
const FAR = 6;
// Items a redraw draws past the one its list was read at (more than a
// screen of them); the rest come as they near the view again.
const PAST_PLACE = 40;
// An item this many places beyond an end is drawn by growing the run to
// it; one further off opens the window around it.
const REACH = 3 * BATCH;

/**
 * Draws `items` into `host`, each through `build(item, index)` (→ its node,
 * or a fragment of several), in order; whatever else `host` holds stays
 * before them. Options: `from` (the first item drawn), `first` (how many
 * are drawn at once, never fewer than a first screen's worth: a redraw
 * passes how many its list had drawn), `batch` (drawn each time an end
 * comes near), `root` (the scrolling element whose view counts; null: the
 * window, and nothing is taken off the page) and `margin` (how near, in
 * pixels); `onBatch()` runs after each later change of the run;
 * `forget(item, index)` after an item's nodes were taken off the page;
 * `held(node)` says a node must stay drawn (an edit, a drag; a node holding
 * the focus always stays). Returns:
 * - span(): the run drawn, {from, to};
 * - ensure(index, around): draws that item (a hit to locate, a card to
 *   edit), and with `around` the items that many places on either side
 *   (for the arrow keys);
 * - undrawn(idOf): the ids of the items not drawn, {above, below} the
 *   run, in order;
 * - end: the marker after the drawn nodes (insert before it to put a node
 *   at the end of what is drawn);
 * - reach(scroller, top): draws batches until `scroller` can scroll to
 *   `top` (a position kept from an earlier mount);
 * - stop(): no more batches (the list is replaced or the view unmounted).
 */
export function windowedList(host, items, build, {
  from = 0, first = FIRST, batch = BATCH, root = null, margin = 600, onBatch = null, forget = null, held = null,
} = {}) {
  const nodes = new Map(); // index → its nodes
  const top = marker('win-start');
  const end = marker('win-end');
  let lo = Math.max(0, Math.min(from, items.length - 1));
  let hi = lo;
  let observer = null;
  let stopped = false;

  function built(index) {
    const made = build(items[index], index);
    const parts = made instanceof DocumentFragment ? Array.from(made.childNodes) : [made];
    nodes.set(index, parts);
    return made;
  }

  // A build may ask for more (a card made active at once draws the ones
  // after it): the request extends the batch being drawn.
  let wanted = 0;
  let drawing = false;
  function drawDown(limit) {
    wanted = Math.max(wanted, Math.min(limit, items.length));
    if (drawing) return;
    drawing = true;
    try {
      const run = document.createDocumentFragment();
      while (hi < wanted) {
        hi += 1;
        run.append(built(hi - 1));
      }
      host.insertBefore(run, end);
    } finally {
      drawing = false;
      wanted = 0;
    }
  }

  // Drawing above the view would push what the user reads down: the list
  // scrolls by as much as the first drawn item moved.
  function drawUp(limit) {
    const start = Math.max(0, limit);
    if (start >= lo) return;
    const place = placeOf(lo);
    const run = document.createDocumentFragment();
    for (let index = start; index < lo; index++) run.append(built(index));
    top.after(run);
    lo = start;
    keepAt(place);
  }

  const firstNode = (index) => nodes.get(index)[0];
  const lastNode = (index) => nodes.get(index)[nodes.get(index).length - 1];

  function placeOf(index) {
    return hi > lo && nodes.has(index) ? { index, top: firstNode(index).getBoundingClientRect().top } : null;
  }

  // Nothing left to do when the engine's scroll anchoring did it.
  function keepAt(place) {
    if (!place || !root || !nodes.has(place.index)) return;
    const moved = firstNode(place.index).getBoundingClientRect().top - place.top;
    if (moved !== 0) root.scrollTop += moved;
  }

  function view() {
    if (root) return root.getBoundingClientRect();
    return { top: 0, bottom: window.innerHeight, height: window.innerHeight };
  }

  const keeps = (index) => nodes.get(index).some((node) =>
    node.contains(document.activeElement) || (held && node.nodeType === Node.ELEMENT_NODE && held(node)));

  function letGo(index) {
    for (const node of nodes.get(index)) node.remove();
    nodes.delete(index);
    if (forget) forget(items[index], index);
  }

  // Takes the items further than FAR screens above the view (`above`), or
  // below it, off the page, from that end of the run inwards to the first
  // one that stays. What the user reads stays where it was.
  function dropFar(above) {
    if (!root) return;
    const seen = view();
    const beyond = (index) => (above
      ? lastNode(index).getBoundingClientRect().bottom < seen.top - FAR * seen.height
      : firstNode(index).getBoundingClientRect().top > seen.bottom + FAR * seen.height);
    const nth = (count) => (above ? lo + count : hi - 1 - count);
    let count = 0;
    while (count < hi - lo - 1 && !keeps(nth(count)) && beyond(nth(count))) count += 1;
    if (count === 0) return;
    const place = placeOf(nth(count));
    for (let gone = 0; gone < count; gone++) letGo(nth(gone));
    if (above) lo += count;
    else hi -= count;
    keepAt(place);
  }

  const near = (edge, below) => {
    const seen = view();
    const box = edge.getBoundingClientRect();
    return below ? box.top < seen.bottom + margin : box.bottom > seen.top - margin;
  };

  // An end still near after growing is observed afresh, which reports it
  // again: the window keeps growing until the end is out of reach.
  function watch() {
    top.hidden = lo === 0;
    end.hidden = hi === items.length;
    if (!observer) return;
    observer.disconnect();
    if (!top.hidden) observer.observe(top);
    if (!end.hidden) observer.observe(end);
  }

  function grow(entries) {
    if (!observer) return;
    let grew = false;
    for (const entry of entries) {
      if (!entry.isIntersecting) continue;
      if (entry.target === end && hi < items.length) {
        for (let count = 0; count < MAX_BATCHES && hi < items.length && near(end, true); count++) drawDown(hi + batch);
        dropFar(true);
        grew = true;
      } else if (entry.target === top && lo > 0) {
        for (let count = 0; count < MAX_BATCHES && lo > 0 && near(top, false); count++) drawUp(lo - batch);
        dropFar(false);
        grew = true;
      }
    }
    if (!grew) return;
    if (onBatch) onBatch();
    watch();
  }

  // Every drawn item goes, and the run starts again at `start`.
  function reopen(start, count) {
    for (const index of Array.from(nodes.keys())) letGo(index);
    lo = Math.max(0, Math.min(start, items.length - 1));
    hi = lo;
    drawDown(lo + count);
  }

  // Draws the item at `index`: the run grows to it when it is near, else
  // the window opens around it.
  function drawItem(index) {
    if (stopped || index < 0 || index >= items.length || (index >= lo && index < hi)) return;
    // Asked for by a build (an active card's next ones): the batch being
    // drawn is extended, and nothing else changes under it.
    if (drawing) {
      if (index >= hi) drawDown(index + 1);
      return;
    }
    if (index >= hi && index < hi + REACH) drawDown(index + 1);
    else if (index < lo && index >= lo - REACH) drawUp(index);
    else reopen(index - Math.floor(batch / 2), batch + Math.floor(batch / 2));
    if (onBatch) onBatch();
    watch();
  }

  host.append(top, end);
  if (items.length > 0) drawDown(lo + Math.max(first, FIRST));
  if (typeof IntersectionObserver === 'function') {
    observer = new IntersectionObserver(grow, { root, rootMargin: `${margin}px 0px ${margin}px 0px` });
  }
  watch();

  return {
    span: () => ({ from: lo, to: hi }),
    ensure(index, around = 0) {
      drawItem(index);
      if (around === 0 || index < 0 || index >= items.length) return;
      drawItem(Math.max(0, index - around));
      drawItem(Math.min(items.length - 1, index + around));
    },
    undrawn: (idOf) => ({ above: items.slice(0, lo).map(idOf), below: items.slice(hi).map(idOf) }),
    end,

    reach(scroller, top) {
      while (hi < items.length && scroller.scrollHeight < top + scroller.clientHeight) drawDown(hi + batch);
      scroller.scrollTop = top;
      watch();
    },
    stop() {
      stopped = true;
      if (observer) observer.disconnect();
      observer = null;
    },
  };
}

// A marker is never the engine's scroll anchor: a list read at its very
// end would otherwise keep the end marker in place as cards are drawn
// before it, scrolling on with them, and draw on to the end of the list.
function marker(name) {
  const node = document.createElement('div');
  node.className = name;
  node.style.overflowAnchor = 'none';
  node.setAttribute('aria-hidden', 'true');
  return node;
}

/**
 * How a redraw opens its list, as windowedList's {from, first}: around the
 * item at `placeAt` (the one the list was read at, with `past` items after
 * it, by default more than a screen) when there is one, else as the run
 * `before` (a span) was.
 */
export function redrawRun(before, placeAt, past = PAST_PLACE) {
  if (placeAt !== undefined) {
    const from = Math.max(0, placeAt - BATCH);
    return { from, first: placeAt + 1 + past - from };
  }
  return before ? { from: before.from, first: before.to - before.from } : {};
}
