// The hotkey conflict bar: names the global shortcuts another program holds
// and leads to the settings, where they can be changed. Once dismissed it
// stays away until the page is loaded again.
import { currentWindow, invoke, translate } from '/theme-mode/theme-mode.js';
import { hotkeyLabel } from '/shared/hotkey-label.js';

export function hotkeyBar({ bar, textarea, changed }) {
  let dismissed = false;

  function hide() {
    bar.hidden = true;
    bar.replaceChildren();
  }

  function show(accelerators) {
    const fix = document.createElement('button');
    fix.type = 'button';
    fix.className = 'hk-fix';
    fix.textContent = translate('capture.hotkeyConflict', {
      keys: accelerators.map((text) => hotkeyLabel(text)).join(translate('capture.listSep')),
    });
    fix.addEventListener('click', () => {
      // The notebook window opens its settings; this window gets out of the way.
      invoke('open_settings').catch(() => {});
      currentWindow().hide().catch(() => {});
    });
    const close = document.createElement('span');
    close.className = 'hk-x';
    close.textContent = '×';
    close.title = translate('capture.gotIt');
    close.addEventListener('mousedown', (event) => event.preventDefault());
    close.addEventListener('click', () => {
      dismissed = true;
      hide();
      changed();
      textarea.focus();
    });
    bar.replaceChildren(fix, close);
    bar.hidden = false;
  }

  async function check() {
    if (dismissed) return;
    let accelerators;
    try {
      accelerators = await invoke('hotkey_conflicts');
    } catch (e) {
      return;
    }
    if (dismissed) return;
    if (Array.isArray(accelerators) && accelerators.length > 0) show(accelerators);
    else hide();
    changed();
  }

  return { check, dismissed: () => dismissed };
}
