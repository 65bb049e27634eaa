// Growing the notebook window for a large image in the lightbox, and
// shrinking it back when the lightbox closes.
//
// The window grows to the image plus a margin, capped at 92 % of the
// monitor and never below the notebook's least size, and moves left or up
// just enough to stay on the monitor. Nothing happens while it is
// maximised, when it is already big enough, or when any step fails.
import { currentWindow } from '../ipc/bridge.js';

const IMAGE_MARGIN_PX = 56;
const MONITOR_SHARE = 0.92;
const UNKNOWN_MONITOR_CAP = { width: 1280, height: 880 };
const LEAST_SIZE = { width: 900, height: 600 };
const UNKNOWN_IMAGE = { width: 600, height: 400 };
const SETTLE_MS = 600;

// Waits, one check per animation frame, until the page has taken a new
// size and kept it for two checks, or 600 ms passed, or the lightbox closed.
function waitForResize(before, isClosed) {
  return new Promise((resolve) => {
    const started = performance.now();
    let last = { width: window.innerWidth, height: window.innerHeight };
    let steady = 0;
    function check() {
      if (isClosed() || performance.now() - started >= SETTLE_MS) {
        resolve();
        return;
      }
      const now = { width: window.innerWidth, height: window.innerHeight };
      const unchanged = now.width === last.width && now.height === last.height;
      const grown = now.width !== before.width || now.height !== before.height;
      steady = unchanged && grown ? steady + 1 : 0;
      last = now;
      if (steady >= 2) resolve();
      else requestAnimationFrame(check);
    }
    requestAnimationFrame(check);
  });
}

// Grows the window for an image of that natural size (0 when unknown).
// Resolves with the function that restores the window (its failures are
// ignored), or null when the window was left as it was.
export async function growWindowForImage(naturalWidth, naturalHeight, isClosed) {
  const win = currentWindow();
  let inner;
  let outer;
  let target;
  let position = null;
  try {
    if (await win.isMaximized()) return null;
    const monitor = await win.currentMonitor();
    const cap = monitor
      ? {
        width: Math.floor((monitor.size.width / monitor.scaleFactor) * MONITOR_SHARE),
        height: Math.floor((monitor.size.height / monitor.scaleFactor) * MONITOR_SHARE),
      }
      : UNKNOWN_MONITOR_CAP;
    const image = {
      width: naturalWidth || UNKNOWN_IMAGE.width,
      height: naturalHeight || UNKNOWN_IMAGE.height,
    };
    target = {
      width: Math.max(LEAST_SIZE.width, Math.min(image.width + IMAGE_MARGIN_PX, cap.width)),
      height: Math.max(LEAST_SIZE.height, Math.min(image.height + IMAGE_MARGIN_PX, cap.height)),
    };
    const scale = await win.scaleFactor();
    inner = await win.innerSize();
    if (target.width * scale <= inner.width && target.height * scale <= inner.height) return null;
    outer = await win.outerPosition();
    if (monitor) {
      const right = monitor.position.x + monitor.size.width - target.width * scale;
      const bottom = monitor.position.y + monitor.size.height - target.height * scale;
      position = {
        x: Math.round(Math.max(monitor.position.x, Math.min(outer.x, right))),
        y: Math.round(Math.max(monitor.position.y, Math.min(outer.y, bottom))),
      };
    }
  } catch (e) {
    return null;
  }
  if (isClosed()) return null;

  const before = { width: window.innerWidth, height: window.innerHeight };
  // Centring moves the window as well, so it is restored like a move.
  const moves = !position || position.x !== outer.x || position.y !== outer.y;
  const restore = async () => {
    try {
      await win.setPhysicalSize(inner.width, inner.height);
      if (moves) await win.setPosition(outer.x, outer.y);
    } catch (e) {
      // the window stays as the user sees it
    }
  };
  try {
    await win.setSize(target.width, target.height);
    if (!position) await win.center();
    else if (moves) await win.setPosition(position.x, position.y);
  } catch (e) {
    return restore;
  }
  await waitForResize(before, isClosed);
  return restore;
}
