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
// The marks live on the elements (a data attribute, and the drawing in a
// WeakMap), so elements that leave the page take their marks along.
// Page thread only.
import { invokeScoped } from './spaces.js';

const drawings = new WeakMap(); // element → { draw(images), shown: JSON of the list drawn }

const signature = (images) => JSON.stringify(Array.isArray(images) ? images : []);

// Marks `element` as drawn from the image list of `itemId`; `draw(images)`
// draws it again from a new list. `images` is the list drawn now, null
// when none was drawn yet.
export function followImages(element, itemId, images, draw, { active = true } = {}) {
  element.dataset.imagesOf = itemId;
  if (active) element.dataset.imagesActive = '';
  drawings.set(element, { draw, shown: images === null ? null : signature(images) });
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
  for (const element of document.querySelectorAll('[data-images-of]')) {
    if (element.dataset.imagesOf === itemId) showImages(element, images);
  }
}

// Asks every actively followed item of the page for its image list once
// and redraws the followers whose list changed. The promise settles when
// the answers are in (a reply dropped by a space switch leaves it open).
export async function refreshFollowedImages() {
  const asked = new Set();
  for (const element of document.querySelectorAll('[data-images-active]')) asked.add(element.dataset.imagesOf);
  await Promise.all(Array.from(asked, async (id) => {
    let images;
    try {
      images = await invokeScoped('list_item_images', { itemId: id });
    } catch (e) {
      return;
    }
    shareImages(id, images);
  }));
}
