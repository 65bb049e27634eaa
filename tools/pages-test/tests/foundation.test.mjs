// What both pages stand on: the interface texts (translate and the static
// fill of marked elements), the interface language and its reloads across
// the two windows, the theme mode from the first paint on and its live
// change across windows, and the notebook document's frame.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  launchApp, repoRoot, screenshotDir, sleep, startDisplay, tempDir, waitFor,
} from '../lib/app.mjs';

const { dictionary } = await import('../../../src/locales/index.js');

let display;
before(async () => { display = await startDisplay(); });
after(() => display.stop());

// The engine takes its language tag from the process locale, so a system
// language is chosen per launch.
async function launchWithLocale(locale) {
  const saved = process.env.LANG;
  process.env.LANG = locale;
  try {
    const home = tempDir('qv-foundation-');
    return await launchApp(display.display, { dbPath: path.join(home, 'test.sqlite3'), home });
  } finally {
    process.env.LANG = saved;
  }
}

// page.evaluate that gives undefined while the page is between documents.
async function quietly(page, fn, arg) {
  try {
    return await page.evaluate(fn, arg);
  } catch (e) {
    return undefined;
  }
}

// Marks the current document of each page; a reload loses the mark.
async function mark(...pages) {
  for (const page of pages) await page.evaluate(() => { window.__sameDocument = true; });
}
async function waitForReload(page, what) {
  await waitFor(what, () => quietly(page, () =>
    !window.__sameDocument && document.readyState === 'complete'));
}
async function keptDocument(page) {
  return quietly(page, () => window.__sameDocument === true);
}

async function reloadPage(page) {
  await page.reload();
  await page.waitForFunction(() => document.readyState === 'complete');
}

// Runs translate in the page for each [key, params] (params left out when
// undefined); each outcome is { text } or { error }.
function translateAll(page, cases) {
  return page.evaluate(async (rows) => {
    const { translate } = await import('/shared/i18n.js');
    return rows.map(([key, params]) => {
      try {
        return { text: params === undefined ? translate(key) : translate(key, params) };
      } catch (e) {
        return { error: e.message };
      }
    });
  }, cases.map((c) => [c.key, c.params]));
}

function checkTable(cases, outcomes) {
  cases.forEach((c, i) => assert.deepEqual(outcomes[i], c.want, `${c.key} ${JSON.stringify(c.params)}`));
}

function language(page) {
  return page.evaluate(async () => {
    const { currentLanguage, languageChoice } = await import('/shared/i18n.js');
    return { current: currentLanguage(), choice: languageChoice(), lang: document.documentElement.lang };
  });
}

