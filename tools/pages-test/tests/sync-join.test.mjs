// Joining by code and the sync panel between two applications in normal
// mode, each on directories of its own, through the relay on loopback: the
// first holds a notebook of a few hundred tasks with comments and images
// and an account; the second joins it from its space menu's join form
// (once cancelled while pairing, then to the end); then the panel's steps
// against the real commands: the roster of both devices (this one named
// in the settings), the recovery code, the server change, and the second
// device leaving, which the first announces once.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { invoke, launchApp, screenshotDir, startDisplay, tempDir, waitFor } from '../lib/app.mjs';
import { startRelay } from '../lib/relay.mjs';
import {
  closePanel, fillField, notices, openPanel, panelOpen, press, t, textsOf, watchNotices,
} from '../lib/sync-panel.mjs';

const TASKS = 300;
const COMMENT_EVERY = 10;
const IMAGE_EVERY = 30;
// A 1x1 PNG; each image gets a different byte at its end so none is a copy.
const PNG_B64 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

let display;
before(async () => { display = await startDisplay(); });
after(() => { display.stop(); });


async function shot(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  const file = path.join(screenshotDir, name);
  await page.screenshot({ path: file });
  return file;
}

async function setTheme(page, mode) {
  await page.evaluate((m) => import('/theme-mode/theme-mode.js').then((api) => api.setThemeMode(m)), mode);
  await page.waitForFunction((m) => document.documentElement.dataset.theme === m, mode);
}

// The ".joining-" staging files in an application's data directory.
const stagingFiles = (home) => fs.readdirSync(path.join(home, 'data', 'app.quorvel.notebook'))
  .filter((name) => name.startsWith('.joining-'));

// The space's tasks as [title, comments, images], sorted by title.
const contentOf = (page, spaceId) => page.evaluate(async (space) => {
  const tasks = await window.__qv.invoke('list_tasks', { spaceId: space });
  const rows = [];
  for (const task of tasks) {
    const comments = await window.__qv.invoke('list_item_comments', { spaceId: space, itemId: task.id });
    const images = await window.__qv.invoke('list_item_images', { spaceId: space, itemId: task.id });
    rows.push([task.title, comments.rows.map((c) => c.content), images.length]);
  }
  return rows.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
}, spaceId);

