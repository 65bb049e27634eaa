// The application as its user meets it: start-up, the two windows and
// their pages, commands and events through the bridge, remembered window
// geometry, and the refusals of start-up.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  appEnv, bridge, invoke, launchApp, runToExit, screenshotDir, screenshotRoot, sleep,
  startDisplay, tempDir, waitFor, windowId, xdo,
} from '../lib/app.mjs';

let display;
before(async () => { display = await startDisplay(); });
after(() => display.stop());

describe('a first start in test mode', () => {
  let home;
  let app;
  let notebook;
  let capture;

  before(async () => {
    home = tempDir('qv-pages-');
    app = await launchApp(display.display, { dbPath: path.join(home, 'test.sqlite3'), home });
    notebook = await app.page('notebook');
    capture = await app.page('capture');
  });
  after(async () => { await app.stop(); });

  test('both windows are shown, notebook first, at their sizes', async () => {
    const notebookId = await waitFor('the notebook window', () => windowId(display.display, '青札'));
    const captureId = await waitFor('the capture window', () => windowId(display.display, '青札 · 捕获'));
    const geometry = (id) => xdo(display.display, 'getwindowgeometry', id).stdout;
    assert.match(geometry(notebookId), /Geometry: 1040x680/);
    // The capture page fits its window to the slip: 560 wide, 110 to 460 high.
    const [, width, height] = geometry(captureId).match(/Geometry: (\d+)x(\d+)/).map(Number);
    assert.equal(width, 560);
    assert.ok(height >= 110 && height <= 460, `capture height ${height}`);
    // The capture window is the one on top: it was shown last and stays on top.
    assert.equal(xdo(display.display, 'getactivewindow').stdout.trim(), captureId);
    const captureProps = xprop(display.display, captureId);
    assert.match(captureProps, /_NET_WM_STATE\(ATOM\) = .*_NET_WM_STATE_ABOVE/);
    assert.match(captureProps, /program specified maximum size: 560 by \d+/);
    const notebookProps = xprop(display.display, notebookId);
    assert.match(notebookProps, /program specified minimum size: 900 by 600/);
    assert.doesNotMatch(notebookProps, /_NET_WM_STATE_ABOVE/);
  });

  test('a page calls a command and the other page receives its event', async () => {
    const spaces = await invoke(notebook, 'list_spaces', {});
    assert.equal(spaces.ok, true);
    assert.deepEqual(spaces.value.map((s) => [s.id, s.alive]), [['main', true]]);

    await bridge(capture, () => {
      window.__seen = [];
      window.__stop = window.__qv.listen('space-foreground', (e) => window.__seen.push(e.payload));
    });
    assert.deepEqual(await invoke(notebook, 'set_foreground_space', { spaceId: 'main' }), { ok: true, value: null });
    const seen = await waitFor('the event in the capture page', () =>
      capture.evaluate(() => (window.__seen.length ? window.__seen : null)));
    assert.deepEqual(seen, ['main']);

    // A listener that was stopped hears nothing more.
    await capture.evaluate(() => window.__stop());
    await invoke(notebook, 'set_foreground_space', { spaceId: 'main' });
    await sleep(300);
    assert.equal(await capture.evaluate(() => window.__seen.length), 1);
  });

  test('page events reach one window or both', async () => {
    for (const page of [notebook, capture]) {
      await bridge(page, () => {
        window.__got = [];
        window.__qv.listen('lang-changed', (e) => window.__got.push(e.payload));
      });
    }
    await bridge(notebook, () => window.__qv.emitTo('capture', 'lang-changed', { lang: 'en' }));
    await bridge(capture, () => window.__qv.emit('lang-changed', { lang: 'zh' }));
    await waitFor('both events', () => capture.evaluate(() => window.__got.length === 2));
    assert.deepEqual(await capture.evaluate(() => window.__got), [{ lang: 'en' }, { lang: 'zh' }]);
    await waitFor('the broadcast', () => notebook.evaluate(() => window.__got.length === 1));
    assert.deepEqual(await notebook.evaluate(() => window.__got), [{ lang: 'zh' }]);
  });

  test('unknown commands and bad arguments are refused with their texts', async () => {
    assert.deepEqual(await invoke(notebook, 'List_spaces', {}),
      { ok: false, error: 'Command List_spaces not found' });
    assert.deepEqual(await invoke(notebook, 'set_foreground_space', { spaceId: null }), {
      ok: false,
      error: 'invalid args `spaceId` for command `set_foreground_space`: invalid type: null, expected a string',
    });
    assert.deepEqual(await invoke(notebook, 'set_foreground_space', { spaceId: 'nope' }),
      { ok: false, error: '未知空间:nope' });
    // A task command answers through the same promise; test mode makes no
    // spaces.
    assert.deepEqual(await invoke(notebook, 'create_space', { name: '家庭' }),
      { ok: false, error: '测试模式(VD_DB_PATH)不建空间' });
    assert.deepEqual(await invoke(notebook, 'reset_space', { spaceId: 'main' }),
      { ok: false, error: '测试模式(VD_DB_PATH)不重置空间' });
  });

  test('a desktop without a tray host runs without a tray and says so once', async () => {
    const lines = app.stderr().split('\n').filter((line) => line.includes('桌面没有系统托盘'));
    assert.deepEqual(lines, ['WARN 桌面没有系统托盘,不显示托盘图标(用全局快捷键或再启动一次青札打开窗口,在青札的窗口里按 Ctrl+Q 退出)']);
  });

  test('a page reads its monitor, moves and sizes its window and hears it', async () => {
    const result = await bridge(notebook, async () => {
      const win = window.__qv.currentWindow();
      const resized = [];
      const stop = win.onResized((size) => resized.push(size));
      const monitor = await win.currentMonitor();
      await win.setPosition(40, 30);
      await win.setPhysicalSize(1000, 640);
      await new Promise((resolve) => setTimeout(resolve, 300));
      stop();
      const seen = { monitor, at: await win.outerPosition(), inner: await win.innerSize(), resized };
      await win.setSize(1040, 680);  // as it was, for the tests after this one
      return seen;
    });
    assert.deepEqual(result.monitor, { size: { width: 1400, height: 900 }, position: { x: 0, y: 0 }, scaleFactor: 1 });
    assert.deepEqual(result.inner, { width: 1000, height: 640 });
    assert.deepEqual(result.resized.at(-1), { width: 1000, height: 640 });
    assert.deepEqual(result.at, { x: 40, y: 30 });
    const refused = await bridge(notebook, () => window.__qv.currentWindow().setSize(0, 10).catch((e) => e));
    assert.equal(refused, '窗口尺寸必须为正数');
  });

  test('an image goes through the system clipboard and comes back', async () => {
    const back = await bridge(notebook, async () => {
      const rgba = new Uint8Array(2 * 3 * 4).map((_, i) => (i * 37) % 256);
      for (let i = 3; i < rgba.length; i += 4) rgba[i] = 255;  // opaque: no premultiplied loss
      await window.__qv.clipboard.writeImage({ width: 2, height: 3, rgba });
      const image = await window.__qv.clipboard.readImage();
      const wrong = await window.__qv.clipboard.writeImage({ width: 2, height: 2, rgba }).catch((e) => e);
      return { width: image.width, height: image.height, same: image.rgba.join() === rgba.join(), wrong };
    });
    assert.deepEqual(back, { width: 2, height: 3, same: true, wrong: '剪贴板图尺寸对不上:2×2 却有 24 字节' });
  });

  test('text copied in a focused page reaches the system clipboard', async () => {
    await bridge(notebook, () => window.__qv.currentWindow().setFocus());
    await waitFor('the notebook focused', () => notebook.evaluate(() => document.hasFocus()));
    const back = await bridge(notebook, async () => {
      const { copyText } = await import('/shared/copy.js');
      const copied = await copyText('青札 clip');
      return { copied, page: await navigator.clipboard.readText() };
    });
    assert.deepEqual(back, { copied: true, page: '青札 clip' });
    // The engine hands the text to the system clipboard a moment later.
    await waitFor('the text on the system clipboard', () =>
      bridge(notebook, () => window.__qv.clipboard.readText()).then((text) => text === '青札 clip'), 5000);
  });

  test('the compositor question has a real answer', async () => {
    assert.deepEqual(await invoke(capture, 'wm_composited', { any: 1 }), { ok: true, value: false });
  });

  test('pages reach only their own scheme', async () => {
    const outcome = await notebook.evaluate(async () => {
      try {
        await fetch('http://127.0.0.1:9/');
        return 'fetched';
      } catch (e) {
        return 'blocked';
      }
    });
    assert.equal(outcome, 'blocked');
    const opened = await bridge(notebook, () => window.__qv.openUrl('file:///etc/passwd').then(() => 'opened', (e) => e));
    assert.equal(opened, '只能打开 mailto:、tel:、http:// 或 https:// 地址');
  });

  test('screenshots of both windows', async () => {
    fs.mkdirSync(screenshotDir, { recursive: true });
    await notebook.screenshot({ path: path.join(screenshotDir, 'notebook.png') });
    await capture.screenshot({ path: path.join(screenshotDir, 'capture.png') });
    screenshotRoot(display.display, 'desktop-first-start.png');
    assert.ok(fs.statSync(path.join(screenshotDir, 'notebook.png')).size > 1000);
  });

  test('closing the notebook window hides it and keeps its page', async () => {
    await notebook.evaluate(() => { window.__kept = 'still here'; });
    const id = windowId(display.display, '青札');
    xdo(display.display, 'windowmove', id, '120', '80');
    closeLikeAUser(display.display, '青札');
    await waitFor('the notebook window to hide', () =>
      xdo(display.display, 'search', '--onlyvisible', '--name', '^青札$').stdout.trim() === '');
    const stateFile = path.join(home, 'config', 'app.quorvel.notebook', '.window-state.e2e.json');
    const state = JSON.parse(fs.readFileSync(stateFile, 'utf8'));
    assert.equal(state.notebook.width, 1040);
    assert.equal(state.capture, undefined);
    await bridge(capture, () => window.__qv.invoke('open_settings'));
    await waitFor('the notebook window to come back', () =>
      xdo(display.display, 'search', '--onlyvisible', '--name', '^青札$').stdout.trim() !== '');
    assert.equal(await notebook.evaluate(() => window.__kept), 'still here');
  });
});

