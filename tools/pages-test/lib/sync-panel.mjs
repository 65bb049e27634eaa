// Driving the notebook's sync panel from a page test: its texts, opening
// and closing it, its buttons and fields, and the notices its toast shows.
import { waitFor } from './app.mjs';

// A text of the page's dictionary, in the page's language.
export const t = (page, key, vars) => page.evaluate(([k, v]) =>
  import('/theme-mode/theme-mode.js').then((m) => m.translate(k, v)), [key, vars || {}]);

export const panelOpen = (page) => page.evaluate(() => document.querySelector('.sync-overlay') !== null);

export async function openPanel(page) {
  await page.evaluate(() => document.getElementById('sync-entry').click());
  await waitFor('the sync panel', () => panelOpen(page));
}

export async function closePanel(page) {
  if (!(await panelOpen(page))) return;
  await page.keyboard.press('Escape');
  await waitFor('the sync panel closed', async () => !(await panelOpen(page)));
}

// Clicks the panel's button of that dictionary text (the first one).
export async function press(page, key, vars, timeoutMs = 20000) {
  const label = await t(page, key, vars);
  await waitFor(`the button "${label}"`, () => page.evaluate((text) =>
    Array.from(document.querySelectorAll('.sync-body button')).some((b) => b.textContent === text && !b.disabled), label),
  timeoutMs);
  await page.evaluate((text) => {
    Array.from(document.querySelectorAll('.sync-body button')).find((b) => b.textContent === text && !b.disabled).click();
  }, label);
}

// Types into the panel's field of that index as a paste would: the value
// replaced, an input event sent.
export const fillField = (page, index, value) => page.evaluate(([i, v]) => {
  const input = document.querySelectorAll('.sync-body input')[i];
  input.focus();
  input.value = v;
  input.dispatchEvent(new Event('input', { bubbles: true }));
}, [index, value]);

export const textsOf = (page, selector) => page.evaluate((s) =>
  Array.from(document.querySelectorAll(s), (node) => node.textContent), selector);

// Every notice the toast showed since the last call of watchNotices.
export async function watchNotices(page) {
  await page.evaluate(() => {
    window.__notices = [];
    if (window.__noticeWatch) return;
    window.__noticeWatch = new MutationObserver((records) => {
      for (const record of records) {
        const toast = record.target.id === 'sync-toast' ? record.target : null;
        if (toast && record.type === 'childList' && record.addedNodes.length > 0) window.__notices.push(toast.textContent);
      }
    });
    window.__noticeWatch.observe(document.body, { childList: true, subtree: true });
  });
}
export const notices = (page) => page.evaluate(() => window.__notices.slice());
