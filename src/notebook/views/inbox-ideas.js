// The inbox's idea list, kept between refreshes (and mounts) for the
// current space: each read sends the shell the token of the list held,
// and the shell answers either the whole list or only what changed since
// that token (the rows whose record differs, the ids gone, the new order
// when it moved, or that nothing moved). Merged, the held list is exactly
// the whole list the shell would answer, so a refresh after one new idea
// carries one record instead of every idea.
//
// One list is held, that of the space last read; reading another space
// drops it. Page thread only.
import { invokeScoped } from '/theme-mode/theme-mode.js';

let held = null; // {space, token, ideas, version}
let versions = 0;

/**
 * The list after merging a `list_ideas` answer (asked with `since`) into
 * `ideas`, the list of the token that was sent: {ideas, changed}, where
 * `changed` is null for a whole list (anything may differ) and otherwise
 * the ids whose records are new or changed. Null when the answer does not
 * apply to that list (a delta against another token).
 */
export function mergeIdeaAnswer(ideas, token, answer) {
  if (!answer || typeof answer !== 'object') return null;
  if (Array.isArray(answer.ideas)) return { ideas: answer.ideas, changed: null };
  if (!Array.isArray(ideas) || token === null || answer.since !== token) return null;
  if (answer.unchanged === true) return { ideas, changed: new Set() };
  // Only the changed records are looked up: the rest stay as held.
  const fresh = new Map(answer.changed.map((idea) => [idea.id, idea]));
  const gone = new Set(answer.gone);
  const take = (idea) => fresh.get(idea.id) || idea;
  let merged;
  if (answer.order === null) {
    merged = gone.size > 0 ? null : ideas.map(take);
  } else {
    merged = [];
    for (const piece of answer.order) {
      if (typeof piece === 'string') {
        merged.push(fresh.get(piece));
      } else {
        const [from, count] = piece;
        if (!(from >= 0 && count >= 0 && from + count <= ideas.length)) return null;
        for (let at = from; at < from + count; at++) merged.push(take(ideas[at]));
      }
    }
  }
  if (merged === null) return null;
  if (merged.some((idea) => idea === undefined || (gone.size > 0 && gone.has(idea.id)))) return null;
  return { ideas: merged, changed: new Set(fresh.keys()) };
}

async function ask(space, list) {
  const since = list ? list.token : '';
  const answer = await invokeScoped('list_ideas', { since });
  // Another read may have merged its answer meanwhile: this one applies
  // to the list that is held now, or it is whole.
  const now = held && held.space === space ? held : null;
  const merged = mergeIdeaAnswer(now ? now.ideas : null, now ? now.token : null, answer);
  return merged ? { answer, merged } : null;
}

/**
 * The ideas of `space` (the current one): {ideas, changed, version}, with
 * `changed` as mergeIdeaAnswer gives it and `version` a number that moves
 * whenever the list may differ from the one read before.
 */
export async function readIdeas(space) {
  let read = await ask(space, held && held.space === space ? held : null);
  if (!read) {
    // The answer was a delta for a list this page no longer holds.
    held = null;
    read = await ask(space, null);
    if (!read) throw new Error('list_ideas answered no list');
  }
  const { answer, merged } = read;
  const version = answer.unchanged === true && held ? held.version : ++versions;
  held = { space, token: answer.token, ideas: merged.ideas, version };
  return { ideas: merged.ideas, changed: merged.changed, version };
}

/** Forgets the held list (after a failed read, the next one asks for the whole list). */
export function forgetIdeas() {
  held = null;
}
