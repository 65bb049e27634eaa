// Two applications in test mode and a real relay on loopback, the second
// starting on an empty notebook: joined to the first one's account as a new
// device, it fetches the first one's notebook in an initial sync and shows
// it without a restart; and the same through the pages' bridge as a user
// pairs, an account created in the first, its code typed in the second.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { invoke, launchApp, screenshotDir, startDisplay, tempDir, waitFor } from '../lib/app.mjs';
import { joinAccount, startRelay } from '../lib/relay.mjs';

let display;
let relay;
before(async () => {
  display = await startDisplay();
  relay = await startRelay(tempDir('qv-pairing-relay-'));
});
after(async () => {
  await relay.stop();
  display.stop();
});

const IDEAS = ['第一台设备上的想法', '带配图的想法'];
const TASKS = ['整理书架', '给花浇水'];

async function call(page, name, args = {}) {
  const result = await invoke(page, name, { spaceId: 'main', ...args });
  assert.equal(result.ok, true, `${name}: ${JSON.stringify(result)}`);
  return result.value;
}

const inboxTexts = (page) => page.evaluate(() =>
  Array.from(document.querySelectorAll('#list article.note .note-text'), (p) => p.textContent));

const boardTitles = (page) => page.evaluate(() =>
  Array.from(document.querySelectorAll('#board .col .tcard .ttitle'), (t) => t.textContent));

async function syncStatus(page) {
  const result = await invoke(page, 'sync_status', { spaceId: 'main' });
  return result.ok ? result.value : { state: `error: ${result.error}` };
}

const waitOnline = (page, what) =>
  waitFor(`${what} online at the relay`, async () => (await syncStatus(page)).state === 'online', 60000);

// Keeps the payloads of these events that reach the page, in order.
function heard(page, names) {
  return page.evaluate((wanted) => {
    window.__heard = [];
    for (const name of wanted) window.__qv.listen(name, ({ payload }) => window.__heard.push({ name, payload }));
  }, names);
}
const heardSoFar = (page) => page.evaluate(() => window.__heard.slice());

// A notebook of two ideas, one of them with a drawn image, and two tasks.
async function fillNotebook(page) {
  for (const content of IDEAS) await call(page, 'capture_note', { content });
  const [withImage] = (await call(page, 'list_inbox')).filter((idea) => idea.content === IDEAS[1]);
  const dataB64 = await page.evaluate(async () => {
    const canvas = document.createElement('canvas');
    canvas.width = 64;
    canvas.height = 48;
    const context = canvas.getContext('2d');
    context.fillStyle = '#c0392b';
    context.fillRect(0, 0, 64, 48);
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
    return (await import('/shared/images.js')).blobToBase64(blob);
  });
  await call(page, 'add_item_image', { itemId: withImage.id, mime: 'image/png', dataB64 });
  for (const title of TASKS) await call(page, 'create_task', { title, topicId: null });
}

// Opens a view by its sidebar button, as a user does.
async function openView(page, name) {
  await page.evaluate((view) => document.querySelector(`.sidebar nav button[data-view="${view}"]`).click(), name);
  await page.waitForFunction((view) => document.querySelector(`#view > .view.v-${view}`), name);
}

// The inbox card's image has been drawn from its thumbnail.
const imageShown = (page) => page.evaluate(() =>
  Array.from(document.querySelectorAll('#list article.note .img-thumb img'))
    .some((img) => img.complete && img.naturalWidth > 0));

