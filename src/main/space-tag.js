// The capture page's view of spaces: the foreground space it tracks (what
// a save writes into), the names of all listed spaces, the space tag at the
// top of the slip and the space picker under the text.
//
// The tracked space follows the back end only: picking a space asks for the
// new foreground space, and the page switches when "space-foreground"
// arrives, so both windows switch together.
import {
  invoke, listSpaces, listen, spaceDisplayName, syncDotState,
} from '/theme-mode/theme-mode.js';

// tag, picker, textarea: the elements; changed() runs after every change
// of what the tag or the picker show.
export function spaceTracker({ tag, picker, textarea, changed }) {
  let tracked = 'main';
  let names = new Map();
  let foregroundEventSeen = false;
  let pickerOpen = false;
  let pickerToken = 0;

  const tagName = document.createElement('span');
  tagName.className = 'cap-space-name';
  tag.append(tagName);

  function refreshTag() {
    tag.hidden = names.size < 2;
    tagName.textContent = spaceDisplayName({ id: tracked, name: names.has(tracked) ? names.get(tracked) : null });
    changed();
  }

  async function readNames() {
    try {
      const spaces = await listSpaces();
      names = new Map(spaces.map((space) => [space.id, space.name]));
    } catch (e) {
      // The last names stay.
    }
    refreshTag();
  }

  // Starts following the back end's foreground space; resolves once the
  // first answer is in (no caller needs to wait for it).
  async function start() {
    listen('space-foreground', (event) => {
      tracked = event.payload;
      foregroundEventSeen = true;
      readNames();
    });
    listen('space-name-changed', () => readNames());
    try {
      const foreground = await invoke('get_foreground_space');
      // An event that came first is newer than this answer.
      if (!foregroundEventSeen) tracked = foreground;
    } catch (e) {
      // Stays on the last known space.
    }
    await readNames();
  }

  function closePicker() {
    pickerToken += 1;
    pickerOpen = false;
    picker.hidden = true;
    picker.replaceChildren();
    changed();
    textarea.focus();
  }

  function pickRow(space) {
    const row = document.createElement('button');
    row.type = 'button';
    row.className = 'space-pick-row';
    const dot = document.createElement('span');
    dot.className = 'sync-dot ' + syncDotState(space.status);
    const name = document.createElement('span');
    name.className = 'space-pick-name';
    name.textContent = spaceDisplayName(space);
    row.append(dot, name);
    if (space.id === tracked) {
      const current = document.createElement('span');
      current.className = 'cur';
      current.textContent = '✓';
      row.append(current);
    }
    row.addEventListener('mousedown', (event) => event.preventDefault());
    row.addEventListener('click', () => {
      closePicker();
      invoke('set_foreground_space', { spaceId: space.id })
        .catch((error) => console.error('set_foreground_space:', error));
    });
    return row;
  }

  async function openPicker() {
    const token = ++pickerToken;
    let spaces;
    try {
      spaces = (await listSpaces()).filter((space) => space.alive);
    } catch (e) {
      return;
    }
    if (token !== pickerToken || spaces.length < 2) return;
    picker.replaceChildren(...spaces.map(pickRow));
    picker.hidden = false;
    pickerOpen = true;
    changed();
    textarea.focus();
  }

  function togglePicker() {
    if (pickerOpen) closePicker();
    else openPicker();
  }

  // Keep the text's focus when the tag is pressed.
  tag.addEventListener('mousedown', (event) => event.preventDefault());
  tag.addEventListener('click', togglePicker);

  return {
    start,
    readNames,
    togglePicker,
    closePicker,
    pickerOpen: () => pickerOpen,
    tracked: () => tracked,
    knownSpaces: () => names.size,
  };
}
