// The pending image strip of a compose box: images pasted before their item
// exists, shown as thumbnails, uploaded once the item is saved.
//
// With a persist key the strip's entries are mirrored into the draft image
// store after every change, so they survive a restart (restore() brings
// them back). Those writes run one after another in call order; a failed
// write only costs the draft. One page thread: a paste during a save lands
// in the (then empty) strip and is not part of the batch being saved.
import { translate } from './i18n.js';
import { loadDraftImages, persistDraftImages } from './draft-images.js';
import { imagePasteHandler, uploadImage } from './images.js';
import { openPreview as openLightboxPreview } from './lightbox.js';
import { bottomToast } from './toasts.js';

// Ids are unique in the page: the time in base 36, "-", and a counter that
// every new id of the page increments first.
let idCounter = 0;
function newId() {
  idCounter += 1;
  return Date.now().toString(36) + '-' + idCounter.toString(36);
}

// Entry: {id, blob, url (object URL of blob), thumb (its element)}.
export function pendingImages({ persistKey, onChange, openPreview } = {}) {
  const root = document.createElement('div');
  root.className = 'img-strip img-pending empty';
  let entries = [];
  let persisting = Promise.resolve();

  function persist() {
    if (!persistKey) return;
    const snapshot = entries.map(({ id, blob }) => ({ id, blob }));
    persisting = persisting.then(() => persistDraftImages(persistKey, snapshot)).catch(() => {});
  }

  function changed() {
    root.classList.toggle('empty', entries.length === 0);
    root.replaceChildren(...entries.map((entry) => entry.thumb));
    if (onChange) onChange();
    persist();
  }

  function makeEntry(blob, id) {
    const entry = { id, blob, url: URL.createObjectURL(blob), thumb: null };
    const thumb = document.createElement('div');
    thumb.className = 'img-thumb';
    const img = document.createElement('img');
    img.className = 'img-thumb-img';
    img.src = entry.url;
    img.title = translate('itemImages.clickZoom');
    img.addEventListener('click', () => {
      if (openPreview) openPreview(entry.url, img.naturalWidth, img.naturalHeight);
      else openLightboxPreview(entry.url);
    });
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'img-del';
    remove.textContent = '×';
    remove.title = translate('itemImages.removeImage');
    remove.addEventListener('click', () => {
      URL.revokeObjectURL(entry.url);
      entries = entries.filter((other) => other !== entry);
      changed();
    });
    thumb.append(img, remove);
    entry.thumb = thumb;
    return entry;
  }

  function add(blob) {
    let id = newId();
    while (entries.some((entry) => entry.id === id)) id = newId();
    entries.push(makeEntry(blob, id));
    changed();
  }

  const revoke = (batch) => batch.forEach((entry) => URL.revokeObjectURL(entry.url));

  function takeBatch() {
    const batch = entries;
    entries = [];
    changed();
    return batch;
  }

  async function attachBatch(itemId, batch, spaceId) {
    let failures = 0;
    try {
      for (const entry of batch) {
        try {
          await uploadImage(itemId, entry.blob, spaceId);
        } catch (e) {
          failures += 1;
        }
      }
    } finally {
      revoke(batch);
    }
    return failures;
  }

  return {
    root,
    // The number of entries.
    count: () => entries.length,
    wire(element) {
      element.addEventListener('paste', (event) => imagePasteHandler(event, add, (error) => {
        console.error('paste image:', error);
        bottomToast(translate('itemImages.pasteFail'));
      }));
    },
    // Empties the strip and hands over its entries; their URLs stay valid.
    takeBatch,
    // A batch back at the front, in its own order.
    putBack(batch) {
      entries = batch.concat(entries);
      changed();
    },
    disposeBatch: revoke,
    // Uploads one after another to the item (of `spaceId`, else of the
    // current space); resolves with the number of failures.
    attachBatch,
    // Takes every entry and uploads it to the item of the current space.
    attachAll(itemId) {
      return attachBatch(itemId, takeBatch());
    },
    clear() {
      revoke(entries);
      entries = [];
      changed();
    },
    // Brings back the stored entries into an empty strip; entries pasted
    // while loading win, and a failed load leaves the strip as it is.
    async restore() {
      if (!persistKey || entries.length > 0) return;
      let stored;
      try {
        stored = await loadDraftImages(persistKey);
      } catch (e) {
        return;
      }
      if (entries.length > 0 || stored.length === 0) return;
      entries = stored.map(({ id, blob }) => makeEntry(blob, id));
      changed();
    },
  };
}
