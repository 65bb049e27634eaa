// The notebook's settings, zoom and update banner in the running
// application: the panel and its categories, the hotkey recorder against
// the real set_hotkey, theme, language, device alias, the zoom (stored
// values, keys, wheel, badge), what survives a restart, and the update
// banner, flash and check throttle with a stand-in for the shell's updater.
// Screenshots in both themes.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  bridge, invoke, launchApp, screenshotDir, screenshotRoot, startDisplay, tempDir, waitFor,
} from '../lib/app.mjs';

let display;
before(async () => { display = await startDisplay(); });
after(() => display.stop());

const t = (page, key, values) =>
  page.evaluate(([k, v]) => import('/shared/i18n.js').then((m) => m.translate(k, v)), [key, values]);

async function shot(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, name) });
}

async function reload(page) {
  await page.reload();
  await page.waitForFunction(() => document.readyState === 'complete');
  await page.evaluate(() => import('/ipc/bridge.js').then((api) => { window.__qv = api; }));
  await page.waitForFunction(() => document.querySelector('#view > .view'));
}

async function inChinese(page) {
  await page.evaluate(() => localStorage.setItem('quorvel.lang', 'zh'));
  await reload(page);
}

function clickOn(page, selector) {
  return page.evaluate((s) => {
    const element = document.querySelector(s);
    if (!element) throw new Error('nothing at ' + s);
    element.click();
  }, selector);
}

// Playwright's own element actions need an engine newer than this one, so
// fields are focused and read through the page itself.
function focusOn(page, selector) {
  return page.evaluate((s) => document.querySelector(s).focus(), selector);
}

function valueOf(page, selector) {
  return page.evaluate((s) => document.querySelector(s).value, selector);
}

// Replaces the field's text the way typing does (select all, then type).
async function typeInto(page, selector, text) {
  await focusOn(page, selector);
  await page.evaluate((s) => document.querySelector(s).select(), selector);
  if (text) await page.keyboard.type(text);
  else await page.keyboard.press('Backspace');
}

function textOf(page, selector) {
  return page.evaluate((s) => {
    const element = document.querySelector(s);
    return element ? element.textContent : null;
  }, selector);
}

async function setTheme(page, mode) {
  await page.evaluate((m) => import('/shared/theme.js').then((theme) => theme.setThemeMode(m)), mode);
}

async function openPanel(page, category) {
  await clickOn(page, '#settings-entry');
  await page.waitForFunction((s) => document.querySelector(s), '.settings-overlay .settings-panel');
  if (category) await clickOn(page, `.settings-cat[data-cat="${category}"]`);
}

async function closePanel(page) {
  await page.evaluate(() => import('/notebook/settings/settings-panel.js').then((m) => m.closeSettings()));
}

function panelState(page) {
  return page.evaluate(() => {
    const overlay = document.querySelector('.settings-overlay');
    if (!overlay) return null;
    return {
      cats: Array.from(overlay.querySelectorAll('.settings-cat'), (b) => b.dataset.cat),
      on: Array.from(overlay.querySelectorAll('.settings-cat.on'), (b) => b.dataset.cat),
      shown: Array.from(overlay.querySelectorAll('.settings-pane'))
        .filter((p) => !p.hidden && p.getBoundingClientRect().height > 0).map((p) => p.dataset.cat),
      panes: Array.from(overlay.querySelectorAll('.settings-pane'), (p) => p.dataset.cat),
    };
  });
}

function rowState(page, which) {
  return page.evaluate((w) => {
    const row = document.querySelector(`.hkset-row[data-which="${w}"]`);
    const combo = row.querySelector('.hkset-combo');
    const message = row.querySelector('.hkset-msg');
    return {
      combo: combo.textContent,
      recording: combo.classList.contains('recording'),
      message: message.textContent,
      kind: message.classList.contains('err') ? 'err' : message.classList.contains('ok') ? 'ok' : '',
    };
  }, which);
}

