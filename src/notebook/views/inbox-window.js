// The cards of a long list drawn in a window: a run of the list, from `lo`
// to `hi`, is in the DOM, and it grows at either end as that end comes
// near the view (the user scrolls, or arrows through the cards), a batch
// at a time, while the cards that fall far behind the view at the other
// end go. Opening a list of tens of thousands of ideas so costs the cards
// of its first screens, and scrolling through all of it never holds more
// than a few screens of them; a card far down is drawn by opening the
// window around it (`reach`), and the run above it grows as it comes
// into view.
//
// With `dayGroups`, cards go into one section "tl-group" per run of ideas
// of the same day key, headed by div "tl-date", inside `parent` (the
// timeline); a window that opens mid-day heads its first section with that
// day, and cards drawn above it join that section. Without, cards go
// straight into `parent`, after what it already holds.
//
// `card(idea)` builds one card record ({root, idea, forget, ...}); `first`
// (true for a card drawn above the window) lets the caller keep its own
// order of cards (the card hotkeys), and `forget`, when there is one, is
// called once the window has taken the card off the page for good. One
// window per drawing; `stop` on the next. A drawing whose list changed in
// a few ideas can instead hand the window the new list (`update`): the
// cards of the ideas that stay are kept as they are (their image strips
// and the reader's place with them), and only the new and changed ones
// are drawn.
import { dayKey, dayLabel } from '../kit/dates.js';
import { el } from '/shared/dom.js';

// Cards drawn at a time; the first batch fills the tallest window with
// the shortest cards.
export const WINDOW_BATCH = 60;
// How near an end must come before it grows: screens of the list beyond it.
const NEAR = 1.5;
// How far behind the view, in screens, the cards at the other end go once
// an end grew: far enough that scrolling back a little finds them drawn.
const FAR = 6;
// Batches drawn at most in one frame at the bottom end.
const MAX_BATCHES = 8;
// Cards an update draws at most beyond those it keeps; more (a large
// sync) is a new drawing.
const MAX_UPDATE_DRAWS = 2 * WINDOW_BATCH;

