// Images of items: scaling and sending pasted pictures, reading images
// from a paste, and the item image strip (the numbered thumbnails of an
// item, optionally with delete buttons).
//
// Uploads are scaled to at most 2560 px on the longer side and large JPEGs
// re-encoded, keeping whichever of original and re-encoding is smaller.
import { clipboard } from '../ipc/bridge.js';
import { translate } from './i18n.js';
import { invokePinned, invokeScoped } from './spaces.js';
import { canvas2d, canvasToBlob, decodeBlob, rgbaToPng } from './canvas-encode.js';
import { followImages, knownImages, shareImages, showImages } from './image-follow.js';
import { forgetImage, fullImage, thumbUrl } from './image-cache.js';
import { openGallery } from './lightbox.js';

export { fullImage, thumbUrl };

// The text the pages append to messages about images that failed to
// attach after their item was saved.
export const REPASTE_HINT_KEY = 'itemImages.repasteHint';
export function repasteHint() {
  return translate(REPASTE_HINT_KEY);
}

const LONGEST_SIDE = 2560;
const JPEG_REENCODE_ABOVE = 1_500_000;
const JPEG_QUALITY = 0.85;
const BASE64_CHUNK = 32768;

// The blob to send for a pasted image: scaled down when its longer side is
// over 2560 px, re-encoded when it is a JPEG over 1.5 MB; the original
// whenever the re-encoding is not smaller or cannot be made.
export async function downscaleForUpload(blob) {
  let image;
  try {
    image = await decodeBlob(blob);
  } catch (e) {
    return blob;
  }
  const longer = Math.max(image.naturalWidth, image.naturalHeight);
  const bigJpeg = blob.type === 'image/jpeg' && blob.size > JPEG_REENCODE_ABOVE;
  if (!(longer > LONGEST_SIDE) && !bigJpeg) return blob;
  const factor = Math.min(1, LONGEST_SIDE / longer);
  const width = Math.round(image.naturalWidth * factor);
  const height = Math.round(image.naturalHeight * factor);
  try {
    const { canvas, context } = canvas2d(width, height);
    context.drawImage(image, 0, 0, width, height);
    const jpeg = await canvasToBlob(canvas, 'image/jpeg', JPEG_QUALITY);
    return jpeg.size < blob.size ? jpeg : blob;
  } catch (e) {
    return blob;
  }
}

// Standard Base64 of the blob's bytes.
export async function blobToBase64(blob) {
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let binary = '';
  for (let i = 0; i < bytes.length; i += BASE64_CHUNK) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + BASE64_CHUNK));
  }
  return btoa(binary);
}

// Sends one image to an item: of the given space, else of the current one
// (then a reply after a space switch is dropped, see invokeScoped).
export async function uploadImage(itemId, blob, spaceId) {
  const sent = await downscaleForUpload(blob);
  const args = { itemId, mime: sent.type, dataB64: await blobToBase64(sent) };
  return spaceId ? invokePinned(spaceId, 'add_item_image', args) : invokeScoped('add_item_image', args);
}

// [{id, seq, mime}] of an item of the current space, in ascending seq.
export function listItemImages(itemId) {
  return invokeScoped('list_item_images', { itemId });
}

const clipboardMismatch = (width, height, bytes) => `剪贴板图尺寸对不上:${width}×${height} 却有 ${bytes} 字节`;

// Handles one paste event: an image file of the paste wins (the default
// paste is stopped); a paste with plain text is left to the engine; a paste
// of neither asks the shell's clipboard, whose RGBA pixels become a PNG.
// onImage(blob) gets the image; onError(text) any failure after the paste
// was taken.
export async function imagePasteHandler(event, onImage, onError) {
  const data = event.clipboardData;
  const items = data && data.items ? Array.from(data.items) : [];
  const fileItem = items.find((item) => item.kind === 'file' && item.type.startsWith('image/'));
  if (fileItem) {
    event.preventDefault();
    const file = fileItem.getAsFile();
    if (file) await deliver(() => file, onImage, onError);
    return;
  }
  if (data && Array.from(data.types || []).includes('text/plain')) return;

  let image;
  try {
    image = await clipboard.readImage();
  } catch (e) {
    return;
  }
  if (!image || !(image.width > 0) || !(image.height > 0) || !image.rgba || image.rgba.length === 0) return;
  await deliver(async () => {
    if (image.rgba.length !== image.width * image.height * 4) {
      throw clipboardMismatch(image.width, image.height, image.rgba.length);
    }
    return rgbaToPng(image.width, image.height, image.rgba);
  }, onImage, onError);
}

