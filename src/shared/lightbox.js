// The image lightbox: an overlay over the whole page showing one image
// with zoom and pan, either an item's images to browse (the gallery) or a
// single picture (the preview of a pending image). Also the image copy
// used by its Ctrl+C.
//
// While open, the overlay owns the keys of the document: Escape closes,
// Ctrl/Cmd+C copies the image, the arrows browse, Tab stays inside. A click
// beside the image closes it; closing runs once and gives the focus back.
import { clipboard } from '../ipc/bridge.js';
import { translate } from './i18n.js';
import { canvas2d, canvasToBlob } from './canvas-encode.js';
import { followImages } from './image-follow.js';
import { fullImage } from './image-cache.js';
import { zoomAndPan } from './lightbox-zoom.js';
import { pointToast } from './toasts.js';
import { growWindowForImage } from './window-growth.js';
import { el } from '/shared/dom.js';

const TOAST_BOTTOM_PX = 20;
const FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

// Copies the image, drawn at its natural size, as PNG: through the web
// clipboard, else as RGBA pixels through the shell's.
export async function copyImage(img) {
  const width = img.naturalWidth;
  const height = img.naturalHeight;
  const { canvas, context } = canvas2d(width, height);
  context.drawImage(img, 0, 0);
  const png = await canvasToBlob(canvas, 'image/png');
  try {
    await navigator.clipboard.write([new ClipboardItem({ 'image/png': png })]);
  } catch (webError) {
    try {
      const pixels = context.getImageData(0, 0, width, height).data;
      await clipboard.writeImage({ width, height, rgba: new Uint8Array(pixels.buffer) });
    } catch (shellError) {
      throw `剪贴板写图失败(web:${String(webError)} / shell:${String(shellError)})`;
    }
  }
}

// The overlay both kinds of lightbox share. The owner sets onClose (its
// clean-up), onArrow (browsing) and controls (elements beside the stage).
function openOverlay() {
  const previousFocus = document.activeElement;
  const overlay = el('div', 'img-lightbox');
  overlay.tabIndex = -1;
  const stage = el('div', 'img-lightbox-stage');
  const loading = el('div', 'img-lightbox-loading', translate('itemImages.loading'));
  const img = el('img', 'img-lightbox-img');
  img.hidden = true;
  img.draggable = false;
  stage.append(loading, img);
  overlay.append(stage);

  const box = {
    overlay, stage, loading, img,
    closed: false,
    controls: [],
    onClose: null,
    onArrow: null,
    zoom: null,
    close,
    // A failed load: the overlay shows only the error line.
    fail() {
      box.zoom.hide();
      overlay.replaceChildren(el('div', 'img-lightbox-err', translate('itemImages.loadFail')));
    },
    // Back to stage and controls after a failure (the gallery's next image).
    loadingAgain() {
      if (!stage.isConnected) overlay.replaceChildren(stage, ...box.controls);
      box.zoom.hide();
      loading.hidden = false;
    },
    showImage() {
      loading.hidden = true;
      box.zoom.show(img.naturalWidth, img.naturalHeight);
    },
  };
  box.zoom = zoomAndPan(overlay, img, close);

  function close() {
    if (box.closed) return;
    box.closed = true;
    box.zoom.dispose();
    try {
      if (box.onClose) box.onClose();
    } finally {
      overlay.remove();
      document.removeEventListener('keydown', onKey);
      if (previousFocus && typeof previousFocus.focus === 'function') previousFocus.focus();
    }
  }

  function cycleFocus(backwards) {
    const targets = Array.from(overlay.querySelectorAll(FOCUSABLE));
    if (targets.length === 0) {
      overlay.focus();
      return;
    }
    const at = targets.indexOf(document.activeElement);
    let next;
    if (at < 0) next = backwards ? targets.length - 1 : 0;
    else next = (at + (backwards ? -1 : 1) + targets.length) % targets.length;
    targets[next].focus();
  }

  function copyShown() {
    const x = window.innerWidth / 2;
    const y = window.innerHeight - TOAST_BOTTOM_PX;
    copyImage(img).then(
      () => pointToast(x, y, translate('itemImages.copiedImage'), { extraClass: 'on-lightbox' }),
      (error) => {
        console.error('copy image:', error);
        pointToast(x, y, translate('itemImages.copyFail'), { extraClass: 'on-lightbox' });
      });
  }

  function onKey(event) {
    if (event.key === 'Escape') {
      event.preventDefault();
      close();
    } else if ((event.ctrlKey || event.metaKey) && (event.key === 'c' || event.key === 'C')) {
      event.preventDefault();
      if (!event.repeat) copyShown();
    } else if ((event.key === 'ArrowLeft' || event.key === 'ArrowRight') && box.onArrow) {
      event.preventDefault();
      box.onArrow(event.key === 'ArrowLeft' ? -1 : 1);
    } else if (event.key === 'Tab') {
      event.preventDefault();
      cycleFocus(event.shiftKey);
    }
  }

  overlay.addEventListener('click', (event) => {
    if (event.target !== img) close();
  });
  document.addEventListener('keydown', onKey);
  document.body.append(overlay);
  overlay.focus();
  return box;
}