describe('texts and language on a Chinese system', () => {
  let app;
  let notebook;
  let capture;

  before(async () => {
    app = await launchWithLocale('zh_CN.UTF-8');
    notebook = await app.page('notebook');
    await notebook.waitForFunction(() => document.querySelector('#view > *'));
    capture = await app.page('capture');
  });
  after(async () => { await app.stop(); });

  test('Chinese texts: numbers fill in, no selectors, unfilled placeholders stay', async () => {
    assert.deepEqual(await language(capture), { current: 'zh', choice: 'auto', lang: 'zh' });
    const cases = [
      { key: 'search.matchCount', params: { n: 1 }, want: { text: '1 条匹配' } },
      { key: 'search.matchCount', params: { n: 2 }, want: { text: '2 条匹配' } },
      { key: 'backup.reportMade', params: undefined, want: { text: "备好 {n} 个空间" } },
      { key: 'common.save', params: { n: 1 }, want: { error: "i18n:「common.save」的 zh 文案缺占位符 {n}" } },
    ];
    checkTable(cases, await translateAll(capture, cases));
  });

  test('choosing English in the notebook reloads both windows into English', async () => {
    await mark(notebook, capture);
    notebook.evaluate(() => import('/shared/i18n.js').then((m) => m.setLanguage('en'))).catch(() => {});
    await waitForReload(notebook, 'the notebook to reload');
    await waitForReload(capture, 'the capture page to reload');
    assert.deepEqual(await language(notebook), { current: 'en', choice: 'en', lang: 'en' });
    assert.deepEqual(await language(capture), { current: 'en', choice: 'en', lang: 'en' });
    assert.equal(await capture.title(), 'Quorvel · Capture');
    assert.equal(await notebook.title(), 'Quorvel');
  });

  test('English texts: plural selectors, placeholders and their errors', async () => {
    assert.equal((await language(notebook)).current, 'en');
    const cases = [
      { key: 'search.matchCount', params: { n: 1 }, want: { text: '1 match' } },
      { key: 'search.matchCount', params: { n: 0 }, want: { text: '0 matches' } },
      { key: 'search.matchCount', params: { n: 2 }, want: { text: '2 matches' } },
      { key: 'search.matchCount', params: { n: '1' }, want: { text: '1 match' } },
      { key: 'search.matchCount', params: { n: 1.5 }, want: { text: '1.5 matches' } },
      { key: 'search.matchCount', params: { n: -1 }, want: { text: '-1 matches' } },
      { key: 'backup.reportMade', params: undefined, want: { error: "i18n:「backup.reportMade」的复数选择器 {n|…} 没收到 n" } },
      { key: 'common.save', params: { n: 1 }, want: { error: "i18n:「common.save」的 en 文案缺占位符 {n}" } },
      { key: 'nope.missing', params: undefined, want: { error: "i18n:未知键「nope.missing」(字典分片漏收进 locales/index?)" } },
      // A placeholder the values do not name stays as it is.
      { key: 'zoom.badge', params: { percent: 120 }, want: { text: 'Text size 120%{limit}' } },
      { key: 'zoom.badge', params: { percent: 90, limit: '' }, want: { text: 'Text size 90%' } },
      // A value is inserted as it is, even when it looks like a placeholder.
      { key: 'zoom.badge', params: { percent: '{limit}', limit: '!' }, want: { text: 'Text size {limit}%!' } },
      { key: 'sync.peersOnline', params: { n: '$&' }, want: { text: ' · $& other devices online' } },
    ];
    checkTable(cases, await translateAll(notebook, cases));
  });

  test('the static fill sets text, title, aria-label and placeholder of marked elements', async () => {
    // The documents themselves, filled at start.
    const filled = await notebook.evaluate(() => ({
      title: document.title,
      brand: document.querySelector('.brand span').textContent,
      nav: [...document.querySelectorAll('.sidebar nav button')].map((b) => b.textContent),
      close: [document.getElementById('win-close').title, document.getElementById('win-close').getAttribute('aria-label')],
    }));
    const en = (key) => dictionary[key].en;
    assert.deepEqual(filled, {
      title: 'Quorvel',
      brand: 'Quorvel',
      nav: ['shell.navIdeas', 'shell.navTasks', 'shell.navTags', 'shell.navSearch'].map(en),
      close: [en('shell.winClose'), en('shell.winClose')],
    });
    assert.equal(await capture.evaluate(() => document.getElementById('capture').placeholder),
      en('shell.capturePlaceholder'));

    // A fixture of each mark.
    const fixture = await notebook.evaluate(async () => {
      const { applyStaticI18n } = await import('/shared/i18n.js');
      const root = document.createElement('div');
      root.innerHTML = '<span data-i18n="common.save">保存</span>'
        + '<input data-i18n-placeholder="common.loading">'
        + '<button data-i18n-title="shell.winMin" data-i18n-aria-label="shell.winMax">x</button>';
      document.body.appendChild(root);
      applyStaticI18n(root);
      const [span, input, button] = root.children;
      const out = [span.textContent, input.placeholder, button.title, button.getAttribute('aria-label'), button.textContent];
      root.remove();
      return out;
    });
    assert.deepEqual(fixture, ['Save', en('common.loading'), en('shell.winMin'), en('shell.winMax'), 'x']);
  });

  test('the static fill stops at a faulty element; the ones before it keep their texts', async () => {
    const outcomes = await notebook.evaluate(async () => {
      const { applyStaticI18n } = await import('/shared/i18n.js');
      const run = (markup) => {
        const root = document.createElement('div');
        root.innerHTML = markup;
        let error = null;
        try {
          applyStaticI18n(root);
        } catch (e) {
          error = e.message;
        }
        return { error, texts: [...root.querySelectorAll('[data-i18n]')].map((el) => el.textContent),
          titles: [...root.querySelectorAll('[data-i18n-title]')].map((el) => el.title) };
      };
      return [
        run('<span data-i18n="common.save">保存</span><p data-i18n="common.appName"><b>青札</b></p>'
          + '<span data-i18n="common.appName">青札</span>'),
        run('<span data-i18n="common.save">保存</span><span data-i18n="nope.key">？</span>'
          + '<span data-i18n="common.appName">青札</span>'),
        run('<span data-i18n="common.save">保存</span><a data-i18n-title="shell.winMin" title="最小化"></a>'
          + '<a data-i18n-title="nope.title" title="旧"></a><a data-i18n-title="shell.winMax" title="最大化"></a>'),
      ];
    });
    assert.deepEqual(outcomes, [
      { error: "i18n:data-i18n 元素 <p> 带子元素", texts: ['Save', '青札', '青札'], titles: [] },
      { error: "i18n:data-i18n=「nope.key」不在字典里", texts: ['Save', '？', '青札'], titles: [] },
      { error: "i18n:data-i18n-title=「nope.title」不在字典里", texts: ['Save'], titles: ['Minimize', '旧', '最大化'] },
    ]);
  });
});

