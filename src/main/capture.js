// The capture page until its full version lands: shows which space the
// capture window writes into.
import { invoke, listen } from '/ipc/bridge.js';

const status = document.getElementById('capture-status');

async function showForeground() {
  try {
    const space = await invoke('get_foreground_space');
    status.textContent = `写入空间:${space}`;
  } catch (error) {
    status.textContent = String(error);
  }
}

listen('space-foreground', showForeground);
showForeground();
