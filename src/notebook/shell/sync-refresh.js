// Changes that sync brings into the foreground space: the mounted view
// reads them again once a burst of them has settled, so a batch of ops
// costs one refresh rather than one per op.
import { currentSpace, listen } from '/theme-mode/theme-mode.js';
import { refreshView } from './views.js';

const SETTLE_MS = 300;

export function listenSyncChanges() {
  let pending = null;
  listen('sync-changed', ({ payload }) => {
    if (!payload || payload.space !== currentSpace()) return;
    clearTimeout(pending);
    pending = setTimeout(() => {
      pending = null;
      refreshView();
    }, SETTLE_MS);
  });
}