function xprop(displayName, id) {
  return spawnSync('xprop', ['-id', id], { env: { ...process.env, DISPLAY: displayName }, encoding: 'utf8' }).stdout;
}

// Asks the window manager to close the window, as its close button does
// (it sends the window WM_DELETE_WINDOW). Not Alt+F4 typed at the window:
// xdotool sends a key's release to a window that lost the focus in
// between as a synthetic event, which leaves the key held on the display,
// and a slow machine loses it just so when the window hides on the press.
// Alt and F4 held down then close every window shown on that display
// after it.
function closeLikeAUser(displayName, title) {
  const id = windowId(displayName, title);
  return spawnSync('wmctrl', ['-i', '-c', id], { env: { ...process.env, DISPLAY: displayName }, encoding: 'utf8' });
}

describe('window geometry across runs', () => {
  test('moves are saved after the quiet period and restored at the next start', async () => {
    const home = tempDir('qv-geometry-');
    const dbPath = path.join(home, 'test.sqlite3');
    const stateFile = path.join(home, 'config', 'app.quorvel.notebook', '.window-state.e2e.json');
    let app = await launchApp(display.display, { dbPath, home });
    await app.page('notebook');
    const id = await waitFor('the notebook window', () => windowId(display.display, '青札'));
    for (const [x, y] of [[50, 40], [60, 50], [70, 60]]) {
      xdo(display.display, 'windowmove', id, String(x), String(y));
      await sleep(100);
    }
    await waitFor('the saved state', () => fs.existsSync(stateFile), 5000);
    const saved = JSON.parse(fs.readFileSync(stateFile, 'utf8')).notebook;
    await app.stop();

    app = await launchApp(display.display, { dbPath, home });
    await app.page('notebook');
    const again = await waitFor('the notebook window', () => windowId(display.display, '青札'));
    const out = xdo(display.display, 'getwindowgeometry', again).stdout;
    assert.match(out, new RegExp(`Geometry: ${saved.width}x${saved.height}`));
    await app.stop();
  });

  test('a damaged state file is ignored', async () => {
    const home = tempDir('qv-damaged-');
    const stateDir = path.join(home, 'config', 'app.quorvel.notebook');
    fs.mkdirSync(stateDir, { recursive: true });
    fs.writeFileSync(path.join(stateDir, '.window-state.e2e.json'), '{"notebook": {"x": "left"');
    const app = await launchApp(display.display, { dbPath: path.join(home, 'test.sqlite3'), home });
    const notebook = await app.page('notebook');
    assert.equal((await invoke(notebook, 'get_foreground_space', {})).value, 'main');
    await app.stop();
  });
});

