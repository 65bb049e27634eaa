// The notebook's frame: the views and their memory, the sidebar and its
// collapse, the drawn window buttons, the space entry and its menu, item
// links (from a second launch and from the clipboard) and what they open.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  addSpaceFile, bridge, invoke, launchAgain, launchApp, screenshotDir, sleep, startDisplay, tempDir,
  waitFor, windowId, xdo,
} from '../lib/app.mjs';

const NOTEBOOK_TITLE = '青札';
const CAPTURE_TITLE = '青札 · 捕获';

let display;
before(async () => { display = await startDisplay(); });
after(() => display.stop());

function visible(title) {
  return xdo(display.display, 'search', '--onlyvisible', '--name', `^${title}$`).stdout.trim().length > 0;
}

function clickOn(page, selector) {
  return page.evaluate((s) => {
    const element = document.querySelector(s);
    if (!element) throw new Error('nothing at ' + s);
    element.click();
  }, selector);
}

function textOf(page, selector) {
  return page.evaluate((s) => {
    const element = document.querySelector(s);
    return element ? element.textContent : null;
  }, selector);
}

async function shot(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, name) });
}

// What the shell shows: the active nav button and the mounted view's root.
function shellState(page) {
  return page.evaluate(() => ({
    active: Array.from(document.querySelectorAll('.sidebar nav button.active'), (b) => b.dataset.view),
    view: (document.querySelector('#view > .view') || { className: '' }).className,
    stored: localStorage.getItem('quorvel.last-view'),
  }));
}

async function reload(page) {
  await page.reload();
  await page.waitForFunction(() => document.readyState === 'complete');
  await page.evaluate(() => import('/ipc/bridge.js').then((api) => { window.__qv = api; }));
  await page.waitForFunction(() => document.querySelector('#view > .view'));
}

// The tests read the Chinese texts.
async function inChinese(page) {
  await page.evaluate(() => localStorage.setItem('quorvel.lang', 'zh'));
  await reload(page);
}

async function showNotebook(page) {
  await bridge(page, async () => {
    const win = window.__qv.currentWindow();
    await win.show();
    await win.setFocus();
  });
  await waitFor('the notebook window', () => visible(NOTEBOOK_TITLE));
}

// The texts of the bottom toasts shown so far and still on screen.
function toasts(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('.copy-toast'), (t) => t.textContent));
}

async function waitToast(page, text) {
  await waitFor(`the toast "${text}"`, async () => (await toasts(page)).includes(text));
}

async function clearToasts(page) {
  await page.evaluate(() => document.querySelectorAll('.copy-toast').forEach((t) => t.remove()));
}

