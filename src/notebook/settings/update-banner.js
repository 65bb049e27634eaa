// Updates of the application: the automatic check at page start and on
// window focus (at most every ten minutes), the manual check, the banner
// that offers a new version and carries its download, and the short flash
// of a manual check's answer.
//
// The checking, downloading, installing and restarting are the shell's; an
// older shell without them counts as "no update". Page state: the time of
// the last automatic check and the banner on screen (one at a time).
import * as shell from '/theme-mode/theme-mode.js';
import { el } from '../../shared/dom.js';

export const FOCUS_CHECK_INTERVAL_MS = 600000;
const FLASH_MS = 4200;
const FLASH_FADE_MS = 250;

// Words that alone make no release notes: the product's name, the word for
// its phone edition; the version text is added per update.
const EMPTY_WORDS = ['青札', '手机'];
const FILLER = /[\sv·、,，。:：\-—]/g;

let updater = null;
let now = () => Date.now();
let lastAutoCheck = 0;
let banner = null;
let downloading = false;

function service(name) {
  const source = updater || shell;
  return typeof source[name] === 'function' ? source[name] : null;
}

// Stands in for the shell's update calls ({checkUpdate, downloadAndInstall,
// relaunch, appVersion}, each optional); null goes back to the shell.
export function setUpdaterForTests(stub) {
  updater = stub || null;
}

// The clock of the focus check's interval; null goes back to Date.now.
export function setClockForTests(clock) {
  now = typeof clock === 'function' ? clock : () => Date.now();
}

// The notes as the banner shows them: the trimmed notes, or '' when they
// are empty or hold nothing besides the product's name, the phone-edition
// word, the version and punctuation.
export function shownReleaseNotes(notes, version) {
  const trimmed = String(notes === null || notes === undefined ? '' : notes).trim();
  if (!trimmed) return '';
  let rest = trimmed;
  const words = version ? EMPTY_WORDS.concat(String(version)) : EMPTY_WORDS;
  for (const word of words) rest = rest.split(word).join('');
  rest = rest.replace(FILLER, '');
  return rest ? trimmed : '';
}

function errorText(error) {
  if (error && typeof error === 'object' && 'message' in error) return String(error.message);
  return String(error);
}

function showOnNextFrame(element) {
  requestAnimationFrame(() => element.classList.add('show'));
}

function removeBanner() {
  if (banner) banner.remove();
  banner = null;
}

function startDownload(message, actions) {
  actions.replaceChildren();
  const download = service('downloadAndInstall');
  const relaunch = service('relaunch');
  let total = 0;
  let received = 0;
  const onEvent = (event) => {
    if (!event) return;
    if (event.event === 'Started') {
      total = Number(event.contentLength) > 0 ? Number(event.contentLength) : 0;
      message.textContent = shell.translate('update.downloading');
    } else if (event.event === 'Progress') {
      received += Number(event.chunkLength) || 0;
      message.textContent = total > 0
        ? shell.translate('update.downloadingPct', { pct: Math.floor((received / total) * 100) })
        : shell.translate('update.downloadingKb', { kb: Math.floor(received / 1024) });
    } else if (event.event === 'Finished') {
      message.textContent = shell.translate('update.installing');
    }
  };
  downloading = true;
  download(onEvent)
    .then(() => (relaunch ? relaunch() : undefined))
    .catch((error) => {
      downloading = false;
      message.textContent = shell.translate('update.failed', { err: errorText(error) });
      const close = el('button', 'hbtn', shell.translate('update.close'));
      close.type = 'button';
      close.addEventListener('click', removeBanner);
      actions.replaceChildren(close);
    });
}

// Shows the banner for `update` ({version, notes}), replacing the one on
// screen, except while that one is downloading: its progress and its
// install stay on screen.
export function showUpdateBanner(update) {
  if (downloading && banner) return;
  removeBanner();
  const root = el('div', 'update-banner');
  const message = el('div', 'update-msg', shell.translate('update.newVersion', { v: update.version }));
  root.append(message);
  const notes = shownReleaseNotes(update.notes, update.version);
  if (notes) root.append(el('div', 'update-notes', notes));
  const actions = el('div', 'update-acts');
  const go = el('button', 'hbtn update-go', shell.translate('update.go'));
  go.type = 'button';
  go.addEventListener('click', () => startDownload(message, actions));
  const later = el('button', 'hbtn', shell.translate('update.later'));
  later.type = 'button';
  later.addEventListener('click', removeBanner);
  actions.append(go, later);
  root.append(actions);
  document.body.append(root);
  banner = root;
  showOnNextFrame(root);
}

// A short note at the bottom right, gone by itself.
export function showFlash(text) {
  const flash = el('div', 'update-flash', text);
  document.body.append(flash);
  showOnNextFrame(flash);
  setTimeout(() => {
    flash.classList.remove('show');
    setTimeout(() => flash.remove(), FLASH_FADE_MS);
  }, FLASH_MS);
  return flash;
}

// Without a way to install, an offered version is of no use: no update.
function askForUpdate() {
  const check = service('checkUpdate');
  if (!check || !service('downloadAndInstall')) return Promise.resolve(null);
  return check();
}

// At page start and from the focus check: a failure stays silent.
export async function autoUpdateCheck() {
  lastAutoCheck = now();
  let update;
  try {
    update = await askForUpdate();
  } catch (error) {
    return;
  }
  if (update) showUpdateBanner(update);
}

// On every focus gain of the window: the automatic check, unless the last
// one is less than ten minutes old.
export function focusUpdateCheck() {
  if (now() - lastAutoCheck < FOCUS_CHECK_INTERVAL_MS) return Promise.resolve();
  return autoUpdateCheck();
}

async function versionText() {
  const version = service('appVersion');
  if (!version) return '';
  try {
    return String(await version());
  } catch (error) {
    return '';
  }
}

// The user's own check: every answer is shown. It leaves the time of the
// last automatic check alone.
export async function manualUpdateCheck() {
  let update;
  try {
    update = await askForUpdate();
  } catch (error) {
    showFlash(shell.translate('update.checkFailed', { err: errorText(error) }));
    return;
  }
  if (update) showUpdateBanner(update);
  else showFlash(shell.translate('update.upToDate', { v: await versionText() }));
}
