// Two applications in test mode, joined to one account of a real relay on
// loopback: what is captured in one shows up in the other's inbox, both
// ways, without touching the other window.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { invoke, launchApp, screenshotDir, startDisplay, tempDir, waitFor } from '../lib/app.mjs';
import { joinAccount, startRelay } from '../lib/relay.mjs';

let display;
let relay;
before(async () => {
  display = await startDisplay();
  relay = await startRelay(tempDir('qv-sync-relay-'));
});
after(async () => {
  await relay.stop();
  display.stop();
});

const inboxTexts = (page) => page.evaluate(() =>
  Array.from(document.querySelectorAll('#list article.note .note-text'), (p) => p.textContent));

async function syncState(page) {
  const result = await invoke(page, 'sync_status', { spaceId: 'main' });
  return result.ok ? result.value.state : `error: ${result.error}`;
}

describe('two applications on one account', () => {
  test('an idea captured in one appears in the other\'s inbox, and back', async () => {
    const apps = [];
    const files = [];
    try {
      for (const name of ['first', 'second']) {
        const home = tempDir(`qv-sync-${name}-`);
        const dbPath = path.join(home, 'space.sqlite');
        // A first run makes the space file with its device id.
        const first = await launchApp(display.display, { dbPath, home });
        await first.page('notebook');
        await first.stop();
        files.push({ dbPath, home });
      }
      joinAccount(relay.url, files.map((f) => f.dbPath));

      for (const file of files) apps.push(await launchApp(display.display, file));
      const notebooks = await Promise.all(apps.map((app) => app.page('notebook')));
      const captures = await Promise.all(apps.map((app) => app.page('capture')));
      for (const notebook of notebooks) {
        await waitFor('the space online at the relay', async () => (await syncState(notebook)) === 'online', 60000);
        await notebook.waitForFunction(() => document.querySelector('#list > .compose, #list > .center'));
      }

      const sent = [['从第一台设备记下的想法', 0, 1], ['第二台设备的回音', 1, 0]];
      for (const [text, from, to] of sent) {
        const result = await invoke(captures[from], 'capture_note', { spaceId: 'main', content: text });
        assert.equal(result.ok, true, JSON.stringify(result));
        await waitFor(`"${text}" in the other inbox`, async () => (await inboxTexts(notebooks[to])).includes(text), 30000);
      }
      await notebooks[0].screenshot({ path: path.join(screenshotDir, 'sync-first-inbox.png') });
      await notebooks[1].screenshot({ path: path.join(screenshotDir, 'sync-second-inbox.png') });
      // Each idea arrived once. (A window shows its own captures when it is
      // next focused; these were never focused.)
      for (const [text, , to] of sent) {
        assert.equal((await inboxTexts(notebooks[to])).filter((t) => t === text).length, 1, text);
      }
    } finally {
      for (const app of apps) await app.stop();
    }
  });
});
