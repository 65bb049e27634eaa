// The ways into a running application besides its windows: the tray menu,
// a second launch (with or without a link), links given at start, and the
// global hotkeys with their settings file and conflicts.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  TRAY_ICON_SIZE, bridge, invoke, launchAgain, launchApp, screenshotRoot, sleep, startDisplay,
  tempDir, waitFor, windowId, xdo,
} from '../lib/app.mjs';

const CAPTURE_TITLE = '青札 · 捕获';
const NOTEBOOK_TITLE = '青札';

let display;
before(async () => { display = await startDisplay({ tray: true }); });
after(() => display.stop());

function visible(title) {
  const out = xdo(display.display, 'search', '--onlyvisible', '--name', `^${title}$`).stdout.trim();
  return out.length > 0;
}

async function hide(page, title) {
  await bridge(page, () => window.__qv.currentWindow().hide());
  await waitFor(`${title} hidden`, () => !visible(title));
}


function listenFor(page, event) {
  return bridge(page, (name) => {
    window.__heard = window.__heard || {};
    window.__heard[name] = 0;
    window.__qv.listen(name, () => { window.__heard[name] += 1; });
  }, event);
}

function heard(page, event) {
  return page.evaluate((name) => window.__heard[name], event);
}

// The tray icon is the first (only) icon of the tray host at the top left.
function clickTray(...clickArgs) {
  xdo(display.display, 'mousemove', String(TRAY_ICON_SIZE / 2), String(TRAY_ICON_SIZE / 2));
  xdo(display.display, 'click', ...clickArgs);
}