describe('language on an English system', () => {
  let app;
  let notebook;
  let capture;

  before(async () => {
    app = await launchWithLocale('C.UTF-8');
    notebook = await app.page('notebook');
    await notebook.waitForFunction(() => document.querySelector('#view > *'));
    capture = await app.page('capture');
  });
  after(async () => { await app.stop(); });

  test('choices that keep the effective language reload neither window', async () => {
    assert.equal(await notebook.evaluate(() => navigator.language), 'en');
    await capture.evaluate(async () => {
      const { listen } = await import('/ipc/bridge.js');
      window.__heard = [];
      listen('lang-changed', ({ payload }) => window.__heard.push(payload));
    });
    await mark(notebook, capture);
    for (const [choice, stored] of [['en', 'en'], ['auto', null]]) {
      await notebook.evaluate((c) => import('/shared/i18n.js').then((m) => m.setLanguage(c)), choice);
      await waitFor(`capture to hear ${choice}`, () => capture.evaluate((c) => window.__heard.includes(c), choice));
      // The other window would have started its reload when it heard it.
      await sleep(300);
      assert.equal(await keptDocument(notebook), true, `notebook kept its document after ${choice}`);
      assert.equal(await keptDocument(capture), true, `capture kept its document after ${choice}`);
      assert.equal(await notebook.evaluate(() => localStorage.getItem('quorvel.lang')), stored);
    }
    assert.deepEqual(await language(capture), { current: 'en', choice: 'auto', lang: 'en' });
  });

  test('a stored choice other than zh or en counts as auto', async () => {
    for (const [stored, want] of [['zh', 'zh'], ['ZH', 'en'], ['fr', 'en'], ['auto', 'en']]) {
      await notebook.evaluate((v) => localStorage.setItem('quorvel.lang', v), stored);
      await reloadPage(notebook);
      const seen = await language(notebook);
      assert.deepEqual([seen.current, seen.choice], [want, want === 'zh' ? 'zh' : 'auto'], `stored ${stored}`);
    }
    await notebook.evaluate(() => localStorage.removeItem('quorvel.lang'));
  });
});

describe('the automatic language follows the engine\'s language tag', () => {
  // zh-TW and zh (zh_CN, above) give Chinese; ja and en-GB give English.
  // Upper-case tags ("ZH") cannot be produced: the engine normalises them.
  for (const [locale, tag, want] of [['zh_TW.UTF-8', 'zh-TW', 'zh'], ['ja_JP.UTF-8', 'ja', 'en'], ['en_GB.UTF-8', 'en-GB', 'en']]) {
    test(`${tag} gives ${want}`, async () => {
      const app = await launchWithLocale(locale);
      try {
        const notebook = await app.page('notebook');
        // The page applies its language after the last space is restored,
        // right before it mounts the first view.
        await notebook.waitForFunction(() => document.querySelector('#view > *'));
        assert.equal(await notebook.evaluate(() => navigator.language), tag);
        assert.deepEqual(await language(notebook), { current: want, choice: 'auto', lang: want });
      } finally {
        await app.stop();
      }
    });
  }
});

// Before any page script: record the root's theme marks when the first
// style sheet enters the document, i.e. what the first paint will use.
function recordFirstPaintMarks() {
  window.__firstPaint = null;
  const observer = new MutationObserver((records) => {
    for (const record of records) {
      for (const node of record.addedNodes) {
        if (window.__firstPaint === null && node.nodeName === 'LINK' && node.rel === 'stylesheet') {
          const root = document.documentElement;
          window.__firstPaint = { theme: root.getAttribute('data-theme'), wm: root.getAttribute('data-wm') };
          observer.disconnect();
        }
      }
    }
  });
  observer.observe(document, { childList: true, subtree: true });
}

