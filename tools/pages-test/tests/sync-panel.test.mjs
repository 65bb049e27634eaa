// The sync panel and the device roster in the real notebook page. Its own
// rules (pages per space, the recovery-code ceremony, the pair page, the
// roster's names and actions, the departure notices, the sync dot, the
// settled refresh) are driven by statuses and pairing events the page
// emits to itself and by answers the page gets in place of the back end's;
// then a user's way through a real relay on loopback: an account created
// after a refused address and a mistyped ceremony, a device added with its
// code and QR code (read back off a screenshot), a second application
// joining with that code, and the sync dot following the status.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';

import {
  addSpaceFile, fakeReplies, invoke, launchApp, recordCommands, screenshotDir, sentCommands, startDisplay,
  tempDir, waitFor,
} from '../lib/app.mjs';
import { startRelay } from '../lib/relay.mjs';
import {
  closePanel, fillField, notices, openPanel, panelOpen, press, t, textsOf, watchNotices,
} from '../lib/sync-panel.mjs';

let display;
before(async () => { display = await startDisplay(); });
after(() => { display.stop(); });

const currentOf = (page) => page.evaluate(() => import('/theme-mode/theme-mode.js').then((m) => m.currentSpace()));

// The panel's buttons by their texts, in order.
const buttons = (page) => page.evaluate(() =>
  Array.from(document.querySelectorAll('.sync-body button'), (b) => b.textContent));

const fieldValue = (page, index = 0) => page.evaluate((i) => document.querySelectorAll('.sync-body input')[i].value, index);

// A status of a space as the back end sends it, emitted by the page itself.
const statusEvent = (page, space, status) => page.evaluate(([s, st]) =>
  window.__qv.emit('sync-status', { space: s, status: st }), [space, status]);
const pairEvent = (page, payload) => page.evaluate((p) => window.__qv.emit('sync-pair', p), payload);

function syncStatus(fields) {
  return {
    account_id: 'ACCT', clock_skew: false, configured: true, device_id: ME, error: null, frozen: [],
    peers_online: 1, roster: null, server_url: null, skew: false, state: 'online', ...fields,
  };
}

const ME = '01JME0000000000000000000ME';
const TWIN_A = '01JTWIN1AAAAAAAAAAAAAAAAAA';
const TWIN_B = '01JTWIN2BBBBBBBBBBBBBBBBBB';
const OTHER = '01JZOTHER00000000000000000';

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

