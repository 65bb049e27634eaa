// The capture window as its user meets it: typing and saving into the
// foreground space, the slash commands and their panel, tags and tasks,
// pasted images (and saves whose images fail), the window's height, the
// draft across hiding and restarts, the space tag and picker, and how the
// slip looks in both themes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  addSpaceFile, bridge, invoke, launchApp, screenshotDir, screenshotRoot, sleep, startDisplay, tempDir,
  waitFor, xdo,
} from '../lib/app.mjs';

const CAPTURE_TITLE = '青札 · 捕获';
const DRAFT_KEY = 'quorvel.capture-draft';
const MODS_KEY = 'quorvel.capture-mods';
const EMPTY_TASK_TITLE = '任务标题不能为空';
const BMP_REFUSED = '不支持的图片类型 image/bmp(仅支持 png / jpeg / webp / gif)';

let display;
before(async () => { display = await startDisplay(); });
after(() => display.stop());

function visible() {
  return xdo(display.display, 'search', '--onlyvisible', '--name', `^${CAPTURE_TITLE}$`).stdout.trim().length > 0;
}

function windowHeight() {
  const id = xdo(display.display, 'search', '--name', `^${CAPTURE_TITLE}$`).stdout.trim().split('\n')[0];
  const match = /Geometry: (\d+)x(\d+)/.exec(xdo(display.display, 'getwindowgeometry', id).stdout);
  return { width: Number(match[1]), height: Number(match[2]) };
}

// The page has run its whole start once the strip sits in the slip. The
// texts checked here are the Chinese ones, whatever the engine's language.
async function capturePage(app) {
  const page = await app.page('capture');
  await page.waitForFunction(() => document.querySelector('#cap-images .img-strip'));
  if (await page.evaluate(() => document.documentElement.lang) !== 'zh') {
    await page.evaluate(() => localStorage.setItem('quorvel.lang', 'zh'));
    await reloadPage(page);
  }
  return page;
}

async function reloadPage(page) {
  await page.reload();
  await page.waitForFunction(() => document.readyState === 'complete');
  await page.evaluate(() => import('/ipc/bridge.js').then((api) => { window.__qv = api; }));
  await page.waitForFunction(() => document.querySelector('#cap-images .img-strip'));
}

async function showCapture(page) {
  await bridge(page, () => window.__qv.currentWindow().show());
  await waitFor('the capture window shown', () => visible());
  await focusText(page);
}

async function hidden() {
  await waitFor('the capture window hidden', () => !visible());
}

// What the slip shows, in one read.
function slipState(page) {
  return page.evaluate(() => ({
    text: document.getElementById('capture').value,
    chips: Array.from(document.querySelectorAll('#cap-mods .cap-chip'), (chip) => chip.firstChild.textContent),
    thumbs: document.querySelectorAll('#cap-images .img-thumb').length,
    imagesShown: !document.getElementById('cap-images').hidden,
    error: document.getElementById('cap-err').textContent,
    panel: document.getElementById('cap-cmd').hidden ? null
      : Array.from(document.querySelectorAll('#cap-cmd .cmd-row'), (row) => ({
        name: row.querySelector('.cmd-name').textContent, hi: row.classList.contains('hi'),
      })),
  }));
}

function stored(page, key) {
  return page.evaluate((k) => localStorage.getItem(k), key);
}

