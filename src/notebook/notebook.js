// The notebook page until its full version lands: the list of spaces.
import { invoke, listen } from '/ipc/bridge.js';

const list = document.getElementById('space-list');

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