describe('a new device joined to an account', () => {
  test('fetches the notebook in an initial sync and shows it without a restart, then syncs both ways', async () => {
    const homes = ['first', 'second'].map((name) => tempDir(`qv-pairing-${name}-`));
    const dbPaths = homes.map((home) => path.join(home, 'space.sqlite'));
    const apps = [];
    try {
      // The first run makes each space file with its device id; the first
      // application's notebook is filled, the second one's stays empty.
      for (const [index, home] of homes.entries()) {
        const app = await launchApp(display.display, { dbPath: dbPaths[index], home });
        if (index === 0) await fillNotebook(await app.page('capture'));
        else await app.page('notebook');
        await app.stop();
      }
      joinAccount(relay.url, dbPaths, { newDevices: true });

      // The new device goes online first and waits for a device to ask,
      // so that its page hears the whole initial sync.
      const second = await launchApp(display.display, { dbPath: dbPaths[1], home: homes[1] });
      apps.push(second);
      const notebookB = await second.page('notebook');
      await notebookB.waitForFunction(() => document.querySelector('#list > .compose, #list > .center'));
      await heard(notebookB, ['sync-boot', 'sync-changed']);
      await waitFor('the new device waiting for its initial sync', async () =>
        (await syncStatus(notebookB)).state === 'booting', 60000);
      assert.deepEqual(await inboxTexts(notebookB), []);

      const first = await launchApp(display.display, { dbPath: dbPaths[0], home: homes[0] });
      apps.push(first);
      const notebookA = await first.page('notebook');
      await waitOnline(notebookA, 'the first device');

      await waitFor('the end of the initial sync', async () => (await heardSoFar(notebookB)).some((e) =>
        e.name === 'sync-boot' && e.payload.total > 0 && e.payload.received === e.payload.total), 60000);
      await waitOnline(notebookB, 'the new device');
      const progress = (await heardSoFar(notebookB)).filter((e) => e.name === 'sync-boot').map((e) => e.payload);
      for (const step of progress) {
        assert.equal(step.space, 'main');
        assert.ok(step.received <= step.total, JSON.stringify(progress));
      }

      // The open inbox shows what came, without a reload or a restart.
      await waitFor('the first device\'s ideas in the new device\'s inbox', async () => {
        const texts = await inboxTexts(notebookB);
        return IDEAS.every((text) => texts.includes(text));
      }, 30000);
      await waitFor('the idea\'s image in the new device\'s inbox', () => imageShown(notebookB), 30000);
      await openView(notebookB, 'board');
      await waitFor('the first device\'s tasks on the new device\'s board', async () => {
        const titles = await boardTitles(notebookB);
        return TASKS.every((title) => titles.includes(title));
      }, 30000);
      await notebookB.screenshot({ path: path.join(screenshotDir, 'pairing-initial-sync-board.png') });
      await openView(notebookB, 'inbox');
      await waitFor('the inbox drawn again', async () => (await inboxTexts(notebookB)).length === IDEAS.length);
      await notebookB.screenshot({ path: path.join(screenshotDir, 'pairing-initial-sync-inbox.png') });

      // What the new device captures reaches the first one's open inbox.
      const reply = '新设备上记下的想法';
      await call(await second.page('capture'), 'capture_note', { content: reply });
      await waitFor('the new device\'s idea in the first inbox', async () =>
        (await inboxTexts(notebookA)).includes(reply), 30000);
      assert.equal((await inboxTexts(notebookA)).filter((t) => t === reply).length, 1);
    } finally {
      for (const app of apps) await app.stop();
    }
  });
});

describe('pairing through the pages', () => {
  test('an account created in one, its code typed in the other: the other shows the notebook', async () => {
    const homes = ['opener', 'joiner'].map((name) => tempDir(`qv-pairing-${name}-`));
    const apps = [];
    try {
      const opener = await launchApp(display.display, { dbPath: path.join(homes[0], 'space.sqlite'), home: homes[0] });
      apps.push(opener);
      const captureA = await opener.page('capture');
      const notebookA = await opener.page('notebook');
      await fillNotebook(captureA);
      await heard(notebookA, ['sync-pair']);

      const recovery = await call(notebookA, 'sync_create_account', { serverUrl: relay.url });
      assert.equal(typeof recovery, 'string');
      await waitOnline(notebookA, 'the new account\'s first device');
      const code = await call(notebookA, 'sync_pair_start');
      assert.match(code, /^\d{9}-[0-9A-Z]{4}-[0-9A-Z]{4}$/);

      const joiner = await launchApp(display.display, { dbPath: path.join(homes[1], 'space.sqlite'), home: homes[1] });
      apps.push(joiner);
      const notebookB = await joiner.page('notebook');
      await notebookB.waitForFunction(() => document.querySelector('#list > .compose, #list > .center'));
      assert.equal((await syncStatus(notebookB)).configured, false);
      assert.equal(await call(notebookB, 'sync_pair_join', { serverUrl: relay.url, code }), null);

      const phases = async () => (await heardSoFar(notebookA)).map((e) => e.payload.phase);
      await waitFor('the opener\'s pairing done', async () => (await phases()).includes('done'), 30000);
      const shown = await phases();
      for (const phase of ['joined', 'registering', 'done']) assert.ok(shown.includes(phase), JSON.stringify(shown));
      assert.ok(shown.indexOf('joined') < shown.indexOf('registering') && shown.indexOf('registering') < shown.indexOf('done'),
        JSON.stringify(shown));

      await waitFor('the opener\'s ideas in the joiner\'s inbox', async () => {
        const texts = await inboxTexts(notebookB);
        return IDEAS.every((text) => texts.includes(text));
      }, 60000);
      const status = await syncStatus(notebookB);
      assert.equal(status.configured, true);
      assert.equal(status.account_id, (await syncStatus(notebookA)).account_id);
      assert.notEqual(status.device_id, (await syncStatus(notebookA)).device_id);
      await waitFor('the idea\'s image in the joiner\'s inbox', () => imageShown(notebookB), 30000);
      await notebookB.screenshot({ path: path.join(screenshotDir, 'pairing-joined-inbox.png') });
    } finally {
      for (const app of apps) await app.stop();
    }
  });
});
