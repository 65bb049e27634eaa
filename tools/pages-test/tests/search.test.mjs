// The notebook's search view in the running application: the debounced
// field, the highlighting of the query in hits, the status badges, opening
// a hit where it lives, and the last query across mounts. Screenshots of the
// results in both themes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  invoke, launchApp, recordCommands, screenshotDir, sentCommands, sleep, startDisplay, tempDir, waitFor,
} from '../lib/app.mjs';

let display;
before(async () => { display = await startDisplay(); });
after(() => display.stop());

const idOf = (reply) => {
  assert.equal(reply.ok, true, JSON.stringify(reply));
  return typeof reply.value === 'string' ? reply.value : reply.value.id;
};

async function must(page, name, args) {
  const reply = await invoke(page, name, { spaceId: 'main', ...args });
  assert.equal(reply.ok, true, `${name}: ${JSON.stringify(reply)}`);
  return reply.value;
}

// One item of each status, all containing "alpha" in some letter case.
async function seed(page) {
  const ids = {};
  ids.inbox = idOf(await invoke(page, 'capture_note', { spaceId: 'main', content: 'Alpha plan for the garden, then alpha again' }));
  ids.processed = idOf(await invoke(page, 'capture_note', { spaceId: 'main', content: 'Seeds for ALPHA beds\nsecond line' }));
  await must(page, 'file_note_to_topic', { id: ids.processed, topicId: null, newTitle: '园艺' });
  ids.trashedIdea = idOf(await invoke(page, 'capture_note', { spaceId: 'main', content: 'A trashed alpha idea' }));
  await must(page, 'archive_note', { id: ids.trashedIdea });
  ids.task = idOf(await invoke(page, 'create_task', { spaceId: 'main', title: 'alpha task to do' }));
  ids.trashedTask = idOf(await invoke(page, 'create_task', { spaceId: 'main', title: 'a trashed alpha task' }));
  await must(page, 'archive_task', { id: ids.trashedTask });
  ids.sealed = idOf(await invoke(page, 'create_task', { spaceId: 'main', title: 'sealed alpha work' }));
  await must(page, 'update_task_status', { id: ids.sealed, to: 'done' });
  await must(page, 'seal_task', { id: ids.sealed });
  return ids;
}

// Counts the "search_notes" calls the page sends from now on: every call
// leaves the page through the web channel's transport as one JSON message.
function countSearches(page) {
  return page.evaluate(() => {
    window.__searches = [];
    const transport = window.qt.webChannelTransport;
    if (!transport.__counting) {
      const send = transport.send.bind(transport);
      transport.send = (message) => {
        const text = typeof message === 'string' ? message : JSON.stringify(message);
        if (text.includes('search_notes')) {
          const args = JSON.parse(text).args || [];
          const payload = args.find((a) => typeof a === 'string' && a.includes('"query"'));
          window.__searches.push(payload ? JSON.parse(payload).query : '?');
        }
        return send(message);
      };
      transport.__counting = true;
    }
  });
}
const searchesSent = (page) => page.evaluate(() => window.__searches.slice());

// Mounts a search view of its own into a fresh container; its navigator
// records where it was sent.
function mountDirect(page) {
  return page.evaluate(async () => {
    const { mountSearch } = await import('/notebook/views/search.js');
    if (window.__search) window.__search.unmount();
    let box = document.getElementById('search-box');
    if (!box) {
      box = document.createElement('div');
      box.id = 'search-box';
      document.body.append(box);
    }
    window.__nav = [];
    window.__search = mountSearch(box, { navigate(name) { window.__nav.push(name); } });
  });
}

async function typeQuery(page, text) {
  await page.evaluate(() => {
    const q = document.querySelector('#search-box #q') || document.getElementById('q');
    q.focus();
    q.select();
  });
  await page.keyboard.type(text, { delay: 15 });
}

// Records, from now on, the field's text at each key and the time the page
// took it, ahead of the view's own listeners; Enter too.
function recordKeys(page) {
  return page.evaluate(() => {
    window.__keys = [];
    if (!window.__recordingKeys) {
      document.addEventListener('input', (e) => {
        if (e.target.id === 'q') window.__keys.push({ value: e.target.value, at: performance.now() });
      }, true);
      document.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') window.__keys.push({ enter: true, at: performance.now() });
      }, true);
      window.__recordingKeys = true;
    }
  });
}

