// The capture page: one short note at a time into the foreground space,
// as an idea or (after /task) a task, with tags, pasted images, a space
// picker and a draft that survives hiding and restarts. The page never
// closes its window: Escape and a completed save hide it.
import {
  applyStaticI18n, currentWindow, initLanguage, initThemeMode, invoke, loadDraft, openPreview,
  pendingImages, removeDraft, saveDraft, translate,
} from '/theme-mode/theme-mode.js';

import { addTag, drawChips, loadMods, plainMods, storeMods } from './capture-mods.js';
import { captureSaver } from './capture-save.js';
import { windowFitter } from './fit-window.js';
import { hotkeyBar } from './hotkey-bar.js';
import { slashPanel } from './slash-commands.js';
import { spaceTracker } from './space-tag.js';

const DRAFT_KEY = 'quorvel.capture-draft';
const IMAGES_KEY = 'quorvel.capture-images';
const WM_KEY = 'quorvel.wm';

const slip = document.querySelector('.slip');
const textarea = document.getElementById('capture');
const modsRow = document.getElementById('cap-mods');
const imagesBox = document.getElementById('cap-images');
const errLine = document.getElementById('cap-err');

const win = currentWindow();
const { fitWindow, growForPreview, restoreAfterPreview } = windowFitter({ slip, textarea });

let mods = plainMods();

function storeDraftText() {
  saveDraft(DRAFT_KEY, { text: textarea.value, space: null });
}

function showError(text) {
  errLine.textContent = text;
  fitWindow();
}

function redrawMods() {
  drawChips(modsRow, mods, () => {
    storeMods(mods);
    redrawMods();
    fitWindow();
    textarea.focus();
  });
}

function setMods(next) {
  mods = next;
  storeMods(mods);
  redrawMods();
}

function hideWindow() {
  win.hide().catch(() => {});
}

// 1. Follow the foreground space (not awaited).
const spaces = spaceTracker({
  tag: document.getElementById('cap-space'),
  picker: document.getElementById('cap-spaces'),
  textarea,
  changed: fitWindow,
});
spaces.start();

// 2. The hotkey conflict bar (not awaited).
const conflicts = hotkeyBar({ bar: document.getElementById('cap-hotkey'), textarea, changed: fitWindow });
conflicts.check();

// 3. The slash-command panel.
const slash = slashPanel({
  panel: document.getElementById('cap-cmd'),
  textarea,
  commands: [
    {
      name: 'space', labelKey: 'capture.cmdSpaceLabel', hintKey: 'capture.cmdSpaceHint', takesArgument: false,
      offered: () => spaces.knownSpaces() >= 2,
      run: () => spaces.togglePicker(),
    },
    {
      name: 'task', labelKey: 'capture.cmdTaskLabel', hintKey: 'capture.cmdTaskHint', takesArgument: false,
      offered: () => true,
      run: () => { mods.mode = 'task'; },
    },
    {
      name: 'tag', labelKey: 'capture.cmdTagLabel', hintKey: 'capture.cmdTagHint', takesArgument: true,
      offered: () => true,
      run: (argument) => { addTag(mods, argument); },
    },
  ],
  afterRun: () => {
    storeMods(mods);
    redrawMods();
    storeDraftText();
    fitWindow();
  },
});

// 4. The pending image strip; a preview grows the window for the lightbox.
const strip = pendingImages({
  persistKey: IMAGES_KEY,
  onChange: () => {
    imagesBox.hidden = strip.count() === 0;
    errLine.textContent = '';
    fitWindow();
  },
  openPreview: (url) => {
    openPreview(url, {
      alt: translate('capture.preview'),
      grow: { apply: growForPreview, restore: restoreAfterPreview },
      onClose: () => textarea.focus(),
    });
  },
});
imagesBox.hidden = true;
imagesBox.append(strip.root);
strip.wire(textarea);

// 5. Every input: the draft, the panel, the size.
textarea.addEventListener('input', () => {
  storeDraftText();
  slash.refresh();
  fitWindow();
});

// 6. The modifiers and the draft text.
mods = loadMods();
redrawMods();
const draft = loadDraft(DRAFT_KEY);
if (draft && draft.text) textarea.value = draft.text;

// 7. Size, then the pending images of the last run.
fitWindow();
strip.restore();

// 8. The flat look for desktops without a compositor, from the next start on.
invoke('wm_composited').then((composited) => {
  try {
    if (composited) {
      delete document.documentElement.dataset.wm;
      localStorage.removeItem(WM_KEY);
    } else {
      document.documentElement.dataset.wm = 'flat';
      localStorage.setItem(WM_KEY, 'flat');
    }
  } catch (e) {
    // Only the next start's first paint depends on it.
  }
  // The flat look has no margin around the slip.
  fitWindow();
}, () => {});

// 9. Theme and language.
initThemeMode();
initLanguage();
applyStaticI18n();

// 10. Keys and the window's focus.
function dismiss() {
  textarea.value = '';
  errLine.textContent = '';
  removeDraft(DRAFT_KEY);
  strip.clear();
  setMods(plainMods());
  slash.refresh();
  fitWindow();
  hideWindow();
}

const saver = captureSaver({
  textarea,
  strip,
  mods: () => mods,
  setMods,
  trackedSpace: () => spaces.tracked(),
  clearText: () => {
    textarea.value = '';
    removeDraft(DRAFT_KEY);
    slash.refresh();
    fitWindow();
  },
  showError,
  dismiss,
});

textarea.addEventListener('keydown', (event) => {
  if (event.isComposing || event.keyCode === 229) return;
  if (slash.handleKey(event)) {
    fitWindow();
    return;
  }
  if (event.key === 'Escape' && spaces.pickerOpen()) {
    event.preventDefault();
    spaces.closePicker();
    return;
  }
  // An open lightbox has keys of its own.
  if (document.querySelector('.img-lightbox')) return;
  if (event.key === 'Escape') {
    event.preventDefault();
    hideWindow();
    return;
  }
  if (event.key === 'Enter' && !event.shiftKey) {
    event.preventDefault();
    saver.save();
  }
});

win.onFocusChanged(({ focused }) => {
  if (!focused) return;
  textarea.focus();
  spaces.readNames();
  conflicts.check();
  fitWindow();
});