describe('the settings panel', () => {
  let app;
  let page;
  before(async () => {
    const home = tempDir('qv-settings-');
    app = await launchApp(display.display, { dbPath: path.join(home, 'test.sqlite3'), home });
    page = await app.page('notebook');
    await inChinese(page);
  });
  after(async () => { await app.stop(); });

  test('the entry opens it on general; categories switch panes; Escape and an outside press close it', async () => {
    await openPanel(page);
    assert.equal(await textOf(page, '.settings-head'), await t(page, 'settings.title'));
    let state = await panelState(page);
    assert.deepEqual(state.cats, ['general', 'hotkeys', 'backup']);
    assert.deepEqual(state.panes, ['general', 'hotkeys', 'backup']);
    assert.deepEqual(state.on, ['general']);
    assert.deepEqual(state.shown, ['general']);
    for (const cat of ['hotkeys', 'backup', 'general']) {
      await clickOn(page, `.settings-cat[data-cat="${cat}"]`);
      state = await panelState(page);
      assert.deepEqual([state.on, state.shown], [[cat], [cat]]);
    }

    // A second open while it is open changes nothing.
    await clickOn(page, '#settings-entry');
    assert.equal(await page.evaluate(() => document.querySelectorAll('.settings-overlay').length), 1);

    await page.keyboard.press('Escape');
    assert.equal(await panelState(page), null);

    await openPanel(page);
    // A press inside the panel keeps it; one on the overlay beside it closes it.
    const box = await page.evaluate(() => {
      const r = document.querySelector('.settings-panel').getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height };
    });
    await page.mouse.click(box.left + box.width / 2, box.top + 10);
    assert.notEqual(await panelState(page), null);
    await page.mouse.click(Math.max(2, box.left / 2), box.top + box.height / 2);
    assert.equal(await panelState(page), null);
  });

  test('the back end\'s open-settings opens it on the hotkeys', async () => {
    const reply = await invoke(page, 'open_settings', {});
    assert.equal(reply.ok, true, JSON.stringify(reply));
    await page.waitForFunction((s) => document.querySelector(s), '.settings-overlay');
    const state = await panelState(page);
    assert.deepEqual([state.on, state.shown], [['hotkeys'], ['hotkeys']]);
    await closePanel(page);
  });

  test('the panel is 720px wide (less in a narrow window) and centred', async () => {
    await openPanel(page);
    const placement = await page.evaluate(() => {
      const r = document.querySelector('.settings-panel').getBoundingClientRect();
      return { width: r.width, left: r.left, right: window.innerWidth - r.right,
        top: r.top, bottom: window.innerHeight - r.bottom, inner: window.innerWidth };
    });
    assert.equal(placement.width, Math.min(720, placement.inner - 48));
    assert.ok(Math.abs(placement.left - placement.right) <= 1, JSON.stringify(placement));
    assert.ok(Math.abs(placement.top - placement.bottom) <= 1, JSON.stringify(placement));
    await closePanel(page);
  });

  test('without #settings-entry the settings start fails with its message', async () => {
    const error = await page.evaluate(async () => {
      const entry = document.getElementById('settings-entry');
      const parent = entry.parentNode;
      const next = entry.nextSibling;
      entry.remove();
      try {
        const m = await import('/notebook/settings/settings-panel.js');
        m.settingsStart();
        return null;
      } catch (e) {
        return e.message;
      } finally {
        parent.insertBefore(entry, next);
      }
    });
    assert.equal(error, '侧栏缺 #settings-entry(notebook.html 漂移?)');
  });

  test('the recorder: modifier alone ignored, no modifier refused, Escape cancels, rows take turns', async () => {
    const before = (await invoke(page, 'get_hotkeys', {})).value;
    // Stored as given; shown in this desktop's form, as the tray shows them.
    assert.deepEqual(before, { capture: 'Cmd+Alt+N', notebook: 'Cmd+Alt+M' });
    const shown = { capture: 'Super+Alt+N', notebook: 'Super+Alt+M' };
    await openPanel(page, 'hotkeys');
    assert.equal((await rowState(page, 'capture')).combo, shown.capture);
    assert.equal((await rowState(page, 'notebook')).combo, shown.notebook);
    await shot(page, 'settings-hotkeys-light.png');

    await clickOn(page, '.hkset-row[data-which="capture"] .hkset-change');
    let row = await rowState(page, 'capture');
    assert.deepEqual([row.combo, row.recording], [await t(page, 'settings.pressNewHotkey'), true]);

    await page.keyboard.press('Shift');
    row = await rowState(page, 'capture');
    assert.deepEqual([row.recording, row.message], [true, '']);

    await page.keyboard.press('KeyA');
    row = await rowState(page, 'capture');
    assert.deepEqual([row.recording, row.message, row.kind], [true, await t(page, 'settings.needModifier'), 'err']);

    await page.keyboard.press('Control+Home');
    row = await rowState(page, 'capture');
    assert.deepEqual([row.recording, row.message, row.kind], [true, await t(page, 'settings.keyUnsupported'), 'err']);

    // While recording, Escape and an outside press leave the panel open.
    await page.mouse.click(3, 300);
    assert.notEqual(await panelState(page), null);
    await shot(page, 'settings-hotkeys-recording-light.png');
    await setTheme(page, 'dark');
    await shot(page, 'settings-hotkeys-recording-dark.png');
    await setTheme(page, 'light');
    await page.keyboard.press('Escape');
    assert.notEqual(await panelState(page), null);
    row = await rowState(page, 'capture');
    assert.deepEqual([row.combo, row.recording], [shown.capture, false]);

    // Change on the notebook row ends the capture row's recording.
    await clickOn(page, '.hkset-row[data-which="capture"] .hkset-change');
    await clickOn(page, '.hkset-row[data-which="notebook"] .hkset-change');
    row = await rowState(page, 'capture');
    assert.deepEqual([row.combo, row.recording], [shown.capture, false]);
    assert.equal((await rowState(page, 'notebook')).recording, true);
    await page.keyboard.press('Escape');
    assert.equal((await rowState(page, 'notebook')).combo, shown.notebook);
    assert.deepEqual((await invoke(page, 'get_hotkeys', {})).value, before);

    // Not recording any more: Escape closes the panel again.
    await page.keyboard.press('Escape');
    assert.equal(await panelState(page), null);
  });

  test('accelerator texts are shown in this desktop\'s form, whatever their spelling', async () => {
    const cases = [
      ['Cmd+Alt+N', 'Super+Alt+N'],
      ['alt+command+n', 'Super+Alt+N'],
      ['Shift+Option+CmdOrCtrl+Control+KeyJ', 'Ctrl+Super+Alt+Shift+J'],
      ['Ctrl + Digit1', 'Ctrl+1'],
      ['Super+Shift+ArrowUp', 'Super+Shift+Up'],
      ['Ctrl+Alt+Equal', 'Ctrl+Alt+Equal'],
      ['Ctrl+F5', 'Ctrl+F5'],
      // Not an accelerator: shown as it is.
      ['Hyper+N', 'Hyper+N'],
      ['Ctrl++N', 'Ctrl++N'],
      ['Ctrl+Alt', 'Ctrl+Alt'],
    ];
    const got = await page.evaluate((texts) => import('/shared/hotkey-label.js').then((m) =>
      texts.map((text) => [m.hotkeyLabel(text, false), m.hotkeyLabel(text, true)])), cases.map(([text]) => text));
    assert.deepEqual(got, cases.map(([text, linux]) => [linux, text]));
  });

  test('a recorded hotkey is saved through set_hotkey; a refusal is shown and the old one put back', async () => {
    await openPanel(page, 'hotkeys');
    await clickOn(page, '.hkset-row[data-which="capture"] .hkset-change');
    await page.keyboard.press('Shift+Alt+Meta+Control+KeyJ');
    await page.waitForFunction(() => document.querySelector('.hkset-row[data-which="capture"] .hkset-msg').textContent);
    let row = await rowState(page, 'capture');
    assert.deepEqual(row, {
      combo: 'Ctrl+Super+Alt+Shift+J', recording: false,
      message: await t(page, 'settings.hotkeyUpdated'), kind: 'ok',
    });
    const saved = (await invoke(page, 'get_hotkeys', {})).value;
    assert.equal(saved.capture, 'Ctrl+Super+Alt+Shift+J');

    // The zoom keys don't see a recorded press: Ctrl with = becomes the hotkey.
    const zoomBefore = await page.evaluate(() => localStorage.getItem('quorvel.zoom'));
    await clickOn(page, '.hkset-row[data-which="notebook"] .hkset-change');
    await page.keyboard.press('Control+Alt+Equal');
    await page.waitForFunction(() => document.querySelector('.hkset-row[data-which="notebook"] .hkset-msg').textContent);
    assert.equal((await rowState(page, 'notebook')).combo, 'Ctrl+Alt+Equal');
    assert.equal(await page.evaluate(() => localStorage.getItem('quorvel.zoom')), zoomBefore);
    assert.equal(await page.evaluate(() => document.querySelector('.zoom-badge.show')), null);

    // The same hotkey as the other row: the back end refuses, the text shows as sent.
    await clickOn(page, '.hkset-row[data-which="notebook"] .hkset-change');
    await page.keyboard.press('Shift+Alt+Meta+Control+KeyJ');
    await page.waitForFunction(() => document.querySelector('.hkset-row[data-which="notebook"] .hkset-msg.err'));
    row = await rowState(page, 'notebook');
    assert.deepEqual(row, { combo: 'Ctrl+Alt+Equal', recording: false, message: '两个快捷键不能设成一样的', kind: 'err' });
    assert.equal((await invoke(page, 'get_hotkeys', {})).value.notebook, 'Ctrl+Alt+Equal');
    await closePanel(page);
  });

  test('theme and language rows mark the current choice and set it', async () => {
    await openPanel(page);
    const marks = (setting) => page.evaluate((s) =>
      Array.from(document.querySelectorAll(`[data-setting="${s}"] .seg-btn.on`), (b) => b.dataset.value), setting);
    assert.deepEqual(await marks('theme'), ['light']);
    assert.deepEqual(await marks('language'), ['zh']);

    await clickOn(page, '[data-setting="theme"] .seg-btn[data-value="dark"]');
    assert.deepEqual(await marks('theme'), ['dark']);
    assert.deepEqual(await page.evaluate(() => [document.documentElement.dataset.theme,
      localStorage.getItem('quorvel.theme')]), ['dark', 'dark']);
    await shot(page, 'settings-general-dark.png');
    await clickOn(page, '[data-setting="theme"] .seg-btn[data-value="light"]');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
    await shot(page, 'settings-general-light.png');

    // A language change reloads the page in the new language.
    await clickOn(page, '[data-setting="language"] .seg-btn[data-value="en"]');
    await page.waitForFunction(() => document.documentElement.lang === 'en' && document.querySelector('#view > .view'));
    await page.evaluate(() => import('/ipc/bridge.js').then((api) => { window.__qv = api; }));
    assert.equal(await page.evaluate(() => localStorage.getItem('quorvel.lang')), 'en');
    await openPanel(page);
    assert.deepEqual(await marks('language'), ['en']);
    assert.equal(await textOf(page, '.settings-head'), 'Settings');
    await closePanel(page);
    await inChinese(page);
  });

  test('the device alias: loaded, saved with Enter, Escape restores, empty clears, 60 characters at most', async () => {
    await openPanel(page);
    await page.waitForFunction(() => !document.querySelector('.alias-input').disabled);
    const identity = (await invoke(page, 'device_identity', { spaceId: 'main' })).value;
    const desc = await textOf(page, '[data-setting="alias"] .hkset-desc');
    assert.equal(desc, await t(page, 'settings.thisDevice', { id: identity.this_device.slice(0, 6) }));

    const aliasOfThisDevice = async () => {
      const answer = (await invoke(page, 'device_identity', { spaceId: 'main' })).value;
      const mine = answer.devices.find((d) => d.device_id === answer.this_device);
      return mine ? mine.alias : null;
    };
    const message = () => textOf(page, '[data-setting="alias"] .hkset-msg');

    await focusOn(page, '.alias-input');
    await page.keyboard.type('  书房的电脑  ');
    await page.keyboard.press('Enter');
    await waitFor('the alias saved', async () => (await message()) === await t(page, 'settings.aliasSaved'));
    assert.equal(await valueOf(page, '.alias-input'), '书房的电脑');
    assert.equal(await aliasOfThisDevice(), '书房的电脑');

    // Escape in the field puts the saved alias back and keeps the panel open.
    await page.keyboard.type('乱打');
    await page.keyboard.press('Escape');
    assert.equal(await valueOf(page, '.alias-input'), '书房的电脑');
    assert.equal(await message(), '');
    assert.notEqual(await panelState(page), null);

    // An unchanged text sends nothing and only clears the message.
    await clickOn(page, '.alias-save');
    assert.equal(await message(), '');

    await typeInto(page, '.alias-input', 'x'.repeat(70));
    assert.equal((await valueOf(page, '.alias-input')).length, 60);

    await typeInto(page, '.alias-input', '   ');
    await clickOn(page, '.alias-save');
    await waitFor('the alias cleared', async () => (await message()) === await t(page, 'settings.aliasCleared'));
    assert.equal(await aliasOfThisDevice(), null);
    assert.equal(await valueOf(page, '.alias-input'), '');
    await closePanel(page);
  });
});

