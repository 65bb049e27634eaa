// The notebook page: its frame (sidebar, window buttons, space entry and
// menu), item links, the clipboard's link offer, the sync panel and its
// bookkeeping, the settings, the zoom, the update banner, and one mounted
// view.
// Start-up order: the view modules load; the frame and the listeners are
// registered (the waiting link and the settings request are asked for
// without waiting on them); then the last space, the space entry, the
// settings entry, the zoom, the theme and the texts one after another; the
// update check and the automatic-backup notices start (without waiting on
// them); last the remembered view.
import {
  applyStaticI18n, currentSpace, currentWindow, initLanguage, initThemeMode, invoke, listen,
  restoreLastSpace,
} from '/theme-mode/theme-mode.js';
import { refreshFollowedImages } from '/shared/image-follow.js';
import { offerClipboardLink } from './shell/clipboard-pill.js';
import { deepLinksReady, openPendingDeepLink } from './shell/deep-links.js';
import { refreshSpaceEntry, switchToSpace } from './shell/space-entry.js';
import { listenJoinProgress } from './shell/space-forms.js';
import { toggleSpaceMenu } from './shell/space-menu.js';
import { initSidebar } from './shell/sidebar.js';
import { loadViews } from './shell/view-modules.js';
import { navigate, refreshView, rememberedView } from './shell/views.js';
import { initWindowFrame } from './shell/window-frame.js';
import { openSettings, settingsStart } from './settings/settings-panel.js';
import { startAutoBackupNotices } from './settings/backup/backup-notices.js';
import { autoUpdateCheck, focusUpdateCheck } from './settings/update-banner.js';
import { zoomStart } from './settings/zoom.js';
import { initSync, redrawSyncEntry } from './sync/sync.js';

// The back end's request to show the settings (from the tray or a second
// launch): a waiting one opens the panel on its hotkeys.
function takeSettingsRequest() {
  invoke('take_open_settings', {}).then((pending) => {
    if (pending === true) openSettings('hotkeys');
  }, () => {});
}

function registerShell() {
  initWindowFrame();
  initSidebar();
  currentWindow().onFocusChanged((state) => {
    if (!state || !state.focused) return;
    refreshView();
    offerClipboardLink();
    focusUpdateCheck();
  });
  // An idea captured in this space (from the capture window, say) is read
  // at once, while the capture window still hands the focus back.
  listen('idea-captured', ({ payload }) => {
    if (payload && payload.space === currentSpace()) refreshView();
  });
  listen('space-name-changed', () => { refreshSpaceEntry(); });
  listen('space-foreground', ({ payload }) => {
    if (typeof payload === 'string' && payload !== currentSpace()) switchToSpace(payload);
  });
  openPendingDeepLink();
  listen('deep-link-open', () => { openPendingDeepLink(); });
  takeSettingsRequest();
  listen('open-settings', takeSettingsRequest);
  listenJoinProgress();
  const entry = document.getElementById('space-entry');
  entry.addEventListener('click', () => toggleSpaceMenu(entry));
  // The sync panel's spaces row opens the menu under the sync entry: the
  // space entry is hidden while there is only one space.
  // After a sync the view reads its lists again, and what is drawn from
  // items' image lists (which the lists do not carry) asks for those.
  initSync({
    refresh: () => {
      refreshView();
      refreshFollowedImages();
    },
    openSpaces: () => toggleSpaceMenu(document.getElementById('sync-entry')),
  });
}

async function start() {
  // The language and the static texts need nothing from the shell: marked
  // at once, before the first round trip, so that a page in English never
  // shows its Chinese markup first.
  initLanguage();
  applyStaticI18n();
  await loadViews();
  registerShell();
  await restoreLastSpace();
  await refreshSpaceEntry();
  settingsStart();
  zoomStart();
  initThemeMode();
  redrawSyncEntry();
  autoUpdateCheck();
  startAutoBackupNotices();
  navigate(rememberedView());
  deepLinksReady();
}

start();
