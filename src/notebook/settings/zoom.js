// The page zoom (the settings' text size): a factor from 0.7 to 2 in steps
// of 0.1, kept under "quorvel.zoom" across launches and set on this page's
// web view by the shell. Ctrl with +, − and 0, Ctrl with the wheel and the
// settings' buttons change it; a short-lived badge names the new size.
//
// Page state: the current factor, the display the open settings panel
// registers, the badge and its timer. One event loop, so no ordering
// beyond the order of the calls.
import * as shell from '/theme-mode/theme-mode.js';
import { el } from '../../shared/dom.js';

const ZOOM_KEY = 'quorvel.zoom';
const ZOOM_MIN = 0.7;
const ZOOM_MAX = 2;
const ZOOM_STEP = 0.1;
const BADGE_MS = 1100;

let factor = 1;
let display = null;
let badge = null;
let badgeTimer = null;

// Rounded to one decimal, then kept between the limits.
export function clampZoom(value) {
  const rounded = Math.round(value * 10) / 10;
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, rounded));
}

// The factor a stored text stands for: absent, blank or not a finite
// number → 1.
export function zoomFromStored(text) {
  if (text === null || text === undefined || String(text).trim() === '') return 1;
  const value = Number(text);
  return Number.isFinite(value) ? clampZoom(value) : 1;
}

// The factor × 100, rounded.
export function zoomPercent() {
  return Math.round(factor * 100);
}

// `show(percent)` is told every change from now on; null drops it.
export function setZoomDisplay(show) {
  display = typeof show === 'function' ? show : null;
}

// The shell may not offer the web-view zoom (an older shell): the factor is
// still kept and shown, the view just stays as it is.
function applyToView(value) {
  if (typeof shell.setZoom !== 'function') return;
  shell.setZoom(value).catch((error) => console.warn('setZoom:', error));
}

function store(value) {
  try {
    localStorage.setItem(ZOOM_KEY, String(value));
  } catch (e) {
    // storage unavailable: the factor lasts for this page life
  }
}

function showBadge(limit) {
  if (!badge) {
    badge = el('div', 'zoom-badge');
    document.body.append(badge);
  }
  badge.textContent = shell.translate('zoom.badge', { percent: zoomPercent(), limit });
  badge.classList.add('show');
  clearTimeout(badgeTimer);
  badgeTimer = setTimeout(() => badge.classList.remove('show'), BADGE_MS);
}

function limitText(unchanged) {
  if (!unchanged) return '';
  if (factor === ZOOM_MAX) return shell.translate('zoom.atMax');
  if (factor === ZOOM_MIN) return shell.translate('zoom.atMin');
  return '';
}

function setFactor(value, withBadge) {
  const old = factor;
  factor = clampZoom(value);
  store(factor);
  applyToView(factor);
  if (display) display(zoomPercent());
  if (withBadge) showBadge(limitText(factor === old));
}

export function zoomIn() {
  setFactor(factor + ZOOM_STEP, true);
}

export function zoomOut() {
  setFactor(factor - ZOOM_STEP, true);
}

export function zoomReset() {
  setFactor(1, true);
}

const IN_CODES = new Set(['Equal', 'NumpadAdd']);
const OUT_CODES = new Set(['Minus', 'NumpadSubtract']);
const RESET_CODES = new Set(['Digit0', 'Numpad0']);

function onKey(event) {
  if (!event.ctrlKey || event.altKey || event.metaKey) return;
  let action = null;
  if (IN_CODES.has(event.code)) action = zoomIn;
  else if (OUT_CODES.has(event.code)) action = zoomOut;
  else if (RESET_CODES.has(event.code)) action = zoomReset;
  if (!action) return;
  event.preventDefault();
  action();
}

function onWheel(event) {
  // A wheel an element took for itself (the lightbox zooms its image with
  // Ctrl and the wheel) is not the page's.
  if (!event.ctrlKey || event.defaultPrevented) return;
  // Taken from the page: Ctrl with the wheel never scrolls or zooms the engine's way.
  event.preventDefault();
  if (event.deltaY < 0) zoomIn();
  else if (event.deltaY > 0) zoomOut();
}

let started = false;

// Once at page start: applies the stored factor without a badge and
// installs the keys and the wheel.
export function zoomStart() {
  if (started) return;
  started = true;
  let stored = null;
  try {
    stored = localStorage.getItem(ZOOM_KEY);
  } catch (e) {
    stored = null;
  }
  setFactor(zoomFromStored(stored), false);
  document.addEventListener('keydown', onKey);
  window.addEventListener('wheel', onWheel, { passive: false });
}