describe('the zoom', () => {
  let app;
  let page;
  before(async () => {
    const home = tempDir('qv-zoom-');
    app = await launchApp(display.display, { dbPath: path.join(home, 'test.sqlite3'), home });
    page = await app.page('notebook');
    await inChinese(page);
  });
  after(async () => { await app.stop(); });

  // The badge a change showed: it goes 1100 ms after the change, which a
  // loaded machine may let pass before the next look, so each text it
  // shows is written down as it is shown (an observer's callback runs
  // before any timer could hide it) and a look takes the last one since
  // the look before; with none, the badge as it is now.
  const watchBadge = () => page.evaluate(() => {
    window.__badgesShown = [];
    new MutationObserver(() => {
      const shown = document.querySelector('.zoom-badge.show');
      const shownTexts = window.__badgesShown;
      if (shown && shownTexts[shownTexts.length - 1] !== shown.textContent) shownTexts.push(shown.textContent);
    }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
  const zoomState = () => page.evaluate(() => import('/notebook/settings/zoom.js').then((m) => {
    const shownTexts = window.__badgesShown || [];
    const badge = shownTexts.length > 0 ? shownTexts[shownTexts.length - 1]
      : (document.querySelector('.zoom-badge.show') || { textContent: null }).textContent;
    if (window.__badgesShown) window.__badgesShown = [];
    return { percent: m.zoomPercent(), stored: localStorage.getItem('quorvel.zoom'), badge };
  }));

  test('a stored factor is applied rounded and clamped; junk and nothing give 100 %', async () => {
    const cases = [
      ['1.25', 130, '1.3'],
      ['5', 200, '2'],
      ['0.3', 70, '0.7'],
      ['0.74', 70, '0.7'],
      ['1.5', 150, '1.5'],
      ['junk', 100, '1'],
      ['', 100, '1'],
      [null, 100, '1'],
    ];
    for (const [stored, percent, kept] of cases) {
      await page.evaluate((s) => {
        if (s === null) localStorage.removeItem('quorvel.zoom');
        else localStorage.setItem('quorvel.zoom', s);
      }, stored);
      await reload(page);
      const state = await zoomState();
      assert.deepEqual([state.percent, state.stored, state.badge], [percent, kept, null], `stored ${stored}`);
      // The shell zooms the web view: the page's pixels grow by the factor.
      await page.waitForFunction((f) => Math.abs(window.devicePixelRatio - f) < 0.01, percent / 100,
        { timeout: 5000 });
    }
  });

  test('Ctrl with + and − steps by 10 % up to the limits, with the badge; Ctrl with 0 resets', async () => {
    await page.evaluate(() => localStorage.setItem('quorvel.zoom', '1.8'));
    await reload(page);
    await watchBadge();
    const atMax = await t(page, 'zoom.atMax');
    const atMin = await t(page, 'zoom.atMin');
    const badge = (percent, limit) => t(page, 'zoom.badge', { percent, limit });

    await page.keyboard.press('Control+Equal');
    assert.deepEqual(await zoomState(), { percent: 190, stored: '1.9', badge: await badge(190, '') });
    await page.keyboard.press('Control+NumpadAdd');
    assert.deepEqual(await zoomState(), { percent: 200, stored: '2', badge: await badge(200, '') });
    await page.keyboard.press('Control+Shift+Equal');
    assert.deepEqual(await zoomState(), { percent: 200, stored: '2', badge: await badge(200, atMax) });
    // The zoomed window as the screen shows it (a page shot would be cut to
    // the unzoomed size), the capture window out of the way, the badge faded in.
    const capture = await app.page('capture');
    await capture.evaluate(() => window.__qv.currentWindow().hide());
    // The badge is fully in for about a second. On a busy machine the
    // renderer may not look within that second, and the badge is gone for
    // good: at the limit, another press shows it again and changes nothing.
    const badgeIn = async () => {
      for (let tries = 1; ; tries += 1) {
        try {
          await page.waitForFunction(() =>
            getComputedStyle(document.querySelector('.zoom-badge')).opacity === '1', null,
          { polling: 20, timeout: 3000 });
          return;
        } catch (error) {
          if (tries === 5) throw error;
          await page.keyboard.press('Control+Equal');
        }
      }
    };
    await badgeIn();
    screenshotRoot(display.display, 'zoom-badge-light.png');
    await setTheme(page, 'dark');
    await page.keyboard.press('Control+Equal');
    await badgeIn();
    screenshotRoot(display.display, 'zoom-badge-dark.png');
    await setTheme(page, 'light');

    await page.keyboard.press('Control+Digit0');
    assert.deepEqual(await zoomState(), { percent: 100, stored: '1', badge: await badge(100, '') });
    for (const percent of [90, 80, 70]) {
      await page.keyboard.press('Control+Minus');
      assert.equal((await zoomState()).percent, percent);
    }
    await page.keyboard.press('Control+NumpadSubtract');
    assert.deepEqual(await zoomState(), { percent: 70, stored: '0.7', badge: await badge(70, atMin) });
    await page.keyboard.press('Control+Numpad0');
    assert.equal((await zoomState()).percent, 100);

    // Alt or Meta with Ctrl is not a zoom key.
    await page.keyboard.press('Control+Alt+Equal');
    await page.keyboard.press('Control+Meta+Equal');
    assert.equal((await zoomState()).percent, 100);

    // The badge goes 1100 ms after the last change.
    await page.waitForFunction(() => !document.querySelector('.zoom-badge.show'), null, { timeout: 5000 });
  });

  test('Ctrl with the wheel zooms and is taken from the page; the settings buttons follow', async () => {
    await page.evaluate(() => localStorage.setItem('quorvel.zoom', '1'));
    await reload(page);
    const wheel = (deltaY, ctrlKey) => page.evaluate(([d, c]) => {
      const event = new WheelEvent('wheel', { deltaY: d, ctrlKey: c, bubbles: true, cancelable: true });
      document.querySelector('#view').dispatchEvent(event);
      return event.defaultPrevented;
    }, [deltaY, ctrlKey]);
    assert.equal(await wheel(-100, true), true);
    assert.equal((await zoomState()).percent, 110);
    assert.equal(await wheel(100, true), true);
    assert.equal(await wheel(100, true), true);
    assert.equal((await zoomState()).percent, 90);
    assert.equal(await wheel(-100, false), false);
    assert.equal((await zoomState()).percent, 90);

    await openPanel(page);
    const value = () => textOf(page, '.zoom-val');
    assert.equal(await value(), '90%');
    await clickOn(page, '.zoom-btn[data-zoom="in"]');
    assert.equal(await value(), '100%');
    await clickOn(page, '.zoom-btn[data-zoom="in"]');
    await page.keyboard.press('Control+Equal');
    assert.equal(await value(), '120%');
    await clickOn(page, '.zoom-btn[data-zoom="out"]');
    assert.equal(await value(), '110%');
    await clickOn(page, '.zoom-reset');
    assert.equal(await value(), '100%');
    assert.equal((await zoomState()).stored, '1');

    // Closed, the panel no longer hears the zoom.
    await closePanel(page);
    await page.evaluate(() => import('/notebook/settings/zoom.js').then((m) => m.zoomIn()));
    assert.equal((await zoomState()).percent, 110);
  });
});

describe('the floating notes', () => {
  let app;
  let page;
  before(async () => {
    const home = tempDir('qv-notes-');
    app = await launchApp(display.display, { dbPath: path.join(home, 'test.sqlite3'), home });
    page = await app.page('notebook');
  });
  after(async () => { await app.stop(); });

  // Builds a toast and a pill the way their owners do, shown or not, and
  // reports their boxes and what a press at each one's centre would reach.
  const notes = (shown) => page.evaluate((on) => {
    document.querySelectorAll('.qv-test-note').forEach((e) => e.remove());
    const toast = document.createElement('div');
    toast.id = 'sync-toast';
    toast.textContent = '另一个空间有新内容同步过来了';
    const pill = document.createElement('div');
    pill.id = 'deeplink-pill';
    const label = document.createElement('span');
    label.className = 'deeplink-pill-label';
    label.textContent = '剪贴板里有一条链接';
    const open = document.createElement('button');
    open.className = 'deeplink-pill-open';
    open.textContent = '打开';
    const dismiss = document.createElement('button');
    dismiss.className = 'deeplink-pill-dismiss';
    dismiss.textContent = '×';
    pill.append(label, open, dismiss);
    for (const note of [toast, pill]) {
      note.classList.add('qv-test-note');
      note.classList.toggle('show', on);
      note.style.transition = 'none';
      document.body.append(note);
    }
    const box = (e) => {
      const r = e.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, width: r.width, height: r.height,
        right: window.innerWidth - r.right, fromBottom: window.innerHeight - r.bottom };
    };
    const hit = (e) => {
      const r = e.getBoundingClientRect();
      const under = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return under === e || e.contains(under);
    };
    return {
      toast: box(toast), pill: box(pill), open: box(open), dismiss: box(dismiss),
      hits: [hit(toast), hit(open), hit(dismiss)],
    };
  }, shown);

  test('the pill sits above the toast, both reachable; hidden, neither catches a press', async () => {
    const shown = await notes(true);
    assert.deepEqual([shown.toast.right, shown.toast.fromBottom], [18, 18]);
    assert.deepEqual([shown.pill.right, shown.pill.fromBottom], [18, 66]);
    assert.ok(shown.pill.bottom <= shown.toast.top, JSON.stringify(shown));
    assert.deepEqual(shown.hits, [true, true, true]);
    for (const target of [shown.open, shown.dismiss]) {
      assert.ok(target.width >= 24 && target.height >= 24, JSON.stringify(target));
    }
    const hidden = await notes(false);
    assert.deepEqual(hidden.hits, [false, false, false]);
    await page.evaluate(() => document.querySelectorAll('.qv-test-note').forEach((e) => e.remove()));
  });
});

describe('after a restart', () => {
  test('theme, language, zoom, alias and hotkeys are as they were set', async () => {
    const home = tempDir('qv-settings-restart-');
    const dbPath = path.join(home, 'test.sqlite3');
    let app = await launchApp(display.display, { dbPath, home });
    try {
      let page = await app.page('notebook');
      await inChinese(page);
      await openPanel(page);
      await clickOn(page, '[data-setting="theme"] .seg-btn[data-value="dark"]');
      await clickOn(page, '.zoom-btn[data-zoom="in"]');
      await clickOn(page, '.zoom-btn[data-zoom="in"]');
      await clickOn(page, '.zoom-btn[data-zoom="in"]');
      await page.waitForFunction(() => !document.querySelector('.alias-input').disabled);
      await typeInto(page, '.alias-input', '客厅');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.querySelector('[data-setting="alias"] .hkset-msg.ok'));
      await clickOn(page, '.settings-cat[data-cat="hotkeys"]');
      await clickOn(page, '.hkset-row[data-which="notebook"] .hkset-change');
      await page.keyboard.press('Control+Alt+Shift+KeyY');
      await page.waitForFunction(() => document.querySelector('.hkset-row[data-which="notebook"] .hkset-msg.ok'));
      await closePanel(page);
      await clickOn(page, '#settings-entry');
      await page.waitForFunction((s) => document.querySelector(s), '.settings-overlay');
      await clickOn(page, '[data-setting="language"] .seg-btn[data-value="en"]');
      await page.waitForFunction(() => document.documentElement.lang === 'en' && document.querySelector('#view > .view'));
      // Quit the way the tray's quit does, so the engine writes its storage out.
      await page.evaluate(() => import('/ipc/bridge.js').then((api) => { api.exitApp(0); }))
        .catch(() => {}); // the page may go before its answer
      assert.equal(await app.exited, 0);
      await app.stop();

      app = await launchApp(display.display, { dbPath, home });
      page = await app.page('notebook');
      await page.waitForFunction(() => document.querySelector('#view > .view'));
      await openPanel(page);
      await page.waitForFunction(() => !document.querySelector('.alias-input').disabled);
      const state = await page.evaluate(() => ({
        theme: document.documentElement.dataset.theme,
        lang: document.documentElement.lang,
        zoom: document.querySelector('.zoom-val').textContent,
        alias: document.querySelector('.alias-input').value,
        notebook: document.querySelector('.hkset-row[data-which="notebook"] .hkset-combo').textContent,
      }));
      assert.deepEqual(state, { theme: 'dark', lang: 'en', zoom: '130%', alias: '客厅', notebook: 'Ctrl+Alt+Shift+Y' });
      assert.equal((await invoke(page, 'get_hotkeys', {})).value.notebook, 'Ctrl+Alt+Shift+Y');
    } finally {
      await app.stop();
    }
  });
});

describe('the hotkey and release-note rules', () => {
  let app;
  let page;
  before(async () => {
    const home = tempDir('qv-settings-rules-');
    app = await launchApp(display.display, { dbPath: path.join(home, 'test.sqlite3'), home });
    page = await app.page('notebook');
  });
  after(async () => { await app.stop(); });

  test('a key press while recording: what it records, ignores or refuses', async () => {
    const none = { ctrlKey: false, metaKey: false, altKey: false, shiftKey: false };
    const cases = [
      [{ code: 'ShiftLeft', shiftKey: true }, false, { ignore: true }],
      [{ code: 'ControlRight', ctrlKey: true }, false, { ignore: true }],
      [{ code: 'OSLeft', metaKey: true }, false, { ignore: true }],
      [{ code: 'CapsLock' }, false, { ignore: true }],
      [{ code: 'Escape', key: 'Escape', ctrlKey: true }, false, { cancel: true }],
      [{ code: 'KeyA', shiftKey: true }, false, { accel: 'Shift+A' }],
      [{ code: 'KeyK', metaKey: true, altKey: true }, true, { accel: 'Cmd+Alt+K' }],
      [{ code: 'KeyK', metaKey: true, altKey: true }, false, { accel: 'Super+Alt+K' }],
      [{ code: 'KeyZ', shiftKey: true, altKey: true, metaKey: true, ctrlKey: true }, false,
        { accel: 'Ctrl+Super+Alt+Shift+Z' }],
      [{ code: 'Digit7', ctrlKey: true }, false, { accel: 'Ctrl+7' }],
      [{ code: 'F1', altKey: true }, false, { accel: 'Alt+F1' }],
      [{ code: 'F24', ctrlKey: true }, false, { accel: 'Ctrl+F24' }],
      [{ code: 'ArrowLeft', ctrlKey: true, altKey: true }, false, { accel: 'Ctrl+Alt+Left' }],
      [{ code: 'Space', ctrlKey: true }, false, { accel: 'Ctrl+Space' }],
      [{ code: 'Backquote', altKey: true }, false, { accel: 'Alt+Backquote' }],
      [{ code: 'Slash', ctrlKey: true, shiftKey: true }, false, { accel: 'Ctrl+Shift+Slash' }],
      [{ code: 'KeyA' }, false, { error: 'settings.needModifier' }],
      [{ code: 'Home' }, false, { error: 'settings.needModifier' }],
      [{ code: 'Home', ctrlKey: true }, false, { error: 'settings.keyUnsupported' }],
      [{ code: 'F25', ctrlKey: true }, false, { error: 'settings.keyUnsupported' }],
      [{ code: 'F0', ctrlKey: true }, false, { error: 'settings.keyUnsupported' }],
      [{ code: 'NumpadAdd', ctrlKey: true }, false, { error: 'settings.keyUnsupported' }],
      [{ code: 'Keya', ctrlKey: true }, false, { error: 'settings.keyUnsupported' }],
    ];
    const results = await page.evaluate(async ([list, base]) => {
      const m = await import('/notebook/settings/accelerator.js');
      return list.map(([event, mac]) => m.recordedPress({ key: '', ...base, ...event }, mac));
    }, [cases, none]);
    cases.forEach(([event, mac, expected], i) => {
      assert.deepEqual(results[i], expected, `${JSON.stringify(event)} mac=${mac}`);
    });
  });

  test('release notes are shown unless only the name, the phone word, the version and punctuation remain', async () => {
    const cases = [
      [undefined, '0.2.38', ''],
      [null, '0.2.38', ''],
      ['', '0.2.38', ''],
      [' \n\t ', '0.2.38', ''],
      ['青札 v0.2.38', '0.2.38', ''],
      ['青札手机 v0.2.38 ——。', '0.2.38', ''],
      ['青札手机 v0.2.38 —— 更新。', '0.2.38', '青札手机 v0.2.38 —— 更新。'],
      ['手机、青札：0.2.38,v·-', '0.2.38', ''],
      ['0.2.38', '0.2.38', ''],
      ['  修复了同步  ', '0.2.38', '修复了同步'],
      ['青札 0.2.38\n· 修复了同步', '0.2.38', '青札 0.2.38\n· 修复了同步'],
      ['青札 0.2.37', '0.2.38', '青札 0.2.37'],
      ['青札 V0.2.38', '0.2.38', '青札 V0.2.38'],
      ['青札 v0.2.38!', '0.2.38', '青札 v0.2.38!'],
    ];
    const results = await page.evaluate(async (list) => {
      const m = await import('/notebook/settings/update-banner.js');
      return list.map(([notes, version]) => m.shownReleaseNotes(notes, version));
    }, cases);
    cases.forEach(([notes, version, shown], i) => {
      assert.equal(results[i], shown, `notes ${JSON.stringify(notes)}`);
    });
  });
});

// A stand-in for the shell's updater: window.__answer decides the check
// ({kind: 'update'|'none'|'fail', value}), window.__dl holds the running
// download's event callback and its settle functions, window.__calls counts.
async function standInUpdater(page) {
  await reload(page);
  await page.evaluate(async () => {
    const m = await import('/notebook/settings/update-banner.js');
    window.__upd = m;
    window.__calls = { check: 0, relaunch: 0 };
    window.__answer = { kind: 'none', value: null };
    window.__dl = null;
    m.setUpdaterForTests({
      checkUpdate: () => {
        window.__calls.check += 1;
        const { kind, value } = window.__answer;
        return kind === 'fail' ? Promise.reject(value) : Promise.resolve(kind === 'update' ? value : null);
      },
      downloadAndInstall: (onEvent) => new Promise((resolve, reject) => {
        window.__dl = { onEvent, resolve, reject };
      }),
      relaunch: () => {
        window.__calls.relaunch += 1;
        return Promise.resolve();
      },
      appVersion: () => Promise.resolve('0.2.37'),
    });
    document.querySelectorAll('.update-banner, .update-flash').forEach((e) => e.remove());
  });
}

function bannerState(page) {
  return page.evaluate(() => {
    const banners = document.querySelectorAll('.update-banner');
    const banner = banners[banners.length - 1];
    if (!banner) return null;
    return {
      count: banners.length,
      shown: banner.classList.contains('show'),
      msg: banner.querySelector('.update-msg').textContent,
      notes: (banner.querySelector('.update-notes') || { textContent: null }).textContent,
      acts: Array.from(banner.querySelectorAll('.update-acts button'), (b) => b.textContent),
    };
  });
}

describe('the update banner', () => {
  let app;
  let page;
  before(async () => {
    const home = tempDir('qv-update-');
    app = await launchApp(display.display, { dbPath: path.join(home, 'test.sqlite3'), home });
    page = await app.page('notebook');
    await inChinese(page);
  });
  after(async () => { await app.stop(); });

  const answer = (kind, value) => page.evaluate(([k, v]) => { window.__answer = { kind: k, value: v }; }, [kind, value]);
  const download = (what, arg) => page.evaluate(([w, a]) => {
    if (w === 'event') window.__dl.onEvent(a);
    else window.__dl[w](a);
  }, [what, arg]);

  test('a newer version shows the banner with its notes; the download reports progress, installs and restarts', async () => {
    await standInUpdater(page);
    await answer('update', { version: '0.2.38', notes: '  修复了同步断线后不重连的问题\n新增:看板按标签筛选\n第三行\n第四行\n第五行被截掉  ' });
    await page.evaluate(() => window.__upd.autoUpdateCheck());
    await page.waitForFunction(() => document.querySelector('.update-banner.show'));
    assert.deepEqual(await bannerState(page), {
      count: 1, shown: true,
      msg: await t(page, 'update.newVersion', { v: '0.2.38' }),
      notes: '修复了同步断线后不重连的问题\n新增:看板按标签筛选\n第三行\n第四行\n第五行被截掉',
      acts: [await t(page, 'update.go'), await t(page, 'update.later')],
    });
    await shot(page, 'update-banner-light.png');
    await setTheme(page, 'dark');
    await shot(page, 'update-banner-dark.png');

    await clickOn(page, '.update-go');
    assert.deepEqual((await bannerState(page)).acts, []);
    await download('event', { event: 'Started', contentLength: 4096 });
    assert.equal((await bannerState(page)).msg, await t(page, 'update.downloading'));
    await download('event', { event: 'Progress', chunkLength: 1000 });
    assert.equal((await bannerState(page)).msg, await t(page, 'update.downloadingPct', { pct: 24 }));
    await download('event', { event: 'Progress', chunkLength: 2048 });
    assert.equal((await bannerState(page)).msg, await t(page, 'update.downloadingPct', { pct: 74 }));
    await shot(page, 'update-banner-downloading-dark.png');
    await setTheme(page, 'light');
    await shot(page, 'update-banner-downloading-light.png');

    // While it downloads, another check's answer leaves this banner alone.
    await page.evaluate(() => window.__upd.autoUpdateCheck());
    assert.deepEqual([(await bannerState(page)).count, (await bannerState(page)).msg],
      [1, await t(page, 'update.downloadingPct', { pct: 74 })]);

    await download('event', { event: 'Progress', chunkLength: 1048 });
    assert.equal((await bannerState(page)).msg, await t(page, 'update.downloadingPct', { pct: 100 }));
    await download('event', { event: 'Finished' });
    assert.equal((await bannerState(page)).msg, await t(page, 'update.installing'));
    assert.equal(await page.evaluate(() => window.__calls.relaunch), 0);
    await download('resolve');
    await page.waitForFunction(() => window.__calls.relaunch === 1);
  });

  test('without a total the progress counts kilobytes; a failure shows its text and a close button', async () => {
    await standInUpdater(page);
    await answer('update', { version: '0.3.0', notes: '青札 v0.3.0' });
    await page.evaluate(() => window.__upd.autoUpdateCheck());
    await page.waitForFunction(() => document.querySelector('.update-banner'));
    assert.equal((await bannerState(page)).notes, null);

    await clickOn(page, '.update-go');
    await download('event', { event: 'Started', contentLength: null });
    await download('event', { event: 'Progress', chunkLength: 1500 });
    assert.equal((await bannerState(page)).msg, await t(page, 'update.downloadingKb', { kb: 1 }));
    await download('event', { event: 'Progress', chunkLength: 1600 });
    assert.equal((await bannerState(page)).msg, await t(page, 'update.downloadingKb', { kb: 3 }));
    await download('reject', '更新包的签名不对');
    await page.waitForFunction(() => document.querySelector('.update-acts button'));
    const state = await bannerState(page);
    assert.equal(state.msg, await t(page, 'update.failed', { err: '更新包的签名不对' }));
    assert.deepEqual(state.acts, [await t(page, 'update.close')]);
    assert.equal(await page.evaluate(() => window.__calls.relaunch), 0);
    await clickOn(page, '.update-acts button');
    assert.equal(await bannerState(page), null);
  });

  test('one banner at a time; "later" removes it; a failed automatic check stays silent', async () => {
    await standInUpdater(page);
    await answer('update', { version: '0.2.38', notes: '' });
    await page.evaluate(() => window.__upd.autoUpdateCheck());
    await answer('update', { version: '0.2.39', notes: '' });
    await page.evaluate(() => window.__upd.autoUpdateCheck());
    const state = await bannerState(page);
    assert.deepEqual([state.count, state.msg, state.notes], [1, await t(page, 'update.newVersion', { v: '0.2.39' }), null]);
    await clickOn(page, '.update-acts button:last-child');
    assert.equal(await bannerState(page), null);

    await answer('fail', '网络不通');
    await page.evaluate(() => window.__upd.autoUpdateCheck());
    await answer('none', null);
    await page.evaluate(() => window.__upd.autoUpdateCheck());
    assert.deepEqual(await page.evaluate(() => [window.__calls.check,
      document.querySelectorAll('.update-banner, .update-flash').length]), [4, 0]);
  });

  test('the manual check answers with the banner or a flash', async () => {
    await standInUpdater(page);
    const flashes = () => page.evaluate(() => Array.from(document.querySelectorAll('.update-flash'), (f) => f.textContent));
    await answer('none', null);
    await page.evaluate(() => window.__upd.manualUpdateCheck());
    await page.waitForFunction(() => document.querySelector('.update-flash.show'));
    assert.deepEqual(await flashes(), [await t(page, 'update.upToDate', { v: '0.2.37' })]);
    await shot(page, 'update-flash-light.png');

    await answer('fail', '连不上更新服务器');
    await page.evaluate(() => window.__upd.manualUpdateCheck());
    assert.deepEqual((await flashes())[1], await t(page, 'update.checkFailed', { err: '连不上更新服务器' }));

    await answer('update', { version: '0.2.38', notes: '' });
    await page.evaluate(() => window.__upd.manualUpdateCheck());
    assert.equal((await bannerState(page)).msg, await t(page, 'update.newVersion', { v: '0.2.38' }));
    assert.equal((await flashes()).length, 2);
  });

  test('focus gains check at most every ten minutes after the last automatic check; a manual one does not count', async () => {
    await standInUpdater(page);
    const checks = () => page.evaluate(() => window.__calls.check);
    const at = (ms) => page.evaluate((v) => { window.__now = v; window.__upd.setClockForTests(() => window.__now); }, ms);
    // A focus gain as the shell reports it; the page's own focus handler
    // runs before the counter registered here, so the count proves it ran.
    await page.evaluate(() => {
      window.__focusSeen = 0;
      window.__qv.listen('qv:window-focus', () => { window.__focusSeen += 1; });
    });
    const focusGain = async () => {
      const seen = await page.evaluate(() => window.__focusSeen);
      await bridge(page, () => window.__qv.emitTo('notebook', 'qv:window-focus', { focused: true }));
      await page.waitForFunction((n) => window.__focusSeen > n, seen);
    };

    await at(5000000);
    await page.evaluate(() => window.__upd.autoUpdateCheck());
    assert.equal(await checks(), 1);
    await at(5000000 + 599999);
    await page.evaluate(() => window.__upd.focusUpdateCheck());
    assert.equal(await checks(), 1);
    await page.evaluate(() => window.__upd.manualUpdateCheck());
    assert.equal(await checks(), 2);
    await at(5000000 + 600000);
    await focusGain();
    assert.equal(await checks(), 3);
    // That check was an automatic one: the next focus gain waits again.
    await at(5000000 + 600000 + 1000);
    await page.evaluate(() => window.__upd.focusUpdateCheck());
    await focusGain();
    assert.equal(await checks(), 3);
    await page.evaluate(() => window.__upd.setClockForTests(null));
  });
});

// A manifest served over HTTPS on 127.0.0.1 (a throw-away CA the
// application trusts through SSL_CERT_FILE), its download signed with a
// minisign test key, read by the application's own update check.
describe('the banner from a real update endpoint', () => {
  let app;
  let page;
  let server;
  let manifest = null;
  const run = (command, args) => execFileSync(command, args, { stdio: ['ignore', 'pipe', 'pipe'] });

  before(async () => {
    const dir = tempDir('qv-settings-endpoint-');
    const file = (name) => path.join(dir, name);
    run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=quorvel test CA',
      '-keyout', file('ca.key'), '-out', file('ca.pem')]);
    run('openssl', ['req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=127.0.0.1',
      '-keyout', file('server.key'), '-out', file('server.csr')]);
    fs.writeFileSync(file('server.ext'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n');
    run('openssl', ['x509', '-req', '-in', file('server.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
      '-CAcreateserial', '-days', '2', '-extfile', file('server.ext'), '-out', file('server.pem')]);
    run('minisign', ['-G', '-W', '-p', file('key.pub'), '-s', file('key.sec')]);
    fs.writeFileSync(file('download'), 'not really a program');
    run('minisign', ['-S', '-s', file('key.sec'), '-m', file('download'), '-x', file('download.minisig')]);
    const signature = fs.readFileSync(file('download.minisig')).toString('base64');

    server = https.createServer({ key: fs.readFileSync(file('server.key')), cert: fs.readFileSync(file('server.pem')) },
      (req, res) => {
        if (req.url !== '/manifest.json' || !manifest) {
          res.writeHead(404).end('not found');
          return;
        }
        const body = JSON.stringify({
          ...manifest, pub_date: '2025-06-01T10:00:00Z',
          platforms: { 'linux-x86_64': { url: `https://127.0.0.1:${server.address().port}/download`, signature } },
        });
        res.writeHead(200, { 'Content-Type': 'application/json' }).end(body);
      });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    manifest = { version: '0.9.0', notes: '青札 0.9.0:看板可以按标签筛选了' };

    // The launch takes the update settings from its environment.
    const saved = {};
    const settings = {
      SSL_CERT_FILE: file('ca.pem'),
      QUORVEL_UPDATE_ENDPOINT: `https://127.0.0.1:${server.address().port}/manifest.json`,
      QUORVEL_UPDATE_PUBKEY: fs.readFileSync(file('key.pub')).toString('base64'),
    };
    for (const [name, value] of Object.entries(settings)) {
      saved[name] = process.env[name];
      process.env[name] = value;
    }
    try {
      app = await launchApp(display.display, { dbPath: file('test.sqlite3'), home: dir });
    } finally {
      for (const [name, value] of Object.entries(saved)) {
        if (value === undefined) delete process.env[name];
        else process.env[name] = value;
      }
    }
    page = await app.page('notebook');
  });
  after(async () => {
    if (app) await app.stop();
    if (server) server.close();
  });

  test('the check at page start offers a newer version; an equal one answers the manual check as up to date', async () => {
    await page.evaluate(() => localStorage.setItem('quorvel.lang', 'zh'));
    await reload(page);
    await page.waitForFunction(() => document.querySelector('.update-banner.show'), null, { timeout: 20000 });
    const state = await bannerState(page);
    assert.deepEqual([state.count, state.msg, state.notes],
      [1, await t(page, 'update.newVersion', { v: '0.9.0' }), '青札 0.9.0:看板可以按标签筛选了']);

    manifest = { version: await page.evaluate(() => window.__qv.appVersion()), notes: '' };
    await page.evaluate(() => import('/notebook/settings/update-banner.js').then((m) => m.manualUpdateCheck()));
    await page.waitForFunction(() => document.querySelector('.update-flash'));
    assert.equal(await textOf(page, '.update-flash'), await t(page, 'update.upToDate', { v: manifest.version }));
  });
});