describe('the notebook shell with one space', () => {
  let home;
  let app;
  let notebook;

  before(async () => {
    home = tempDir('qv-nbshell-');
    app = await launchApp(display.display, { dbPath: path.join(home, 'test.sqlite3'), home });
    notebook = await app.page('notebook');
    await inChinese(notebook);
  });
  after(async () => { await app.stop(); });

  test('a nav click mounts its view and marks it; the view is remembered across a reload', async () => {
    assert.deepEqual((await shellState(notebook)).active, ['inbox']);
    for (const name of ['board', 'topics', 'search', 'inbox', 'search']) {
      await clickOn(notebook, `.sidebar nav button[data-view="${name}"]`);
      const state = await shellState(notebook);
      assert.deepEqual(state.active, [name]);
      assert.match(state.view, new RegExp(`\\bv-${name}\\b`));
      assert.equal(state.stored, name);
      assert.equal(await notebook.evaluate(() => document.querySelectorAll('#view > *').length), 1);
    }
    await reload(notebook);
    assert.deepEqual((await shellState(notebook)).active, ['search']);
    assert.match((await shellState(notebook)).view, /\bv-search\b/);

    // A stored name that is not one of the views opens the inbox.
    await notebook.evaluate(() => localStorage.setItem('quorvel.last-view', 'calendar'));
    await reload(notebook);
    const state = await shellState(notebook);
    assert.deepEqual(state.active, ['inbox']);
    assert.match(state.view, /\bv-inbox\b/);
  });

  test('with one space the space entry stays hidden', async () => {
    assert.equal(await notebook.evaluate(() => document.getElementById('space-entry').hidden), true);
  });

  test('the sidebar collapses by its button and by Ctrl+B, and stays so across a reload', async () => {
    const sidebar = () => notebook.evaluate(() => {
      const toggle = document.getElementById('sidebar-toggle');
      return {
        collapsed: document.body.classList.contains('sb-collapsed'),
        text: toggle.textContent,
        title: toggle.title,
        stored: localStorage.getItem('quorvel.sidebar-collapsed'),
        width: Math.round(document.querySelector('.sidebar').getBoundingClientRect().width),
      };
    });
    await clickOn(notebook, '#sidebar-toggle');
    assert.deepEqual({ ...(await sidebar()), width: undefined },
      { collapsed: true, text: '»', title: '展开侧栏 (Ctrl+B)', stored: '1', width: undefined });
    // The texts of the page are filled after the state is read: the title
    // must still be the collapsed one.
    await reload(notebook);
    const reloaded = await sidebar();
    assert.equal(reloaded.collapsed, true);
    assert.equal(reloaded.title, '展开侧栏 (Ctrl+B)');
    await waitFor('the narrow sidebar', async () => (await sidebar()).width <= 40);

    for (const [keys, collapsed] of [['Control+Shift+B', true], ['Control+Alt+b', true], ['Control+b', false], ['Control+B', true], ['Control+b', false]]) {
      await notebook.keyboard.press(keys);
      assert.equal((await sidebar()).collapsed, collapsed, keys);
    }
    assert.deepEqual({ ...(await sidebar()), width: undefined },
      { collapsed: false, text: '«', title: '折叠侧栏 (Ctrl+B)', stored: '0', width: undefined });
  });

  test('the window buttons maximize and restore with the title swapped, minimize, and hide', async () => {
    const maxButton = () => notebook.evaluate(() => document.getElementById('win-max').title);
    const maximized = () => bridge(notebook, () => window.__qv.currentWindow().isMaximized());
    assert.equal(await maxButton(), '最大化');
    await clickOn(notebook, '#win-max');
    await waitFor('maximized', maximized);
    await waitFor('the restore title', async () => (await maxButton()) === '还原');
    await clickOn(notebook, '#win-max');
    await waitFor('restored', async () => !(await maximized()));
    await waitFor('the maximize title', async () => (await maxButton()) === '最大化');

    const id = windowId(display.display, NOTEBOOK_TITLE);
    await clickOn(notebook, '#win-min');
    await waitFor('minimized', () => /_NET_WM_STATE_HIDDEN/.test(xprop(id)));
    await showNotebook(notebook);

    await clickOn(notebook, '#win-close');
    await waitFor('hidden', () => !visible(NOTEBOOK_TITLE));
    // Hidden, not closed: the page lives on.
    assert.deepEqual((await shellState(notebook)).active, ['inbox']);
    await showNotebook(notebook);
  });

  test('a double click on the brand row or a view header maximizes and restores', async () => {
    await notebook.evaluate(() => {
      const header = document.querySelector('#view > .view > header');
      header.dispatchEvent(new MouseEvent('dblclick', { bubbles: true, button: 0 }));
    });
    await waitFor('maximized by the header', () => bridge(notebook, () => window.__qv.currentWindow().isMaximized()));
    await notebook.evaluate(() => {
      document.querySelector('.brand').dispatchEvent(new MouseEvent('dblclick', { bubbles: true, button: 0 }));
    });
    await waitFor('restored by the brand row', async () =>
      !(await bridge(notebook, () => window.__qv.currentWindow().isMaximized())));
    // A double click on the nav (not a drag region) changes nothing.
    await notebook.evaluate(() => {
      document.querySelector('.sidebar nav').dispatchEvent(new MouseEvent('dblclick', { bubbles: true, button: 0 }));
    });
    await sleep(300);
    assert.equal(await bridge(notebook, () => window.__qv.currentWindow().isMaximized()), false);
  });
});

