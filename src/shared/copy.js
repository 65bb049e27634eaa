// Copying text through the web clipboard, and the copy button that says
// for a moment whether it worked.
import { translate } from './i18n.js';

const FEEDBACK_MS = 1200;

// Resolves true when the text is on the clipboard, false when the engine
// refused it.
export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (e) {
    return false;
  }
}

// A button of `className` showing `label`; a click copies `text` (or what
// `text()` makes then, for a text that costs to make and is seldom
// copied), shows the outcome for 1.2 s (restarted by each click) and does
// not reach the elements around it.
export function copyButton(text, className, label = translate('clipboard.copy')) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = className;
  button.textContent = label;
  let timer = null;
  button.addEventListener('click', async (event) => {
    event.stopPropagation();
    const copied = await copyText(typeof text === 'function' ? text() : text);
    button.textContent = translate(copied ? 'clipboard.copied' : 'clipboard.copyFail');
    clearTimeout(timer);
    timer = setTimeout(() => { button.textContent = label; }, FEEDBACK_MS);
  });
  return button;
}
