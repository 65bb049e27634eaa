// The page's spaces client: the current space, the three ways of calling a
// command, how spaces are named on screen, move messages and notes, and
// the sync dot.
//
// Each window loads its own copy of this module, so each page has its own
// current space; the back end's foreground space and the event
// "space-foreground" keep the two pages in step. A page runs on one thread:
// the current space is read when a call is made and again when its reply
// arrives, nothing else orders calls.
import { invoke } from '../ipc/bridge.js';
import { translate } from './i18n.js';

export const MAIN_SPACE = 'main';

const LAST_SPACE_KEY = 'quorvel.last-space';
const MOVE_PARTIAL_KEY = 'quorvel.move-partial';

let current = MAIN_SPACE;

// The id of the space that space-bound commands address.
export function currentSpace() {
  return current;
}

// Makes `id` the current space, remembers it for the next notebook start
// and tells the back end, which answers both windows with
// "space-foreground". A refusal is only worth a console line: the pages
// follow the event, not this call.
export function switchSpace(id) {
  current = id;
  try {
    localStorage.setItem(LAST_SPACE_KEY, id);
  } catch (e) {
    // storage full or disabled: the next start simply stays on main
  }
  invoke('set_foreground_space', { spaceId: id }).catch((error) => {
    console.error('set_foreground_space:', error);
  });
}

// Sets the current space and nothing else (the capture page, right before
// a save, to the foreground space it tracks).
export function pinSpace(id) {
  current = id;
}

// At notebook start: back to the space of the last switch when it is still
// listed and alive; a key naming a space that is gone is removed. When the
// space list cannot be read the key stays and the page stays on main.
export async function restoreLastSpace() {
  let wanted = null;
  try {
    wanted = localStorage.getItem(LAST_SPACE_KEY);
  } catch (e) {
    return;
  }
  if (wanted === null || wanted === MAIN_SPACE) return;
  let spaces;
  try {
    spaces = await listSpaces();
  } catch (error) {
    console.error('list_spaces:', error);
    return;
  }
  if (Array.isArray(spaces) && spaces.some((space) => space && space.id === wanted && space.alive === true)) {
    switchSpace(wanted);
  } else {
    localStorage.removeItem(LAST_SPACE_KEY);
  }
}

// A command of the current space. The reply is delivered only if the page
// is still on the space the call was sent for; otherwise the promise never
// settles, so nothing the caller chained to it runs for a space the page
// has left. The caller's own "spaceId" is replaced.
export function invokeScoped(name, args) {
  const sent = current;
  return new Promise((resolve, reject) => {
    invoke(name, { ...(args || {}), spaceId: sent }).then(
      (value) => { if (current === sent) resolve(value); },
      (error) => { if (current === sent) reject(error); });
  });
}

// A command of the given space, whatever the current one is; always settles.
export function invokePinned(spaceId, name, args) {
  return invoke(name, { ...(args || {}), spaceId });
}

// The space-management commands; the space they act on is explicit.
export function listSpaces() {
  return invoke('list_spaces', {});
}

export function createSpace(name) {
  return invoke('create_space', { name });
}

export function renameSpace(spaceId, name) {
  return invoke('rename_space', { spaceId, name });
}

export function joinSpace(serverUrl, code, attemptId) {
  return invoke('join_space', { serverUrl, code, attemptId });
}

export function cancelJoin() {
  return invoke('join_space_cancel', {});
}

export function resetSpace(spaceId) {
  return invoke('reset_space', { spaceId });
}

export function moveItem(spaceId, targetSpaceId, itemId) {
  return invoke('move_item_to_space', { spaceId, targetSpaceId, itemId });
}

// The name a space is shown by: its own name, else the default name of
// main, else "unnamed" with the last 4 characters of its id.
export function spaceDisplayName(space) {
  if (space.name !== null && space.name !== undefined) return space.name;
  if (space.id === MAIN_SPACE) return translate('space.defaultName');
  return translate('space.unnamedName', { id: space.id.slice(-4) });
}

