// The space menu: one row per space (a click switches to a live one),
// then the actions new, join, rename and reset, whose forms open in place.
// It hangs below its anchor (the space entry, or the sync entry), follows
// its own size, and closes on a press outside, on Escape and after an
// action.
import {
  currentSpace, listSpaces, spaceLabels, syncDotState, translate,
} from '/theme-mode/theme-mode.js';
import { joinForm, nameForm, resetForm } from './space-forms.js';
import { switchToSpace } from './space-entry.js';

const EDGE_PX = 8;
const GAP_PX = 4;

let open = null; // { menu, observer, onPress, onKey, reposition }

export function closeSpaceMenu() {
  if (!open) return;
  const { menu, observer, onPress, onKey, reposition } = open;
  open = null;
  observer.disconnect();
  window.removeEventListener('resize', reposition);
  document.removeEventListener('mousedown', onPress, true);
  document.removeEventListener('keydown', onKey, true);
  menu.remove();
}

function place(menu, anchor) {
  const rect = anchor.getBoundingClientRect();
  const lowest = window.innerHeight - menu.offsetHeight - EDGE_PX;
  const top = Math.max(EDGE_PX, Math.min(rect.bottom + GAP_PX, lowest));
  menu.style.left = rect.left + 'px';
  menu.style.top = top + 'px';
}

function spaceRow(space, label) {
  const row = document.createElement('button');
  row.type = 'button';
  row.className = 'space-row';
  row.dataset.spaceId = space.id;
  const isCurrent = space.id === currentSpace();
  if (isCurrent) row.classList.add('cur');
  const dot = document.createElement('span');
  dot.className = 'sync-dot ' + syncDotState(space.status);
  const name = document.createElement('span');
  name.className = 'space-row-name';
  name.textContent = label;
  row.append(dot, name);
  if (isCurrent) {
    const mark = document.createElement('span');
    mark.className = 'space-cur-mark';
    mark.textContent = '✓';
    row.append(mark);
  }
  if (space.alive !== true) {
    row.disabled = true;
    row.title = (space.status && space.status.error) || translate('notebook.spaceNotLoaded');
  } else {
    row.addEventListener('click', () => {
      closeSpaceMenu();
      switchToSpace(space.id);
    });
  }
  return row;
}

// An action row that turns into its form when clicked.
function actionRow(labelKey, buildForm) {
  const row = document.createElement('button');
  row.type = 'button';
  row.className = 'space-row action';
  row.textContent = translate(labelKey);
  row.addEventListener('click', () => {
    const form = buildForm();
    row.replaceWith(form);
    const first = form.querySelector('input, button');
    if (first) first.focus();
  });
  return row;
}

// Opens the menu below `anchor`; a second request while open closes it.
export async function toggleSpaceMenu(anchor) {
  if (open) {
    closeSpaceMenu();
    return;
  }
  const menu = document.createElement('div');
  menu.className = 'space-menu';
  const onPress = (event) => {
    if (!menu.contains(event.target) && !anchor.contains(event.target)) closeSpaceMenu();
  };
  const onKey = (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    event.stopPropagation();
    closeSpaceMenu();
  };
  const reposition = () => place(menu, anchor);
  const observer = new ResizeObserver(reposition);
  open = { menu, observer, onPress, onKey, reposition };
  document.addEventListener('mousedown', onPress, true);
  document.addEventListener('keydown', onKey, true);

  let spaces = [];
  try {
    spaces = await listSpaces();
  } catch (error) {
    console.error('list_spaces:', error);
  }
  if (!open || open.menu !== menu) return; // closed while the list was read
  const list = Array.isArray(spaces) ? spaces : [];
  const labels = spaceLabels(list);
  const current = list.find((space) => space.id === currentSpace()) || null;
  for (const space of list) menu.append(spaceRow(space, labels.get(space.id)));
  menu.append(
    actionRow('notebook.newSpace', () => nameForm('create', closeSpaceMenu)),
    actionRow('notebook.joinSpace', () => joinForm(current, closeSpaceMenu)),
    actionRow('notebook.renameSpace', () => nameForm('rename', closeSpaceMenu)),
    actionRow('notebook.resetSpace', () => resetForm(current, closeSpaceMenu)),
  );
  document.body.append(menu);
  observer.observe(menu);
  window.addEventListener('resize', reposition);
  reposition();
}