export function cardWindow({ scroller, parent, ideas, card, dayGroups }) {
  const drawn = new Map(); // id → card record
  const groups = []; // {key, section} in list order, dayGroups only
  let lo = 0;
  let hi = 0;
  let observer = null;
  const top = el('div', 'win-edge');
  const bottom = el('div', 'win-edge');

  function groupFor(idea, above) {
    const key = dayKey(idea.created_at);
    const edge = above ? groups[0] : groups[groups.length - 1];
    if (edge && edge.key === key) return edge;
    const section = el('section', 'tl-group');
    section.append(el('div', 'tl-date', dayLabel(idea.created_at)));
    const group = { key, section };
    if (above) {
      groups.unshift(group);
      top.after(section);
    } else {
      groups.push(group);
      bottom.before(section);
    }
    return group;
  }

  function place(record, above) {
    if (dayGroups) {
      const { section } = groupFor(record.idea, above);
      if (above) section.firstChild.after(record.root);
      else section.append(record.root);
    } else if (above) {
      top.after(record.root);
    } else {
      bottom.before(record.root);
    }
  }

  function drawDown(to) {
    const end = Math.min(to, ideas.length);
    for (; hi < end; hi++) {
      const record = card(ideas[hi], false);
      drawn.set(ideas[hi].id, record);
      place(record, false);
    }
  }

  function drawUp(to) {
    const start = Math.max(0, to);
    while (lo > start) {
      lo -= 1;
      const record = card(ideas[lo], true);
      drawn.set(ideas[lo].id, record);
      place(record, true);
    }
  }

  // Where a drawn card stands on the screen: {id, top}.
  function placeOf(id) {
    return { id, top: drawn.get(id).root.getBoundingClientRect().top };
  }

  // The list scrolls by as much as the card of `place` moved, so that what
  // the user reads stays where it was (nothing left to do when the
  // engine's scroll anchoring did it, or the card is no longer drawn).
  function keepAt(place) {
    const record = drawn.get(place.id);
    if (!record) return;
    const moved = record.root.getBoundingClientRect().top - place.top;
    if (moved !== 0) scroller.scrollTop += moved;
  }

  // The first drawn card not wholly above the view, as placeOf gives it.
  function firstInView() {
    const edge = scroller.getBoundingClientRect().top;
    for (const root of parent.querySelectorAll('article.note')) {
      const box = root.getBoundingClientRect();
      if (box.bottom > edge) return { id: root.dataset.id, top: box.top };
    }
    return null;
  }

  // Drawing above the view would push what the user reads down.
  function growUp() {
    const place = placeOf(ideas[lo].id);
    drawUp(lo - WINDOW_BATCH);
    keepAt(place);
  }

  // Puts the drawn cards, in list order, between the edges: their day
  // sections kept where the day stays, cards already in place untouched.
  function lay(records) {
    if (!dayGroups) {
      let cursor = top.nextSibling;
      for (const record of records) {
        if (cursor === record.root) cursor = cursor.nextSibling;
        else parent.insertBefore(record.root, cursor);
      }
      return;
    }
    const runs = [];
    for (const record of records) {
      const key = dayKey(record.idea.created_at);
      const last = runs[runs.length - 1];
      if (last && last.key === key) last.records.push(record);
      else runs.push({ key, idea: record.idea, records: [record] });
    }
    const old = new Map(groups.map((group) => [group.key, group]));
    groups.length = 0;
    let cursor = top.nextSibling;
    for (const run of runs) {
      let group = old.get(run.key);
      if (group) {
        old.delete(run.key);
      } else {
        const section = el('section', 'tl-group');
        section.append(el('div', 'tl-date', dayLabel(run.idea.created_at)));
        group = { key: run.key, section };
      }
      if (cursor === group.section) cursor = cursor.nextSibling;
      else parent.insertBefore(group.section, cursor);
      let at = group.section.firstChild.nextSibling;
      for (const record of run.records) {
        if (at === record.root) at = at.nextSibling;
        else group.section.insertBefore(record.root, at);
      }
      // What is left after the run's cards belongs elsewhere or nowhere.
      while (at) {
        const next = at.nextSibling;
        at.remove();
        at = next;
      }
      groups.push(group);
    }
    for (const group of old.values()) group.section.remove();
  }

  // A card that must stay drawn: its edit, its confirmation or the focus
  // would be lost with it.
  function busy(record) {
    const { root } = record;
    return root.classList.contains('editing') || root.classList.contains('confirming') ||
      root.contains(document.activeElement);
  }

  function letGo(id) {
    const record = drawn.get(id);
    drawn.delete(id);
    record.root.remove();
    if (record.forget) record.forget();
  }

  // Takes the cards further than FAR screens above the view (`above`), or
  // below it, off the page, from that end of the run inwards to the first
  // one that stays; a day left without cards goes with its heading. What
  // the user reads stays where it was.
  function dropFar(above) {
    const view = scroller.getBoundingClientRect();
    const beyond = (root) => {
      if (!root.isConnected) return true;
      const box = root.getBoundingClientRect();
      return above ? box.bottom < view.top - FAR * view.height : box.top > view.bottom + FAR * view.height;
    };
    const nth = (count) => ideas[above ? lo + count : hi - 1 - count].id;
    let count = 0;
    while (count < hi - lo - 1) {
      const record = drawn.get(nth(count));
      if (busy(record) || !beyond(record.root)) break;
      count += 1;
    }
    if (count === 0) return;
    const place = placeOf(nth(count));
    for (let gone = 0; gone < count; gone++) letGo(nth(gone));
    if (above) lo += count;
    else hi -= count;
    const edgeGroup = () => groups[above ? 0 : groups.length - 1];
    while (dayGroups && groups.length > 0 && edgeGroup().section.childElementCount <= 1) {
      edgeGroup().section.remove();
      groups.splice(above ? 0 : groups.length - 1, 1);
    }
    keepAt(place);
  }

  function near(edge) {
    const view = scroller.getBoundingClientRect();
    return edge.getBoundingClientRect().top < view.bottom + NEAR * view.height;
  }

  // An end still near after growing is observed afresh, which reports it
  // again: the window keeps growing until the end is out of reach.
  function watch() {
    if (!observer) return;
    observer.disconnect();
    top.hidden = lo === 0;
    bottom.hidden = hi === ideas.length;
    if (!top.hidden) observer.observe(top);
    if (!bottom.hidden) observer.observe(bottom);
  }

  function start() {
    if (observer || typeof IntersectionObserver !== 'function') return;
    observer = new IntersectionObserver((entries) => {
      if (!observer) return;
      let grew = false;
      for (const entry of entries) {
        if (!entry.isIntersecting) continue;
        if (entry.target === bottom && hi < ideas.length) {
          // A fast wheel or a jump to the end outruns a batch a frame:
          // batches are drawn until the end is out of reach again.
          for (let batch = 0; batch < MAX_BATCHES && hi < ideas.length && near(bottom); batch++) {
            drawDown(hi + WINDOW_BATCH);
          }
          dropFar(true);
          grew = true;
        } else if (entry.target === top && lo > 0) {
          growUp();
          dropFar(false);
          grew = true;
        }
      }
      if (grew) watch();
    }, { root: scroller, rootMargin: `${NEAR * 100}% 0px ${NEAR * 100}% 0px` });
    watch();
  }

  parent.append(top, bottom);

  return {
    /** Draws the run [from, to) of the list (clamped) and starts growing. */
    open(from, to) {
      lo = Math.max(0, Math.min(from, ideas.length));
      hi = lo;
      drawDown(Math.max(to, lo + 1));
      start();
    },
    /** Draws on from the end until the list is at least `height` pixels tall (a scroll position to restore). */
    fill(height) {
      while (hi < ideas.length && scroller.scrollHeight < height) drawDown(hi + WINDOW_BATCH);
      watch();
    },
    /** The card of an idea of the list, drawn first when it is not: the window extends to it, or reopens around it when it is far. */
    reach(id) {
      if (drawn.has(id)) return drawn.get(id);
      const at = ideas.findIndex((idea) => idea.id === id);
      if (at < 0) return null;
      if (at >= hi && at < hi + 2 * WINDOW_BATCH) drawDown(at + WINDOW_BATCH);
      else if (at < lo && at >= lo - 2 * WINDOW_BATCH) drawUp(at - WINDOW_BATCH);
      else {
        this.stop();
        for (const group of groups.splice(0)) group.section.remove();
        for (const id of [...drawn.keys()]) letGo(id);
        parent.append(top, bottom);
        this.open(at - Math.floor(WINDOW_BATCH / 2), at + WINDOW_BATCH);
        return drawn.get(id);
      }
      watch();
      return drawn.get(id) || null;
    },
    /** Scrolls to the end of the whole list (`toEnd`), else to its top, drawing that end first. */
    jumpTo(toEnd) {
      if (ideas.length === 0) return;
      this.reach(ideas[toEnd ? ideas.length - 1 : 0].id);
      scroller.scrollTop = toEnd ? scroller.scrollHeight : 0;
    },
    /**
     * Takes `next`, the list after a change in which the ideas of
     * `changed` (a set of ids) are new or changed, and every other idea
     * is as the window's list had it or gone: the drawn run keeps the
     * cards of the ideas that stay, draws the changed ones and those that
     * came in between, and drops those gone. A run drawn from the start
     * (or to the end) of the list stays so, and the first card in view
     * stays where it was. False, with nothing done, when no drawn card
     * stays or the change would draw too many cards.
     */
    update(next, changed) {
      const place = scroller.scrollTop > 0 ? firstInView() : null;
      // The ideas that stay keep their order (by their creation), each
      // moved by at most the ideas that came or went before it: only that
      // reach of the new list around the run drawn is looked at.
      const came = changed.size;
      const reach = came + Math.max(0, ideas.length - next.length + came);
      let from = Infinity;
      let last = -1;
      const end = Math.min(next.length, hi + reach);
      for (let index = Math.max(0, lo - reach); index < end; index++) {
        const id = next[index].id;
        if (!drawn.has(id) || changed.has(id)) continue;
        from = Math.min(from, index);
        last = index;
      }
      if (last < 0) return false;
      if (lo === 0) from = 0;
      if (hi === ideas.length) last = next.length - 1;
      const kept = [];
      let draws = 0;
      for (let index = from; index <= last; index++) {
        const id = next[index].id;
        const record = changed.has(id) ? null : drawn.get(id) || null;
        if (!record) draws += 1;
        kept.push(record);
      }
      if (draws > MAX_UPDATE_DRAWS) return false;
      const records = kept.map((record, offset) => record || card(next[from + offset], false));
      const keep = new Set(records);
      for (const [id, record] of [...drawn]) if (!keep.has(record)) letGo(id);
      drawn.clear();
      for (const record of records) drawn.set(record.idea.id, record);
      ideas = next;
      lo = from;
      hi = last + 1;
      lay(records);
      if (place) keepAt(place);
      watch();
      return true;
    },
    /** The first drawn card not wholly above the view: {id, top} (its top on the screen), else null. */
    anchor: firstInView,
    /** Whether the run drawn starts at the top of the list (the scroll position then says where the reader is). */
    fromTop: () => lo === 0,
    /** The drawn card of an idea, else null. */
    find: (id) => drawn.get(id) || null,
    stop() {
      if (observer) observer.disconnect();
      observer = null;
    },
  };
}
