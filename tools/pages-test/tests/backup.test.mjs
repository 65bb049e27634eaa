// The backup pane of the settings and the automatic-backup notices in the
// running application, as a new user tries them: the set-up with its
// one-time code, the folder and its refusals, a run, the list and its
// verification, the automatic section and its reset, a blocked staging
// area cleared, and (in normal mode, where restores and the timer run) a
// banner per reason and a restore on a second computer. Screenshots in
// both themes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  invoke, launchApp, screenshotDir, startDisplay, tempDir, waitFor,
} from '../lib/app.mjs';

let display;
before(async () => { display = await startDisplay(); });
after(() => display.stop());

const WRONG_RETYPE = '和显示的备份码对不上,请照着一字一字再抄一遍(这一步就是为了确认你真抄下了)';
const WRONG_CODE = '这份备份不是你输入的这个备份码的:码抄错了,或者选错了文件';
const TEST_MODE_RESTORE = '测试模式(VD_DB_PATH)不恢复空间';

const t = (page, key, values) =>
  page.evaluate(([k, v]) => import('/shared/i18n.js').then((m) => m.translate(k, v)), [key, values]);

async function shot(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, name) });
}

async function inChinese(page) {
  await page.evaluate(() => localStorage.setItem('quorvel.lang', 'zh'));
  await page.reload();
  await page.waitForFunction(() => document.readyState === 'complete');
  await page.evaluate(() => import('/ipc/bridge.js').then((api) => { window.__qv = api; }));
  await page.waitForFunction(() => document.querySelector('#view > .view'));
}

function clickOn(page, selector) {
  return page.evaluate((s) => {
    const element = document.querySelector(s);
    if (!element) throw new Error('nothing at ' + s);
    element.click();
  }, selector);
}

// Replaces the field's text the way typing does (select all, then type).
async function typeInto(page, selector, text) {
  await page.evaluate((s) => { const f = document.querySelector(s); f.focus(); f.select(); }, selector);
  if (text) await page.keyboard.type(text);
  else await page.keyboard.press('Backspace');
}

function textOf(page, selector) {
  return page.evaluate((s) => {
    const element = document.querySelector(s);
    return element ? element.textContent : null;
  }, selector);
}

// Waits until the element at `selector` exists (and, with `text`, reads it).
function shown(page, selector, text) {
  return page.waitForFunction(([s, want]) => {
    const element = document.querySelector(s);
    return element && (want === undefined || element.textContent === want);
  }, [selector, text], { polling: 100, timeout: 30000 });
}

// A message line of the pane: its text and kind, once it has text.
async function messageOf(page, selector) {
  await page.waitForFunction((s) => {
    const line = document.querySelector(s);
    return line && line.textContent && line.textContent !== '';
  }, selector, { polling: 100, timeout: 30000 });
  return page.evaluate((s) => {
    const line = document.querySelector(s);
    return { text: line.textContent, kind: line.classList.contains('err') ? 'err' : line.classList.contains('ok') ? 'ok' : '' };
  }, selector);
}

const B = '.settings-pane[data-cat="backup"] .bkup-body';

// Presses the button and waits for its command's answer: a button that
// sends a command is disabled from the press until the answer.
async function pressAndWait(page, selector, timeout = 60000) {
  await clickOn(page, selector);
  await page.waitForFunction((s) => {
    const button = document.querySelector(s);
    return !button || !button.disabled;
  }, selector, { polling: 100, timeout });
}

// The last message line of the restore form.
function restoreResult(page) {
  return page.evaluate((s) => {
    const lines = document.querySelectorAll(s);
    const line = lines[lines.length - 1];
    return { text: line.textContent, kind: line.classList.contains('err') ? 'err' : line.classList.contains('ok') ? 'ok' : '' };
  }, `${B} .bkup-restore > .hkset-msg`);
}

// Counts the "backup://auto" events this page hears, with their reasons.
function hearAutoEvents(page) {
  return page.evaluate(() => {
    window.__autoHeard = [];
    window.__qv.listen('backup://auto', ({ payload }) => { window.__autoHeard.push(payload.reason); });
  });
}
const autoHeard = (page) => page.evaluate(() => window.__autoHeard.slice());