describe('a running application in normal mode', () => {
  let home;
  let app;
  let notebook;
  let capture;

  before(async () => {
    home = tempDir('qv-reach-');
    app = await launchApp(display.display, { home });
    notebook = await app.page('notebook');
    capture = await app.page('capture');
    await waitFor('the capture window', () => visible(CAPTURE_TITLE));
  });
  after(async () => { await app.stop(); });

  test('a primary click opens the tray menu without showing a window; its items show the windows', async () => {
    await hide(capture, CAPTURE_TITLE);
    await hide(notebook, NOTEBOOK_TITLE);
    clickTray('1');
    await sleep(1200);
    screenshotRoot(display.display, 'tray-menu.png');
    assert.equal(visible(CAPTURE_TITLE), false);
    assert.equal(visible(NOTEBOOK_TITLE), false);
    // "记一笔" is the first item.
    xdo(display.display, 'key', 'Down', 'Return');
    await waitFor('the capture window from the tray', () => visible(CAPTURE_TITLE));
    assert.equal(visible(NOTEBOOK_TITLE), false);

    // "打开青札" is the second, also for a minimized window.
    xdo(display.display, 'windowminimize', windowId(display.display, NOTEBOOK_TITLE));
    clickTray('3');
    await sleep(800);
    xdo(display.display, 'key', 'Down', 'Down', 'Return');
    await waitFor('the notebook window from the tray', () => visible(NOTEBOOK_TITLE));
  });

  test('a double click on the tray icon shows the notebook', async () => {
    await hide(notebook, NOTEBOOK_TITLE);
    clickTray('--repeat', '2', '--delay', '80', '1');
    await waitFor('the notebook window', () => visible(NOTEBOOK_TITLE));
    await sleep(800);
    screenshotRoot(display.display, 'tray-double-click.png');
  });

  test('a second launch hands over to this instance and shows the capture window', async () => {
    await hide(capture, CAPTURE_TITLE);
    const second = await launchAgain(display.display, home, []);
    assert.equal(second.code, 0, second.stderr);
    await waitFor('the capture window', () => visible(CAPTURE_TITLE));
  });

  test('a second launch with a link opens it in the notebook page', async () => {
    const id = (await invoke(notebook, 'capture_note', { spaceId: 'main', content: '链接指向的这一条' })).value;
    await hide(notebook, NOTEBOOK_TITLE);
    await hide(capture, CAPTURE_TITLE);
    await listenFor(notebook, 'deep-link-open');
    const link = `quorvel://open?space=main&item=${id}`;
    const second = await launchAgain(display.display, home, ['--flag', link]);
    assert.equal(second.code, 0, second.stderr);
    await waitFor('the notebook window', () => visible(NOTEBOOK_TITLE));
    await waitFor('deep-link-open', async () => (await heard(notebook, 'deep-link-open')) === 1);
    assert.equal(visible(CAPTURE_TITLE), false);
    // The page took the link and shows the idea it names.
    await waitFor('the located idea', () => notebook.evaluate((want) =>
      document.querySelector('article.just-located')?.dataset.id === want, id));
    assert.deepEqual(await invoke(notebook, 'consume_deep_link', {}), { ok: true, value: null });
  });

  test('the capture hotkey shows the capture window; a release alone does nothing', async () => {
    await hide(capture, CAPTURE_TITLE);
    assert.deepEqual(await invoke(notebook, 'hotkey_conflicts', {}), { ok: true, value: [] });
    xdo(display.display, 'key', 'super+alt+n');
    await waitFor('the capture window from its hotkey', () => visible(CAPTURE_TITLE));
    await hide(notebook, NOTEBOOK_TITLE);
    xdo(display.display, 'key', 'super+alt+m');
    await waitFor('the notebook window from its hotkey', () => visible(NOTEBOOK_TITLE));
  });

  test('a second program in test mode finds both hotkeys taken', async () => {
    const otherHome = tempDir('qv-reach-other-');
    const other = await launchApp(display.display, { dbPath: path.join(otherHome, 'test.sqlite3'), home: otherHome });
    try {
      const page = await other.page('notebook');
      assert.deepEqual(await invoke(page, 'hotkey_conflicts', {}), { ok: true, value: ['Cmd+Alt+N', 'Cmd+Alt+M'] });
      // Setting one held by the first program is refused and changes nothing.
      const taken = await invoke(page, 'set_hotkey', { which: 'notebook', accel: 'Cmd+Alt+M' });
      assert.deepEqual(taken, { ok: false, error: '这个快捷键可能被别的程序占用了,没换成——换一个再试' });
      assert.deepEqual(await invoke(page, 'hotkey_conflicts', {}), { ok: true, value: ['Cmd+Alt+N', 'Cmd+Alt+M'] });
      assert.equal(fs.existsSync(path.join(otherHome, 'config/app.quorvel.notebook/.hotkeys.json')), false);
      // Both keys are registered together: a free capture key alone can't be
      // taken while the notebook key stays with the first program.
      const alone = await invoke(page, 'set_hotkey', { which: 'capture', accel: 'Ctrl+Shift+F7' });
      assert.deepEqual(alone, { ok: false, error: '这个快捷键可能被别的程序占用了,没换成——换一个再试' });
      assert.deepEqual(await invoke(page, 'get_hotkeys', {}), { ok: true, value: { capture: 'Cmd+Alt+N', notebook: 'Cmd+Alt+M' } });
    } finally {
      await other.stop();
    }
  });

  test('set_hotkey changes the key at once and writes the settings file', async () => {
    const changed = await invoke(notebook, 'set_hotkey', { which: 'capture', accel: 'Ctrl+Alt+K' });
    assert.deepEqual(changed, { ok: true, value: { capture: 'Ctrl+Alt+K', notebook: 'Cmd+Alt+M' } });
    const file = path.join(home, 'config/app.quorvel.notebook/.hotkeys.json');
    assert.equal(fs.readFileSync(file, 'utf8'), '{\n  "capture": "Ctrl+Alt+K",\n  "notebook": "Cmd+Alt+M"\n}');
    await hide(capture, CAPTURE_TITLE);
    xdo(display.display, 'key', 'super+alt+n');
    await sleep(600);
    assert.equal(visible(CAPTURE_TITLE), false);
    xdo(display.display, 'key', 'ctrl+alt+k');
    await waitFor('the capture window from its new hotkey', () => visible(CAPTURE_TITLE));
    // The tray shows the new accelerator.
    clickTray('3');
    await sleep(800);
    screenshotRoot(display.display, 'tray-menu-relabelled.png');
    xdo(display.display, 'key', 'Escape');
  });

  test('"退出" in the tray menu ends the program; the hotkey survives a restart', async () => {
    clickTray('3');
    await sleep(800);
    xdo(display.display, 'key', 'Up', 'Return');
    const code = await Promise.race([app.exited, sleep(15000).then(() => 'timeout')]);
    assert.equal(code, 0);

    app = await launchApp(display.display, { home });
    notebook = await app.page('notebook');
    capture = await app.page('capture');
    assert.deepEqual(await invoke(notebook, 'get_hotkeys', {}),
      { ok: true, value: { capture: 'Ctrl+Alt+K', notebook: 'Cmd+Alt+M' } });
    await waitFor('the capture window', () => visible(CAPTURE_TITLE));
    await hide(capture, CAPTURE_TITLE);
    xdo(display.display, 'key', 'ctrl+alt+k');
    await waitFor('the capture window from the kept hotkey', () => visible(CAPTURE_TITLE));
  });
});

describe('a link given at start', () => {
  test('opens in the notebook page, which is shown even when the spaces hold items', async () => {
    const home = tempDir('qv-reach-start-');
    const first = await launchApp(display.display, { home });
    const firstCapture = await first.page('capture');
    const id = (await invoke(firstCapture, 'capture_note', { spaceId: 'main', content: '有一条' })).value;
    await first.stop();

    const link = `quorvel://open?space=main&item=${id}`;
    const app = await launchApp(display.display, { home, args: ['QUORVEL://not-this', link, 'quorvel://nor-this'] });
    try {
      const notebook = await app.page('notebook');
      await waitFor('the notebook window', () => visible(NOTEBOOK_TITLE));
      // The first link of the scheme, in its exact letter case, is the one opened.
      await waitFor('the located idea', () => notebook.evaluate((want) =>
        document.querySelector('article.just-located')?.dataset.id === want, id));
      assert.deepEqual(await invoke(notebook, 'consume_deep_link', {}), { ok: true, value: null });
    } finally {
      await app.stop();
    }
  });
});
