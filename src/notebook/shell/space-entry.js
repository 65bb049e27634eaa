// The space entry in the sidebar (hidden while there is one space or
// none) and the switch of the page to another space.
import { currentSpace, listSpaces, spaceDisplayName, switchSpace } from '/theme-mode/theme-mode.js';
import { remountView, unmountView } from './views.js';
import { seedSyncStatuses, setSyncNames, syncForegroundChanged } from '../sync/sync.js';

// Re-reads the spaces and shows the current one's name in the entry; the
// sync side takes the names and the statuses it has not heard yet.
export async function refreshSpaceEntry() {
  let spaces;
  try {
    spaces = await listSpaces();
  } catch (error) {
    console.error('list_spaces:', error);
    return;
  }
  const list = Array.isArray(spaces) ? spaces : [];
  setSyncNames(new Map(list.map((space) => [space.id, spaceDisplayName(space)])));
  seedSyncStatuses(list);
  const entry = document.getElementById('space-entry');
  entry.hidden = list.length <= 1;
  const current = list.find((space) => space.id === currentSpace());
  if (current) {
    const name = document.getElementById('space-name');
    // The name is the space's own now; the markup's default text is done.
    name.removeAttribute('data-i18n');
    name.textContent = spaceDisplayName(current);
  }
}

// Makes `id` the current space without remounting: the old view is
// unmounted first, while the page is still in the space it was built for,
// so it keeps its unsaved input under that space.
export function enterSpace(id) {
  unmountView();
  switchSpace(id);
  syncForegroundChanged();
  return refreshSpaceEntry();
}

// The page's switch to another space; the current one again does nothing.
export async function switchToSpace(id) {
  if (id === currentSpace()) return;
  const refreshed = enterSpace(id);
  remountView();
  await refreshed;
}