// The searches a debounced field may send for the keys it took. A loaded
// machine may deliver keys further apart than the pause, and then the text
// before such a gap is rightly searched too; what must hold whatever the
// load is that no text followed by another key within the pause is ever
// searched, and that the last text is searched once. With the keys close
// together this is exactly one search of the last text.
const PAUSE_MS = 150;
function assertDebounced(keys, searches, last) {
  const mayBeSearched = new Set();
  keys.forEach((key, i) => {
    const next = keys[i + 1];
    if (key.value !== undefined && (!next || next.at - key.at >= PAUSE_MS)) mayBeSearched.add(key.value);
  });
  for (const query of searches) {
    assert.ok(mayBeSearched.has(query),
      `"${query}" was searched although another key came within ${PAUSE_MS} ms: ${JSON.stringify(keys)}`);
  }
  assert.equal(searches.filter((query) => query === last).length, 1, `one search of "${last}": ${JSON.stringify(searches)}`);
  assert.equal(searches[searches.length - 1], last);
}

// The driver's own waits need an engine newer than this one.
const shown = (page, selector) => waitFor(selector, () =>
  page.evaluate((s) => !!document.querySelector(s), selector), 8000, 20);

const hitsShown = (page, root = '#search-box') => page.evaluate((r) =>
  [...document.querySelectorAll(`${r} .hit`)].map((hit) => hit.dataset.id), root);

