// The page's caches of item images: a thumbnail URL per image id and the
// last full image fetched. They live as long as the page and are never
// stored; a thumbnail entry goes only when its image is deleted here.
//
// A thumbnail is made in the page once per image on this device: while the
// back end has none stored, "get_item_thumb" answers the full image, from
// which the page cuts the centre square, scales it to at most 144 px, and
// stores the JPEG back.
import { invokeScoped } from './spaces.js';
import { canvas2d, decodeUrl } from './canvas-encode.js';

const THUMB_SIDE = 144;
const THUMB_QUALITY = 0.8;

const thumbs = new Map();
let lastFull = { id: null, url: null };

// A JPEG data URL of the centred square of the image, scaled down to at
// most `side` (never up).
export async function squareThumb(imageUrl, side = THUMB_SIDE) {
  const image = await decodeUrl(imageUrl);
  const square = Math.min(image.naturalWidth, image.naturalHeight);
  const out = Math.min(side, square);
  const { canvas, context } = canvas2d(out, out);
  const left = Math.floor((image.naturalWidth - square) / 2);
  const top = Math.floor((image.naturalHeight - square) / 2);
  context.drawImage(image, left, top, square, square, 0, 0, out, out);
  return canvas.toDataURL('image/jpeg', THUMB_QUALITY);
}

// The thumbnail URL of an image of the current space.
export async function thumbUrl(imageId) {
  if (thumbs.has(imageId)) return thumbs.get(imageId);
  const answer = await invokeScoped('get_item_thumb', { imageId });
  if (answer.thumb) {
    thumbs.set(imageId, answer.url);
    return answer.url;
  }
  const url = await squareThumb(answer.url);
  thumbs.set(imageId, url);
  // Storing it back only saves work next time; a refusal changes nothing.
  invokeScoped('put_item_thumb', { imageId, dataB64: url.slice(url.indexOf(',') + 1) }).catch(() => {});
  return url;
}

// The data URL of the full image (one entry cached: the lightbox shows one
// image at a time).
export async function fullImage(imageId) {
  if (lastFull.id === imageId) return lastFull.url;
  const url = await invokeScoped('get_item_image', { imageId });
  lastFull = { id: imageId, url };
  return url;
}

// Drops a deleted image from both caches.
export function forgetImage(imageId) {
  thumbs.delete(imageId);
  if (lastFull.id === imageId) lastFull = { id: null, url: null };
}
