// The capture modifiers: whether the next save makes an idea or a task, and
// the tags it gets. They outlive hiding and restarts through local storage;
// the stored key exists only while something differs from "idea, no tags".
import { translate } from '/theme-mode/theme-mode.js';

export const MODS_KEY = 'quorvel.capture-mods';

export function plainMods() {
  return { mode: 'idea', tags: [] };
}

// Whatever the stored value holds, the result is a sound pair: an unknown
// mode reads as "idea", and only unique text tags are kept.
export function loadMods() {
  let stored = null;
  try {
    const raw = localStorage.getItem(MODS_KEY);
    if (raw != null) stored = JSON.parse(raw);
  } catch (e) {
    stored = null;
  }
  const mods = plainMods();
  if (!stored || typeof stored !== 'object') return mods;
  if (stored.mode === 'task') mods.mode = 'task';
  if (Array.isArray(stored.tags)) {
    for (const tag of stored.tags) {
      if (typeof tag === 'string' && !mods.tags.includes(tag)) mods.tags.push(tag);
    }
  }
  return mods;
}

export function storeMods(mods) {
  try {
    if (mods.mode !== 'task' && mods.tags.length === 0) {
      localStorage.removeItem(MODS_KEY);
    } else {
      localStorage.setItem(MODS_KEY, JSON.stringify({ mode: mods.mode, tags: mods.tags }));
    }
  } catch (e) {
    // A full or refused storage only costs the modifiers at the next start.
  }
}

// Adds a tag unless it is blank or listed already; says whether it did.
export function addTag(mods, title) {
  const tag = title.trim();
  if (!tag || mods.tags.includes(tag)) return false;
  mods.tags.push(tag);
  return true;
}

function removeMark(titleKey, onRemove) {
  const mark = document.createElement('span');
  mark.className = 'x';
  mark.textContent = '×';
  mark.title = translate(titleKey);
  // Pressing the mark must not take the focus from the text.
  mark.addEventListener('mousedown', (event) => event.preventDefault());
  mark.addEventListener('click', onRemove);
  return mark;
}

// Draws the chips of `mods` into `container`; `onRemoved` runs after a chip's
// remove mark changed `mods`.
export function drawChips(container, mods, onRemoved) {
  const chips = [];
  if (mods.mode === 'task') {
    const chip = document.createElement('span');
    chip.className = 'cap-chip mode';
    chip.append(translate('capture.kindTask'), removeMark('capture.chipBackToIdea', () => {
      mods.mode = 'idea';
      onRemoved();
    }));
    chips.push(chip);
  }
  for (const tag of mods.tags) {
    const chip = document.createElement('span');
    chip.className = 'cap-chip';
    chip.append('#' + tag, removeMark('capture.chipRemoveTag', () => {
      const at = mods.tags.indexOf(tag);
      if (at >= 0) mods.tags.splice(at, 1);
      onRemoved();
    }));
    chips.push(chip);
  }
  container.replaceChildren(...chips);
}
