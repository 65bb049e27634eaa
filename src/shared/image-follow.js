// What is drawn from an item's image list follows that list when another
// device changes it. The item records of the views carry no images, so a
// view's quiet refresh cannot see an image added, removed or renumbered
// elsewhere; the elements drawn from the list (a card's strip and its
// linked text, a board card, an open lightbox) are marked here instead,
// and after a sync the notebook asks the marked items for their lists
// again and redraws only what changed.
//
// An element follows "actively" when its own drawing already asked for
// the list (a strip that came near the screen, an open lightbox): only
// their items are asked again, so a list of thousands of cards costs no
// more than the ones in sight. Passive followers (a card's text) are
// redrawn when an active follower of their item brings a new list.
// The followers are kept here, not marked in the DOM, so that following
// changes nothing a view's quiet refresh would count as drawing; elements
// that left the page are dropped at the next refresh, and after many
// registrations (a list drawn again and again) at the next pause.
// Page thread only.
import { currentSpace, invokeScoped } from './spaces.js';

const drawings = new WeakMap(); // element → { draw(images), shown: JSON of the list drawn, active }
// The last list read of each item: a card drawn again (a view's redraw)
// starts from it, so its height does not change while the list is asked
// again, and the scroll position above it holds.
// Keyed by space and item: a restored copy of a space has the same ids.
const known = new Map(); // "space/item" → images
const byItem = new Map(); // item id → Set of following elements
let registered = 0;
let pruneAt = 1000;
let pruneQueued = false;

const signature = (images) => JSON.stringify(Array.isArray(images) ? images : []);

function prune() {
  pruneQueued = false;
  let live = 0;
  for (const [id, elements] of byItem) {
    for (const element of elements) if (!element.isConnected) elements.delete(element);
    if (elements.size === 0) byItem.delete(id);
    live += elements.size;
  }
  registered = live;
  pruneAt = 2 * live + 1000;
}

// Marks `element` as drawn from the image list of `itemId`; `draw(images)`
// draws it again from a new list. `images` is the list drawn now, null
// when none was drawn yet. The element may join the page after the call
// (a card is built before it is put in its list).
export function followImages(element, itemId, images, draw, { active = true } = {}) {
  drawings.set(element, { draw, shown: images === null ? null : signature(images), active });
  if (!byItem.has(itemId)) byItem.set(itemId, new Set());
  byItem.get(itemId).add(element);
  registered += 1;
  if (registered > pruneAt && !pruneQueued) {
    // After the drawing that registers them has put its cards in place.
    pruneQueued = true;
    setTimeout(prune, 0);
  }
}

// Draws a following element from `images` when they differ from what it
// shows; returns whether it drew.
export function showImages(element, images) {
  const drawing = drawings.get(element);
  if (!drawing) return false;
  const next = signature(images);
  if (drawing.shown === next) return false;
  drawing.shown = next;
  drawing.draw(Array.isArray(images) ? images : []);
  return true;
}

// An item's image list, just read by one of its followers: every
// follower of the item on the page draws it where it differs (a card's
// strip that came near the screen brings its text's image buttons too).
export function shareImages(itemId, images) {
  known.set(`${currentSpace()}/${itemId}`, Array.isArray(images) ? images : []);
  const elements = byItem.get(itemId);
  if (!elements) return;
  for (const element of Array.from(elements)) if (element.isConnected) showImages(element, images);
}

// The last image list read of an item on this page, null when none was.
export function knownImages(itemId) {
  const key = `${currentSpace()}/${itemId}`;
  return known.has(key) ? known.get(key) : null;
}

// Asks every actively followed item of the page for its image list once
// and redraws the followers whose list changed. The promise settles when
// the answers are in (a reply dropped by a space switch leaves it open).
export async function refreshFollowedImages() {
  prune();
  const asked = [];
  for (const [id, elements] of byItem) {
    if (Array.from(elements).some((element) => drawings.get(element).active)) asked.push(id);
  }
  await Promise.all(asked.map(async (id) => {
    let images;
    try {
      images = await invokeScoped('list_item_images', { itemId: id });
    } catch (e) {
      return;
    }
    shareImages(id, images);
  }));
}
