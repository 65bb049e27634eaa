// The page-wide sync bookkeeping: the last status of every space, the
// spaces' display names, the roster each space showed last (for the
// notices about devices that left) and the devices this page removed
// itself. Lives as long as the page.
import { idHead, shortIds } from './short-ids.js';

const statuses = new Map(); // space id → SyncStatus
let names = new Map(); // space id → display name
const rosterMemory = new Map(); // space id → { ids, shorts }
const removedHere = new Set(); // "space\ndevice"

const pairKey = (space, device) => space + '\n' + device;

export function statusOf(space) {
  return statuses.get(space) || null;
}

export function hasStatus(space) {
  return statuses.has(space);
}

export function allStatuses() {
  return statuses.entries();
}

export function storeStatus(space, status) {
  statuses.set(space, status);
}

export function setNames(map) {
  names = new Map(map);
}

export function nameOf(space) {
  return names.has(space) ? names.get(space) : null;
}

export function nameCount() {
  return names.size;
}

export function markRemovedHere(space, device) {
  removedHere.add(pairKey(space, device));
}

// The roster entries of a status, or null when it carries none.
export function rosterOf(status) {
  return status && Array.isArray(status.roster) ? status.roster : null;
}

// Takes the roster of a new status of `space` into the memory and gives
// the devices that left since the last one, each as { id, short } (its
// short id in the earlier roster). A status without a roster forgets the
// space's memory and its removed-here pairs; the first roster announces
// nothing; a device this page removed, and this device, are not announced.
export function rosterDepartures(space, status) {
  const roster = rosterOf(status);
  if (!roster) {
    rosterMemory.delete(space);
    for (const key of [...removedHere]) {
      if (key.startsWith(space + '\n')) removedHere.delete(key);
    }
    return [];
  }
  const ids = roster.map((entry) => String(entry.device));
  const earlier = rosterMemory.get(space);
  rosterMemory.set(space, { ids, shorts: shortIds(ids) });
  if (!earlier) return [];
  const gone = [];
  for (const id of earlier.ids) {
    if (ids.includes(id) || id === status.device_id) continue;
    const key = pairKey(space, id);
    if (removedHere.has(key)) {
      removedHere.delete(key);
      continue;
    }
    gone.push({ id, short: earlier.shorts.get(id) || idHead(id) });
  }
  return gone;
}