describe('ending on a signal', () => {
  // A log-out sends SIGTERM: the process must leave the normal way, so
  // what the pages just wrote to their local storage is on disk.
  test('SIGTERM ends the run cleanly and the pages\' storage survives it', async () => {
    const home = tempDir('qv-sigterm-');
    const dbPath = path.join(home, 'test.sqlite3');
    let app = await launchApp(display.display, { dbPath, home });
    let page = await app.page('notebook');
    await page.evaluate(() => localStorage.setItem('quorvel.signal-probe', 'kept'));
    app.process.kill('SIGTERM');
    assert.equal(await app.exited, 0);
    await app.stop();

    app = await launchApp(display.display, { dbPath, home });
    page = await app.page('notebook');
    assert.equal(await page.evaluate(() => localStorage.getItem('quorvel.signal-probe')), 'kept');
    await app.stop();
  });
});

// Without a tray host (as on this display) Ctrl+Q is the one way to quit:
// the same exit as the tray's "退出", from whichever window has the focus.
describe('quitting with Ctrl+Q', () => {
  for (const title of ['青札', '青札 · 捕获']) {
    test(`Ctrl+Q in the window "${title}" ends the run cleanly`, async () => {
      const home = tempDir('qv-quit-key-');
      const dbPath = path.join(home, 'test.sqlite3');
      let app = await launchApp(display.display, { dbPath, home });
      const page = await app.page('notebook');
      await app.page('capture');
      await page.evaluate(() => localStorage.setItem('quorvel.quit-probe', 'kept'));
      const id = await waitFor(`the window ${title}`, () =>
        xdo(display.display, 'search', '--onlyvisible', '--name', `^${title}$`).stdout.trim().split('\n')[0]);
      spawnSync('wmctrl', ['-i', '-a', id], { env: { ...process.env, DISPLAY: display.display } });
      await waitFor(`the window ${title} active`, () => xdo(display.display, 'getactivewindow').stdout.trim() === id);
      xdo(display.display, 'key', 'ctrl+q');
      assert.equal(await Promise.race([app.exited, sleep(15000).then(() => 'still running')]), 0);
      await app.stop();

      app = await launchApp(display.display, { dbPath, home });
      const again = await app.page('notebook');
      assert.equal(await again.evaluate(() => localStorage.getItem('quorvel.quit-probe')), 'kept');
      await app.stop();
    });
  }
});