describe('the sync panel on its own', () => {
  let app;
  let notebook;
  let other;

  before(async () => {
    const home = tempDir('qv-syncpanel-');
    addSpaceFile(home);
    app = await launchApp(display.display, { home });
    notebook = await app.page('notebook');
    await notebook.waitForFunction(() => document.querySelector('#view > .view'));
    const spaces = await invoke(notebook, 'list_spaces', {});
    other = spaces.value.map((space) => space.id).find((id) => id !== 'main');
    await watchNotices(notebook);
  });
  after(async () => { await app.stop(); });
  // A test that failed on a page that can't be left (the ceremony) would
  // take the next ones with it: the page starts again.
  afterEach(async () => {
    if (!(await panelOpen(notebook))) return;
    await notebook.reload();
    await notebook.waitForFunction(() => document.readyState === 'complete' && document.querySelector('#view > .view'));
    await notebook.evaluate(() => import('/ipc/bridge.js').then((api) => { window.__qv = api; }));
    await watchNotices(notebook);
  });

  test('a space without an account offers joining by code on main only', async () => {
    const cases = [
      { space: 'main', buttons: ['sync.createAccount', 'sync.joinWithCode'], hint: false },
      { space: () => other, buttons: ['sync.createAccount'], hint: true },
    ];
    for (const c of cases) {
      const space = typeof c.space === 'function' ? c.space() : c.space;
      await invoke(notebook, 'set_foreground_space', { spaceId: space });
      await waitFor(`the page on ${space}`, async () => (await currentOf(notebook)) === space);
      await openPanel(notebook);
      const expected = [];
      for (const key of c.buttons) expected.push(await t(notebook, key));
      expected.push(await t(notebook, 'sync.checkUpdate'));
      assert.deepEqual(await buttons(notebook), expected, space);
      const hint = await t(notebook, 'sync.nonMainHint');
      assert.equal((await textsOf(notebook, '.sync-dim')).includes(hint), c.hint, space);
      assert.deepEqual(await textsOf(notebook, '.sync-note'), [await t(notebook, 'sync.homeIntro')]);
      await closePanel(notebook);
    }

    // The update row: the version once the shell tells it, and a check
    // whose answer shows (the tests' update endpoint refuses).
    await openPanel(notebook);
    const version = await notebook.evaluate(() => window.__qv.appVersion());
    const current = await t(notebook, 'sync.versionCurrent', { v: version });
    await waitFor('the version', async () => (await textsOf(notebook, '.sync-version'))[0] === current);
    await press(notebook, 'sync.checkUpdate');
    const failed = (await t(notebook, 'update.checkFailed', { err: '' })).trim();
    await waitFor('the check\'s answer', async () => (await textsOf(notebook, '.update-flash')).some((text) => text.startsWith(failed)));
    await closePanel(notebook);
    await invoke(notebook, 'set_foreground_space', { spaceId: 'main' });
    await waitFor('the page on main', async () => (await currentOf(notebook)) === 'main');
  });

  test('the ceremony takes the code back in any of its spellings and nothing else', async () => {
    const code = '0123-4567-89AB-CDEF-GHJK-MNPQ-RSTV-WXYZ-0011-2233-4455-6677-8899';
    await fakeReplies(notebook, { sync_create_account: { ok: true, value: code } });
    await recordCommands(notebook);
    const spellings = [
      ['lower case', code.toLowerCase()],
      ['without dashes', code.replace(/-/g, '')],
      ['with spaces', ` ${code.replace(/-/g, ' ')} `],
      ['O for 0, I and L for 1', code.replace(/0/g, 'O').replace(/1/g, (m, at) => (at % 2 ? 'I' : 'l'))],
    ];
    for (const [what, typed] of spellings) {
      await openPanel(notebook);
      await press(notebook, 'sync.createAccount');
      await fillField(notebook, 0, `  ${'ws://127.0.0.1:9'}  `);
      await press(notebook, 'sync.createGo');
      await waitFor('the ceremony', () => notebook.evaluate(() => document.querySelector('.sync-code--recovery') !== null));
      assert.equal((await textsOf(notebook, '.sync-code.sync-code--recovery'))[0], code);

      // A wrong code is refused; neither Escape nor a press outside leaves.
      await fillField(notebook, 0, code.slice(0, -1) + '7');
      await press(notebook, 'sync.ceremonyConfirm');
      assert.deepEqual(await textsOf(notebook, '.sync-err'), [await t(notebook, 'sync.ceremonyMismatch')], what);
      await notebook.keyboard.press('Escape');
      await notebook.mouse.click(4, 4);
      assert.equal(await panelOpen(notebook), true, what);

      await watchNotices(notebook);
      await fillField(notebook, 0, typed);
      await press(notebook, 'sync.ceremonyConfirm');
      await waitFor(`the ceremony passed (${what})`, async () => !(await panelOpen(notebook)));
      assert.deepEqual(await notices(notebook), [await t(notebook, 'sync.ceremonyDoneCreate')], what);
    }
    const sent = await sentCommands(notebook, ['sync_create_account']);
    assert.equal(sent.length, spellings.length);
    assert.deepEqual(sent[0].args, { serverUrl: 'ws://127.0.0.1:9', spaceId: 'main' });
    await fakeReplies(notebook, {});
  });

  test('the pair page shows the QR code only with a server, and hears only its own pairing', async () => {
    const code = '123456789-ABCD-EFGH';
    await fakeReplies(notebook, { sync_pair_start: { ok: true, value: code } });
    await statusEvent(notebook, 'main', syncStatus({ server_url: null }));
    await openPanel(notebook);
    await press(notebook, 'sync.addDevice');
    await waitFor('the pairing code', async () => (await textsOf(notebook, '.sync-code')).length === 1);
    const page = () => notebook.evaluate(() => ({
      code: Array.from(document.querySelectorAll('.sync-code'), (n) => n.textContent),
      kv: document.querySelectorAll('.sync-kv').length,
      qr: document.querySelectorAll('.sync-qr svg path').length,
      note: Array.from(document.querySelectorAll('.sync-note'), (n) => n.textContent),
      err: Array.from(document.querySelectorAll('.sync-err'), (n) => n.textContent),
    }));
    const instructions = await t(notebook, 'sync.pairInstructions');
    assert.deepEqual(await page(), { code: [code], kv: 0, qr: 0, note: [instructions], err: [] });

    // Another space's pairing, and one while another page shows, change
    // nothing: the panel is not drawn again. Events arrive in the order
    // sent, so another space's alert tells that the pairing event came.
    const untouched = async (event) => {
      await notebook.evaluate(() => { document.querySelector('.sync-body').firstElementChild.__kept = true; });
      await pairEvent(notebook, event);
      await statusEvent(notebook, other, syncStatus({ error: '标记' }));
      await waitFor('the marker status', () => notebook.evaluate(() =>
        document.getElementById('space-entry').classList.contains('alert')));
      await statusEvent(notebook, other, syncStatus({ error: null }));
      await waitFor('the marker gone', () => notebook.evaluate(() =>
        !document.getElementById('space-entry').classList.contains('alert')));
      return notebook.evaluate(() => document.querySelector('.sync-body').firstElementChild.__kept === true);
    };
    assert.equal(await untouched({ space: 'elsewhere', phase: 'failed', detail: '别处的配对失败' }), true);
    assert.deepEqual(await page(), { code: [code], kv: 0, qr: 0, note: [instructions], err: [] });
    await closePanel(notebook);
    await openPanel(notebook);
    assert.equal(await untouched({ space: 'main', phase: 'done', detail: '首页时的配对' }), true);
    await statusEvent(notebook, 'main', syncStatus({ server_url: 'ws://127.0.0.1:9' }));
    await press(notebook, 'sync.addDevice');
    await waitFor('the pairing code', async () => (await page()).qr === 1);
    const shown = await page();
    assert.deepEqual(shown, {
      code: [code], kv: 1, qr: 1, note: [instructions], err: [],
    });
    assert.equal((await textsOf(notebook, '.sync-kv'))[0], await t(notebook, 'sync.serverKv', { url: 'ws://127.0.0.1:9' }));
    assert.equal(await notebook.evaluate(() => document.querySelector('.sync-qr svg').getAttribute('shape-rendering')), 'crispEdges');

    // Seats full: the roster is offered; "done" closes the panel a moment later.
    const full = '同步席位已满:账户最多 8 台设备';
    await pairEvent(notebook, { space: 'main', phase: 'failed', detail: full });
    await waitFor('the failure shown', async () => (await page()).err.length === 1);
    assert.deepEqual((await page()).err, [full]);
    // The code that failed stays legible but spent, without its QR code.
    assert.deepEqual(await notebook.evaluate(() => ({
      spent: Array.from(document.querySelectorAll('.sync-code.sync-code--spent'), (n) => n.textContent),
      qr: document.querySelectorAll('.sync-qr').length,
    })), { spent: [code], qr: 0 });
    await shot(notebook, 'sync-panel-pair-spent.png');
    assert.deepEqual(await buttons(notebook), [await t(notebook, 'devices.entry'), await t(notebook, 'sync.close')]);
    await pairEvent(notebook, { space: 'main', phase: 'done', detail: '已配对' });
    await waitFor('the panel closed after the pairing', async () => !(await panelOpen(notebook)));
    await fakeReplies(notebook, {});
  });

  test('the roster names devices apart, offers what this device may do and confirms first', async () => {
    const cases = [
      {
        what: 'no admin',
        roster: [[ME, false], [TWIN_A, false]],
        warn: ['devices.noAdmin'], hint: false,
        acts: { [ME]: [], [TWIN_A]: [] },
      },
      {
        what: 'this device the one admin',
        roster: [[OTHER, false], [TWIN_B, false], [ME, true], [TWIN_A, false]],
        warn: [], hint: true,
        acts: {
          [ME]: ['devices.leave'],
          [TWIN_A]: ['devices.grantAdmin', 'devices.remove'],
          [TWIN_B]: ['devices.grantAdmin', 'devices.remove'],
          [OTHER]: ['devices.grantAdmin', 'devices.remove'],
        },
      },
      {
        what: 'two admins, this device none',
        roster: [[ME, false], [TWIN_A, true], [TWIN_B, true]],
        warn: [], hint: false,
        acts: { [ME]: ['devices.leave'], [TWIN_A]: [], [TWIN_B]: [] },
      },
    ];
    await fakeReplies(notebook, { sync_roster_refresh: { ok: true, value: null } });
    await recordCommands(notebook);
    for (const c of cases) {
      const roster = c.roster.map(([device, admin]) => ({ admin, device }));
      await statusEvent(notebook, 'main', syncStatus({ roster }));
      await openPanel(notebook);
      await press(notebook, 'devices.entry');
      await waitFor('the roster', async () => (await textsOf(notebook, '.dev-row')).length === roster.length);
      const rows = await notebook.evaluate(() => Array.from(document.querySelectorAll('.dev-row'), (row) => ({
        id: row.dataset.device,
        name: row.querySelector('.dev-name').textContent,
        badges: Array.from(row.querySelectorAll('.dev-badge'), (b) => b.textContent),
        acts: Array.from(row.querySelectorAll('.dev-acts button'), (b) => b.textContent),
      })));
      const ids = [ME, ...roster.map((e) => e.device).filter((id) => id !== ME).sort()];
      assert.deepEqual(rows.map((r) => r.id), ids, c.what);
      for (const row of rows) {
        const expected = [];
        for (const key of c.acts[row.id]) expected.push(await t(notebook, key));
        assert.deepEqual(row.acts, expected, `${c.what}: ${row.id}`);
        const badges = [];
        if (row.id === ME) badges.push(await t(notebook, 'devices.badgeThis'));
        if (roster.find((e) => e.device === row.id).admin) badges.push(await t(notebook, 'devices.badgeAdmin'));
        assert.deepEqual(row.badges, badges, `${c.what}: ${row.id}`);
      }
      // Twins share their first 6 characters: their names go one further.
      const names = Object.fromEntries(rows.map((r) => [r.id, r.name]));
      const twins = Boolean(names[TWIN_B]);
      assert.equal(names[TWIN_A], twins ? '01JTWIN1' : '01JTWI', c.what);
      if (twins) assert.equal(names[TWIN_B], '01JTWIN2', c.what);
      assert.equal(names[ME], '01JME0', c.what);
      const warnings = [];
      for (const key of c.warn) warnings.push(await t(notebook, key));
      assert.deepEqual(await textsOf(notebook, '.sync-warn'), warnings, c.what);
      const hint = await t(notebook, 'devices.oneAdminHint');
      assert.equal((await textsOf(notebook, '.sync-note')).includes(hint), c.hint, c.what);
      await closePanel(notebook);
    }
    const refreshes = await sentCommands(notebook, ['sync_roster_refresh']);
    assert.deepEqual(refreshes.map((c) => c.args), cases.map(() => ({ spaceId: 'main' })));

    // A short id unfolds to the whole id.
    await openPanel(notebook);
    await press(notebook, 'devices.entry');
    await notebook.evaluate((id) => document.querySelector(`.dev-row[data-device="${id}"] .dev-id`).click(), TWIN_A);
    assert.deepEqual(await textsOf(notebook, '.dev-id'), [`${'01JME0'}…`, TWIN_A, '01JTWIN2…']);
    for (const theme of ['light', 'dark']) {
      await setTheme(notebook, theme);
      await shot(notebook, `sync-panel-roster-${theme}.png`);
    }
    await setTheme(notebook, 'light');
    await closePanel(notebook);
    await fakeReplies(notebook, {});
  });

  test('device actions send their request, show refusals as sent, and removals here are not announced', async () => {
    await fakeReplies(notebook, {
      sync_roster_refresh: { ok: false, value: '获取设备名单超时,请重试' },
      sync_device_admin: { ok: false, value: '服务器未在预期时间内回执,请稍后重试' },
    });
    await recordCommands(notebook);
    await watchNotices(notebook);
    const roster = (ids) => ids.map((device) => ({ admin: device === ME, device }));
    // The roster memory is fresh: a status without a roster forgets it.
    await statusEvent(notebook, 'main', syncStatus({ roster: null }));
    await statusEvent(notebook, 'main', syncStatus({ roster: roster([ME, TWIN_A, TWIN_B, OTHER]) }));
    await openPanel(notebook);
    await press(notebook, 'devices.entry');
    await waitFor('the refresh refused', async () => (await textsOf(notebook, '.dev-refresh-err'))[0] === '获取设备名单超时,请重试');

    const rowButton = (id, key) => t(notebook, key).then((label) => notebook.evaluate(([d, l]) => {
      const found = Array.from(document.querySelectorAll(`.dev-row[data-device="${d}"] button`)).find((b) => b.textContent === l);
      found.click();
    }, [id, label]));
    await rowButton(TWIN_B, 'devices.remove');
    const question = await t(notebook, 'devices.removeQ', { name: '01JTWIN2' });
    assert.deepEqual(await textsOf(notebook, '.dev-confirm-q'), [question]);
    assert.deepEqual(await textsOf(notebook, '.dev-confirm-id'), [TWIN_B]);
    assert.equal((await textsOf(notebook, '.dev-confirm-list li')).length, 4);
    await rowButton(TWIN_B, 'devices.removeYes');
    await waitFor('the refusal', async () => (await textsOf(notebook, '.dev-act-err'))[0] === '服务器未在预期时间内回执,请稍后重试');
    assert.deepEqual(await textsOf(notebook, '.dev-confirm-id'), [TWIN_B]);
    await setTheme(notebook, 'dark');
    await shot(notebook, 'sync-panel-confirm-dark.png');
    await setTheme(notebook, 'light');

    await fakeReplies(notebook, { sync_device_admin: { ok: true, value: null } });
    await rowButton(TWIN_B, 'devices.removeYes');
    await waitFor('the removal told', async () => (await notices(notebook)).length === 1);
    await rowButton(TWIN_A, 'devices.grantAdmin');
    await rowButton(TWIN_A, 'devices.ok');
    await waitFor('the grant told', async () => (await notices(notebook)).length === 2);
    assert.deepEqual(await notices(notebook), [
      await t(notebook, 'devices.removedToast', { name: '01JTWI' }),
      await t(notebook, 'devices.grantedToast', { name: '01JTWI' }),
    ]);
    assert.deepEqual((await sentCommands(notebook, ['sync_device_admin'])).map((c) => c.args), [
      { deviceId: TWIN_B, action: 'Remove', spaceId: 'main' },
      { deviceId: TWIN_B, action: 'Remove', spaceId: 'main' },
      { deviceId: TWIN_A, action: 'GrantAdmin', spaceId: 'main' },
    ]);

    // The device removed here leaves silently; one removed elsewhere is
    // announced once, by the short id it had in the roster before (where
    // its twin was gone already).
    await watchNotices(notebook);
    await statusEvent(notebook, 'main', syncStatus({ roster: roster([ME, TWIN_A, OTHER]) }));
    await statusEvent(notebook, 'main', syncStatus({ roster: roster([ME, OTHER]) }));
    await statusEvent(notebook, 'main', syncStatus({ roster: roster([ME, OTHER]) }));
    await waitFor('the roster redrawn', async () => (await textsOf(notebook, '.dev-row')).length === 2);
    assert.deepEqual(await notices(notebook), [await t(notebook, 'devices.departedToast', { name: '01JTWI' })]);
    await closePanel(notebook);
    await fakeReplies(notebook, {});
  });

  test('recovery code and server change show their answers', async () => {
    await statusEvent(notebook, 'main', syncStatus({ server_url: 'ws://127.0.0.1:9', roster: null }));
    await watchNotices(notebook);
    await fakeReplies(notebook, { sync_recovery_code: { ok: false, value: '尚未加入账户' } });
    await recordCommands(notebook);
    await openPanel(notebook);
    await press(notebook, 'sync.viewRecovery');
    await press(notebook, 'sync.showRecovery');
    await waitFor('the refusal told', async () => (await notices(notebook)).length === 1);
    assert.deepEqual(await notices(notebook), ['尚未加入账户']);
    const code = 'ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345-6789-ABCD-EFGH-JKMN-PQRS-TVWX';
    await fakeReplies(notebook, { sync_recovery_code: { ok: true, value: code } });
    await press(notebook, 'sync.showRecovery');
    await waitFor('the recovery code', async () => (await textsOf(notebook, '.sync-code--recovery'))[0] === code);
    await shot(notebook, 'sync-panel-recovery-light.png');
    await press(notebook, 'sync.hideRecovery');
    assert.equal((await buttons(notebook))[0], await t(notebook, 'sync.addDevice'));

    await fakeReplies(notebook, { sync_set_server: { ok: false, value: '服务器地址必须以 ws:// 或 wss:// 开头' } });
    await press(notebook, 'sync.advanced');
    assert.deepEqual(await textsOf(notebook, '.sync-kv'), [await t(notebook, 'sync.serverKv', { url: 'ws://127.0.0.1:9' })]);
    await press(notebook, 'sync.changeServer');
    assert.equal(await fieldValue(notebook), 'ws://127.0.0.1:9');
    await fillField(notebook, 0, '  http://relay.example  ');
    await press(notebook, 'sync.save');
    await waitFor('the refusal', async () => (await textsOf(notebook, '.sync-err'))[0] === '服务器地址必须以 ws:// 或 wss:// 开头');
    assert.equal(await fieldValue(notebook), '  http://relay.example  ');
    await fakeReplies(notebook, { sync_set_server: { ok: true, value: null } });
    await press(notebook, 'sync.save');
    await waitFor('back on the advanced page', async () =>
      (await buttons(notebook)).includes(await t(notebook, 'sync.changeServer')));
    assert.deepEqual((await sentCommands(notebook, ['sync_recovery_code', 'sync_set_server'])).map((c) => [c.name, c.args]), [
      ['sync_recovery_code', { spaceId: 'main' }],
      ['sync_recovery_code', { spaceId: 'main' }],
      ['sync_set_server', { serverUrl: 'http://relay.example', spaceId: 'main' }],
      ['sync_set_server', { serverUrl: 'http://relay.example', spaceId: 'main' }],
    ]);
    await closePanel(notebook);
    await fakeReplies(notebook, {});
  });

  test('the sync dot, the entry title, the space entry\'s alert and the notices follow the spaces', async () => {
    const online = await t(notebook, 'sync.entryTitle', { state: await t(notebook, 'sync.stateOnline') });
    const connecting = await t(notebook, 'sync.entryTitle', { state: await t(notebook, 'sync.stateConnecting') });
    const offline = await t(notebook, 'sync.entryTitle', { state: await t(notebook, 'sync.stateOffline') });
    const off = await t(notebook, 'sync.entryTitleOff');
    const cases = [
      [syncStatus({ state: 'online' }), 'sync-dot on', online],
      [syncStatus({ state: 'connecting' }), 'sync-dot busy', connecting],
      [syncStatus({ state: 'offline' }), 'sync-dot err', offline],
      [syncStatus({ state: 'online', error: '连接被拒绝' }), 'sync-dot err', online],
      [syncStatus({ configured: false, state: 'off' }), 'sync-dot off', off],
    ];
    const entry = () => notebook.evaluate(() => [
      document.getElementById('sync-dot').className, document.getElementById('sync-entry').title]);
    for (const [status, dot, title] of cases) {
      await statusEvent(notebook, 'main', status);
      await waitFor(`the dot ${dot}`, async () => JSON.stringify(await entry()) === JSON.stringify([dot, title]));
    }
    // Another space's status does not touch the dot; its error marks the space entry.
    const alerted = () => notebook.evaluate(() => document.getElementById('space-entry').classList.contains('alert'));
    await statusEvent(notebook, other, syncStatus({ state: 'online', error: '那个空间出错了' }));
    await waitFor('the alert', alerted);
    assert.deepEqual(await entry(), ['sync-dot off', off]);
    await statusEvent(notebook, other, syncStatus({ state: 'online', frozen: [], error: null }));
    await waitFor('the alert gone', async () => !(await alerted()));

    // A notice of the space in front comes as sent; another space's names it.
    await watchNotices(notebook);
    const otherName = await notebook.evaluate((id) => import('/theme-mode/theme-mode.js').then(async (m) =>
      m.spaceDisplayName((await m.listSpaces()).find((space) => space.id === id))), other);
    for (const space of ['main', other]) {
      await notebook.evaluate((s) => window.__qv.emit('sync-toast', { space: s, msg: '对端要求重新配对' }), space);
    }
    await waitFor('both notices', async () => (await notices(notebook)).length === 2);
    assert.deepEqual(await notices(notebook), [
      '对端要求重新配对', await t(notebook, 'sync.toastFromSpace', { space: otherName, msg: '对端要求重新配对' }),
    ]);
  });

  test('a burst of changes within 300 ms refreshes the view once', async () => {
    await notebook.evaluate(() => document.querySelector('.sidebar nav button[data-view="inbox"]').click());
    await notebook.waitForFunction(() => document.querySelector('#view > .view.v-inbox'));
    await recordCommands(notebook);
    // A refresh begins with the space's change stamp (nothing changed here,
    // so it reads no list after it).
    const refreshes = async () => (await sentCommands(notebook, ['change_stamp'])).length;
    const changed = () => notebook.evaluate(() => window.__qv.emit('sync-changed', { space: 'main' }));
    await notebook.evaluate(() => Promise.all([1, 2, 3].map(() => window.__qv.emit('sync-changed', { space: 'main' }))));
    await waitFor('the refresh after the burst', async () => (await refreshes()) >= 1);
    // A change after the burst's refresh gets one of its own; any late
    // second refresh of the burst would come before it.
    await changed();
    await waitFor('the refresh after the single change', async () => (await refreshes()) >= 2);
    assert.equal(await refreshes(), 2);
  });
});