describe('joining by code and the sync panel between two applications', () => {
  let relay;
  const apps = [];
  let first;
  let second;
  let secondHome;
  let joined; // the joined space's id on the second application

  before(async () => {
    relay = await startRelay(tempDir('qv-syncjoin-relay-'));
    const launch = async (name) => {
      const home = tempDir(`qv-syncjoin-${name}-`);
      const app = await launchApp(display.display, { home });
      apps.push(app);
      const notebook = await app.page('notebook');
      await notebook.waitForFunction(() => document.querySelector('#view > .view'));
      await watchNotices(notebook);
      return { app, home, notebook };
    };
    first = await launch('first');
    const made = await launch('second');
    second = made;
    secondHome = made.home;
  });
  after(async () => {
    for (const app of apps) {
      if (app.process.exitCode === null) app.process.kill('SIGCONT');
      await app.stop();
    }
    await relay.stop();
  });

  test('a join from the space menu is cancelled while pairing, then brings up the source\'s notebook', async () => {
    const source = first.notebook;
    const joiner = second.notebook;
    await source.evaluate(async ([count, commentEvery, imageEvery, png]) => {
      for (let i = 0; i < count; i++) {
        const id = await window.__qv.invoke('create_task', { spaceId: 'main', title: `任务 ${String(i).padStart(3, '0')}` });
        if (i % commentEvery === 0) {
          await window.__qv.invoke('add_item_comment', { spaceId: 'main', itemId: id, content: `第 ${i} 条的备注` });
        }
        if (i % imageEvery === 0) {
          const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
          const own = new Uint8Array(bytes.length + 1);
          own.set(bytes);
          own[bytes.length] = i % 256;
          const dataB64 = btoa(String.fromCharCode(...own));
          await window.__qv.invoke('add_item_image', { spaceId: 'main', itemId: id, mime: 'image/png', dataB64 });
        }
      }
    }, [TASKS, COMMENT_EVERY, IMAGE_EVERY, PNG_B64]);
    const sourceContent = await contentOf(source, 'main');
    assert.equal(sourceContent.length, TASKS);

    const created = await invoke(source, 'sync_create_account', { spaceId: 'main', serverUrl: relay.url });
    assert.equal(created.ok, true, JSON.stringify(created));
    await waitFor('the source online', () => source.evaluate(() =>
      document.getElementById('sync-dot').className === 'sync-dot on'), 60000);

    const showCode = async () => {
      await openPanel(source);
      await press(source, 'sync.addDevice');
      await waitFor('the pairing code', async () => (await textsOf(source, '.sync-qr')).length === 1, 30000);
      return (await textsOf(source, '.sync-code'))[0];
    };

    // The joiner follows every "join-progress" it gets.
    await joiner.evaluate(() => {
      window.__progress = [];
      window.__qv.listen('join-progress', ({ payload }) => window.__progress.push(payload));
    });
    const progress = () => joiner.evaluate(() => window.__progress.slice());
    const openJoinForm = async () => {
      await openPanel(joiner);
      await press(joiner, 'shell.spacesEntry');
      await waitFor('the space menu', () => joiner.evaluate(() => document.querySelector('.space-menu') !== null));
      await joiner.evaluate(() => {
        const rows = document.querySelectorAll('.space-menu > .space-row');
        rows[rows.length - 3].click();
      });
      await joiner.waitForFunction(() => document.querySelectorAll('.space-menu .space-form input').length === 2);
    };
    const typeInForm = (server, code) => joiner.evaluate(([s, c]) => {
      const [serverInput, codeInput] = document.querySelectorAll('.space-menu .space-form input');
      serverInput.value = s;
      codeInput.value = c;
    }, [server, code]);
    const formButton = (nth) => joiner.evaluate((n) =>
      document.querySelectorAll('.space-menu .space-form button')[n].click(), nth);
    const statusLine = () => joiner.evaluate(() => document.querySelector('.space-menu .space-err').textContent);

    // Cancelled while pairing: the source is held still, so its side of
    // the pairing never answers.
    const firstCode = await showCode();
    await openJoinForm();
    await typeInForm(`  ${relay.url} `, ` ${firstCode} `);
    first.app.process.kill('SIGSTOP');
    try {
      await formButton(0);
      const pairing = await t(joiner, 'notebook.joinPairing');
      await waitFor('the phase "pairing"', async () => (await statusLine()) === pairing, 30000);
      await formButton(1);
      await waitFor('the cancel\'s answer', async () => (await statusLine()).startsWith('已取消加入空间'), 30000);
    } finally {
      first.app.process.kill('SIGCONT');
    }
    assert.deepEqual([...new Set((await progress()).map((p) => p.phase))], ['preparing', 'pairing']);
    assert.deepEqual(stagingFiles(secondHome), []);
    assert.equal((await invoke(joiner, 'list_spaces', {})).value.length, 1);
    await joiner.evaluate(() => { window.__progress.length = 0; });

    // The real join. The joiner's cancel reaches the source only when the
    // joiner had entered the code's slot by then; "pairing" shows before it
    // dials, so on a busy machine the cancel can come first. Then the
    // source's pairing goes on (its code lives ten minutes) and a new one is
    // refused as "已有配对在进行中", as a user pressing again would see. So:
    // a fresh code once the source has read the joiner's close, or, when
    // the refusal outlasts any backlog the resumed source had to read, the
    // first code, which is then still open.
    let code = null;
    const refusedUntil = Date.now() + 60000;
    await waitFor('a second pairing code, or the first one still open', async () => {
      await closePanel(source);
      await openPanel(source);
      await press(source, 'sync.addDevice');
      await waitFor('the answer to "add a device"', async () => (await textsOf(source, '.sync-qr')).length === 1
        || (await source.evaluate(() => document.querySelector('.sync-body').textContent)).includes('已有配对在进行中'), 30000);
      if ((await textsOf(source, '.sync-qr')).length === 1) {
        code = (await textsOf(source, '.sync-code'))[0];
        assert.notEqual(code, firstCode);
        return true;
      }
      if (Date.now() < refusedUntil) return false;
      code = firstCode;
      return true;
    }, 120000, 500);
    await typeInForm(relay.url, code);
    await formButton(0);
    await waitFor('the space menu closed after the join', () =>
      joiner.evaluate(() => document.querySelector('.space-menu') === null), 120000);
    const events = await progress();
    const order = events.map((p) => p.phase).filter((phase, i, all) => i === 0 || all[i - 1] !== phase);
    assert.deepEqual(order, ['preparing', 'pairing', 'booting', 'publishing', 'integrating']);
    const counts = events.filter((p) => p.phase === 'booting' && Number(p.total) > 0);
    assert.ok(counts.length > 0, JSON.stringify(events));
    for (let i = 1; i < counts.length; i++) assert.ok(counts[i].received >= counts[i - 1].received, JSON.stringify(counts));
    assert.equal(counts.at(-1).received, counts.at(-1).total);

    const spaces = (await invoke(joiner, 'list_spaces', {})).value;
    assert.equal(spaces.length, 2);
    joined = spaces.find((space) => space.id !== 'main').id;
    assert.deepEqual(await contentOf(joiner, joined), sourceContent);
    assert.deepEqual(stagingFiles(secondHome), []);
    await waitFor('the joiner in its new space', () => joiner.evaluate((id) =>
      import('/theme-mode/theme-mode.js').then((m) => m.currentSpace() === id), joined));
    const name = await joiner.evaluate((id) => import('/theme-mode/theme-mode.js').then(async (m) =>
      m.spaceDisplayName((await m.listSpaces()).find((space) => space.id === id))), joined);
    await joiner.evaluate(() => document.getElementById('space-entry').click());
    await waitFor('the space menu', () => joiner.evaluate(() => document.querySelector('.space-menu') !== null));
    const rows = await textsOf(joiner, '.space-menu > .space-row');
    assert.ok(rows.some((row) => row.includes(name)), `${name} in ${JSON.stringify(rows)}`);
    for (const theme of ['light', 'dark']) {
      await setTheme(joiner, theme);
      await shot(joiner, `sync-join-menu-${theme}.png`);
    }
    await setTheme(joiner, 'light');
    await joiner.keyboard.press('Escape');
    await waitFor('the source\'s panel closed after the pairing', async () => !(await panelOpen(source)), 30000);
  });

  test('the roster shows both devices, the recovery code shows and hides, the server changes, the second leaves', async () => {
    assert.ok(joined, 'the join before this test failed');
    const source = first.notebook;
    const joiner = second.notebook;

    // This device named in the settings.
    await source.evaluate(() => document.getElementById('settings-entry').click());
    await source.waitForFunction(() => document.querySelector('.alias-input') && !document.querySelector('.alias-input').disabled);
    await source.focus('.alias-input');
    await source.keyboard.type('书房的电脑');
    await source.keyboard.press('Enter');
    const saved = await t(source, 'settings.aliasSaved');
    await waitFor('the name saved', async () => (await textsOf(source, '[data-setting="alias"] .hkset-msg'))[0] === saved);
    await source.evaluate(() => import('/notebook/settings/settings-panel.js').then((m) => m.closeSettings()));

    const identity = (await invoke(source, 'device_identity', { spaceId: 'main' })).value;
    const joinerIdentity = (await invoke(joiner, 'device_identity', { spaceId: joined })).value;
    await openPanel(source);
    await press(source, 'devices.entry');
    await waitFor('both devices in the roster', async () => (await textsOf(source, '.dev-row')).length === 2, 30000);
    const rowName = (page, id) => page.evaluate((d) =>
      document.querySelector(`.dev-row[data-device="${d}"] .dev-name`)?.textContent, id);
    assert.equal(await rowName(source, identity.this_device), '书房的电脑');
    const joinerName = await rowName(source, joinerIdentity.this_device);
    assert.ok(joinerName && joinerIdentity.this_device.startsWith(joinerName), joinerName);
    for (const theme of ['light', 'dark']) {
      await setTheme(source, theme);
      await shot(source, `sync-join-roster-${theme}.png`);
    }
    await setTheme(source, 'light');
    await closePanel(source);

    // The recovery code, shown and hidden.
    await openPanel(source);
    await press(source, 'sync.viewRecovery');
    await press(source, 'sync.showRecovery');
    await waitFor('the recovery code', async () => (await textsOf(source, '.sync-code--recovery')).length === 1, 30000);
    assert.match((await textsOf(source, '.sync-code--recovery'))[0], /^[0-9A-Z]{4}(-[0-9A-Z]{4}){12}$/);
    await press(source, 'sync.hideRecovery');
    assert.deepEqual(await textsOf(source, '.sync-code--recovery'), []);

    // The server: a badly typed address is refused as the back end says,
    // the address typed with spaces around it is stored.
    await press(source, 'sync.advanced');
    await press(source, 'sync.changeServer');
    await fillField(source, 0, 'http://127.0.0.1:9');
    await press(source, 'sync.save');
    await waitFor('the refusal', async () => ((await textsOf(source, '.sync-err'))[0] || '') !== '', 30000);
    const refusal = (await textsOf(source, '.sync-err'))[0];
    assert.match(refusal, /ws:\/\//);
    await fillField(source, 0, `  ${relay.url}  `);
    await press(source, 'sync.save');
    await waitFor('back on the advanced page', async () =>
      (await textsOf(source, '.sync-body button')).includes(await t(source, 'sync.changeServer')), 30000);
    assert.deepEqual(await textsOf(source, '.sync-kv'), [await t(source, 'sync.serverKv', { url: relay.url })]);
    const status = (await invoke(source, 'sync_status', { spaceId: 'main' })).value;
    assert.equal(status.server_url, relay.url);
    await closePanel(source);

    // The second device leaves; the first announces it once.
    await watchNotices(source);
    await watchNotices(joiner);
    await openPanel(joiner);
    await press(joiner, 'devices.entry');
    await waitFor('the joiner\'s roster', async () => (await textsOf(joiner, '.dev-row')).length === 2, 30000);
    const leave = await t(joiner, 'devices.leave');
    await joiner.evaluate(([d, l]) => Array.from(document.querySelectorAll(`.dev-row[data-device="${d}"] button`))
      .find((b) => b.textContent === l).click(), [joinerIdentity.this_device, leave]);
    await press(joiner, 'devices.leaveYes');
    const left = await t(joiner, 'devices.leftToast');
    await waitFor('the leaving told', async () => (await notices(joiner)).includes(left), 30000);
    const departed = await t(source, 'devices.departedToast', { name: joinerName });
    await waitFor('the departure told', async () => (await notices(source)).includes(departed), 60000);
    // Statuses that come after it tell no second time.
    await invoke(source, 'sync_roster_refresh', { spaceId: 'main' });
    await openPanel(source);
    await press(source, 'devices.entry');
    await waitFor('the roster of one', async () => (await textsOf(source, '.dev-row')).length === 1, 30000);
    await closePanel(source);
    assert.deepEqual((await notices(source)).filter((text) => text === departed), [departed]);
  });
});