describe('start-up refusals', () => {
  test('a second process on the same database stops at the writer lock', async () => {
    const home = tempDir('qv-lock-');
    const dbPath = path.join(home, 'test.sqlite3');
    const app = await launchApp(display.display, { dbPath, home });
    await app.page('notebook');
    const second = runToExit(appEnv(display.display, { dbPath, home }));
    await app.stop();
    assert.equal(second.status, 101);
    assert.match(second.stderr, /另一个青札进程正在使用此数据目录/);
    assert.match(second.stderr, /\(位置:.*open_spaces\.cpp:\d+\)/);
  });

  test('without a display it says so in one line and exits non-zero', () => {
    const env = appEnv('', { dbPath: '/nonexistent/x.sqlite3', home: tempDir('qv-nodisplay-') });
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const result = runToExit(env);
    assert.notEqual(result.status, 0);
    assert.equal(result.stderr.trim().split('\n').length, 1);
    assert.match(result.stderr, /没有可用的显示/);
  });

  test('a hard-linked space in the data directory is listed dead with its reason', async () => {
    const home = tempDir('qv-normal-');
    const dataDir = path.join(home, 'data', 'app.quorvel.notebook');
    // A first run creates the main space; a second sees its hard link.
    let app = await launchApp(display.display, { home });
    await app.page('notebook');
    await app.stop();
    fs.linkSync(path.join(dataDir, 'notebook.sqlite3'), path.join(dataDir, '01JAAAAAAAAAAAAAAAAAAAAAAA.sqlite3'));
    app = await launchApp(display.display, { home });
    const notebook = await app.page('notebook');
    const spaces = (await invoke(notebook, 'list_spaces', {})).value;
    assert.deepEqual(spaces.map((s) => [s.id, s.alive]), [['main', true], ['01JAAAAAAAAAAAAAAAAAAAAAAA', false]]);
    assert.match(spaces[1].status.error, /,此空间未装载;请把该文件移出数据目录$/);
    // The space menu lists it, not to be chosen, with its reason.
    await waitFor('the space entry', () => notebook.evaluate(() => !document.getElementById('space-entry').hidden));
    await notebook.evaluate(() => document.getElementById('space-entry').click());
    const rows = await waitFor('the space menu', () => notebook.evaluate(() => {
      const found = [...document.querySelectorAll('.space-row:not(.action)')];
      return found.length === 2 ? found.map((row) => ({ disabled: row.disabled, title: row.title })) : null;
    }));
    assert.equal(rows[0].disabled, false);
    assert.equal(rows[1].disabled, true);
    assert.match(rows[1].title, /,此空间未装载;请把该文件移出数据目录$/);
    await notebook.screenshot({ path: path.join(screenshotDir, 'notebook-dead-space.png') });
    await app.stop();
  });
});