describe('the sync panel through a real relay', () => {
  let relay;
  const apps = [];
  before(async () => { relay = await startRelay(tempDir('qv-syncpanel-relay-')); });
  after(async () => {
    for (const app of apps) await app.stop();
    await relay.stop();
  });

  const launch = async (name) => {
    const home = tempDir(`qv-syncpanel-${name}-`);
    const app = await launchApp(display.display, { dbPath: path.join(home, 'space.sqlite'), home });
    apps.push(app);
    const notebook = await app.page('notebook');
    await notebook.waitForFunction(() => document.querySelector('#view > .view'));
    await watchNotices(notebook);
    return notebook;
  };

  test('an account is created, a device added by its QR code\'s code, and the dot follows', async () => {
    const first = await launch('first');
    const off = await t(first, 'sync.entryTitleOff');
    await waitFor('the entry titled by the status', () => first.evaluate((title) =>
      document.getElementById('sync-entry').title === title && document.getElementById('sync-dot').className === 'sync-dot off', off));

    // One space: the home page leads to the space menu.
    await openPanel(first);
    await press(first, 'shell.spacesEntry');
    await waitFor('the space menu', () => first.evaluate(() => document.querySelector('.space-menu') !== null));
    assert.equal(await panelOpen(first), false);
    await first.keyboard.press('Escape');

    // A refused address is shown as the back end says it; the form stays.
    await openPanel(first);
    await press(first, 'sync.createAccount');
    assert.equal(await fieldValue(first), 'wss://sync.quorvel.app');
    await fillField(first, 0, 'http://127.0.0.1:9');
    await press(first, 'sync.createGo');
    await waitFor('the refusal', async () => (await textsOf(first, '.sync-err'))[0] !== '');
    const refusal = (await textsOf(first, '.sync-err'))[0];
    assert.ok(refusal.length > 4, refusal);
    assert.equal(await fieldValue(first), 'http://127.0.0.1:9');

    await fillField(first, 0, relay.url);
    await press(first, 'sync.createGo');
    await waitFor('the ceremony', async () => (await textsOf(first, '.sync-code--recovery')).length === 1, 30000);
    const recovery = (await textsOf(first, '.sync-code--recovery'))[0];
    assert.match(recovery, /^[0-9A-Z]{4}(-[0-9A-Z]{4}){12}$/);
    await setTheme(first, 'light');
    await shot(first, 'sync-panel-ceremony-light.png');
    await fillField(first, 0, 'ABCD');
    await press(first, 'sync.ceremonyConfirm');
    assert.deepEqual(await textsOf(first, '.sync-err'), [await t(first, 'sync.ceremonyMismatch')]);
    await fillField(first, 0, recovery.toLowerCase().replace(/-/g, ' '));
    await press(first, 'sync.ceremonyConfirm');
    await waitFor('the panel closed', async () => !(await panelOpen(first)));
    assert.deepEqual(await notices(first), [await t(first, 'sync.ceremonyDoneCreate')]);

    const online = await t(first, 'sync.entryTitle', { state: await t(first, 'sync.stateOnline') });
    await waitFor('the dot online', () => first.evaluate((title) =>
      document.getElementById('sync-dot').className === 'sync-dot on' &&
      document.getElementById('sync-entry').title === title, online), 60000);

    // Add a device: the code, the server and a QR code that reads back.
    await openPanel(first);
    assert.equal((await textsOf(first, '.sync-stateline b'))[0], await t(first, 'sync.stateOnline'));
    await shot(first, 'sync-panel-home-light.png');
    await press(first, 'sync.addDevice');
    await waitFor('the pairing code', async () => (await textsOf(first, '.sync-qr')).length === 1, 30000);
    const code = (await textsOf(first, '.sync-code'))[0];
    assert.match(code, /^\d{9}-[0-9A-Z]{4}-[0-9A-Z]{4}$/);
    assert.deepEqual(await textsOf(first, '.sync-kv'), [await t(first, 'sync.serverKv', { url: relay.url })]);
    const payload = { quorvel: 'pair', v: 1, server: relay.url, code };
    for (const theme of ['light', 'dark']) {
      await setTheme(first, theme);
      const file = await shot(first, `sync-panel-pair-${theme}.png`);
      const read = spawnSync('zbarimg', ['--quiet', '--raw', '-Sqrcode.enable', file], { encoding: 'utf8' });
      assert.equal(read.status, 0, `zbarimg found no code in ${file}: ${read.stderr}`);
      assert.deepEqual(JSON.parse(read.stdout.trim()), payload, theme);
      assert.equal(read.stdout.trim(), JSON.stringify(payload));
    }
    await setTheme(first, 'light');

    // A second application joins with that code from its own panel; the
    // first one's panel closes once its pairing is done.
    const second = await launch('second');
    await openPanel(second);
    await press(second, 'sync.joinWithCode');
    await fillField(second, 0, `  ${relay.url}  `);
    await fillField(second, 1, ` ${code} `);
    await setTheme(second, 'dark');
    await shot(second, 'sync-panel-join-dark.png');
    await press(second, 'sync.joinGo');
    await waitFor('the join done', async () => !(await panelOpen(second)), 60000);
    // The joined application's first notice; its initial sync tells its own after it.
    assert.equal((await notices(second))[0], await t(second, 'sync.joinedToast'));
    await waitFor('the first panel closed after the pairing', async () => !(await panelOpen(first)), 30000);
    await waitFor('the second dot online', () => second.evaluate(() =>
      document.getElementById('sync-dot').className === 'sync-dot on'), 60000);
    await openPanel(second);
    await shot(second, 'sync-panel-home-dark.png');
    await closePanel(second);
  });
});
