// The settings panel: a full-window overlay opened from the sidebar's
// settings entry (on "general") or at the back end's request (on
// "hotkeys"). Every open reads the hotkeys anew and builds all the panes at
// once; one category shows at a time. Escape or a press outside the panel
// closes it, except while a hotkey is being recorded; closing cancels a
// backup set-up whose code is still on screen.
//
// Page state: the open panel (at most one) and whether an open is waiting
// for the hotkeys.
import { invoke, translate } from '/theme-mode/theme-mode.js';
import { el } from '../../shared/dom.js';
import { buildGeneralPane } from './settings-general.js';
import { buildHotkeysPane } from './settings-hotkeys.js';
import { buildBackupPane } from './backup/backup-pane.js';

const CATEGORIES = [
  ['general', 'settings.catGeneral'],
  ['hotkeys', 'settings.hotkeysTitle'],
  ['backup', 'settings.catBackup'],
];

const MISSING_ENTRY = '侧栏缺 #settings-entry(notebook.html 漂移?)';

let panel = null; // { overlay, close }
let opening = false;

function buildPanel(hotkeys, category) {
  const general = buildGeneralPane();
  const keys = buildHotkeysPane(hotkeys);
  const backup = buildBackupPane();
  const panes = [general.pane, keys.pane, backup.pane];

  const overlay = el('div', 'settings-overlay');
  const box = el('div', 'settings-panel');
  box.setAttribute('role', 'dialog');
  box.setAttribute('aria-modal', 'true');
  const title = el('div', 'settings-title settings-head', translate('settings.title'));
  box.setAttribute('aria-label', title.textContent);
  const cols = el('div', 'settings-cols');
  const nav = el('div', 'settings-nav');
  const content = el('div', 'settings-content');
  content.append(...panes);

  const choose = (cat) => {
    for (const button of nav.children) button.classList.toggle('on', button.dataset.cat === cat);
    for (const pane of panes) pane.hidden = pane.dataset.cat !== cat;
    content.scrollTop = 0;
  };
  for (const [cat, key] of CATEGORIES) {
    const button = el('button', 'settings-cat', translate(key));
    button.type = 'button';
    button.dataset.cat = cat;
    button.addEventListener('click', () => choose(cat));
    nav.append(button);
  }
  cols.append(nav, content);
  box.append(title, cols);
  overlay.append(box);

  // Taken before the views see it, so an editor under the overlay stays
  // as it is; the alias field handles its own Escape.
  const onKey = (event) => {
    if (event.key !== 'Escape' || keys.isRecording()) return;
    if (event.target && event.target.closest && event.target.closest('.alias-input')) return;
    event.preventDefault();
    event.stopPropagation();
    close();
  };
  const onPress = (event) => {
    if (event.target === overlay && !keys.isRecording()) close();
  };
  function close() {
    keys.stopRecording();
    backup.close();
    general.dispose();
    window.removeEventListener('keydown', onKey, true);
    overlay.remove();
    panel = null;
  }
  window.addEventListener('keydown', onKey, true);
  overlay.addEventListener('mousedown', onPress);
  document.body.append(overlay);
  choose(CATEGORIES.some(([cat]) => cat === category) ? category : 'general');
  return { overlay, close };
}

// Opens the panel on `category`; nothing happens while it is open. When
// the hotkeys can't be read the panel does not open.
export async function openSettings(category = 'general') {
  if (panel || opening) return;
  opening = true;
  let hotkeys;
  try {
    hotkeys = await invoke('get_hotkeys', {});
  } catch (error) {
    console.error('get_hotkeys:', error);
    return;
  } finally {
    opening = false;
  }
  panel = buildPanel(hotkeys || {}, category);
}

export function closeSettings() {
  if (panel) panel.close();
}

// Once at page start: the sidebar's entry opens the panel on "general".
export function settingsStart() {
  const entry = document.getElementById('settings-entry');
  if (!entry) throw new Error(MISSING_ENTRY);
  entry.addEventListener('click', () => { openSettings('general'); });
}