// Map id → label of a space list: the display name, made unique where two
// spaces share one (main by its suffix, the others by their id's tail).
export function spaceLabels(spaces) {
  const names = spaces.map((space) => spaceDisplayName(space));
  const uses = new Map();
  for (const name of names) uses.set(name, (uses.get(name) || 0) + 1);
  const labels = new Map();
  spaces.forEach((space, i) => {
    const name = names[i];
    if (uses.get(name) === 1) labels.set(space.id, name);
    else if (space.id === MAIN_SPACE) labels.set(space.id, name + translate('space.mainSuffix'));
    else labels.set(space.id, name + ' · ' + space.id.slice(-6));
  });
  return labels;
}

// The message for a move result; an unknown outcome gives the result
// object itself back (the caller has no text to show for it).
export function moveOutcomeMessage(result, targetLabel) {
  switch (result && result.outcome) {
    case 'moved':
      return translate('space.moved', { name: targetLabel });
    case 'copied_but_source_kept':
      return translate('space.copiedSourceKept', { reason: result.reason });
    case 'copied_but_source_unconfirmed':
      return translate('space.copiedSourceUnconfirmed', { error: result.error });
    case 'images_pending':
      return translate('space.imagesPending', { count: result.count });
    case 'dangling_refs': {
      const refs = (result.seqs || []).map((n) => translate('space.imageRef', { n }));
      return translate('space.danglingRefs', { refs: refs.join(translate('space.listSep')) });
    }
    default:
      return result;
  }
}

// The notes of moves that finished only partly, keyed "space/item". A
// missing, unparsable or non-object value reads as no notes.
function readNotes() {
  let raw = null;
  try {
    raw = localStorage.getItem(MOVE_PARTIAL_KEY);
  } catch (e) {
    return {};
  }
  if (raw === null) return {};
  try {
    const notes = JSON.parse(raw);
    return notes && typeof notes === 'object' && !Array.isArray(notes) ? notes : {};
  } catch (e) {
    return {};
  }
}

function writeNotes(notes) {
  localStorage.setItem(MOVE_PARTIAL_KEY, JSON.stringify(notes));
}

const noteKey = (spaceId, itemId) => spaceId + '/' + itemId;

export function rememberMovePartial(spaceId, itemId, text) {
  const notes = readNotes();
  notes[noteKey(spaceId, itemId)] = text;
  writeNotes(notes);
}

// The note of an item, or null.
export function readMovePartial(itemId, spaceId = current) {
  const notes = readNotes();
  const key = noteKey(spaceId, itemId);
  return Object.prototype.hasOwnProperty.call(notes, key) ? notes[key] : null;
}

export function clearMovePartial(itemId, spaceId = current) {
  const notes = readNotes();
  delete notes[noteKey(spaceId, itemId)];
  writeNotes(notes);
}

// Whether a space whose relay session is down (offline, or connecting
// again) still syncs: over its live LAN links.
export function syncsOverLan(status) {
  return Boolean(status) && status.configured === true
    && (status.state === 'offline' || status.state === 'connecting') && Number(status.lan_peers) > 0;
}

// The four-state dot of a SyncStatus: "off", "on", "busy" or "err". A
// problem (error, frozen peers, clock skew) outweighs everything else,
// but for the relay's own error while the LAN links carry the sync: that
// space syncs, and its dot says so.
export function syncDotState(status) {
  if (!status) return 'off';
  const nonEmpty = (value) => value !== null && value !== undefined && value.length > 0;
  if (syncsOverLan(status)) return nonEmpty(status.frozen) || status.skew === true ? 'err' : 'on';
  if (nonEmpty(status.error) || nonEmpty(status.frozen) || status.skew === true) return 'err';
  if (!status.configured) return 'off';
  if (status.state === 'online') return 'on';
  if (status.state === 'connecting' || status.state === 'booting') return 'busy';
  return 'err';
}