async function deliver(makeBlob, onImage, onError) {
  try {
    await onImage(await makeBlob());
  } catch (error) {
    onError(error);
  }
}

// Pastes into `element` go straight to the item: each pasted image is
// uploaded to it in the current space, then onDone() runs; any failure
// calls onError(error) instead.
export function wireDirectPaste(element, itemId, { onDone, onError } = {}) {
  const handler = (event) => imagePasteHandler(event, async (blob) => {
    await uploadImage(itemId, blob);
    if (onDone) onDone();
  }, (error) => { if (onError) onError(error); });
  element.addEventListener('paste', handler);
  return () => element.removeEventListener('paste', handler);
}

// The numbered thumbnails of an item of the current space; an editable
// strip loads at once, a card's when it first comes near the screen.
// An editable strip has a delete button on each. Returns {root, reload}.
export function itemImageStrip(itemId, { editable = false, onChange } = {}) {
  const root = document.createElement('div');
  root.className = 'img-strip empty';
  let loads = 0;
  let following = false;

  async function reload() {
    const load = ++loads;
    let images;
    try {
      images = await listItemImages(itemId);
    } catch (e) {
      images = [];
    }
    if (load !== loads) return;
    if (!following) followImages(root, itemId, null, draw);
    following = true;
    if (root.isConnected) shareImages(itemId, images);
    else showImages(root, images);
  }

  function draw(images) {
    root.classList.toggle('empty', images.length === 0);
    root.replaceChildren(...images.map((image, index) => thumbnail(images, index)));
  }

  function thumbnail(images, index) {
    const image = images[index];
    const badge = translate('itemImages.badge', { n: image.seq });
    const thumb = document.createElement('div');
    thumb.className = 'img-thumb';
    const img = document.createElement('img');
    img.className = 'img-thumb-img';
    img.alt = badge;
    img.title = badge;
    const label = document.createElement('span');
    label.className = 'img-badge';
    label.textContent = badge;
    thumb.append(img, label);
    thumbUrl(image.id).then((url) => { img.src = url; }, () => thumb.classList.add('broken'));
    img.addEventListener('error', () => thumb.classList.add('broken'));
    thumb.addEventListener('click', (event) => {
      event.stopPropagation();
      openGallery(images, index, itemId);
    });
    if (editable) thumb.append(deleteButton(image.id));
    return thumb;
  }

  function deleteButton(imageId) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'img-del';
    button.textContent = '×';
    button.title = translate('itemImages.deleteImage');
    button.addEventListener('click', async (event) => {
      event.stopPropagation();
      try {
        await invokeScoped('delete_item_image', { imageId });
      } catch (e) {
        return;
      }
      forgetImage(imageId);
      await reload();
      if (onChange) onChange();
    });
    return button;
  }

  // A strip of an item whose images were read before on this page shows
  // them at once (a card drawn again keeps its height), and follows them.
  const cached = knownImages(itemId);
  if (cached !== null && cached.length > 0) {
    draw(cached);
    followImages(root, itemId, cached, draw);
    following = true;
  }
  if (editable) {
    reload();
  } else {
    // A card's strip first asks when it comes near the screen, so a list
    // of thousands of cards asks only for the images that can be seen.
    const nearScreen = new IntersectionObserver((entries) => {
      if (!entries.some((entry) => entry.isIntersecting)) return;
      nearScreen.disconnect();
      if (loads === 0) reload();
    }, { rootMargin: '600px 0px' });
    nearScreen.observe(root);
  }
  return { root, reload };
}