// A window growth that remembers its outcome, so that closing after it
// finished restores the window at once, in order with the other close
// steps, and closing while it runs restores as soon as it ends.
function tracked(promise) {
  const growth = promise.then((value) => {
    growth.done = true;
    growth.value = value;
    return value;
  });
  growth.done = false;
  return growth;
}

function afterGrowth(growth, restore) {
  const run = (value) => {
    try {
      restore(value);
    } catch (e) {
      console.error('restore window:', e);
    }
  };
  if (growth.done) run(growth.value);
  else growth.then(run);
}

// Loads `url` into the overlay's image (unless it already shows it);
// resolves false when it does not decode to a picture.
async function loadInto(img, url) {
  if (img.getAttribute('src') !== url || !img.complete || !img.naturalWidth) {
    img.src = url;
    try {
      await img.decode();
    } catch (e) {
      return false;
    }
  }
  return img.naturalWidth > 0;
}

// Browses an item's images ([{id, seq, mime}]) starting at `index`. The
// notebook window may grow for the first image and shrinks back on close.
// With the item's id, the open gallery follows the item's image list when
// another device changes it (see image-follow.js): a renumbered image
// shows its new number, a removed one gives way to its neighbour, and the
// gallery closes when none is left.
export function openGallery(shownImages, index = 0, itemId = null) {
  if (!Array.isArray(shownImages) || shownImages.length === 0) return;
  const images = shownImages.slice();
  let at = Math.min(Math.max(Math.trunc(Number(index)) || 0, 0), images.length - 1);
  const box = openOverlay();
  let loadNumber = 0;
  let growth = null;
  let counter = null;

  function addNavigation() {
    if (counter || images.length < 2) return;
    const nav = (side, arrow, titleKey, delta) => {
      const button = el('button', 'img-lightbox-nav ' + side, arrow);
      button.type = 'button';
      button.title = translate(titleKey);
      button.addEventListener('click', (event) => {
        event.stopPropagation();
        move(delta);
      });
      return button;
    };
    counter = el('div', 'img-lightbox-count');
    box.controls = [nav('prev', '‹', 'itemImages.prev', -1), nav('next', '›', 'itemImages.next', 1), counter];
    if (box.stage.isConnected) box.overlay.append(...box.controls);
    box.onArrow = (delta) => move(delta);
  }
  addNavigation();

  box.onClose = () => {
    loadNumber += 1;
    if (growth) afterGrowth(growth, (restore) => restore && restore());
  };

  function label() {
    const image = images[at];
    box.img.alt = translate('itemImages.badge', { n: image.seq });
    if (counter) {
      counter.textContent = translate('itemImages.counter', { n: image.seq, i: at + 1, total: images.length });
    }
  }

  if (itemId) {
    followImages(box.overlay, itemId, images, (list) => {
      if (box.closed) return;
      if (list.length === 0) {
        box.close();
        return;
      }
      const shownId = images[at].id;
      images.splice(0, images.length, ...list);
      const still = images.findIndex((image) => image.id === shownId);
      addNavigation();
      if (still >= 0) {
        at = still;
        label();
      } else {
        at = Math.min(at, images.length - 1);
        show();
      }
    });
  }

  function move(delta) {
    at = (at + delta + images.length) % images.length;
    show();
  }

  async function show() {
    const load = ++loadNumber;
    const image = images[at];
    const current = () => load === loadNumber && !box.closed;
    box.loadingAgain();
    label();
    let loaded = false;
    try {
      loaded = await loadInto(box.img, await fullImage(image.id));
    } catch (e) {
      loaded = false;
    }
    if (!current()) return;
    if (!loaded) {
      box.fail();
      return;
    }
    if (!growth) {
      growth = tracked(growWindowForImage(box.img.naturalWidth, box.img.naturalHeight, () => box.closed));
      await growth;
      if (!current()) return;
    }
    box.showImage();
  }

  show();
}

// Shows one picture. `grow.apply(width, height)` may enlarge the window
// for it; `grow.restore()` runs on close (after apply has finished), then
// `onClose`.
export function openPreview(url, { alt, grow, onClose } = {}) {
  const box = openOverlay();
  box.img.alt = alt === undefined || alt === null ? translate('itemImages.preview') : alt;
  let growing = null;
  box.onClose = () => {
    if (growing && grow.restore) afterGrowth(growing, () => grow.restore());
    if (onClose) onClose();
  };
  (async () => {
    const loaded = await loadInto(box.img, url);
    if (box.closed) return;
    if (!loaded) {
      box.fail();
      return;
    }
    if (grow && grow.apply) {
      growing = tracked(Promise.resolve()
        .then(() => grow.apply(box.img.naturalWidth, box.img.naturalHeight))
        .catch((e) => console.error('grow window:', e)));
      await growing;
      if (box.closed) return;
    }
    box.showImage();
  })();
}
