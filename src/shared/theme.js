// Theme mode of a page: "auto" (follow the system), "light" or "dark".
//
// The mode is stored under "quorvel.theme" (only "light" and "dark" are
// written; anything else reads as "auto") and the effective theme lands on
// the root element as data-theme, which every design token follows. The
// pre-paint script in each document applies the same rule before the first
// paint; this module takes over once the page's module runs. A change made
// in one window reaches the other through "theme-mode-changed", live.
import { emit, listen } from '../ipc/bridge.js';

const THEME_KEY = 'quorvel.theme';
const DARK_QUERY = '(prefers-color-scheme: dark)';

function normalMode(value) {
  return value === 'light' || value === 'dark' ? value : 'auto';
}

let mode = normalMode(localStorage.getItem(THEME_KEY));
// Held for the page's life: a media query list that nothing references
// may be collected, its change listener with it, and the page would stop
// following the system.
const systemDark = window.matchMedia(DARK_QUERY);

function apply() {
  const dark = mode === 'dark' || (mode === 'auto' && systemDark.matches);
  document.documentElement.dataset.theme = dark ? 'dark' : 'light';
}

// Once at page start: applies the stored mode and follows the system and
// the other window from then on.
export function initThemeMode() {
  mode = normalMode(localStorage.getItem(THEME_KEY));
  apply();
  systemDark.addEventListener('change', () => {
    if (mode === 'auto') apply();
  });
  listen('theme-mode-changed', ({ payload }) => {
    const received = normalMode(payload);
    if (received === mode) return;
    // The sender has already stored it.
    mode = received;
    apply();
  });
}

// The current mode: "auto", "light" or "dark".
export function themeMode() {
  return mode;
}

// Stores the mode ("auto" removes the key), applies it here at once and
// tells both windows. A theme change never reports a failure: when the
// announcement cannot be sent, this window has changed all the same.
export function setThemeMode(next) {
  mode = normalMode(next);
  if (mode === 'auto') localStorage.removeItem(THEME_KEY);
  else localStorage.setItem(THEME_KEY, mode);
  apply();
  return emit('theme-mode-changed', mode).catch(() => {});
}