function themeOf(page) {
  return page.evaluate(async () => {
    const { themeMode } = await import('/shared/theme.js');
    return { mode: themeMode(), theme: document.documentElement.dataset.theme };
  });
}

function setThemeMode(page, mode) {
  return page.evaluate((m) => import('/shared/theme.js').then((t) => t.setThemeMode(m)), mode);
}

async function waitForTheme(page, theme, what) {
  await waitFor(what, () => page.evaluate((t) => document.documentElement.dataset.theme === t, theme));
}

describe('theme mode', () => {
  let app;
  let notebook;
  let capture;
  let pages;

  before(async () => {
    app = await launchWithLocale('zh_CN.UTF-8');
    notebook = await app.page('notebook');
    await notebook.waitForFunction(() => document.querySelector('#view > *'));
    capture = await app.page('capture');
    pages = [notebook, capture];
    for (const page of pages) await page.addInitScript(recordFirstPaintMarks);
  });
  after(async () => { await app.stop(); });

  const system = (scheme) => Promise.all(pages.map((page) => page.emulateMedia({ colorScheme: scheme })));

  test('with no stored mode and a dark system, the first paint of both windows is dark', async () => {
    await system('dark');
    for (const page of pages) {
      await reloadPage(page);
      assert.equal((await page.evaluate(() => window.__firstPaint)).theme, 'dark');
      assert.deepEqual(await themeOf(page), { mode: 'auto', theme: 'dark' });
    }
  });

  test('a mode chosen in the notebook reaches the capture window at once, without a reload', async () => {
    await mark(capture);
    await setThemeMode(notebook, 'light');
    await waitForTheme(capture, 'light', 'the capture page to turn light');
    assert.deepEqual(await themeOf(capture), { mode: 'light', theme: 'light' });
    assert.deepEqual(await themeOf(notebook), { mode: 'light', theme: 'light' });
    assert.equal(await notebook.evaluate(() => localStorage.getItem('quorvel.theme')), 'light');
    assert.equal(await keptDocument(capture), true);
  });

  test('a fixed mode ignores the system; auto removes the key and follows it again', async () => {
    await setThemeMode(notebook, 'dark');
    await waitForTheme(capture, 'dark', 'the capture page to turn dark');
    await system('light');
    await sleep(200);
    for (const page of pages) assert.deepEqual(await themeOf(page), { mode: 'dark', theme: 'dark' });

    await setThemeMode(notebook, 'auto');
    await waitForTheme(capture, 'light', 'the capture page to follow the light system');
    assert.equal(await notebook.evaluate(() => localStorage.getItem('quorvel.theme')), null);
    await system('dark');
    for (const page of pages) {
      await waitForTheme(page, 'dark', 'both pages to follow the dark system');
      assert.deepEqual(await themeOf(page), { mode: 'auto', theme: 'dark' });
    }
  });

  test('a stored mode other than light or dark counts as auto, at first paint and after', async () => {
    await system('light');
    for (const [stored, mode, theme] of [['Dark', 'auto', 'light'], ['blue', 'auto', 'light'], ['dark', 'dark', 'dark']]) {
      await notebook.evaluate((v) => localStorage.setItem('quorvel.theme', v), stored);
      await reloadPage(notebook);
      assert.equal((await notebook.evaluate(() => window.__firstPaint)).theme, theme, `first paint, stored ${stored}`);
      assert.deepEqual(await themeOf(notebook), { mode, theme }, `stored ${stored}`);
    }
    await notebook.evaluate(() => localStorage.removeItem('quorvel.theme'));
  });

  test('the flat look is the capture document\'s alone, from the stored answer', async () => {
    for (const [stored, want] of [['flat', 'flat'], ['composited', null]]) {
      await capture.evaluate((v) => localStorage.setItem('quorvel.wm', v), stored);
      await reloadPage(capture);
      assert.equal((await capture.evaluate(() => window.__firstPaint)).wm, want, `capture, stored ${stored}`);
    }
    await notebook.evaluate(() => localStorage.setItem('quorvel.wm', 'flat'));
    await reloadPage(notebook);
    assert.equal((await notebook.evaluate(() => window.__firstPaint)).wm, null);
  });
});

