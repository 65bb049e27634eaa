// A long list of the current space kept between refreshes (and mounts):
// each read sends the shell the token of the list held, and the shell
// answers either the whole list or only what changed since that token
// (the rows whose record differs, the ids gone, the new order when it
// moved, or that nothing moved). Merged, the held list is exactly the
// whole list the shell would answer, so a refresh after one change
// carries one record instead of every row.
//
// Each held list keeps the list of the space last read; reading another
// space drops it. Records in a held list are shared by every read that
// hands them out: the page reads them and never changes them. Page thread
// only.
import { invokeScoped } from '/theme-mode/theme-mode.js';

/**
 * The list after merging an answer of a list command asked with `since`
 * into `list`, the list of the token that was sent, where `key` names the
 * whole list in an answer: {list, changed, fresh, dropped}, where
 * `changed` is null for a whole list (anything may differ) and otherwise
 * the ids whose records are new or changed, `fresh` those records by id
 * and `dropped` the records of `list` that the new list does not carry
 * (gone, or replaced by a fresh one); both null for a whole list. Null
 * when the answer does not apply to that list (a delta against another
 * token, or one that does not add up).
 */
export function mergeListAnswer(list, token, answer, key) {
  if (!answer || typeof answer !== 'object') return null;
  if (Array.isArray(answer[key])) return { list: answer[key], changed: null, fresh: null, dropped: null };
  if (!Array.isArray(list) || token === null || answer.since !== token) return null;
  if (answer.unchanged === true) return { list, changed: new Set(), fresh: new Map(), dropped: [] };
  // Only the changed records are looked up: the rest stay as held.
  const fresh = new Map(answer.changed.map((row) => [row.id, row]));
  const gone = new Set(answer.gone);
  const dropped = [];
  let placed = 0;
  const take = (row) => {
    const now = fresh.get(row.id);
    if (!now) return row;
    dropped.push(row);
    placed += 1;
    return now;
  };
  let merged;
  if (answer.order === null) {
    merged = gone.size > 0 ? null : list.map(take);
  } else {
    merged = [];
    const runs = [];
    for (const piece of answer.order) {
      if (typeof piece === 'string') {
        merged.push(fresh.get(piece));
        placed += 1;
      } else {
        const [from, count] = piece;
        if (!(from >= 0 && count >= 0 && from + count <= list.length)) return null;
        for (let at = from; at < from + count; at++) merged.push(take(list[at]));
        runs.push(piece);
      }
    }
    // The held rows outside every run are those that went.
    runs.sort((a, b) => a[0] - b[0]);
    let at = 0;
    for (const [from, count] of [...runs, [list.length, 0]]) {
      for (; at < from; at++) dropped.push(list[at]);
      at = Math.max(at, from + count);
    }
  }
  if (merged === null || placed !== fresh.size) return null;
  if (merged.some((row) => row === undefined || (gone.size > 0 && gone.has(row.id)))) return null;
  return { list: merged, changed: new Set(fresh.keys()), fresh, dropped };
}

/**
 * A held list of the command `command` (answering the whole list under
 * `key`): read(space) gives {list, changed, version, since}, with `changed`
 * as mergeListAnswer gives it, `version` a number that moves whenever the
 * list may differ from the one read before and `since` the version
 * `changed` is told against (null with a whole list): a read whose caller
 * dropped it comes between two others; forget() drops it (after a
 * failed read, the next one asks for the whole list). `onMerge`, when
 * given, is told each merge as it is held ({list, fresh, dropped} as
 * mergeListAnswer gives them), in the order the merges are made, so that
 * what follows the list changes with it even when a read's caller drops
 * the read.
 */
export function heldList(command, key, { onMerge = null } = {}) {
  let held = null; // {space, token, list, version}
  let versions = 0;

  async function ask(space, from) {
    const since = from ? from.token : '';
    const answer = await invokeScoped(command, { since });
    // Another read may have merged its answer meanwhile: this one applies
    // to the list that is held now, or it is whole.
    const now = held && held.space === space ? held : null;
    const merged = mergeListAnswer(now ? now.list : null, now ? now.token : null, answer, key);
    return merged ? { answer, merged } : null;
  }

  return {
    async read(space) {
      let got = await ask(space, held && held.space === space ? held : null);
      if (!got) {
        // The answer was a delta for a list this page no longer holds.
        held = null;
        got = await ask(space, null);
        if (!got) throw new Error(`${command} answered no list`);
      }
      const { answer, merged } = got;
      const version = answer.unchanged === true && held ? held.version : ++versions;
      const since = merged.changed === null ? null : held.version;
      held = { space, token: answer.token, list: merged.list, version };
      if (onMerge) onMerge(merged);
      return { list: merged.list, changed: merged.changed, version, since };
    },
    forget() {
      held = null;
    },
  };
}
