// Sizing of the capture window. The window is as tall as the slip plus the
// body's padding, between 110 and 460 logical pixels and always 560 wide;
// once the slip would pass the cap, the text area scrolls instead of
// growing. A preview of a pending image grows the window for the lightbox
// and gives the last fitted size back when it closes.
import { currentWindow } from '/theme-mode/theme-mode.js';

export const WINDOW_WIDTH = 560;
export const MIN_HEIGHT = 110;
export const MAX_HEIGHT = 460;

// The body's padding above and below the slip: room for its shadow (16 +
// 26 px), none in the flat look of a desktop without a compositor.
function slipMargin() {
  const style = getComputedStyle(document.body);
  return parseFloat(style.paddingTop) + parseFloat(style.paddingBottom);
}

const PREVIEW_MARGIN = 56;
const PREVIEW_MONITOR_SHARE = 0.92;
const PREVIEW_CAPS = { width: 1280, height: 880 };
const PREVIEW_LEAST = { width: 420, height: 320 };
const PREVIEW_UNKNOWN = { width: 600, height: 400 };

function clamp(value, low, high) {
  return Math.min(high, Math.max(low, value));
}

function ignore() {}

export function windowFitter({ slip, textarea }) {
  const win = currentWindow();
  let lastHeight = null;

  function fitWindow() {
    const keptScroll = textarea.scrollTop;
    // Height 0 lets the text area report the height its content needs
    // (its min-height still holds).
    textarea.style.height = '0px';
    textarea.style.height = textarea.scrollHeight + 'px';
    const margin = slipMargin();
    const slipCap = MAX_HEIGHT - margin;
    const slipHeight = slip.getBoundingClientRect().height;
    if (slipHeight > slipCap) {
      const fitting = Math.max(0, textarea.getBoundingClientRect().height - (slipHeight - slipCap));
      textarea.style.height = fitting + 'px';
      textarea.style.overflowY = 'auto';
      textarea.scrollTop = keptScroll;
    } else {
      textarea.style.overflowY = 'hidden';
    }
    const height = clamp(Math.ceil(slip.getBoundingClientRect().height) + margin, MIN_HEIGHT, MAX_HEIGHT);
    lastHeight = height;
    return Promise.resolve()
      .then(() => win.setSize(WINDOW_WIDTH, height))
      .catch(ignore);
  }

  // The lightbox's window growth for an image of that natural size.
  async function growForPreview(naturalWidth, naturalHeight) {
    try {
      let caps = PREVIEW_CAPS;
      const monitor = await win.currentMonitor();
      if (monitor && monitor.scaleFactor > 0) {
        caps = {
          width: Math.floor((monitor.size.width / monitor.scaleFactor) * PREVIEW_MONITOR_SHARE),
          height: Math.floor((monitor.size.height / monitor.scaleFactor) * PREVIEW_MONITOR_SHARE),
        };
      }
      const width = Math.max(PREVIEW_LEAST.width,
        Math.min((naturalWidth || PREVIEW_UNKNOWN.width) + PREVIEW_MARGIN, caps.width));
      const height = Math.max(PREVIEW_LEAST.height,
        Math.min((naturalHeight || PREVIEW_UNKNOWN.height) + PREVIEW_MARGIN, caps.height));
      await win.setSize(width, height);
      await win.center();
    } catch (e) {
      // The lightbox works in the small window too.
    }
  }

  async function restoreAfterPreview() {
    try {
      await win.setSize(WINDOW_WIDTH, lastHeight === null ? MIN_HEIGHT : lastHeight);
      await win.center();
    } catch (e) {
      // Left as it is; the next fitWindow sizes it again.
    }
  }

  return { fitWindow, growForPreview, restoreAfterPreview };
}