describe('the notebook document', () => {
  const markup = fs.readFileSync(path.join(repoRoot, 'src/notebook/notebook.html'), 'utf8');

  test('its marked Chinese texts equal the dictionary, so the first paint is right in Chinese', () => {
    const marks = [...markup.matchAll(/<(\w+)([^>]*)>([^<]*)/g)].flatMap(([, , attrs, text]) => {
      const attr = (name) => (attrs.match(new RegExp(`\\s${name}="([^"]*)"`)) || [])[1];
      return [['data-i18n', text], ['data-i18n-title', attr('title')],
        ['data-i18n-aria-label', attr('aria-label')], ['data-i18n-placeholder', attr('placeholder')]]
        .filter(([name]) => attr(name) !== undefined)
        .map(([name, shown]) => ({ key: attr(name), shown }));
    });
    assert.equal(marks.length, 19);
    for (const { key, shown } of marks) assert.equal(shown, dictionary[key]?.zh, key);
  });

  test('its head: the theme script before any style sheet, the shared sheet before the notebook sheet', () => {
    const order = [...markup.matchAll(/<(script|link)[^>]*(?:src|href)="([^"]+)"/g)].map((m) => m[2]);
    assert.deepEqual(order, ['/theme-mode/prepaint.js', '/notebook/notebook-frame.css', '/vendor/qwebchannel.js',
      '/notebook/notebook.js', '/theme-mode/theme-mode.js', '/theme-mode/theme-mode.css', '/notebook/notebook.css', '/notebook/panels.css']);
    assert.match(markup, /http-equiv="Content-Security-Policy"[^>]*script-src 'self'; style-src 'self'/);
  });
});

describe('the notebook frame, light and dark', () => {
  let app;
  let notebook;

  before(async () => {
    app = await launchWithLocale('zh_CN.UTF-8');
    notebook = await app.page('notebook');
  });
  after(async () => { await app.stop(); });

  function frame() {
    return notebook.evaluate(() => {
      const box = (sel) => {
        const r = document.querySelector(sel).getBoundingClientRect();
        return [Math.round(r.width), Math.round(r.height)];
      };
      const css = (sel, prop) => getComputedStyle(document.querySelector(sel)).getPropertyValue(prop).trim();
      return {
        paper: css('body', 'background-color'),
        ink: css('body', 'color'),
        scheme: css(':root', 'color-scheme'),
        sidebar: box('.sidebar'),
        buttons: ['#win-min', '#win-max', '#win-close'].map(box),
        spaceEntry: css('#space-entry', 'display'),
        border: getComputedStyle(document.body, '::after').getPropertyValue('border-top-color'),
      };
    });
  }

  test('tokens, sidebar and window buttons in both themes (screenshots)', async () => {
    fs.mkdirSync(screenshotDir, { recursive: true });
    const want = {
      light: { paper: 'rgb(243, 238, 227)', ink: 'rgb(34, 31, 25)', scheme: 'light', border: 'rgba(34, 31, 25, 0.16)' },
      dark: { paper: 'rgb(27, 24, 19)', ink: 'rgb(236, 228, 213)', scheme: 'dark', border: 'rgba(236, 228, 213, 0.2)' },
    };
    for (const theme of ['light', 'dark']) {
      await setThemeMode(notebook, theme);
      const seen = await frame();
      assert.deepEqual(seen, { ...want[theme], sidebar: [172, 680], buttons: [[46, 36], [46, 36], [46, 36]], spaceEntry: 'none' }, theme);
      // The close button's hover look, by a real pointer over it.
      const close = await notebook.evaluate(() => {
        const r = document.getElementById('win-close').getBoundingClientRect();
        return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
      });
      await notebook.mouse.move(close.x, close.y);
      await notebook.screenshot({ path: path.join(screenshotDir, `foundation-notebook-${theme}.png`) });
    }
    await setThemeMode(notebook, 'auto');
  });

  test('a collapsed sidebar keeps only its toggle and gives the width to the main column', async () => {
    await notebook.evaluate(() => document.body.classList.add('sb-collapsed'));
    await notebook.waitForFunction(() => document.querySelector('.sidebar').getBoundingClientRect().width === 36);
    const seen = await notebook.evaluate(() => ({
      shown: [...document.querySelectorAll('.sidebar > *')].filter((el) => el.getBoundingClientRect().width > 0).map((el) => el.id || el.className || el.tagName),
      main: Math.round(document.querySelector('.main-col').getBoundingClientRect().width),
    }));
    assert.deepEqual(seen, { shown: ['sidebar-toggle'], main: 1040 - 36 });
    await notebook.screenshot({ path: path.join(screenshotDir, 'foundation-notebook-collapsed.png') });
    await notebook.evaluate(() => document.body.classList.remove('sb-collapsed'));
  });
});
