// Zoom and pan of the one image shown in a lightbox overlay.
//
// The image is shown at a mode's scale times a zoom factor. Mode "fit"
// shows it whole inside the overlay less a 32 px margin (never enlarged);
// "fill" fills the width. A double click switches the mode (the choice
// then holds across window resizes and later images), Ctrl+wheel zooms
// about the pointer, a drag pans an image that overflows, and a single
// click on an image that fits closes the lightbox after 300 ms unless a
// double click or a press comes first.

const MARGIN_PX = 32;
const ZOOM_STEP = 1.15;
const MAX_ZOOM_OF_FIT = 8;
const DRAG_THRESHOLD_PX = 4;
const CLICK_CLOSE_MS = 300;

// Drives `img` inside `overlay`; `close` ends the lightbox. Returns
// {show(naturalWidth, naturalHeight), hide(), cancelPendingClose(), dispose()}.
export function zoomAndPan(overlay, img, close) {
  let naturalWidth = 0;
  let naturalHeight = 0;
  let mode = 'fit';
  let modeChosen = false;
  let zoom = 1;
  let shown = false;
  let closeTimer = null;
  let drag = null;
  let swallowClick = false;

  function area() {
    const attached = overlay.isConnected;
    const width = (attached ? overlay.clientWidth : window.innerWidth) - 2 * MARGIN_PX;
    const height = (attached ? overlay.clientHeight : window.innerHeight) - 2 * MARGIN_PX;
    return { width: Math.max(1, width), height: Math.max(1, height) };
  }

  function scales() {
    const { width, height } = area();
    const fit = Math.min(width / naturalWidth, height / naturalHeight, 1);
    const fill = Math.min(width / naturalWidth, 1);
    return { width, height, fit, mode: mode === 'fit' ? fit : fill, max: Math.max(1, MAX_ZOOM_OF_FIT * fit) };
  }

  function overflow() {
    const s = scales();
    const scale = s.mode * zoom;
    return { x: naturalWidth * scale > s.width + 0.5, y: naturalHeight * scale > s.height + 0.5 };
  }

  function applyScale() {
    const scale = scales().mode * zoom;
    img.style.width = naturalWidth * scale + 'px';
    img.style.height = naturalHeight * scale + 'px';
  }

  function updateCursor() {
    const { x, y } = overflow();
    let cursor = 'zoom-out';
    if (x || y) cursor = drag && drag.dragging ? 'grabbing' : 'grab';
    overlay.style.cursor = cursor;
    img.style.cursor = cursor;
  }

  // Lays the image out; a second pass when scroll bars that came or went
  // changed the room the first pass measured.
  function layout() {
    const before = area();
    applyScale();
    const after = area();
    if (after.width !== before.width || after.height !== before.height) applyScale();
    updateCursor();
  }

  function clampZoom() {
    const s = scales();
    zoom = Math.min(Math.max(s.mode * zoom, s.fit), s.max) / s.mode;
  }

  function zoomAbout(step, clientX, clientY) {
    const s = scales();
    const old = s.mode * zoom;
    const next = Math.min(Math.max(old * step, s.fit), s.max);
    if (Math.abs(next - old) < 1e-9) return;
    const before = img.getBoundingClientRect();
    const pointX = (clientX - before.left) / old;
    const pointY = (clientY - before.top) / old;
    zoom = next / s.mode;
    layout();
    const after = img.getBoundingClientRect();
    overlay.scrollLeft += after.left + pointX * next - clientX;
    overlay.scrollTop += after.top + pointY * next - clientY;
  }

  function cancelPendingClose() {
    if (closeTimer !== null) clearTimeout(closeTimer);
    closeTimer = null;
    overlay.classList.remove('closing');
  }

  function onWheel(event) {
    if (!shown || (event.deltaY === 0 && !event.ctrlKey)) return;
    const step = event.deltaY < 0 ? ZOOM_STEP : 1 / ZOOM_STEP;
    if (event.ctrlKey) {
      event.preventDefault();
      if (event.deltaY !== 0) zoomAbout(step, event.clientX, event.clientY);
      return;
    }
    const { x, y } = overflow();
    if (y) return;
    if (x && (event.shiftKey || Math.abs(event.deltaX) > Math.abs(event.deltaY))) return;
    event.preventDefault();
    zoomAbout(step, event.clientX, event.clientY);
  }

  function onPointerDown(event) {
    cancelPendingClose();
    swallowClick = false;
    if (event.button !== 0 || !shown) return;
    const { x, y } = overflow();
    if (!x && !y) return;
    drag = {
      pointerId: event.pointerId, startX: event.clientX, startY: event.clientY,
      lastX: event.clientX, lastY: event.clientY,
      left: overlay.scrollLeft, top: overlay.scrollTop, moved: 0, dragging: false,
    };
  }

  function onPointerMove(event) {
    if (!drag || event.pointerId !== drag.pointerId) return;
    drag.moved += Math.abs(event.clientX - drag.lastX) + Math.abs(event.clientY - drag.lastY);
    drag.lastX = event.clientX;
    drag.lastY = event.clientY;
    if (!drag.dragging && drag.moved > DRAG_THRESHOLD_PX) {
      drag.dragging = true;
      // Captured only now: a capture from the press on would retarget a
      // plain click on the image to the overlay, which closes on clicks.
      try {
        overlay.setPointerCapture(event.pointerId);
      } catch (e) {
        // the pointer is already gone: the drag ends at its next event
      }
      updateCursor();
    }
    overlay.scrollLeft = drag.left - (event.clientX - drag.startX);
    overlay.scrollTop = drag.top - (event.clientY - drag.startY);
  }

  function onPointerUp(event) {
    if (!drag || event.pointerId !== drag.pointerId) return;
    // The click that ends a drag is not a click on the image or the ground.
    swallowClick = drag.dragging;
    drag = null;
    updateCursor();
  }

  function onClickCapture(event) {
    if (!swallowClick) return;
    swallowClick = false;
    event.stopPropagation();
    event.preventDefault();
  }

  function onImageClick(event) {
    event.stopPropagation();
    if (!shown) return;
    const { x, y } = overflow();
    if (x || y) return;
    cancelPendingClose();
    overlay.classList.add('closing');
    closeTimer = setTimeout(() => {
      closeTimer = null;
      close();
    }, CLICK_CLOSE_MS);
  }

  function onDoubleClick(event) {
    event.stopPropagation();
    cancelPendingClose();
    if (!shown) return;
    mode = mode === 'fit' ? 'fill' : 'fit';
    modeChosen = true;
    zoom = 1;
    layout();
    overlay.scrollTo(0, 0);
  }

  function onResize() {
    if (!shown) return;
    if (!modeChosen) mode = 'fit';
    clampZoom();
    layout();
  }

  overlay.addEventListener('wheel', onWheel, { passive: false });
  overlay.addEventListener('pointerdown', onPointerDown);
  overlay.addEventListener('pointermove', onPointerMove);
  overlay.addEventListener('pointerup', onPointerUp);
  overlay.addEventListener('pointercancel', onPointerUp);
  overlay.addEventListener('click', onClickCapture, true);
  img.addEventListener('click', onImageClick);
  img.addEventListener('dblclick', onDoubleClick);
  window.addEventListener('resize', onResize);

  return {
    show(width, height) {
      naturalWidth = width;
      naturalHeight = height;
      if (!modeChosen) mode = 'fit';
      zoom = 1;
      shown = true;
      img.hidden = false;
      layout();
      overlay.scrollTo(0, 0);
    },
    hide() {
      shown = false;
      img.hidden = true;
    },
    cancelPendingClose,
    dispose() {
      cancelPendingClose();
      window.removeEventListener('resize', onResize);
    },
  };
}
