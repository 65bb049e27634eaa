// The notebook page until its shell lands: theme, language and static
// texts first, the drawn window buttons, and the list of spaces in #view.
import {
  applyStaticI18n, currentWindow, initLanguage, initThemeMode, invoke, listen,
} from '/theme-mode/theme-mode.js';

initThemeMode();
initLanguage();
applyStaticI18n();

const win = currentWindow();
document.getElementById('win-min').addEventListener('click', () => win.minimize());
document.getElementById('win-max').addEventListener('click', () => win.toggleMaximize());
// The notebook window is never closed, only hidden; its page lives on.
document.getElementById('win-close').addEventListener('click', () => win.hide());

const list = document.createElement('ul');
list.id = 'space-list';
list.className = 'space-list';
document.getElementById('view').appendChild(list);

function row(space) {
  const item = document.createElement('li');
  item.dataset.spaceId = space.id;
  item.textContent = space.name ? `${space.name}(${space.id})` : space.id;
  if (!space.alive) {
    item.classList.add('dead');
    const reason = document.createElement('span');
    reason.className = 'reason';
    reason.textContent = space.status.error || '';
    item.appendChild(reason);
  }
  return item;
}

async function refresh() {
  try {
    const spaces = await invoke('list_spaces');
    list.replaceChildren(...spaces.map(row));
  } catch (error) {
    list.textContent = String(error);
  }
}

listen('space-name-changed', refresh);
window.addEventListener('focus', refresh);
refresh();
