// The offer of an item link found on the clipboard when the window gains
// the focus: a pill with "open" and "dismiss", shown once per copied link
// and gone by itself after a while.
import { clipboard, translate } from '/theme-mode/theme-mode.js';
import { parseDeepLink } from '../kit/deep-link-forms.js';
import { openDeepLink } from './deep-links.js';

const SHOW_MS = 8000;

let lastOffered = null;
let pill = null;
let hideTimer = null;

function showing(on) {
  pill.classList.toggle('show', on);
}

function hidePill() {
  if (!pill) return;
  clearTimeout(hideTimer);
  hideTimer = null;
  showing(false);
}

function ensurePill() {
  if (pill) return pill;
  pill = document.createElement('div');
  pill.id = 'deeplink-pill';
  const label = document.createElement('span');
  label.className = 'deeplink-pill-label';
  label.textContent = translate('notebook.clipboardLink');
  const open = document.createElement('button');
  open.type = 'button';
  open.className = 'deeplink-pill-open';
  open.textContent = translate('notebook.open');
  open.addEventListener('click', () => {
    const link = pill.dataset.link;
    hidePill();
    openDeepLink(link);
  });
  const dismiss = document.createElement('button');
  dismiss.type = 'button';
  dismiss.className = 'deeplink-pill-dismiss';
  dismiss.textContent = '×';
  dismiss.setAttribute('aria-label', translate('notebook.close'));
  dismiss.addEventListener('click', hidePill);
  pill.append(label, open, dismiss);
  document.body.append(pill);
  return pill;
}

function showPill(link) {
  ensurePill();
  pill.dataset.link = link;
  showing(true);
  clearTimeout(hideTimer);
  hideTimer = setTimeout(hidePill, SHOW_MS);
}

// Reads the clipboard; a link not offered before is offered now.
export async function offerClipboardLink() {
  let text;
  try {
    text = await clipboard.readText();
  } catch (e) {
    return;
  }
  if (typeof text !== 'string' || !text) return;
  const trimmed = text.trim();
  if (trimmed === lastOffered || !parseDeepLink(trimmed)) return;
  lastOffered = trimmed;
  showPill(trimmed);
}
