// Interface texts and the interface language.
//
// Every text a page shows comes from one dictionary of {zh, en} records.
// The effective language ("zh" or "en") is decided once, when this module
// loads: the stored choice under "quorvel.lang", or for "auto" the engine's
// language tag. It never changes for the life of a page; a change of the
// choice reloads every window whose effective language differs.
//
// Failures here are mistakes of the page's own code (a missing key, a value
// the text cannot take), so they throw plain Errors for the caller to see.
import { dictionary } from '../locales/index.js';
import { emit, listen } from '../ipc/bridge.js';

const LANG_KEY = 'quorvel.lang';

// "zh" or "en" for a stored value; anything else means "auto".
function normalChoice(stored) {
  return stored === 'zh' || stored === 'en' ? stored : 'auto';
}

function effectiveOf(choice) {
  const normal = normalChoice(choice);
  if (normal !== 'auto') return normal;
  const tag = String(navigator.language || '').toLowerCase();
  return tag.startsWith('zh') ? 'zh' : 'en';
}

function storedChoice() {
  return normalChoice(localStorage.getItem(LANG_KEY));
}

const effectiveLanguage = effectiveOf(storedChoice());

const has = (object, name) => Object.prototype.hasOwnProperty.call(object, name);

// {name|singular|plural}: only English texts use it.
const SELECTOR = /\{([A-Za-z0-9_]+)\|([^{}|]*)\|([^{}|]*)\}/g;
const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

// The text of `key` in the effective language, plural selectors chosen and
// placeholders filled from `params`. Placeholders that `params` does not
// name stay as they are.
export function translate(key, params = {}) {
  if (!has(dictionary, key)) {
    throw new Error("i18n:未知键「" + key + "」(字典分片漏收进 locales/index?)");
  }
  const template = dictionary[key][effectiveLanguage];
  const chosen = template.replace(SELECTOR, (whole, name, singular, plural) => {
    if (!has(params, name)) {
      throw new Error("i18n:「" + key + "」的复数选择器 {" + name + "|…} 没收到 " + name);
    }
    return Number(params[name]) === 1 ? singular : plural;
  });
  for (const name of Object.keys(params)) {
    if (!chosen.includes(`{${name}}`)) {
      throw new Error("i18n:「" + key + "」的 " + effectiveLanguage + " 文案缺占位符 {" + name + "}");
    }
  }
  // One pass over the text, so a value that itself contains "{name}"
  // (a space called "{n}") is inserted as it is, never filled again.
  return chosen.replace(PLACEHOLDER, (whole, name) => (has(params, name) ? String(params[name]) : whole));
}

// The effective language of this page: "zh" or "en".
export function currentLanguage() {
  return effectiveLanguage;
}

// The stored choice: "auto", "zh" or "en".
export function languageChoice() {
  return storedChoice();
}

// Stores the choice ("auto" removes it), tells both windows, and reloads
// this page when its effective language changes. The other window reloads
// itself on the event under the same rule.
export async function setLanguage(choice) {
  if (choice === 'auto') localStorage.removeItem(LANG_KEY);
  else localStorage.setItem(LANG_KEY, choice);
  await emit('lang-changed', choice);
  if (effectiveOf(choice) !== effectiveLanguage) location.reload();
}

// Once at page start: marks the document's language and follows choices
// made in the other window.
export function initLanguage() {
  document.documentElement.lang = effectiveLanguage;
  listen('lang-changed', ({ payload }) => {
    if (effectiveOf(payload) !== effectiveLanguage) location.reload();
  });
}

function dictionaryKey(element, attribute) {
  const value = element.getAttribute(attribute);
  if (!has(dictionary, value)) {
    throw new Error("i18n:" + attribute + "=「" + value + "」不在字典里");
  }
  return value;
}

const ATTRIBUTE_TARGETS = [
  ['data-i18n-title', 'title'],
  ['data-i18n-aria-label', 'aria-label'],
  ['data-i18n-placeholder', 'placeholder'],
];

// Fills every marked element under `root` (the whole document when
// omitted): data-i18n sets the text, the other marks set their attribute.
// The first faulty element stops the fill; the ones before it keep their
// new texts.
export function applyStaticI18n(root = document) {
  for (const element of root.querySelectorAll('[data-i18n]')) {
    if (element.childElementCount > 0) {
      throw new Error("i18n:data-i18n 元素 <" + element.localName + "> 带子元素");
    }
    element.textContent = translate(dictionaryKey(element, 'data-i18n'));
  }
  for (const [mark, target] of ATTRIBUTE_TARGETS) {
    for (const element of root.querySelectorAll(`[${mark}]`)) {
      element.setAttribute(target, translate(dictionaryKey(element, mark)));
    }
  }
}