// A paste of one image file into the text area, as a user's Ctrl+V of a
// picture delivers it. kind "png" is an image the back end takes; "bmp"
// one it refuses.
function pasteImage(page, kind = 'png') {
  return page.evaluate(async (which) => {
    const width = 40;
    const height = 30;
    let file;
    if (which === 'png') {
      const canvas = document.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
      const ctx = canvas.getContext('2d');
      ctx.fillStyle = '#3d7a4e';
      ctx.fillRect(0, 0, width, height);
      ctx.fillStyle = '#b3402b';
      ctx.fillRect(8, 6, 20, 14);
      const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
      file = new File([blob], 'paste.png', { type: 'image/png' });
    } else {
      // A 24-bit BMP: 54 header bytes, rows of 3-byte pixels padded to 4.
      const row = Math.ceil((width * 3) / 4) * 4;
      const bytes = new Uint8Array(54 + row * height);
      const view = new DataView(bytes.buffer);
      bytes[0] = 0x42; bytes[1] = 0x4d;
      view.setUint32(2, bytes.length, true);
      view.setUint32(10, 54, true);
      view.setUint32(14, 40, true);
      view.setInt32(18, width, true);
      view.setInt32(22, height, true);
      view.setUint16(26, 1, true);
      view.setUint16(28, 24, true);
      for (let y = 0; y < height; y++) {
        for (let x = 0; x < width; x++) bytes.set([0x4f, 0x6a, 0xdf], 54 + y * row + x * 3);
      }
      file = new File([bytes], 'paste.bmp', { type: 'image/bmp' });
    }
    const data = new DataTransfer();
    data.items.add(file);
    const before = document.querySelectorAll('#cap-images .img-thumb').length;
    document.getElementById('capture').dispatchEvent(new ClipboardEvent('paste', {
      clipboardData: data, bubbles: true, cancelable: true,
    }));
    const deadline = Date.now() + 5000;
    while (document.querySelectorAll('#cap-images .img-thumb').length === before) {
      if (Date.now() > deadline) throw new Error('the pasted image never reached the strip');
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }, kind);
}

async function ideas(page) {
  const answer = await invoke(page, 'list_ideas', { spaceId: 'main' });
  assert.equal(answer.ok, true, answer.error);
  return answer.value;
}

async function tasks(page) {
  const answer = await invoke(page, 'list_tasks', { spaceId: 'main' });
  assert.equal(answer.ok, true, answer.error);
  return answer.value;
}

async function imagesOf(page, itemId) {
  const answer = await invoke(page, 'list_item_images', { spaceId: 'main', itemId });
  assert.equal(answer.ok, true, answer.error);
  return answer.value;
}

// Types into the text area the way a user does (input events included).
async function typeText(page, text) {
  await focusText(page);
  await page.keyboard.type(text);
}

async function setText(page, text) {
  await page.evaluate((value) => {
    const area = document.getElementById('capture');
    area.focus();
    area.value = value;
    area.setSelectionRange(value.length, value.length);
    area.dispatchEvent(new Event('input', { bubbles: true }));
  }, text);
}

// The window follows its content a moment later: the page asks the shell
// to fit it. Under the window manager's flat look the slip sits in the
// middle of the window, so until the window has its new height a point of
// the page lies elsewhere a moment later. The shell answers window calls
// in order, so its answer on the size comes after every fit asked before.
async function windowSettled(page) {
  await waitFor('the capture window to fit its content', async () => {
    const size = await bridge(page, () => window.__qv.currentWindow().innerSize());
    return page.evaluate((height) => Math.round(window.innerHeight * window.devicePixelRatio) === height,
      size.height);
  });
}

// A real mouse click in the middle of the element, once the window holds
// still. (The driver's own element actions need an engine newer than the
// application's.)
async function clickOn(page, selector) {
  await windowSettled(page);
  const box = await page.evaluate((sel) => {
    const rect = document.querySelector(sel).getBoundingClientRect();
    return { x: rect.left + rect.width / 2, y: rect.top + rect.height / 2 };
  }, selector);
  await page.mouse.click(box.x, box.y);
}

function focusText(page) {
  return page.evaluate(() => document.getElementById('capture').focus());
}

function textOf(page, selector) {
  return page.evaluate((sel) => document.querySelector(sel).textContent, selector);
}

// Back to an empty slip: no text, no images, no chips, hidden; then shown.
async function freshSlip(page) {
  await page.evaluate(() => {
    document.querySelectorAll('#cap-images .img-del').forEach((button) => button.click());
  });
  await setText(page, '');
  await page.keyboard.press('Enter');
  await hidden();
  await showCapture(page);
}

describe('the capture page in test mode', () => {
  let home;
  let dbPath;
  let app;
  let capture;

  before(async () => {
    home = tempDir('qv-capture-');
    dbPath = path.join(home, 'test.sqlite3');
    app = await launchApp(display.display, { dbPath, home });
    capture = await capturePage(app);
    await waitFor('the capture window', () => visible());
  });
  after(async () => { await app.stop(); });

  test('Enter saves the trimmed note into the foreground space and hides the window; Shift+Enter breaks the line', async () => {
    await showCapture(capture);
    await typeText(capture, '  买牛奶');
    await capture.keyboard.press('Shift+Enter');
    await capture.keyboard.type('还有面包 ');
    assert.deepEqual(JSON.parse(await stored(capture, DRAFT_KEY)), { text: '  买牛奶\n还有面包 ', space: null });
    await capture.keyboard.press('Enter');
    await hidden();
    const saved = await ideas(capture);
    assert.deepEqual(saved.map((idea) => [idea.content, idea.stage]), [['买牛奶\n还有面包', 'inbox']]);
    assert.equal(await stored(capture, DRAFT_KEY), null);
    assert.equal((await slipState(capture)).text, '');
  });

  test('the slash panel follows the first line', async () => {
    await showCapture(capture);
    const cases = [
      ['/', ['/task', '/tag']],
      ['/t', ['/task', '/tag']],
      ['/TA', ['/task', '/tag']],
      ['/tAs', ['/task']],
      ['/tag', ['/tag']],
      ['/tag\n下一行', ['/tag']],
      ['/tag 名字', ['/tag']],
      ['/tag\t名字', ['/tag']],
      // /space is not offered while only one space is known.
      ['/s', null],
      ['/x', null],
      ['/tag,', null],
      [' /tag', null],
      ['第一行\n/tag', null],
    ];
    for (const [text, offered] of cases) {
      await setText(capture, text);
      const panel = (await slipState(capture)).panel;
      assert.deepEqual(panel && panel.map((row) => row.name), offered, JSON.stringify(text));
    }
    await setText(capture, '');
  });

  test('the panel keys: arrows wrap, Escape dismisses it until the line stops matching', async () => {
    await showCapture(capture);
    await typeText(capture, '/t');
    const highlighted = async () => (await slipState(capture)).panel.findIndex((row) => row.hi);
    assert.equal(await highlighted(), 0);
    await capture.keyboard.press('ArrowDown');
    assert.equal(await highlighted(), 1);
    await capture.keyboard.press('ArrowDown');
    assert.equal(await highlighted(), 0);
    await capture.keyboard.press('ArrowUp');
    assert.equal(await highlighted(), 1);
    // The highlight stays where it was while the same rows are offered.
    await capture.keyboard.type('a');
    assert.equal(await highlighted(), 1);

    await capture.keyboard.press('Escape');
    let state = await slipState(capture);
    assert.equal(state.panel, null);
    assert.equal(state.text, '/ta');
    assert.equal(visible(), true, 'Escape in the panel keeps the window');
    await capture.keyboard.type('s k');
    assert.equal((await slipState(capture)).panel, null, 'still the same command line');
    // The line stops matching: the next slash command shows the panel again.
    await setText(capture, 'x');
    await setText(capture, '/t');
    state = await slipState(capture);
    assert.deepEqual(state.panel.map((row) => row.name), ['/task', '/tag']);
    await setText(capture, '');
  });

  test('"/tag 名字" and Enter make a chip; the save files the idea under that topic', async () => {
    await showCapture(capture);
    await typeText(capture, '/tag 灵感');
    await capture.keyboard.press('Enter');
    let state = await slipState(capture);
    assert.equal(state.text, '');
    assert.deepEqual(state.chips, ['#灵感']);
    assert.equal(state.panel, null);
    assert.equal(visible(), true);
    assert.deepEqual(JSON.parse(await stored(capture, MODS_KEY)), { mode: 'idea', tags: ['灵感'] });

    // The same tag twice stays one chip; the rest of the text moves up.
    await setText(capture, '/tag 灵感\n周末去爬山');
    await capture.keyboard.press('Enter');
    state = await slipState(capture);
    assert.deepEqual(state.chips, ['#灵感']);
    assert.equal(state.text, '周末去爬山');

    await capture.keyboard.press('Enter');
    await hidden();
    const idea = (await ideas(capture)).find((item) => item.content === '周末去爬山');
    assert.equal(idea.stage, 'filed');
    assert.deepEqual(idea.topics.map((topic) => topic.title), ['灵感']);
    assert.equal(await stored(capture, MODS_KEY), null);
    assert.deepEqual((await slipState(capture)).chips, []);
  });

  test('"/task" makes the note a task, with its tags', async () => {
    await showCapture(capture);
    await typeText(capture, '/task 修自行车');
    await capture.keyboard.press('Tab');
    let state = await slipState(capture);
    assert.equal(state.text, '修自行车');
    assert.deepEqual(state.chips, ['任务']);
    await setText(capture, '/tag 家务\n修自行车');
    await capture.keyboard.press('Enter');
    state = await slipState(capture);
    assert.deepEqual(state.chips, ['任务', '#家务']);
    assert.deepEqual(JSON.parse(await stored(capture, MODS_KEY)), { mode: 'task', tags: ['家务'] });

    await capture.keyboard.press('Enter');
    await hidden();
    const task = (await tasks(capture)).find((item) => item.title === '修自行车');
    assert.ok(task, 'the task is on the board');
    assert.equal(task.status, 'todo');
    assert.deepEqual(task.topics.map((topic) => topic.title), ['家务']);
    assert.equal((await ideas(capture)).some((idea) => idea.content === '修自行车'), false);
  });

  test('a chip\'s remove mark drops that modifier', async () => {
    await showCapture(capture);
    await setText(capture, '/task');
    await capture.keyboard.press('Enter');
    await setText(capture, '/tag 甲');
    await capture.keyboard.press('Enter');
    await clickOn(capture, '#cap-mods .cap-chip.mode .x');
    assert.deepEqual((await slipState(capture)).chips, ['#甲']);
    assert.deepEqual(JSON.parse(await stored(capture, MODS_KEY)), { mode: 'idea', tags: ['甲'] });
    await clickOn(capture, '#cap-mods .cap-chip .x');
    assert.deepEqual((await slipState(capture)).chips, []);
    assert.equal(await stored(capture, MODS_KEY), null);
    assert.equal(await capture.evaluate(() => document.activeElement.id), 'capture');
  });

  test('pasted images are attached to the saved idea, also to an image-only one', async () => {
    await freshSlip(capture);
    await pasteImage(capture);
    await pasteImage(capture);
    let state = await slipState(capture);
    assert.equal(state.thumbs, 2);
    assert.equal(state.imagesShown, true);
    await typeText(capture, '带两张图');
    await capture.keyboard.press('Enter');
    await hidden();
    const withText = (await ideas(capture)).find((idea) => idea.content === '带两张图');
    assert.deepEqual((await imagesOf(capture, withText.id)).map((image) => [image.seq, image.mime]),
      [[1, 'image/png'], [2, 'image/png']]);
    state = await slipState(capture);
    assert.equal(state.thumbs, 0);
    assert.equal(state.imagesShown, false);

    await showCapture(capture);
    const before = (await ideas(capture)).length;
    await pasteImage(capture);
    await capture.keyboard.press('Enter');
    await hidden();
    const after = await ideas(capture);
    assert.equal(after.length, before + 1);
    const imageOnly = after.find((idea) => idea.content === '');
    assert.equal((await imagesOf(capture, imageOnly.id)).length, 1);
  });

  test('an image-only task is refused with the back end\'s text and the image returns to the strip', async () => {
    await freshSlip(capture);
    await setText(capture, '/task');
    await capture.keyboard.press('Enter');
    await pasteImage(capture);
    const before = (await tasks(capture)).length;
    await capture.keyboard.press('Enter');
    await waitFor('the refusal', async () => (await slipState(capture)).error === EMPTY_TASK_TITLE);
    const state = await slipState(capture);
    assert.equal(state.thumbs, 1);
    assert.deepEqual(state.chips, ['任务']);
    assert.equal(visible(), true);
    assert.equal((await tasks(capture)).length, before);
    // The image is back in the draft image store as well: the strip writes
    // it there in a transaction of its own, after the refusal is shown.
    await waitFor('the image back in the draft store', async () => (await capture.evaluate(() =>
      import('/shared/draft-images.js')
        .then((m) => m.loadDraftImages('quorvel.capture-images')).then((list) => list.length))) === 1);
  });

  test('an image-only idea whose images all fail leaves no idea behind and gets its images back', async () => {
    await freshSlip(capture);
    await setText(capture, '/tag 没图就不存');
    await capture.keyboard.press('Enter');
    await pasteImage(capture, 'bmp');
    const before = await ideas(capture);
    await capture.keyboard.press('Enter');
    await waitFor('the upload\'s error', async () => (await slipState(capture)).error === BMP_REFUSED);
    const state = await slipState(capture);
    assert.equal(state.thumbs, 1);
    assert.deepEqual(state.chips, ['#没图就不存']);
    assert.deepEqual(JSON.parse(await stored(capture, MODS_KEY)), { mode: 'idea', tags: ['没图就不存'] });
    assert.equal(visible(), true);
    assert.deepEqual(await ideas(capture), before);
    // The idea was deleted before any tag was given: no topic was made.
    const topics = await invoke(capture, 'list_topics', { spaceId: 'main' });
    assert.equal(topics.value.some((topic) => topic.title === '没图就不存'), false);
  });

  test('an idea with text keeps its note when its images fail, and says so', async () => {
    await freshSlip(capture);
    await pasteImage(capture, 'bmp');
    await typeText(capture, '图没传上也要留着');
    await capture.keyboard.press('Enter');
    const expected = await capture.evaluate(() => import('/theme-mode/theme-mode.js').then((m) =>
      m.translate('capture.savedImagesFailed', {
        kind: m.translate('capture.kindIdea'), failed: 1, hint: m.translate('itemImages.repasteHint'), tagWarn: '',
      })));
    await waitFor('the partial message', async () => (await slipState(capture)).error === expected);
    const state = await slipState(capture);
    assert.equal(state.text, '');
    assert.equal(state.thumbs, 0);
    assert.equal(visible(), true);
    const idea = (await ideas(capture)).find((item) => item.content === '图没传上也要留着');
    assert.deepEqual(await imagesOf(capture, idea.id), []);
  });

  test('Escape hides and keeps text, chips, images and error; an empty Enter hides and clears the draft', async () => {
    await freshSlip(capture);
    await setText(capture, '/task');
    await capture.keyboard.press('Enter');
    await pasteImage(capture);
    await capture.keyboard.press('Enter');
    await waitFor('the refusal', async () => (await slipState(capture)).error === EMPTY_TASK_TITLE);
    await typeText(capture, '还没想好');
    const kept = await slipState(capture);
    await capture.keyboard.press('Escape');
    await hidden();
    await showCapture(capture);
    assert.deepEqual(await slipState(capture), kept);
    assert.deepEqual(kept.chips, ['任务']);
    assert.equal(kept.thumbs, 1);

    await clickOn(capture, '#cap-images .img-del');
    await setText(capture, '   ');
    await capture.keyboard.press('Enter');
    await hidden();
    const state = await slipState(capture);
    assert.deepEqual([state.text, state.chips, state.thumbs, state.error], ['', [], 0, '']);
    assert.equal(await stored(capture, DRAFT_KEY), null);
    assert.equal(await stored(capture, MODS_KEY), null);
  });

  test('the window grows with the text between 110 and 460 pixels, then the text scrolls', async () => {
    await freshSlip(capture);
    const heights = [];
    for (const lines of [1, 3, 8, 20, 40]) {
      await setText(capture, Array.from({ length: lines }, (_, i) => `第 ${i + 1} 行`).join('\n'));
      // This display has no compositor: no margin for a shadow.
      const wanted = await capture.evaluate(() => Math.min(460, Math.max(110,
        Math.ceil(document.querySelector('.slip').getBoundingClientRect().height))));
      await waitFor(`the window for ${lines} lines`, () => windowHeight().height === wanted);
      const { width, height } = windowHeight();
      assert.equal(width, 560);
      assert.ok(height >= 110 && height <= 460, `${lines} lines: ${height}`);
      heights.push(height);
    }
    for (let i = 1; i < heights.length; i++) assert.ok(heights[i] >= heights[i - 1], heights.join(' '));
    assert.ok(heights[0] < heights[2], heights.join(' '));
    assert.equal(heights[3], 460);
    const scrolls = await capture.evaluate(() => {
      const area = document.getElementById('capture');
      return { overflow: getComputedStyle(area).overflowY, scrollable: area.scrollHeight > area.clientHeight };
    });
    assert.deepEqual(scrolls, { overflow: 'auto', scrollable: true });

    await setText(capture, '短');
    await waitFor('the window back to its small size', () => windowHeight().height < 200);
    assert.equal(await capture.evaluate(() => getComputedStyle(document.getElementById('capture')).overflowY), 'hidden');
    await setText(capture, '');
  });

  test('without a compositor the slip fills the window and nothing of a margin shows', async () => {
    await freshSlip(capture);
    await setText(capture, '第一行\n第二行\n第三行\n第四行');
    await windowSettled(capture);
    const look = await capture.evaluate(() => {
      const slip = document.querySelector('.slip');
      const rect = slip.getBoundingClientRect();
      return {
        wm: document.documentElement.dataset.wm,
        edges: [rect.left, rect.top, window.innerWidth - rect.right, window.innerHeight - rect.bottom].map(Math.round),
        shadow: getComputedStyle(slip).boxShadow,
      };
    });
    assert.deepEqual(look, { wm: 'flat', edges: [0, 0, 0, 0], shadow: 'none' });
    screenshotRoot(display.display, 'capture-flat-window.png');
    await setText(capture, '');
  });

  test('showing the window again gives the text the focus', async () => {
    await freshSlip(capture);
    await capture.evaluate(() => document.getElementById('capture').blur());
    await bridge(capture, () => window.__qv.currentWindow().hide());
    await hidden();
    await bridge(capture, () => window.__qv.currentWindow().show());
    await waitFor('the focus on the text', () => capture.evaluate(() => document.activeElement.id === 'capture'));
  });

  test('a pending image\'s preview grows the window for the lightbox and gives the size back', async () => {
    await freshSlip(capture);
    await pasteImage(capture);
    // Fitted to the slip with its strip (no margin on this display).
    const small = await waitFor('the fitted window', async () => {
      const wanted = await capture.evaluate(() => Math.ceil(document.querySelector('.slip').getBoundingClientRect().height));
      const size = windowHeight();
      return wanted > 110 && size.height === wanted ? size : null;
    });
    await clickOn(capture, '#cap-images .img-thumb-img');
    await capture.waitForFunction(() => document.querySelector('.img-lightbox'));
    // A 40 x 30 picture gets the least preview window.
    await waitFor('the grown window', () => {
      const { width, height } = windowHeight();
      return width === 420 && height === 320;
    });
    await capture.keyboard.press('Escape');
    await waitFor('the window back', () => {
      const { width, height } = windowHeight();
      return width === small.width && height === small.height;
    });
    assert.equal(await capture.evaluate(() => document.querySelector('.img-lightbox')), null);
    assert.equal(visible(), true, 'Escape in the lightbox only closes the lightbox');
    assert.equal(await capture.evaluate(() => document.activeElement.id), 'capture');
  });

  test('screenshots of the empty, typed and error slips in light and dark', async () => {
    fs.mkdirSync(screenshotDir, { recursive: true });
    const shoot = (name) => capture.screenshot({ path: path.join(screenshotDir, `capture-${name}.png`) });
    for (const theme of ['light', 'dark']) {
      await capture.evaluate((t) => localStorage.setItem('quorvel.theme', t), theme);
      await reloadPage(capture);
      assert.equal(await capture.evaluate(() => document.documentElement.dataset.theme), theme);
      await freshSlip(capture);
      await sleep(300);
      await shoot(`empty-${theme}`);

      await setText(capture, '/tag 读书');
      await capture.keyboard.press('Enter');
      await setText(capture, '《长安的荔枝》读到第三章。\n记一下驿站换马的那段,想想能不能写进周报');
      await pasteImage(capture);
      await sleep(300);
      await shoot(`typed-${theme}`);

      await setText(capture, '/t');
      await sleep(200);
      await shoot(`panel-${theme}`);

      await setText(capture, '/task');
      await capture.keyboard.press('Enter');
      await capture.keyboard.press('Enter');
      await waitFor('the refusal', async () => (await slipState(capture)).error === EMPTY_TASK_TITLE);
      await sleep(300);
      await shoot(`error-${theme}`);
    }
    await capture.evaluate(() => localStorage.removeItem('quorvel.theme'));
    await reloadPage(capture);
    await freshSlip(capture);
  });

  test('the draft text, the chips and the pending images survive a restart', async () => {
    await freshSlip(capture);
    await setText(capture, '/tag 明天');
    await capture.keyboard.press('Enter');
    await typeText(capture, '重启也别丢');
    await pasteImage(capture);
    const kept = await slipState(capture);
    // The strip's store write runs after the paste; wait until it is there.
    await waitFor('the image in the draft store', () => capture.evaluate(() => import('/shared/draft-images.js')
      .then((m) => m.loadDraftImages('quorvel.capture-images')).then((list) => list.length === 1)));

    // The way the tray's quit ends the program; the page goes with it.
    await bridge(capture, () => { window.__qv.exitApp(); }).catch(() => {});
    const code = await Promise.race([app.exited, sleep(15000).then(() => 'timeout')]);
    assert.equal(code, 0);
    app = await launchApp(display.display, { dbPath, home });
    capture = await capturePage(app);
    await waitFor('the restored image', async () => (await slipState(capture)).thumbs === 1);
    assert.deepEqual(await slipState(capture), kept);
  });
});


describe('the capture page with two spaces', () => {
  let app;
  let capture;
  let notebook;

  before(async () => {
    const home = tempDir('qv-capture-spaces-');
    addSpaceFile(home);
    app = await launchApp(display.display, { home });
    notebook = await app.page('notebook');
    capture = await capturePage(app);
  });
  after(async () => { await app.stop(); });

  test('the space tag names the foreground space; the picker switches it and the save follows', async () => {
    const spaces = await invoke(notebook, 'list_spaces', {});
    const family = spaces.value.map((space) => space.id).find((id) => id !== 'main');
    assert.deepEqual(await invoke(notebook, 'rename_space', { spaceId: family, name: '家庭' }), { ok: true, value: null });
    // The page reads the names again when its window gains the focus.
    await bridge(capture, () => window.__qv.currentWindow().hide());
    await hidden();
    await showCapture(capture);
    await waitFor('the space tag', () => capture.evaluate(() => !document.getElementById('cap-space').hidden));
    assert.equal(await textOf(capture, '#cap-space'), '个人空间');
    await setText(capture, '/s');
    assert.deepEqual((await slipState(capture)).panel.map((row) => row.name), ['/space']);
    await setText(capture, '');

    await clickOn(capture, '#cap-space');
    await capture.waitForFunction(() => document.querySelector('#cap-spaces .space-pick-row'));
    const rows = await capture.evaluate(() => Array.from(document.querySelectorAll('#cap-spaces .space-pick-row'), (row) => ({
      name: row.querySelector('.space-pick-name').textContent,
      current: !!row.querySelector('.cur'),
      dot: row.querySelector('.sync-dot').className,
    })));
    assert.deepEqual(rows, [
      { name: '个人空间', current: true, dot: 'sync-dot off' },
      { name: '家庭', current: false, dot: 'sync-dot off' },
    ]);
    assert.equal(await capture.evaluate(() => document.activeElement.id), 'capture');
    fs.mkdirSync(screenshotDir, { recursive: true });
    await capture.screenshot({ path: path.join(screenshotDir, 'capture-space-picker.png') });

    await clickOn(capture, '#cap-spaces .space-pick-row:nth-child(2)');
    await waitFor('the tag on the new space', async () => (await textOf(capture, '#cap-space')) === '家庭');
    assert.equal(await capture.evaluate(() => document.getElementById('cap-spaces').hidden), true);
    assert.deepEqual(await invoke(notebook, 'get_foreground_space', {}), { ok: true, value: family });

    await typeText(capture, '给家里的');
    await capture.keyboard.press('Enter');
    await hidden();
    const there = await invoke(notebook, 'list_ideas', { spaceId: family });
    assert.deepEqual(there.value.map((idea) => idea.content), ['给家里的']);
    const home = await invoke(notebook, 'list_ideas', { spaceId: 'main' });
    assert.deepEqual(home.value, []);
  });
});

describe('the capture page while another program holds the hotkeys', () => {
  let first;
  let second;
  let capture;

  before(async () => {
    const firstHome = tempDir('qv-capture-hk1-');
    first = await launchApp(display.display, { dbPath: path.join(firstHome, 'test.sqlite3'), home: firstHome });
    await capturePage(first);
    const secondHome = tempDir('qv-capture-hk2-');
    second = await launchApp(display.display, { dbPath: path.join(secondHome, 'test.sqlite3'), home: secondHome });
    capture = await capturePage(second);
  });
  after(async () => {
    await second.stop();
    await first.stop();
  });

  test('the conflict bar names the keys, can be dismissed for the page\'s life, and leads to the settings', async () => {
    const conflicts = await invoke(capture, 'hotkey_conflicts', {});
    assert.deepEqual(conflicts, { ok: true, value: ['Cmd+Alt+N', 'Cmd+Alt+M'] });
    await capture.waitForFunction(() => !document.getElementById('cap-hotkey').hidden);
    assert.equal(await textOf(capture, '#cap-hotkey .hk-fix'), '快捷键 Super+Alt+N、Super+Alt+M 被别的程序占用了，点这里换一个');
    fs.mkdirSync(screenshotDir, { recursive: true });
    await capture.screenshot({ path: path.join(screenshotDir, 'capture-hotkey-bar.png') });

    await clickOn(capture, '#cap-hotkey .hk-x');
    assert.equal(await capture.evaluate(() => document.getElementById('cap-hotkey').hidden), true);
    // Not even a new focus brings it back.
    await bridge(capture, () => window.__qv.currentWindow().hide());
    await sleep(300);
    await bridge(capture, () => window.__qv.currentWindow().show());
    await sleep(500);
    assert.equal(await capture.evaluate(() => document.getElementById('cap-hotkey').hidden), true);

    // A new page asks again; its fix button opens the settings.
    await reloadPage(capture);
    await capture.waitForFunction(() => !document.getElementById('cap-hotkey').hidden);
    await clickOn(capture, '#cap-hotkey .hk-fix');
    await waitFor('the capture window hidden', () =>
      xdo(display.display, 'search', '--all', '--onlyvisible', '--pid', String(second.process.pid), '--name', `^${CAPTURE_TITLE}$`)
        .stdout.trim().length === 0);
    // The notebook window comes forward and its page takes the request.
    await waitFor('the notebook window shown', () =>
      xdo(display.display, 'search', '--all', '--onlyvisible', '--pid', String(second.process.pid), '--name', '^青札$')
        .stdout.trim().length > 0);
    await waitFor('the request taken by the notebook page', async () =>
      (await invoke(capture, 'take_open_settings', {})).value === false);
  });
});