async function openBackup(page) {
  await clickOn(page, '#settings-entry');
  await shown(page, '.settings-overlay .settings-panel');
  await clickOn(page, '.settings-cat[data-cat="backup"]');
}

function closePanel(page) {
  return page.evaluate(() => import('/notebook/settings/settings-panel.js').then((m) => m.closeSettings()));
}

async function reopenBackup(page) {
  await closePanel(page);
  await openBackup(page);
}

async function setTheme(page, mode) {
  await page.evaluate((m) => import('/shared/theme.js').then((theme) => theme.setThemeMode(m)), mode);
}

// The pane's body as a list of what it shows, for whole-screen checks.
function bodyRows(page) {
  return page.evaluate((s) => Array.from(document.querySelector(s).children, (child) => {
    const act = child.querySelector('[data-act]');
    return act ? act.dataset.act : child.className;
  }), B);
}

async function ok(page, name, args) {
  const answer = await invoke(page, name, args);
  assert.ok(answer.ok, `${name}: ${answer.error}`);
  return answer.value;
}

describe('the backup pane in test mode', () => {
  let home;
  let dbPath;
  let app;
  let page;
  before(async () => {
    home = tempDir('qv-backup-');
    dbPath = path.join(home, 'test.sqlite3');
    app = await launchApp(display.display, { dbPath, home });
    page = await app.page('notebook');
    await inChinese(page);
  });
  after(async () => { await app.stop(); });

  test('set-up: the code is shown once, closing the panel cancels it, a wrong retype is refused, the right one sets up', async () => {
    await openBackup(page);
    assert.equal(await textOf(page, '.settings-pane[data-cat="backup"] > .settings-title'), await t(page, 'backup.title'));
    await shown(page, `${B} [data-act="setup"]`);
    assert.equal(await textOf(page, `${B} .hkset-desc`), await t(page, 'backup.notSet'));
    assert.deepEqual(await bodyRows(page), ['setup', 'restore-toggle', 'bkup-out bkup-restore']);

    await clickOn(page, `${B} [data-act="setup"]`);
    await shown(page, `${B} .bkup-code`);
    const first = await textOf(page, `${B} .bkup-code`);
    assert.equal((await ok(page, 'backup_status', {})).awaiting_ceremony, true);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.field), 'ceremony');

    // Escape empties the field and leaves the panel open.
    await page.keyboard.type('ABC');
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate((s) => document.querySelector(s).value, `${B} [data-field="ceremony"]`), '');
    assert.ok(await page.evaluate(() => document.querySelector('.settings-overlay')));

    // Closing the panel during the ceremony cancels the set-up.
    await closePanel(page);
    await waitFor('the set-up cancelled', async () => (await ok(page, 'backup_status', {})).awaiting_ceremony === false);
    await openBackup(page);
    await shown(page, `${B} [data-act="setup"]`);
    assert.equal(await textOf(page, `${B} .hkset-desc`), await t(page, 'backup.notSet'));

    // A new code; the old one no longer confirms.
    await clickOn(page, `${B} [data-act="setup"]`);
    await shown(page, `${B} .bkup-code`);
    const code = await textOf(page, `${B} .bkup-code`);
    assert.notEqual(code, first);
    await typeInto(page, `${B} [data-field="ceremony"]`, first);
    await clickOn(page, `${B} [data-act="ceremony-confirm"]`);
    assert.deepEqual(await messageOf(page, `${B} > .hkset-msg`), { text: WRONG_RETYPE, kind: 'err' });
    assert.equal(await textOf(page, `${B} .bkup-code`), code);
    await shot(page, 'backup-ceremony-light.png');

    // Enter confirms the right retype.
    await typeInto(page, `${B} [data-field="ceremony"]`, code);
    await page.keyboard.press('Enter');
    await shown(page, `${B} [data-field="dir"]`);
    assert.deepEqual(await messageOf(page, `${B} > .hkset-msg.ok`), { text: await t(page, 'backup.ceremonyDone'), kind: 'ok' });
    assert.equal(await page.evaluate((s) => document.querySelector(s).value, `${B} [data-field="dir"]`), `${dbPath}.backups`);
    assert.deepEqual(await bodyRows(page),
      ['dir-save', 'run', 'list-reload', 'auto-toggle', 'restore-toggle', 'bkup-out bkup-restore', 'hkset-msg ok']);
    const status = await ok(page, 'backup_status', {});
    assert.deepEqual([status.configured, status.awaiting_ceremony], [true, false]);
  });

  test('the folder: bad folders are refused with their sentences and the saved folder comes back; a good one is kept', async () => {
    await reopenBackup(page);
    await shown(page, `${B} [data-field="dir"]`);
    const field = `${B} [data-field="dir"]`;
    const message = `${B} .hkset-row:first-child .hkset-msg`;
    const saved = `${dbPath}.backups`;
    const inTheWay = path.join(home, 'a-file');
    fs.writeFileSync(inTheWay, 'not a folder');
    const cases = [
      { typed: '   ', error: '备份目录不能为空' },
      { typed: 'relative/backups', error: '备份目录要给完整路径(现在是「relative/backups」)' },
      { typed: path.join(inTheWay, 'sub'), start: `备份目录不可用,整批停下:建不出 ${path.join(inTheWay, 'sub')}:` },
    ];
    for (const c of cases) {
      await typeInto(page, field, c.typed);
      await pressAndWait(page, `${B} [data-act="dir-save"]`);
      const said = await messageOf(page, message);
      if (c.error) assert.equal(said.text, c.error, c.typed);
      else assert.ok(said.text.startsWith(c.start), `${c.typed}: ${said.text}`);
      assert.equal(await page.evaluate((s) => document.querySelector(s).value, field), saved, c.typed);
      assert.equal(await page.evaluate((s) => document.querySelector(s).disabled, `${B} [data-act="dir-save"]`), false);
      assert.equal((await ok(page, 'backup_status', {})).dir, saved);
    }

    // With no file manager on this machine the folder can't be opened; the
    // back end's sentence says so.
    await clickOn(page, `${B} [data-act="dir-open"]`);
    await page.waitForFunction((s) => document.querySelector(s).textContent.startsWith('打不开'), message, { polling: 100 });
    assert.ok((await textOf(page, message)).startsWith(`打不开 ${saved}:`));

    const chosen = path.join(home, 'my backups');
    await typeInto(page, field, chosen);
    await page.keyboard.press('Enter');
    await page.waitForFunction((s) => document.querySelector(s).classList.contains('ok'), message, { polling: 100, timeout: 30000 });
    assert.deepEqual(await messageOf(page, message), { text: await t(page, 'backup.dirSaved'), kind: 'ok' });
    assert.equal(await page.evaluate((s) => document.querySelector(s).value, field), chosen);
    assert.equal((await ok(page, 'backup_status', {})).dir, chosen);
    assert.ok(fs.statSync(chosen).isDirectory());
  });

  test('a run makes a file that the list shows; verifying checks it, and a damaged copy is refused', async () => {
    await reopenBackup(page);
    await shown(page, `${B} [data-act="run"]`);
    await shown(page, `${B} .bkup-list .hkset-msg`, await t(page, 'backup.listEmpty'));

    await pressAndWait(page, `${B} [data-act="run"]`);
    const out = await page.evaluate((s) => Array.from(document.querySelector(s).children, (c) => c.textContent), `${B} .bkup-run-out`);
    assert.equal(out.length, 2, out.join(' | '));
    assert.equal(out[0], await t(page, 'backup.reportMade', { n: 1 }));
    const [made] = fs.readdirSync(path.join(home, 'my backups')).filter((name) => name.endsWith('.qvbak'));
    assert.ok(made, 'a backup file in the folder');
    const file = path.join(home, 'my backups', made);
    assert.match(out[1], new RegExp(`^${made.replace(/[.]/g, '\\.')} · \\d+ KB$`));

    // A damaged copy beside it: one byte flipped in the middle.
    const bytes = fs.readFileSync(file);
    bytes[Math.floor(bytes.length / 2)] ^= 0x40;
    const damaged = path.join(home, 'my backups', 'damaged.qvbak');
    fs.writeFileSync(damaged, bytes);

    await clickOn(page, `${B} [data-act="list-reload"]`);
    await page.waitForFunction((s) => document.querySelectorAll(s).length === 2, `${B} .bkup-item`, { polling: 100 });
    const items = await page.evaluate((s) => Array.from(document.querySelectorAll(s), (item) => ({
      path: item.dataset.path,
      name: item.querySelector('.bkup-item-name').textContent,
      meta: item.querySelector('.bkup-item-meta').textContent,
      state: item.querySelector('.bkup-item-state').textContent,
    })), `${B} .bkup-item`);
    const listed = await ok(page, 'backup_list', {});
    assert.deepEqual(items.map((item) => item.path), listed.map((entry) => entry.path));
    assert.deepEqual(items.map((item) => item.name).sort(), ['damaged.qvbak', made].sort());
    for (const item of items) {
      assert.match(item.meta, /^\d+ KB · \d{4}-\d\d-\d\d \d\d:\d\d$/);
      assert.equal(item.state, await t(page, 'backup.listUnverified'));
    }
    await shot(page, 'backup-pane-light.png');
    await setTheme(page, 'dark');
    await shot(page, 'backup-pane-dark.png');
    await setTheme(page, 'light');

    const verify = async (target) => {
      const item = `${B} .bkup-item[data-path="${target}"]`;
      await clickOn(page, `${item} [data-act="verify"]`);
      await page.waitForFunction((s) => {
        const state = document.querySelector(s);
        return state.classList.contains('ok') || state.classList.contains('err');
      }, `${item} .bkup-item-state`, { polling: 100, timeout: 60000 });
      assert.equal(await page.evaluate((s) => document.querySelector(s).disabled, `${item} [data-act="verify"]`), false);
      return messageOf(page, `${item} .bkup-item-state`);
    };
    const checked = await ok(page, 'backup_verify', { path: file });
    assert.deepEqual(await verify(file), {
      text: await t(page, 'backup.listOk', {
        space: checked.space_name || checked.space_id,
        size: await page.evaluate((n) => import('/notebook/settings/backup/backup-text.js').then((m) => m.sizeText(n)), checked.plain_bytes),
      }),
      kind: 'ok',
    });
    const refusal = await invoke(page, 'backup_verify', { path: damaged });
    assert.equal(refusal.ok, false);
    assert.deepEqual(await verify(damaged), { text: refusal.error, kind: 'err' });
    fs.rmSync(damaged);
  });

  test('sizes, periods and times read as the pane writes them', async () => {
    const read = await page.evaluate(() => import('/notebook/settings/backup/backup-text.js').then((m) => ({
      sizes: [0, 1023, 1024, 1536, 1048575, 1048576, 1572864].map(m.sizeText),
      periods: [1440, 2880, 120, 60, 90, 1].map(m.periodText),
      names: ['/a/b/c.qvbak', 'C:\\x\\y.qvbak', 'plain', 'dir/'].map(m.fileNameOf),
      time: m.localTime(new Date(2026, 0, 5, 7, 3).getTime()),
      stamp: m.localTimeOfStamp('not a time'),
    })));
    assert.deepEqual(read.sizes, ['0 B', '1023 B', '1 KB', '2 KB', '1024 KB', '1.0 MB', '1.5 MB']);
    assert.deepEqual(read.periods, [
      await t(page, 'backup.everyDays', { n: 1 }), await t(page, 'backup.everyDays', { n: 2 }),
      await t(page, 'backup.everyHours', { n: 2 }), await t(page, 'backup.everyHours', { n: 1 }),
      await t(page, 'backup.everyMinutes', { n: 90 }), await t(page, 'backup.everyMinutes', { n: 1 }),
    ]);
    assert.deepEqual(read.names, ['c.qvbak', 'y.qvbak', 'plain', '']);
    assert.equal(read.time, '2026-01-05 07:03');
    assert.equal(read.stamp, 'not a time');
  });

  test('run reports: what was made, what failed and what it left behind, a fatal stop and spaces not tried', async () => {
    const lines = (report) => page.evaluate((r) => import('/notebook/settings/backup/backup-run.js').then((m) =>
      m.reportLines(r).map((line) => [line.textContent, line.classList.contains('err') ? 'err' : line.classList.contains('ok') ? 'ok' : ''])), report);
    const none = [await t(page, 'backup.reportNone'), 'err'];
    const failed = async (n) => [await t(page, 'backup.reportFailed', { n }), 'err'];
    const cases = [
      {
        what: 'one made',
        report: { made: [{ space_id: 'main', path: '/b/one.qvbak', bytes: 1536 }], failed: [], skipped: 0, fatal: null, blocked: null },
        want: [[await t(page, 'backup.reportMade', { n: 1 }), 'ok'], ['one.qvbak · 2 KB', '']],
      },
      {
        what: 'nothing made, failures with and without leftovers',
        report: {
          made: [],
          failed: [
            { space_id: 'S1', message: '读不了', leftover_kind: 'unverified', leftover_path: '/b/x' },
            { space_id: 'S2', message: '坏了', leftover_kind: 'invalid', leftover_path: '/b/y' },
            { space_id: 'S3', message: '满了', leftover_kind: null, leftover_path: null },
          ],
          skipped: 0, fatal: null, blocked: null,
        },
        want: [none, await failed(3),
          ['S1 —— 读不了' + await t(page, 'backup.leftoverUnverified'), ''],
          ['S2 —— 坏了' + await t(page, 'backup.leftoverInvalid'), ''],
          ['S3 —— 满了', '']],
      },
      {
        what: 'a fatal stop with spaces not tried',
        report: { made: [], failed: [], skipped: 2, fatal: '磁盘满了', blocked: null },
        want: [none, [await t(page, 'backup.reportFatal') + '磁盘满了', 'err'], [await t(page, 'backup.reportSkipped', { n: 2 }), 'err']],
      },
    ];
    for (const c of cases) assert.deepEqual(await lines(c.report), c.want, c.what);
  });

  test('automatic backups switch on and off; broken automatic settings offer only their reset', async () => {
    await reopenBackup(page);
    const toggle = `${B} [data-act="auto-toggle"]`;
    await shown(page, toggle);
    const state = () => page.evaluate((s) => {
      const button = document.querySelector(s);
      const row = button.closest('.hkset-row');
      return { on: button.dataset.on, label: button.textContent, desc: row.querySelector('.hkset-desc').textContent };
    }, toggle);
    const off = { on: '0', label: await t(page, 'backup.autoOn'), desc: await t(page, 'backup.autoStateOff') };
    assert.deepEqual(await state(), off);
    const auto = await ok(page, 'backup_auto_status', {});
    const period = await page.evaluate((n) => import('/notebook/settings/backup/backup-text.js').then((m) => m.periodText(n)), auto.every_minutes);
    const notes = await page.evaluate((s) => Array.from(document.querySelectorAll(s), (n) => n.textContent), `${B} .bkup-auto .bkup-note`);
    assert.deepEqual(notes, [await t(page, 'backup.autoDesc', { every: period, keep: auto.keep }), await t(page, 'backup.autoManualSafe')]);

    await clickOn(page, toggle);
    await page.waitForFunction((s) => document.querySelector(s).dataset.on === '1', toggle, { polling: 100 });
    assert.deepEqual(await state(), { on: '1', label: await t(page, 'backup.autoOff'), desc: await t(page, 'backup.autoStateOn') });
    assert.equal((await ok(page, 'backup_auto_status', {})).enabled, true);

    fs.writeFileSync(`${dbPath}.backup-auto.json`, '{ this is not json');
    const broken = await ok(page, 'backup_auto_status', {});
    assert.ok(broken.problem);
    await reopenBackup(page);
    await shown(page, `${B} [data-act="auto-reset"]`);
    const section = await page.evaluate((s) => Array.from(document.querySelector(s).children, (c) => c.textContent), `${B} .bkup-auto`);
    assert.deepEqual(section, [broken.problem,
      await t(page, 'backup.autoName') + await t(page, 'backup.autoReset'), await t(page, 'backup.autoResetHint')]);
    assert.equal(await page.evaluate((s) => document.querySelector(s), toggle), null);
    // The rest of the pane is not affected.
    await shown(page, `${B} [data-act="run"]`);

    await clickOn(page, `${B} [data-act="auto-reset"]`);
    await shown(page, toggle);
    assert.deepEqual(await state(), off);
    assert.equal((await ok(page, 'backup_auto_status', {})).problem, null);
  });

  test('the restore form asks for a file and a code, and test mode refuses restores', async () => {
    await reopenBackup(page);
    await shown(page, `${B} [data-act="restore-toggle"]`);
    await clickOn(page, `${B} [data-act="restore-toggle"]`);
    await shown(page, `${B} [data-field="restore-file"]`);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.field), 'restore-file');
    assert.equal(await textOf(page, `${B} [data-act="restore-toggle"]`), await t(page, 'backup.restoreClose'));
    const cases = [
      { file: '  ', code: 'X', want: await t(page, 'backup.restoreNeedFile') },
      { file: '/some/file.qvbak', code: ' ', want: await t(page, 'backup.restoreNeedCode') },
      { file: '/some/file.qvbak', code: 'ABCD', want: TEST_MODE_RESTORE },
    ];
    for (const c of cases) {
      await typeInto(page, `${B} [data-field="restore-file"]`, c.file);
      await typeInto(page, `${B} [data-field="restore-code"]`, c.code);
      await pressAndWait(page, `${B} [data-act="restore-go"]`);
      assert.deepEqual(await restoreResult(page), { text: c.want, kind: 'err' }, JSON.stringify(c));
    }
    await shot(page, 'backup-restore-form-light.png');
    await clickOn(page, `${B} [data-act="restore-toggle"]`);
    assert.equal(await page.evaluate((s) => document.querySelector(s).childElementCount, `${B} .bkup-restore`), 0);
    assert.equal(await textOf(page, `${B} [data-act="restore-toggle"]`), await t(page, 'backup.restoreOpen'));
  });

  test('a blocked staging area offers only its clearing, which unblocks backups once the stranger is gone', async () => {
    await app.stop();
    const stranger = path.join(`${dbPath}.backup-staging`, 'stranger.txt');
    fs.mkdirSync(path.dirname(stranger), { recursive: true });
    fs.writeFileSync(stranger, 'not ours');
    app = await launchApp(display.display, { dbPath, home });
    page = await app.page('notebook');
    await page.waitForFunction(() => document.querySelector('#view > .view'));

    await openBackup(page);
    await shown(page, `${B} [data-act="retry-cleanup"]`);
    const blocked = (await ok(page, 'backup_status', {})).blocked;
    assert.ok(blocked && blocked.includes(stranger), blocked);
    assert.equal(await textOf(page, `${B} .bkup-blocked > .hkset-msg.err`), blocked);
    assert.deepEqual(await bodyRows(page), ['retry-cleanup', 'restore-toggle', 'bkup-out bkup-restore']);
    await shot(page, 'backup-blocked-light.png');

    // While the stranger stays, the area stays blocked and no note of
    // success follows.
    await pressAndWait(page, `${B} [data-act="retry-cleanup"]`);
    assert.ok((await textOf(page, `${B} .bkup-blocked > .hkset-msg.err`)).includes(stranger));
    assert.equal(await page.evaluate((s) => document.querySelector(s), `${B} > .hkset-msg.ok`), null);

    fs.rmSync(stranger);
    await clickOn(page, `${B} [data-act="retry-cleanup"]`);
    await shown(page, `${B} [data-act="run"]`);
    assert.deepEqual(await messageOf(page, `${B} > .hkset-msg.ok`), { text: await t(page, 'backup.cleanNowOk'), kind: 'ok' });
    assert.equal((await ok(page, 'backup_status', {})).blocked, null);
  });

  test('broken backup settings hide every action and say what is wrong', async () => {
    const settingsFile = `${dbPath}.backup.json`;
    const kept = fs.readFileSync(settingsFile);
    fs.writeFileSync(settingsFile, '{ not the settings');
    try {
      const { problem } = await ok(page, 'backup_status', {});
      assert.ok(problem);
      await reopenBackup(page);
      await shown(page, `${B} > .hkset-msg.err`);
      const body = await page.evaluate((s) => Array.from(document.querySelector(s).children,
        (child) => [child.className, child.textContent]), B);
      assert.deepEqual(body, [
        ['hkset-msg err', await t(page, 'backup.problemLead') + problem],
        ['settings-foot', await t(page, 'backup.problemHint')],
      ]);
    } finally {
      fs.writeFileSync(settingsFile, kept);
    }
    await reopenBackup(page);
    await shown(page, `${B} [data-act="run"]`);
  });
});

