// The inbox's idea list, kept between refreshes (and mounts) for the
// current space (kit/held-list.js): a refresh after one new idea carries
// one record instead of every idea, and the filter bar's counts of the
// whole list follow it, counting again only that record. Page thread only.
import { heldListCounts } from '../kit/filter-counts.js';
import { heldList, mergeListAnswer } from '../kit/held-list.js';

const counts = heldListCounts((idea) => idea.created_at);
const ideas = heldList('list_ideas', 'ideas', { onMerge: counts.follow });

/**
 * The list after merging a `list_ideas` answer (asked with `since`) into
 * `list`, the list of the token that was sent: {ideas, changed}, as
 * mergeListAnswer gives it; null when the answer does not apply.
 */
export function mergeIdeaAnswer(list, token, answer) {
  const merged = mergeListAnswer(list, token, answer, 'ideas');
  return merged ? { ideas: merged.list, changed: merged.changed } : null;
}

/**
 * The ideas of `space` (the current one): {ideas, changed, version, since},
 * with `changed` null for a whole list and otherwise the ids new or changed
 * since the list of version `since`, and `version` a number that moves
 * whenever the list may differ from the one read before.
 */
export async function readIdeas(space) {
  const read = await ideas.read(space);
  return { ideas: read.list, changed: read.changed, version: read.version, since: read.since };
}

/** Forgets the held list (after a failed read, the next one asks for the whole list). */
export function forgetIdeas() {
  ideas.forget();
}

/** The filter bar's counts of `list`, the whole idea list as last read, under the topic list `topics`. */
export function ideaCounts(list, topics) {
  return counts.countsOf(list, topics);
}
