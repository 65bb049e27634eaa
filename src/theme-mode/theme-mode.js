// The module both pages share: the shell's page interface, texts and
// language, the theme mode, the spaces client, drafts, images, toasts,
// copying, the lightbox and link rendering. Page modules import from here
// only, so every page holds a single instance of all shared state.
export * from '../ipc/bridge.js';
export * from '../shared/i18n.js';
export * from '../shared/theme.js';
export * from '../shared/spaces.js';
export * from '../shared/drafts.js';
export * from '../shared/draft-images.js';
export * from '../shared/pending-images.js';
export * from '../shared/images.js';
export * from '../shared/lightbox.js';
export * from '../shared/linkify.js';
export * from '../shared/toasts.js';
export * from '../shared/copy.js';
