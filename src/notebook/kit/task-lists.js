// The space's three task lists (its live cards, its trash and its sealed
// book), kept between refreshes and mounts for the current space
// (kit/held-list.js). The board reads all three, the topics view the live
// cards: one held list each, so that neither view's read makes the other's
// held list stale and the next read whole. Page thread only.
import { heldList } from './held-list.js';

export const taskLists = {
  live: heldList('list_tasks', 'tasks'),
  trashed: heldList('list_archived_tasks', 'tasks'),
  sealed: heldList('list_sealed_tasks', 'tasks'),
};

/** Forgets the three (after a failed read, the next reads ask for the whole lists). */
export function forgetTaskLists() {
  for (const list of Object.values(taskLists)) list.forget();
}
