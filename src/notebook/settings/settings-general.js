// The general pane of the settings: the theme, the language, the text size
// (the page zoom) and this device's alias in the foreground space.
import {
  currentSpace, invokePinned, languageChoice, setLanguage, setThemeMode, themeMode, translate,
} from '/theme-mode/theme-mode.js';
import { el } from '../../shared/dom.js';
import { setZoomDisplay, zoomIn, zoomOut, zoomPercent, zoomReset } from './zoom.js';

const THEMES = [
  ['auto', 'settings.themeAuto'],
  ['light', 'settings.themeLight'],
  ['dark', 'settings.themeDark'],
];
const LANGUAGES = [
  ['auto', 'settings.langAuto'],
  ['zh', 'settings.langZh'],
  ['en', 'settings.langEn'],
];
const ALIAS_MAX_CHARS = 60;

function section(titleKey, subKey) {
  return [
    el('div', 'settings-title settings-sect', translate(titleKey)),
    el('div', 'settings-sub', translate(subKey)),
  ];
}

// A setting row: its name at the left, its controls at the right end and
// its description (shown only when it has text) on a line of its own.
function settingRow(nameKey, controls) {
  const row = el('div', 'hkset-row');
  const desc = el('div', 'hkset-desc');
  row.append(el('div', 'hkset-name', translate(nameKey)), controls, desc);
  return { row, desc };
}

function quietButton(className, text) {
  const button = el('button', className, text);
  button.type = 'button';
  return button;
}

// Segment buttons for `choices` ([value, text key]); `current` is marked,
// a click runs `choose(value)` and then moves the mark.
function segmented(choices, current, choose) {
  const seg = el('div', 'seg');
  for (const [value, key] of choices) {
    const button = quietButton('seg-btn', translate(key));
    button.dataset.value = value;
    button.classList.toggle('on', value === current);
    button.addEventListener('click', async () => {
      await choose(value);
      for (const other of seg.children) other.classList.toggle('on', other === button);
    });
    seg.append(button);
  }
  return seg;
}

function zoomControls() {
  const ctrls = el('div', 'zoom-ctrls');
  const out = quietButton('zoom-btn', '−');
  out.dataset.zoom = 'out';
  const value = el('span', 'zoom-val', zoomPercent() + '%');
  const into = quietButton('zoom-btn', '＋');
  into.dataset.zoom = 'in';
  const reset = quietButton('hkset-change zoom-reset', translate('settings.zoomReset'));
  out.addEventListener('click', zoomOut);
  into.addEventListener('click', zoomIn);
  reset.addEventListener('click', zoomReset);
  ctrls.append(out, value, into, reset);
  setZoomDisplay((percent) => { value.textContent = percent + '%'; });
  return ctrls;
}

function setMessage(line, text, kind) {
  line.textContent = text;
  line.classList.toggle('ok', kind === 'ok');
  line.classList.toggle('err', kind === 'err');
}

// This device's alias in the foreground space: loaded through
// device_identity, saved through set_device_alias (empty text clears it).
function aliasRow() {
  const input = el('input', 'alias-input');
  input.type = 'text';
  input.maxLength = ALIAS_MAX_CHARS;
  input.placeholder = translate('settings.aliasUnnamed');
  input.disabled = true;
  const save = quietButton('hkset-change alias-save', translate('common.save'));
  save.disabled = true;
  const ctrls = el('div', 'alias-ctrls');
  ctrls.append(input, save);
  const { row, desc } = settingRow('settings.aliasName', ctrls);
  const message = el('div', 'hkset-msg');
  row.append(message);
  desc.textContent = translate('common.loading');

  const space = currentSpace();
  let deviceId = null;
  let saved = null;

  invokePinned(space, 'device_identity', {}).then((answer) => {
    deviceId = answer.this_device;
    const mine = (answer.devices || []).find((device) => device && device.device_id === deviceId);
    saved = mine && mine.alias ? mine.alias : null;
    input.value = saved || '';
    desc.textContent = translate('settings.thisDevice', { id: String(deviceId).slice(0, 6) });
    input.disabled = false;
    save.disabled = false;
  }, (error) => {
    desc.textContent = '';
    setMessage(message, String(error), 'err');
  });

  async function commit() {
    if (deviceId === null || save.disabled) return;
    const text = input.value.trim();
    if (text === (saved || '')) {
      input.value = text;
      setMessage(message, '', null);
      return;
    }
    save.disabled = true;
    try {
      await invokePinned(space, 'set_device_alias', { deviceId, alias: text || null });
      saved = text || null;
      input.value = text;
      setMessage(message, translate(text ? 'settings.aliasSaved' : 'settings.aliasCleared'), 'ok');
    } catch (error) {
      input.value = saved || '';
      setMessage(message, String(error), 'err');
    }
    save.disabled = false;
  }

  save.addEventListener('click', commit);
  input.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.isComposing) {
      event.preventDefault();
      commit();
    } else if (event.key === 'Escape') {
      // The field's own Escape: the panel stays open.
      event.preventDefault();
      event.stopPropagation();
      input.value = saved || '';
      setMessage(message, '', null);
    }
  });
  return row;
}

// Builds the pane; `dispose()` drops what it registered (the zoom display).
export function buildGeneralPane() {
  const pane = el('div', 'settings-pane');
  pane.dataset.cat = 'general';

  pane.append(...section('settings.appearance', 'settings.appearanceSub'));
  const theme = settingRow('settings.themeName', segmented(THEMES, themeMode(), setThemeMode));
  theme.row.dataset.setting = 'theme';
  pane.append(theme.row);

  pane.append(...section('settings.langTitle', 'settings.langSub'));
  const language = settingRow('settings.langTitle', segmented(LANGUAGES, languageChoice(), setLanguage));
  language.row.dataset.setting = 'language';
  pane.append(language.row);

  pane.append(...section('settings.textSize', 'settings.textSizeSub'));
  const zoom = settingRow('settings.zoomName', zoomControls());
  zoom.row.dataset.setting = 'zoom';
  pane.append(zoom.row);

  pane.append(...section('settings.aliasTitle', 'settings.aliasSub'));
  const alias = aliasRow();
  alias.dataset.setting = 'alias';
  pane.append(alias);

  return { pane, dispose: () => setZoomDisplay(null) };
}
