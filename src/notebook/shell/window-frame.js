// The frameless window's own controls: the drawn minimize, maximize /
// restore and close buttons, the macOS variant that leaves them to the
// system, and the drag regions (the brand row and each view's header).
import { currentWindow, translate } from '/theme-mode/theme-mode.js';

const win = currentWindow();

const MAXIMIZE_ICON = [['rect', { x: '1', y: '1', width: '8', height: '8' }]];
const RESTORE_ICON = [
  ['rect', { x: '1', y: '3', width: '6', height: '6' }],
  ['path', { d: 'M3 3 V1 H9 V7 H7' }],
];

function drawIcon(svg, shapes) {
  const ns = 'http://www.w3.org/2000/svg';
  svg.replaceChildren(...shapes.map(([tag, attrs]) => {
    const shape = document.createElementNS(ns, tag);
    for (const [name, value] of Object.entries(attrs)) shape.setAttribute(name, value);
    return shape;
  }));
}

// Shows the restore icon and title while maximized, else the maximize ones.
function showMaximized(maximized) {
  const button = document.getElementById('win-max');
  // From here on the title follows the window's state, not the markup's mark.
  button.removeAttribute('data-i18n-title');
  button.removeAttribute('data-i18n-aria-label');
  const title = translate(maximized ? 'notebook.restoreDown' : 'notebook.maximize');
  button.title = title;
  button.setAttribute('aria-label', title);
  button.classList.toggle('is-max', maximized);
  const svg = button.querySelector('svg');
  if (svg) drawIcon(svg, maximized ? RESTORE_ICON : MAXIMIZE_ICON);
}

function readMaximized() {
  win.isMaximized().then((maximized) => showMaximized(maximized === true), () => {});
}

// Presses that land on these inside a drag region stay clicks.
const INTERACTIVE = 'button, a, input, textarea, select, label, [contenteditable=""], [contenteditable="true"], [role="button"], [tabindex]';
const DRAG_REGION = '[data-drag-region], .view > header';

function dragRegionOf(target) {
  if (!(target instanceof Element)) return null;
  const region = target.closest(DRAG_REGION);
  if (!region) return null;
  const interactive = target.closest(INTERACTIVE);
  if (interactive && region.contains(interactive) && interactive !== region) return null;
  return region;
}

function wireDragRegions() {
  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || event.detail > 1) return;
    if (!dragRegionOf(event.target)) return;
    win.startDragging().catch(() => {});
  });
  document.addEventListener('dblclick', (event) => {
    if (event.button !== 0 || !dragRegionOf(event.target)) return;
    win.toggleMaximize().then(readMaximized, () => {});
  });
}

export function initWindowFrame() {
  if (navigator.userAgent.includes('Macintosh')) document.body.classList.add('is-macos');
  document.getElementById('win-min').addEventListener('click', () => { win.minimize().catch(() => {}); });
  document.getElementById('win-max').addEventListener('click', () => {
    win.toggleMaximize().then(readMaximized, () => {});
  });
  // The notebook window is never closed, only hidden: its page lives on.
  document.getElementById('win-close').addEventListener('click', () => { win.hide().catch(() => {}); });
  win.onResized(readMaximized);
  readMaximized();
  wireDragRegions();
}