// Normal mode: the automatic-backup thread runs (on a short tick) and
// restores are allowed; a second application on its own directories is
// the new computer.
describe('automatic-backup notices and a restore on a new computer', () => {
  let homeA;
  let appA;
  let pageA;
  let code;
  let backupFile;
  let createdAt;
  before(async () => {
    homeA = tempDir('qv-backup-a-');
    const saved = process.env.QUORVEL_AUTO_BACKUP_TICK_MS;
    process.env.QUORVEL_AUTO_BACKUP_TICK_MS = '200';
    try {
      appA = await launchApp(display.display, { home: homeA });
    } finally {
      if (saved === undefined) delete process.env.QUORVEL_AUTO_BACKUP_TICK_MS;
      else process.env.QUORVEL_AUTO_BACKUP_TICK_MS = saved;
    }
    pageA = await appA.page('notebook');
    await inChinese(pageA);
    code = await ok(pageA, 'backup_begin_setup', { dir: null });
    await ok(pageA, 'backup_confirm_setup', { code });
    await ok(pageA, 'rename_space', { spaceId: 'main', name: '读书笔记' });
    const report = await ok(pageA, 'backup_run', {});
    assert.equal(report.made.length, 1);
    backupFile = report.made[0].path;
    createdAt = (await ok(pageA, 'backup_verify', { path: backupFile })).created_at;
  });
  after(async () => { await appA.stop(); });

  const banners = (page) => page.evaluate(() => Array.from(document.querySelectorAll('.auto-backup-banner'), (b) => ({
    lead: b.querySelector('.update-msg').textContent,
    text: b.querySelector('.update-notes').textContent,
    shown: b.classList.contains('show'),
  })));

  test('a refusal repeated by every tick shows one banner; a new reason replaces it', async () => {
    const autoFile = path.join(homeA, 'config', 'app.quorvel.notebook', '.backup-auto.json');
    await hearAutoEvents(pageA);
    // An unreadable file refuses every tick, switched on or not; left off,
    // no automatic run rewrites the file behind the test's back.
    fs.writeFileSync(autoFile, '{ broken');
    const refusal = (await ok(pageA, 'backup_auto_status', {})).problem;
    assert.ok(refusal);
    await pageA.waitForFunction(() => document.querySelector('.auto-backup-banner.show'), null, { polling: 100, timeout: 30000 });
    assert.deepEqual(await banners(pageA), [{ lead: await t(pageA, 'backup.autoBannerLead'), text: refusal, shown: true }]);
    await shot(pageA, 'backup-auto-banner-light.png');
    await setTheme(pageA, 'dark');
    await shot(pageA, 'backup-auto-banner-dark.png');
    await setTheme(pageA, 'light');

    // Dismissed, it stays away however many ticks refuse again.
    await clickOn(pageA, '.auto-backup-banner .hbtn');
    const seen = (await autoHeard(pageA)).length;
    await waitFor('three more refusing ticks', async () => (await autoHeard(pageA)).length >= seen + 3);
    assert.ok(appA.stderr().includes(`WARN 自动备份:${refusal}`));
    assert.deepEqual(await banners(pageA), []);

    // Another reason shows a banner in place of the one on screen.
    await pageA.evaluate(() => window.__qv.emit('backup://auto', { reason: 'ran:one', text: '第一条' }));
    await pageA.waitForFunction(() => document.querySelector('.auto-backup-banner.show'), null, { polling: 100 });
    await pageA.evaluate(() => window.__qv.emit('backup://auto', { reason: 'ran:two', text: '第二条' }));
    await pageA.waitForFunction(() => document.querySelector('.auto-backup-banner .update-notes')?.textContent === '第二条', null, { polling: 100 });
    assert.deepEqual((await banners(pageA)).map((b) => b.text), ['第二条']);
    // The first reason again, heard: nothing changes.
    await pageA.evaluate(() => window.__qv.emit('backup://auto', { reason: 'ran:one', text: '第一条' }));
    await waitFor('the repeated reason heard', async () =>
      (await autoHeard(pageA)).filter((reason) => reason === 'ran:one').length === 2);
    assert.deepEqual((await banners(pageA)).map((b) => b.text), ['第二条']);

    // Every tick holds the backup job while it reads the broken file: a
    // reset that meets one is refused as busy, as a click would be, and is
    // asked again.
    await waitFor('the reset between two ticks', async () => {
      const answer = await invoke(pageA, 'backup_reset_auto', {});
      if (!answer.ok) assert.equal(answer.error, '现在有一趟备份在跑,等它结束再备份');
      return answer.ok;
    });
  });

  test('the new computer restores the file with its code as a new space in the space menu', async () => {
    const homeB = tempDir('qv-backup-b-');
    const appB = await launchApp(display.display, { home: homeB });
    try {
      const page = await appB.page('notebook');
      await inChinese(page);
      assert.equal(await page.evaluate(() => document.getElementById('space-entry').hidden), true);
      await openBackup(page);
      await shown(page, `${B} [data-act="restore-toggle"]`);
      await clickOn(page, `${B} [data-act="restore-toggle"]`);
      await shown(page, `${B} [data-field="restore-file"]`);
      const go = async (typedCode) => {
        await typeInto(page, `${B} [data-field="restore-file"]`, backupFile);
        await typeInto(page, `${B} [data-field="restore-code"]`, typedCode);
        await pressAndWait(page, `${B} [data-act="restore-go"]`);
        return restoreResult(page);
      };

      // One symbol in the middle changed: the fixed wrong-code sentence,
      // and no new space.
      let index = code.length >> 1;
      while (!/[0-9A-Z]/.test(code[index])) index += 1;
      const changed = code.slice(0, index) + (code[index] === 'A' ? 'B' : 'A') + code.slice(index + 1);
      assert.deepEqual(await go(changed), { text: WRONG_CODE, kind: 'err' });
      assert.equal((await ok(page, 'list_spaces', {})).length, 1);

      const when = await page.evaluate((stamp) => import('/notebook/settings/backup/backup-text.js')
        .then((m) => m.localTimeOfStamp(stamp)), createdAt);
      assert.deepEqual(await go(code), { text: await t(page, 'backup.restoreDone', { space: '读书笔记', when }), kind: 'ok' });
      assert.equal(await page.evaluate((s) => document.querySelector(s).childElementCount, `${B} .bkup-warnings`), 0);
      await shot(page, 'backup-restored-light.png');

      await closePanel(page);
      await page.waitForFunction(() => !document.getElementById('space-entry').hidden, null, { polling: 100, timeout: 30000 });
      await clickOn(page, '#space-entry');
      await shown(page, '.space-menu');
      const names = await page.evaluate(() => Array.from(document.querySelectorAll('.space-menu > .space-row:not(.action) .space-row-name'), (n) => n.textContent));
      assert.ok(names.includes('读书笔记'), names.join(', '));
      assert.equal(names.length, 2);
    } finally {
      await appB.stop();
    }
  });
});