function xprop(id) {
  return spawnSync('xprop', ['-id', id], { env: { ...process.env, DISPLAY: display.display }, encoding: 'utf8' }).stdout;
}



describe('the notebook shell with two spaces', () => {
  let home;
  let app;
  let notebook;
  let capture;
  let family;
  const ids = {};

  before(async () => {
    home = tempDir('qv-nbshell-two-');
    addSpaceFile(home);
    app = await launchApp(display.display, { home });
    notebook = await app.page('notebook');
    capture = await app.page('capture');
    const spaces = await invoke(notebook, 'list_spaces', {});
    family = spaces.value.map((space) => space.id).find((id) => id !== 'main');
    assert.deepEqual(await invoke(notebook, 'rename_space', { spaceId: family, name: '家庭' }), { ok: true, value: null });
    const note = async (spaceId, content) => {
      const made = await invoke(notebook, 'capture_note', { spaceId, content });
      assert.equal(made.ok, true, JSON.stringify(made));
      return made.value;
    };
    ids.idea = await note('main', '主空间的一条随记');
    ids.trashed = await note('main', '扔进回收站的随记');
    assert.equal((await invoke(notebook, 'archive_note', { spaceId: 'main', id: ids.trashed })).ok, true);
    // A note is taken into the foreground space only.
    await invoke(notebook, 'set_foreground_space', { spaceId: family });
    ids.familyIdea = await note(family, '家里的随记');
    await invoke(notebook, 'set_foreground_space', { spaceId: 'main' });
    await inChinese(notebook);
    await showNotebook(notebook);
    await notebook.waitForFunction(() => document.querySelector('#view > .v-inbox'));
  });
  after(async () => { await app.stop(); });

  test('with a second space the space entry shows the current space', async () => {
    await waitFor('the space entry', () => notebook.evaluate(() => !document.getElementById('space-entry').hidden));
    assert.equal(await textOf(notebook, '#space-name'), '个人空间');
  });

  // A link handed over by a second launch of the program.
  async function openLink(link) {
    const second = await launchAgain(display.display, home, [link]);
    assert.equal(second.code, 0, second.stderr);
  }

  const located = (page) => page.evaluate(() => {
    const card = document.querySelector('#view .just-located');
    return {
      id: card ? card.dataset.id : null,
      tab: (document.querySelector('#view .tab.active') || {}).id || null,
      space: document.getElementById('space-name').textContent,
    };
  });

  test('links open the item where it lives: the ideas, the trash, another space', async () => {
    await clickOn(notebook, '.sidebar nav button[data-view="search"]');
    const cases = [
      { link: `quorvel://open?space=main&item=${ids.idea}`, want: { id: ids.idea, tab: 'tab-ideas', space: '个人空间' } },
      { link: `quorvel://open?space=main&item=${ids.trashed}`, want: { id: ids.trashed, tab: 'tab-archived', space: '个人空间' } },
      { link: `quorvel://open?space=${family}&item=${ids.familyIdea}`, want: { id: ids.familyIdea, tab: 'tab-ideas', space: '家庭' } },
      { link: `quorvel://open?space=main&item=${ids.idea}`, want: { id: ids.idea, tab: 'tab-ideas', space: '个人空间' } },
    ];
    for (const { link, want } of cases) {
      await bridge(notebook, () => window.__qv.currentWindow().hide());
      await waitFor('hidden', () => !visible(NOTEBOOK_TITLE));
      await openLink(link);
      await waitFor('the notebook window', () => visible(NOTEBOOK_TITLE));
      const got = await waitFor(`the item of ${link}`, async () => {
        const now = await located(notebook);
        return now.id === want.id ? now : null;
      });
      assert.deepEqual(got, want, link);
      assert.deepEqual((await shellState(notebook)).active, ['inbox']);
      const spaceId = want.space === '家庭' ? family : 'main';
      assert.deepEqual(await invoke(notebook, 'get_foreground_space', {}), { ok: true, value: spaceId });
    }
    await shot(notebook, 'notebook-shell-located-trash.png');
  });

  test('links that cannot be served give their notice and change nothing', async () => {
    const cases = [
      { link: 'quorvel://open?space=main&item=01ARZ3NDEKTSV4RRFFQ69G5FAV', notice: '找不到这条内容，它可能已被彻底删除' },
      { link: 'quorvel://open?acc=01ARZ3NDEKTSV4RRFFQ69G5FAV&item=x', notice: '这条链接所在的空间不在这台设备上' },
      { link: 'quorvel://open?space=7ZZZZZZZZZZZZZZZZZZZZZZZZZ&item=x', notice: '这条链接所在的空间不在这台设备上' },
    ];
    for (const { link, notice } of cases) {
      await clearToasts(notebook);
      const mounted = await notebook.evaluate(() => {
        window.__sameView = document.querySelector('#view > .view');
        return window.__sameView.className;
      });
      await openLink(link);
      await waitToast(notebook, notice);
      assert.equal(await textOf(notebook, '#space-name'), '个人空间', link);
      // Not even the view was touched.
      assert.equal(await notebook.evaluate(() => document.querySelector('#view > .view') === window.__sameView), true, link);
      assert.equal((await shellState(notebook)).view, mounted);
    }
    // Not a link of ours: nothing at all.
    await clearToasts(notebook);
    await openLink('quorvel://elsewhere?item=x');
    await sleep(800);
    assert.deepEqual(await toasts(notebook), []);
  });

  test('an open editor\'s unsaved text survives a link into another space and back', async () => {
    await clickOn(notebook, '.sidebar nav button[data-view="inbox"]');
    await clickOn(notebook, '#tab-ideas');
    const card = `#view [data-id="${ids.idea}"]`;
    await notebook.waitForFunction((s) => document.querySelector(s), card);
    await notebook.evaluate((s) => {
      document.querySelector(s).dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    }, card);
    await notebook.waitForFunction((s) => document.querySelector(s + ' textarea'), card);
    await notebook.evaluate((s) => {
      const input = document.querySelector(s + ' textarea');
      input.value = '改到一半的随记';
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }, card);
    await openLink(`quorvel://open?space=${family}&item=${ids.familyIdea}`);
    await waitFor('the other space', async () => (await located(notebook)).id === ids.familyIdea);
    await openLink(`quorvel://open?space=main&item=${ids.idea}`);
    await waitFor('back in main', async () => (await located(notebook)).id === ids.idea);
    const kept = await waitFor('the editor again', () => notebook.evaluate((s) => {
      const input = document.querySelector(s + ' textarea');
      return input ? input.value : null;
    }, card), 5000);
    assert.equal(kept, '改到一半的随记');
    // Nothing was saved behind the user's back.
    const ideas = await invoke(notebook, 'list_ideas', { spaceId: 'main' });
    assert.equal(ideas.value.find((idea) => idea.id === ids.idea).content, '主空间的一条随记');
    await notebook.keyboard.press('Escape');
  });

  test('an item link on the clipboard is offered once; a new one again; the pill opens it', async () => {
    const pill = () => notebook.evaluate(() => {
      const element = document.getElementById('deeplink-pill');
      return element && element.classList.contains('show') ? element.querySelector('.deeplink-pill-label').textContent : null;
    });
    // Focus comes and goes with the other window.
    const refocus = async () => {
      xdo(display.display, 'windowactivate', '--sync', windowId(display.display, CAPTURE_TITLE));
      await sleep(300);
      xdo(display.display, 'windowactivate', '--sync', windowId(display.display, NOTEBOOK_TITLE));
    };
    const copy = (text) => notebook.evaluate((t) => navigator.clipboard.writeText(t), text);
    await bridge(capture, () => window.__qv.currentWindow().show());
    await showNotebook(notebook);

    await copy(`quorvel://open?space=main&item=${ids.trashed}`);
    await refocus();
    await waitFor('the pill', pill);
    assert.equal(await pill(), '剪贴板里有一条青札链接');
    await shot(notebook, 'notebook-shell-clipboard-pill.png');
    await clickOn(notebook, '#deeplink-pill .deeplink-pill-dismiss');
    assert.equal(await pill(), null);
    await refocus();
    await sleep(800);
    assert.equal(await pill(), null, 'the same link is offered only once');

    // Text that is no link is never offered.
    await copy('just some words');
    await refocus();
    await sleep(800);
    assert.equal(await pill(), null);

    await copy(`  quorvel://open?space=main&item=${ids.idea}\n`);
    await refocus();
    await waitFor('the pill for the new link', pill);
    await clickOn(notebook, '#deeplink-pill .deeplink-pill-open');
    assert.equal(await pill(), null);
    await waitFor('the item of the pill', async () => (await located(notebook)).id === ids.idea);
  });

  test('the space menu lists the spaces, switches, renames, and shows refusals as sent', async () => {
    const menu = () => notebook.evaluate(() => {
      const element = document.querySelector('.space-menu');
      if (!element) return null;
      return Array.from(element.querySelectorAll(':scope > .space-row'), (row) => ({
        text: row.textContent,
        cur: row.classList.contains('cur'),
        action: row.classList.contains('action'),
      }));
    });
    await clickOn(notebook, '#space-entry');
    await waitFor('the menu', menu);
    assert.deepEqual(await menu(), [
      { text: '个人空间✓', cur: true, action: false },
      { text: '家庭', cur: false, action: false },
      { text: '新建空间', cur: false, action: true },
      { text: '加入空间', cur: false, action: true },
      { text: '重命名当前空间', cur: false, action: true },
      { text: '重置当前空间', cur: false, action: true },
    ]);
    await shot(notebook, 'notebook-shell-space-menu-light.png');
    await notebook.evaluate(() => import('/theme-mode/theme-mode.js').then((m) => m.setThemeMode('dark')));
    await sleep(300);
    await shot(notebook, 'notebook-shell-space-menu-dark.png');
    await notebook.evaluate(() => import('/theme-mode/theme-mode.js').then((m) => m.setThemeMode('light')));

    // Escape closes it, and a second click on the entry too.
    await notebook.keyboard.press('Escape');
    assert.equal(await menu(), null);
    await clickOn(notebook, '#space-entry');
    await waitFor('the menu', menu);
    await clickOn(notebook, '#space-entry');
    assert.equal(await menu(), null);

    // A click on the other space switches to it and mounts the view again.
    await clickOn(notebook, '#space-entry');
    await waitFor('the menu', menu);
    await notebook.evaluate(() => { window.__oldView = document.querySelector('#view > .view'); });
    await clickOn(notebook, '.space-menu .space-row:nth-child(2)');
    await waitFor('the switch', async () => (await textOf(notebook, '#space-name')) === '家庭');
    assert.equal(await menu(), null);
    assert.deepEqual(await invoke(notebook, 'get_foreground_space', {}), { ok: true, value: family });
    assert.equal(await notebook.evaluate(() => document.querySelector('#view > .view') !== window.__oldView), true);

    // The forms: a new space is made, named and reset; the join's refusal
    // of a badly typed code shows its text as sent.
    const openForm = async (nth) => {
      await clickOn(notebook, '#space-entry');
      await waitFor('the menu', menu);
      const rows = await notebook.evaluate(() => document.querySelectorAll('.space-menu > .space-row').length);
      await clickOn(notebook, `.space-menu > .space-row:nth-child(${rows - 4 + nth})`);
      await notebook.waitForFunction(() => document.querySelector('.space-menu .space-form'));
    };
    const errorLine = () => notebook.evaluate(() => document.querySelector('.space-menu .space-err').textContent);
    const enterIn = (selector, text) => notebook.evaluate(([s, t]) => {
      const input = document.querySelector(s);
      input.value = t;
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    }, [selector, text]);
    const spaceNamed = async (name) => (await invoke(notebook, 'list_spaces', {})).value.find((space) => space.name === name);

    await openForm(1);
    await enterIn('.space-menu .space-form input', '   ');
    await waitFor('the refusal of a blank name', async () => (await errorLine()) === '给空间起个名字(比如「家庭」)');
    await shot(notebook, 'notebook-shell-space-create-blank.png');
    await enterIn('.space-menu .space-form input', ' 工作 ');
    await waitFor('the new space', async () => (await textOf(notebook, '#space-name')) === '工作');
    assert.equal(await menu(), null);
    const work = await spaceNamed('工作');
    assert.equal(work.alive, true);
    assert.deepEqual(await invoke(notebook, 'get_foreground_space', {}), { ok: true, value: work.id });
    await shot(notebook, 'notebook-shell-space-created.png');

    await openForm(2);
    await notebook.evaluate(() => { document.querySelectorAll('.space-menu .space-form input')[1].value = 'ABCD-1234'; });
    await clickOn(notebook, '.space-menu .space-form button:first-of-type');
    await waitFor('the refusal of a badly typed code', async () =>
      (await errorLine()) === '配对码开头应是 9 位数字槽号(形如 123456789-XXXX-XXXX)');
    assert.equal(await notebook.evaluate(() => document.querySelector('.space-menu .space-form button').disabled), false);
    await notebook.keyboard.press('Escape');

    await openForm(3);
    await enterIn('.space-menu .space-form input', '工作区');
    await waitFor('the new name', async () => (await textOf(notebook, '#space-name')) === '工作区');
    await invoke(notebook, 'capture_note', { spaceId: work.id, content: '工作里的想法' });

    await openForm(4);
    assert.equal(await textOf(notebook, '.space-menu .space-form-warn'), '这个空间只在这台设备上，重置会永久删除其中的全部内容。');
    await shot(notebook, 'notebook-shell-space-reset-form.png');
    await clickOn(notebook, '.space-menu .space-form button:first-of-type');
    await waitFor('back in main', async () =>
      (await invoke(notebook, 'get_foreground_space', {})).value === 'main' && (await menu()) === null);
    assert.equal(await spaceNamed('工作区'), undefined);
    assert.deepEqual((await invoke(notebook, 'list_spaces', {})).value.map((space) => space.id), ['main', family]);
    // The main space's inbox is mounted again, with its cards.
    const mainIdeas = (await invoke(notebook, 'list_inbox', { spaceId: 'main' })).value.length;
    await notebook.waitForFunction((n) => document.querySelectorAll('#list article.note').length === n, mainIdeas);
    await sleep(300);
    await shot(notebook, 'notebook-shell-space-reset.png');

    // Back to the family space, which the rename below names.
    await clickOn(notebook, '#space-entry');
    await waitFor('the menu', menu);
    await clickOn(notebook, '.space-menu .space-row:nth-child(2)');
    await waitFor('the switch', async () => (await textOf(notebook, '#space-name')) === '家庭');

    await openForm(3);
    await enterIn('.space-menu .space-form input', '我的家');
    await waitFor('the new name', async () => (await textOf(notebook, '#space-name')) === '我的家');
    assert.equal(await menu(), null);
    const spaces = await invoke(notebook, 'list_spaces', {});
    assert.equal(spaces.value.find((space) => space.id === family).name, '我的家');
  });

  test('"space-foreground" from the other window switches the page; the current space again does nothing', async () => {
    await notebook.evaluate(() => { window.__oldView = document.querySelector('#view > .view'); });
    assert.deepEqual(await invoke(capture, 'set_foreground_space', { spaceId: family }), { ok: true, value: null });
    await sleep(500);
    assert.equal(await notebook.evaluate(() => document.querySelector('#view > .view') === window.__oldView), true);
    assert.deepEqual(await invoke(capture, 'set_foreground_space', { spaceId: 'main' }), { ok: true, value: null });
    await waitFor('main again', async () => (await textOf(notebook, '#space-name')) === '个人空间');
    assert.equal(await notebook.evaluate(() => document.querySelector('#view > .view') !== window.__oldView), true);
  });
});