describe('the search view', () => {
  let app;
  let notebook;
  let ids;

  before(async () => {
    const home = tempDir('qv-search-');
    app = await launchApp(display.display, { dbPath: path.join(home, 'test.sqlite3'), home });
    notebook = await app.page('notebook');
    ids = await seed(notebook);
    await countSearches(notebook);
  });
  after(async () => { await app.stop(); });

  test('highlights every occurrence regardless of case, as text, without overlaps', async () => {
    const cases = [
      { name: 'other letter case', text: 'Alpha beta ALPHA', query: 'alpha', want: [['m', 'Alpha'], ['t', ' beta '], ['m', 'ALPHA']] },
      { name: 'no overlaps, left to right', text: 'aaaaa', query: 'aa', want: [['m', 'aa'], ['m', 'aa'], ['t', 'a']] },
      { name: 'regex characters are literal', text: 'a.b*c (a.b) axb', query: 'a.b', want: [['m', 'a.b'], ['t', '*c ('], ['m', 'a.b'], ['t', ') axb']] },
      { name: 'markup in the text stays text', text: 'x<b>y</b>', query: '<b>', want: [['t', 'x'], ['m', '<b>'], ['t', 'y</b>']] },
      { name: 'CJK', text: '今天买菜，明天也买菜', query: '买菜', want: [['t', '今天'], ['m', '买菜'], ['t', '，明天也'], ['m', '买菜']] },
      { name: 'a letter that grows when lowered keeps the offsets right', text: 'İx ix', query: 'ix', want: [['t', 'İx '], ['m', 'ix']] },
      { name: 'no match', text: 'hello', query: 'xyz', want: [['t', 'hello']] },
      { name: 'line breaks kept', text: 'one\nTwo two', query: 'two', want: [['t', 'one\n'], ['m', 'Two'], ['t', ' '], ['m', 'two']] },
    ];
    const seen = await notebook.evaluate(async (all) => {
      const { renderHighlighted } = await import('/notebook/views/search-highlight.js');
      return all.map(({ text, query }) => {
        const p = document.createElement('p');
        renderHighlighted(p, text, query);
        return [...p.childNodes].map((node) => [node.nodeType === 3 ? 't' : node.nodeName === 'MARK' ? 'm' : node.nodeName,
          node.textContent]);
      });
    }, cases);
    cases.forEach((c, i) => assert.deepEqual(seen[i], c.want, c.name));
  });

  test('typing sends one search 150 ms after the last key; Enter runs at once', async () => {
    await mountDirect(notebook);
    const idle = await notebook.evaluate(() => ({
      clearHidden: document.querySelector('#search-box #clear').hidden,
      big: document.querySelector('#search-box .center .big')?.textContent,
      focused: document.activeElement?.id,
    }));
    assert.equal(idle.clearHidden, true);
    assert.ok(idle.big, 'idle message');
    assert.equal(idle.focused, 'q');

    await notebook.evaluate(() => { window.__searches.length = 0; });
    await recordKeys(notebook);
    await typeQuery(notebook, 'alp');
    assert.equal(await notebook.evaluate(() => document.querySelector('#search-box #clear').hidden), false);
    await waitFor('the results', async () => (await hitsShown(notebook)).length > 0, 5000, 20);
    await sleep(300);
    assertDebounced(await notebook.evaluate(() => window.__keys), await searchesSent(notebook), 'alp');

    // Enter sends at once and the pending run is cancelled: one search of
    // the text, unless the pause had already ended before Enter came.
    await notebook.evaluate(() => { window.__searches.length = 0; });
    await recordKeys(notebook);
    await notebook.keyboard.type('h', { delay: 0 });
    await notebook.keyboard.press('Enter');
    const [typed, enter] = await notebook.evaluate(() => window.__keys);
    assert.ok(enter?.enter, 'Enter reached the page');
    const atEnter = enter.at - typed.at >= PAUSE_MS ? [['alph'], ['alph', 'alph']] : [['alph']];
    const sentAtEnter = await searchesSent(notebook);
    assert.ok(atEnter.some((want) => JSON.stringify(want) === JSON.stringify(sentAtEnter)), JSON.stringify(sentAtEnter));
    await sleep(300);
    assert.deepEqual(await searchesSent(notebook), sentAtEnter);
  });

  test('a reply for a query that is no longer shown is dropped', async () => {
    await mountDirect(notebook);
    await typeQuery(notebook, 'alpha');
    await notebook.keyboard.press('Enter');
    await notebook.keyboard.press('Escape');
    await sleep(400);
    const seen = await notebook.evaluate(() => ({
      value: document.querySelector('#search-box #q').value,
      clearHidden: document.querySelector('#search-box #clear').hidden,
      hits: document.querySelectorAll('#search-box .hit').length,
      idle: !!document.querySelector('#search-box .center .big'),
    }));
    assert.deepEqual(seen, { value: '', clearHidden: true, hits: 0, idle: true });
  });

  test('each status has its badge; the hit shows its text with the query marked, its topics and time', async () => {
    await mountDirect(notebook);
    await typeQuery(notebook, 'ALPHA');
    // On a busy machine the typing pause may end after the first letter:
    // the hits of "A" are six too, so wait until every mark is the whole
    // query.
    await notebook.keyboard.press('Enter');
    await waitFor('six hits of the whole query', () => notebook.evaluate(() => {
      const hits = document.querySelectorAll('#search-box .hit');
      const marks = [...document.querySelectorAll('#search-box .hit-text mark')];
      return hits.length === 6 && marks.length > 0 && marks.every((m) => m.textContent.toLowerCase() === 'alpha');
    }), 5000, 20);
    const badges = {
      inbox: 'search.statusIdeas',
      processed: 'search.statusIdeas',
      archived: 'search.statusTrash',
      task: 'search.statusTask',
      sealed: 'search.statusSealed',
    };
    const seen = await notebook.evaluate(async (keys) => {
      const { translate } = await import('/shared/i18n.js');
      const expected = Object.fromEntries(Object.entries(keys).map(([s, k]) => [s, translate(k)]));
      const count = document.querySelector('#search-box .count').textContent;
      return {
        expected,
        count,
        countWant: translate('search.matchCount', { n: 6 }),
        hits: Object.fromEntries([...document.querySelectorAll('#search-box .hit')].map((hit) => [hit.dataset.id, {
          badge: [hit.querySelector('.badge').className, hit.querySelector('.badge').textContent],
          marks: [...hit.querySelectorAll('.hit-text mark')].map((m) => m.textContent),
          text: hit.querySelector('.hit-text').textContent,
          chips: [...hit.querySelectorAll('.hit-meta .chip')].map((c) => c.textContent),
          time: hit.querySelector('time.hit-time').textContent,
          focusable: hit.tabIndex === 0,
        }])),
      };
    }, badges);
    assert.equal(seen.count, seen.countWant);
    const rows = [
      { id: ids.inbox, status: 'inbox', marks: ['Alpha', 'alpha'], text: 'Alpha plan for the garden, then alpha again' },
      { id: ids.processed, status: 'processed', marks: ['ALPHA'], text: 'Seeds for ALPHA beds\nsecond line', chips: ['园艺'] },
      { id: ids.trashedIdea, status: 'archived', marks: ['alpha'] },
      { id: ids.task, status: 'task', marks: ['alpha'] },
      { id: ids.trashedTask, status: 'archived', marks: ['alpha'] },
      { id: ids.sealed, status: 'sealed', marks: ['alpha'] },
    ];
    for (const row of rows) {
      const hit = seen.hits[row.id];
      assert.ok(hit, `hit ${row.status}`);
      assert.deepEqual(hit.badge, [`badge ${row.status}`, seen.expected[row.status]], row.status);
      assert.deepEqual(hit.marks, row.marks, row.status);
      if (row.text) assert.equal(hit.text, row.text);
      assert.deepEqual(hit.chips, row.chips || [], row.status);
      assert.match(hit.time, /\d/);
      assert.equal(hit.focusable, true);
    }
  });

  test('no hits, and the idle message again after the clear button', async () => {
    await mountDirect(notebook);
    await typeQuery(notebook, 'zzqx');
    await waitFor('no match', () => notebook.evaluate(() =>
      document.querySelector('#search-box .center')?.textContent.includes('zzqx')), 5000, 20);
    await notebook.evaluate(() => document.querySelector('#search-box #clear').click());
    const seen = await notebook.evaluate(() => ({
      value: document.querySelector('#search-box #q').value,
      clearHidden: document.querySelector('#search-box #clear').hidden,
      focused: document.activeElement?.id,
      center: document.querySelector('#search-box .center').textContent.includes('zzqx'),
    }));
    assert.deepEqual(seen, { value: '', clearHidden: true, focused: 'q', center: false });
  });

  test('a hit opens the view that holds it', async () => {
    const opens = [
      { name: 'an idea in the inbox', id: () => ids.inbox, how: 'click', nav: 'inbox' },
      { name: 'a filed idea', id: () => ids.processed, how: 'Enter', nav: 'inbox' },
      { name: 'a task', id: () => ids.task, how: ' ', nav: 'board' },
      { name: 'a sealed task', id: () => ids.sealed, how: 'click', nav: 'board' },
      { name: 'a trashed idea', id: () => ids.trashedIdea, how: 'click', nav: 'inbox' },
      { name: 'a trashed task', id: () => ids.trashedTask, how: 'Enter', nav: 'board' },
    ];
    for (const open of opens) {
      await mountDirect(notebook);
      await typeQuery(notebook, 'alpha');
      // Enter runs the query now: a run the typing pause still held back
      // would replace the hits under the click (and a busy machine may
      // have run a shorter text already), and a hit opened for a query
      // the view no longer shows rightly goes nowhere.
      await notebook.keyboard.press('Enter');
      await waitFor('hits', async () => (await hitsShown(notebook)).length === 6, 5000, 20);
      await notebook.evaluate(([id, how]) => {
        const hit = document.querySelector(`#search-box .hit[data-id="${id}"]`);
        if (how === 'click') hit.click();
        else {
          hit.focus();
          hit.dispatchEvent(new KeyboardEvent('keydown', { key: how, bubbles: true, cancelable: true }));
        }
      }, [open.id(), open.how]);
      const nav = await waitFor(open.name, () => notebook.evaluate(() => (window.__nav.length ? window.__nav : null)), 5000, 20);
      assert.deepEqual(nav, [open.nav], open.name);
    }
    await notebook.evaluate(() => { window.__search.unmount(); window.__search = null; });
  });

  test('through the notebook: a trashed idea opens the inbox trash, and the last query comes back', async () => {
    const nav = (name) => notebook.evaluate((n) => document.querySelector(`.sidebar nav button[data-view="${n}"]`).click(), name);
    await nav('search');
    await shown(notebook, '#view .v-search #q');
    await notebook.evaluate(() => {
      const q = document.querySelector('#view #q');
      q.value = 'alpha';
      q.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await waitFor('hits in the notebook', async () => (await hitsShown(notebook, '#view')).length === 6, 5000, 20);

    await notebook.evaluate((id) => document.querySelector(`#view .hit[data-id="${id}"]`).click(), ids.trashedIdea);
    await shown(notebook, '#view .v-inbox');
    const inbox = await waitFor('the located trashed idea', () => notebook.evaluate(() => {
      const tab = document.querySelector('#view .tab.active');
      const located = document.querySelector('#view .note.just-located');
      return tab && located ? { tab: tab.dataset.tab, archived: located.classList.contains('archived') } : null;
    }), 8000);
    assert.deepEqual(inbox, { tab: 'archived', archived: true });

    await nav('search');
    await shown(notebook, '#view .v-search #q');
    await waitFor('the last query again', async () => (await hitsShown(notebook, '#view')).length === 6, 5000, 20);
    assert.equal(await notebook.evaluate(() => document.querySelector('#view #q').value), 'alpha');
    assert.equal(await notebook.evaluate(() => document.querySelector('#view #clear').hidden), false);
  });

  test('search results in both themes (screenshots)', async () => {
    fs.mkdirSync(screenshotDir, { recursive: true });
    const setTheme = (mode) => notebook.evaluate((m) => import('/shared/theme.js').then((t) => t.setThemeMode(m)), mode);
    await notebook.evaluate(() => document.querySelector('.sidebar nav button[data-view="search"]').click());
    await waitFor('hits', async () => (await hitsShown(notebook, '#view')).length === 6, 5000, 20);
    // The field's focus look and a keyboard-focused hit.
    await notebook.evaluate(() => document.querySelector('#view #q').focus());
    for (const theme of ['light', 'dark']) {
      await setTheme(theme);
      await waitFor(theme, () => notebook.evaluate((t) => document.documentElement.dataset.theme === t, theme));
      await sleep(400);
      await notebook.screenshot({ path: path.join(screenshotDir, `search-results-${theme}.png`) });
    }
    await setTheme('auto');
  });

  test('text typed and left within the typing pause is the query of the next mount', async () => {
    await mountDirect(notebook);
    // Typed, then the view left at once: the pause has not ended, nothing ran.
    await notebook.evaluate(async () => {
      const { mountSearch } = await import('/notebook/views/search.js');
      const q = document.querySelector('#search-box #q');
      q.value = 'garden ';
      q.dispatchEvent(new Event('input', { bubbles: true }));
      window.__search.unmount();
      window.__search = mountSearch(document.getElementById('search-box'), { navigate() {} });
    });
    assert.equal(await notebook.evaluate(() => document.querySelector('#search-box #q').value), 'garden');
    await waitFor('its hit', async () => (await hitsShown(notebook)).join() === ids.inbox, 5000, 20);
  });

  test('many hits: drawn as they scroll, Tab reaches the last, and a run on focus keeps the list and its place', async () => {
    const MANY = 90;
    const made = [];
    for (let i = 0; i < MANY; i++) made.push(idOf(await invoke(notebook, 'capture_note', { spaceId: 'main', content: `harbour note ${i}` })));
    // In the notebook's own view area, which scrolls its list.
    await notebook.evaluate(async () => {
      (await import('/notebook/shell/views.js')).unmountView();
      if (window.__search) window.__search.unmount();
      const { mountSearch } = await import('/notebook/views/search.js');
      window.__search = mountSearch(document.getElementById('view'), { navigate() {} });
    });
    await typeQuery(notebook, 'harbour');
    await notebook.keyboard.press('Enter');
    await shown(notebook, '#view .hit');
    const count = await notebook.evaluate(() => document.querySelector('#view .count').textContent);
    assert.ok(count.includes(String(MANY)), count);
    const drawnAtFirst = (await hitsShown(notebook, '#view')).length;
    assert.ok(drawnAtFirst < MANY, `only the first hits are drawn, not ${drawnAtFirst}`);

    // Tab from the first hit walks every hit in order, the newest first.
    const newestFirst = made.slice().reverse();
    await notebook.evaluate(() => document.querySelector('#view .hit').focus());
    for (let i = 1; i < MANY; i++) {
      await notebook.keyboard.press('Tab');
      assert.equal(await notebook.evaluate(() => document.activeElement.dataset.id), newestFirst[i], `Tab ${i}`);
    }

    // A run on focus with the same reply leaves every node; a changed one
    // draws again where the list was.
    const place = await notebook.evaluate(() => {
      const list = document.querySelector('#view #list');
      list.scrollTop = Math.floor(list.scrollHeight / 2);
      window.__firstHit = list.querySelector('.hit');
      return list.scrollTop;
    });
    // With nothing written since, it does not even search.
    await recordCommands(notebook);
    await notebook.evaluate(() => window.__search.onFocus());
    assert.equal(await notebook.evaluate(() => document.querySelector('#view .hit') === window.__firstHit), true);
    assert.deepEqual((await sentCommands(notebook, ['change_stamp', 'search_notes'])).map((sent) => sent.name), ['change_stamp']);
    await invoke(notebook, 'capture_note', { spaceId: 'main', content: 'harbour note, the newest' });
    await recordCommands(notebook);
    await notebook.evaluate(() => window.__search.onFocus());
    assert.deepEqual((await sentCommands(notebook, ['change_stamp', 'search_notes'])).map((sent) => sent.name),
      ['change_stamp', 'search_notes']);
    const after = await notebook.evaluate(() => {
      const list = document.querySelector('#view #list');
      return { same: list.querySelector('.hit') === window.__firstHit, top: list.scrollTop, count: list.querySelector('.count').textContent };
    });
    assert.equal(after.same, false);
    assert.ok(after.count.includes(String(MANY + 1)), after.count);
    assert.equal(after.top, place);
    await notebook.evaluate(() => { window.__search.unmount(); window.__search = null; });
  });
});
