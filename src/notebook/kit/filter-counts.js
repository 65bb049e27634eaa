// What the filter bar's pills count: how many items fall in each time
// bucket, carry each topic kind and each topic (or none), by one pass over
// the items, and the same counts of a whole held list (held-list.js) kept
// between its reads: after a read that changed a few records, only those
// are counted again, each taking back what it counted before, where a pass
// over every record costs as much as the list is long. They are counted
// whole again after a whole read, on a new day and when the topics' kinds
// changed. Page thread only.
import { dayStartBefore } from './dates.js';

// The time of the back end's own form ("2026-09-01T08:00:00.000Z") is
// compared as text, which orders as the time does; any other is read.
const ISO_UTC = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/;

/** The bucket of a creation time by today's local midnight and that of six
 *  days before, taken once for a whole list: '1d' (today or later), '7d'
 *  (1 to 6 days ago) or 'old' (an unreadable time too). */
export function bucketer() {
  const today = dayStartBefore(0);
  const week = dayStartBefore(6);
  const todayText = new Date(today).toISOString();
  const weekText = new Date(week).toISOString();
  return (createdAt) => {
    if (typeof createdAt === 'string' && createdAt.length === 24 && ISO_UTC.test(createdAt)) {
      if (createdAt >= todayText) return '1d';
      return createdAt >= weekText ? '7d' : 'old';
    }
    const time = new Date(createdAt).getTime();
    if (time >= today) return '1d';
    return time >= week ? '7d' : 'old';
  };
}

export const topicsOf = (item) => (item && Array.isArray(item.topics) ? item.topics : []);

/** The kind of each listed topic, by id. */
export function kindIndex(topics) {
  const kinds = new Map();
  for (const topic of topics) kinds.set(topic.id, topic.kind || null);
  return kinds;
}

// The kind of an item's topic: the listed topic's, else the item's record.
function kindOf(topic, kinds) {
  return kinds.has(topic.id) ? kinds.get(topic.id) : topic.kind || null;
}

/** True when one of the item's topics is of `kind`. */
export function carriesKind(item, kind, kinds) {
  return topicsOf(item).some((topic) => kindOf(topic, kinds) === kind);
}

/** Empty counts: {time: {all, 1d, 7d, old}, kinds: kind → n, topics: id → n, untagged}. */
function noCounts() {
  return { time: { all: 0, '1d': 0, '7d': 0, old: 0 }, kinds: new Map(), topics: new Map(), untagged: 0 };
}

const bump = (map, key, by) => map.set(key, (map.get(key) || 0) + by);

// Counts one item in (`by` 1) or takes it back out (-1).
function countItem(counts, item, bucketOf, kinds, dateOf, by) {
  counts.time.all += by;
  counts.time[bucketOf(dateOf(item))] += by;
  const own = topicsOf(item);
  if (own.length === 0) counts.untagged += by;
  // Each kind counts an item once, however many of its topics have it.
  let carried = null;
  for (const topic of own) {
    bump(counts.topics, topic.id, by);
    const kind = kindOf(topic, kinds);
    if (!kind || (carried && carried.includes(kind))) continue;
    (carried ||= []).push(kind);
    bump(counts.kinds, kind, by);
  }
}

/** The counts of `items` by one pass; `dateOf` gives an item's creation time. */
export function countItems(items, topics, dateOf) {
  const counts = noCounts();
  const bucketOf = bucketer();
  const kinds = kindIndex(topics);
  for (const item of items) countItem(counts, item, bucketOf, kinds, dateOf, 1);
  return counts;
}

/**
 * The counts of a whole held list, following its merges: `follow` takes
 * each merge as the held list makes it (its onMerge), and `countsOf(list,
 * topics)` gives the counts of `list`, the list as last read, under the
 * topic list `topics`. Records are shared and never changed, so a record
 * a merge drops is what was counted for it.
 */
export function heldListCounts(dateOf) {
  let kept = null; // {list, key, bucketOf, kinds, counts}

  return {
    follow({ list, fresh, dropped }) {
      if (!kept) return;
      if (fresh === null) {
        kept = null;
        return;
      }
      for (const old of dropped) countItem(kept.counts, old, kept.bucketOf, kept.kinds, dateOf, -1);
      for (const record of fresh.values()) countItem(kept.counts, record, kept.bucketOf, kept.kinds, dateOf, 1);
      kept.list = list;
    },
    countsOf(list, topics) {
      const kinds = topics.filter((topic) => topic.kind).map((topic) => [topic.id, topic.kind]);
      const key = JSON.stringify([dayStartBefore(0), kinds]);
      if (!kept || kept.list !== list || kept.key !== key) {
        kept = { list, key, bucketOf: bucketer(), kinds: kindIndex(topics), counts: countItems(list, topics, dateOf) };
      }
      return kept.counts;
    },
  };
}
