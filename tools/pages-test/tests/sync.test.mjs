// Two applications in test mode, joined to one account of a real relay on
// loopback: what is captured in one shows up in the other's inbox, both
// ways, without touching the other window. And one application in normal
// mode whose main space, online at the relay, is reset from the space menu.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { addSpaceFile, invoke, launchApp, screenshotDir, startDisplay, tempDir, waitFor } from '../lib/app.mjs';
import { joinAccount, startRelay } from '../lib/relay.mjs';

let display;
let relay;
let relayDir;
before(async () => {
  display = await startDisplay();
  relayDir = tempDir('qv-sync-relay-');
  relay = await startRelay(relayDir);
});
after(async () => {
  await relay.stop();
  display.stop();
});

const inboxTexts = (page) => page.evaluate(() =>
  Array.from(document.querySelectorAll('#list article.note .note-text'), (p) => p.textContent));

const syncDot = (page) => page.evaluate(() => document.getElementById('sync-dot').className);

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

      // The relay goes away and comes back at the same address: each dot
      // turns red and then green again, with no error left behind.
      await relay.stop();
      for (const notebook of notebooks) {
        await waitFor('the dot red while the relay is away', async () => (await syncDot(notebook)) === 'sync-dot err');
      }
      relay = await startRelay(relayDir, { port: relay.port });
      for (const notebook of notebooks) {
        await waitFor('the dot green once the relay is back', async () => (await syncDot(notebook)) === 'sync-dot on', 30000);
        const status = await invoke(notebook, 'sync_status', { spaceId: 'main' });
        assert.equal(status.value.error, null, JSON.stringify(status));
      }
      await notebooks[0].screenshot({ path: path.join(screenshotDir, 'sync-first-relay-back.png') });
    } finally {
      for (const app of apps) await app.stop();
    }
  });
});

describe('a main space online at the relay', () => {
  test('reset from the space menu, it runs again empty, under a new device id and without account', async () => {
    const home = tempDir('qv-sync-reset-');
    let app = await launchApp(display.display, { home });
    await app.page('notebook');
    await app.stop();
    joinAccount(relay.url, [path.join(home, 'data', 'app.quorvel.notebook', 'notebook.sqlite3')]);
    // A second space, so that the sidebar shows the space entry.
    addSpaceFile(home);

    app = await launchApp(display.display, { home });
    try {
      const notebook = await app.page('notebook');
      await notebook.evaluate(() => localStorage.setItem('quorvel.lang', 'zh'));
      await notebook.reload();
      await notebook.waitForFunction(() => document.readyState === 'complete' && document.querySelector('#space-entry'));
      await notebook.evaluate(() => import('/ipc/bridge.js').then((api) => { window.__qv = api; }));
      await waitFor('the space online at the relay', async () => (await syncState(notebook)) === 'online', 60000);
      assert.equal((await invoke(notebook, 'capture_note', { spaceId: 'main', content: '重置前的想法' })).ok, true);
      const before = (await invoke(notebook, 'device_identity', { spaceId: 'main' })).value.this_device;

      await notebook.waitForFunction(() => !document.querySelector('#space-entry').hidden);
      await notebook.evaluate(() => document.querySelector('#space-entry').click());
      await notebook.waitForFunction(() => document.querySelector('.space-menu'));
      // The menu's last row.
      await notebook.evaluate(() => Array.from(document.querySelectorAll('.space-menu > .space-row')).at(-1).click());
      await notebook.waitForFunction(() => document.querySelector('.space-menu .space-form-warn'));
      assert.equal(await notebook.evaluate(() => document.querySelector('.space-menu .space-form-warn').textContent),
        '会删除这台设备上这个空间的全部数据；账户里的其他设备不受影响，之后还可以重新加入。');
      await notebook.screenshot({ path: path.join(screenshotDir, 'sync-reset-main-form.png') });
      await notebook.evaluate(() => document.querySelector('.space-menu .space-form button:first-of-type').click());

      await waitFor('the new main space', async () => {
        const status = await invoke(notebook, 'sync_status', { spaceId: 'main' });
        return status.ok && status.value.state === 'off' && status.value.configured === false;
      }, 30000);
      const after = (await invoke(notebook, 'device_identity', { spaceId: 'main' })).value.this_device;
      assert.notEqual(after, before);
      assert.deepEqual((await invoke(notebook, 'list_inbox', { spaceId: 'main' })).value, []);
      assert.equal(await notebook.evaluate(() => document.querySelector('.space-menu')), null);
      assert.equal(await notebook.evaluate(() => document.querySelector('#space-name').textContent), '个人空间');
      assert.equal((await invoke(notebook, 'capture_note', { spaceId: 'main', content: '重置后的想法' })).ok, true);
      await notebook.screenshot({ path: path.join(screenshotDir, 'sync-reset-main-done.png') });
    } finally {
      await app.stop();
    }
  });
});
