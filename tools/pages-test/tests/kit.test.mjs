// The notebook's card and view kit, driven in the running application's
// notebook page with its real back end: the compose save, deep link forms,
// the filter bar, card hotkeys, the alias cache, the tag picker, the
// comments panel, dates and task time chips. The shell's mounted view is
// taken down first, so only the kit's own handlers see the keys.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';

import { invoke, launchApp, screenshotDir, startDisplay, tempDir, waitFor } from '../lib/app.mjs';

let display;
let app;
let page;

// A fixed "now": Monday 10 March 2025, 12:00 local time.
const NOW = [2025, 2, 10, 12, 0];

async function installKit() {
  await page.evaluate(async (now) => {
    window.__qv = await import('/ipc/bridge.js');
    const views = await import('/notebook/shell/views.js').catch(() => null);
    if (views && views.unmountView) views.unmountView();
    const names = ['autosize', 'compose', 'deep-link-forms', 'filter-bar', 'card-hotkeys', 'closers',
      'device-alias', 'tag-colors', 'tag-picker', 'comments', 'dates', 'time-chips', 'windowed'];
    const kit = {};
    for (const name of names) Object.assign(kit, await import(`/notebook/kit/${name}.js`));
    kit.spaces = await import('/shared/spaces.js');
    kit.i18n = await import('/shared/i18n.js');
    kit.theme = await import('/shared/theme.js');
    kit.setClockForTests(() => new Date(...now));
    window.__kit = kit;
    // A stage of its own for each test, on top of whatever the shell drew.
    window.__stage = () => {
      document.querySelectorAll('.kit-stage').forEach((old) => old.remove());
      const stage = document.createElement('div');
      stage.className = 'kit-stage';
      document.body.append(stage);
      return stage;
    };
  }, NOW);
}

before(async () => {
  display = await startDisplay();
  const home = tempDir('qv-kit-');
  app = await launchApp(display.display, { dbPath: path.join(home, 'test.sqlite3'), home });
  page = await app.page('notebook');
  await page.setViewportSize({ width: 1040, height: 680 }).catch(() => {});
  await installKit();
});
after(async () => {
  await app.stop();
  display.stop();
});

async function ok(name, args) {
  const answer = await invoke(page, name, args);
  assert.equal(answer.ok, true, `${name}: ${answer.error}`);
  return answer.value;
}

describe('dates and time buckets under a fixed clock', () => {
  // One table of dates against Monday 2025-03-10 12:00; zh and en texts.
  const DAY_LABELS = [
    ['2025-03-10T08:00', '今天', 'Today'],
    ['2025-03-10T00:00', '今天', 'Today'],
    ['2025-03-09T23:30', '昨天', 'Yesterday'],
    ['2025-03-08T01:00', '前天', '2 days ago'],
    ['2025-02-14T10:00', '2月14日', '2/14'],
    ['2025-01-01T00:00', '1月1日', '1/1'],
    ['2024-12-31T10:00', '2024年12月31日', '12/31/2024'],
  ];
  const DUE = [
    // [due, today, label zh, label en, state]
    ['2025-03-10', '2025-03-10', '今天', 'Today', 'today'],
    ['2025-03-11', '2025-03-10', '明天', 'Tomorrow', 'future'],
    ['2025-03-09', '2025-03-10', '昨天', 'Yesterday', 'overdue'],
    ['2025-03-08', '2025-03-10', '逾期 2 天', '2 days overdue', 'overdue'],
    ['2024-12-31', '2025-03-10', '逾期 69 天', '69 days overdue', 'overdue'],
    ['2025-03-12', '2025-03-10', '2 天后', 'In 2 days', 'future'],
    ['2025-03-17', '2025-03-10', '7 天后', 'In 7 days', 'future'],
    ['2025-03-18', '2025-03-10', '3/18', '3/18', 'future'],
    ['2025-03-05', '2025-02-23', '3/5', '3/5', 'future'],
    ['2026-01-05', '2025-03-10', '1/5', '1/5', 'future'],
    // Month and year edges, and a DST weekend in many zones.
    ['2025-02-28', '2025-03-01', '昨天', 'Yesterday', 'overdue'],
    ['2025-01-01', '2024-12-31', '明天', 'Tomorrow', 'future'],
    ['2025-03-31', '2025-03-30', '明天', 'Tomorrow', 'future'],
  ];
  const BUCKETS = [
    ['2025-03-10T00:01', '1d'],
    ['2025-03-11T09:00', '1d'],
    ['2025-03-09T23:59', '7d'],
    ['2025-03-04T00:00', '7d'],
    ['2025-03-03T23:00', 'old'],
    ['2024-03-10T12:00', 'old'],
  ];

  async function texts() {
    return page.evaluate(([dayRows, dueRows, bucketRows]) => {
      const k = window.__kit;
      const local = (text) => new Date(text).getTime();
      return {
        lang: k.i18n.currentLanguage(),
        days: dayRows.map(([time]) => k.dayLabel(local(time))),
        due: dueRows.map(([due, today]) => [k.dueLabel(due, today), k.dueState(due, today)]),
        noneState: k.dueState(null, '2025-03-10'),
        buckets: bucketRows.map(([time]) => k.timeBucket(local(time))),
        inAll: k.inTimeBucket(local('2020-01-01T00:00'), 'all'),
        today: k.todayText(),
        dayKey: k.dayKey(local('2025-03-09T23:59')),
        weekStart: k.weekStart().toString(),
        thisYear: k.fullTimestamp(local('2025-03-09T08:05')),
        otherYear: k.fullTimestamp(local('2024-11-02T19:40')),
        sundayWeek: (() => {
          k.setClockForTests(() => new Date(2025, 2, 16, 23, 0));
          const monday = k.weekStart();
          k.setClockForTests(() => new Date(2025, 2, 10, 0, 0));
          const itself = k.weekStart();
          k.setClockForTests(() => new Date(2025, 2, 10, 12, 0));
          return [monday.getDate(), monday.getHours(), itself.getDate()];
        })(),
      };
    }, [DAY_LABELS, DUE, BUCKETS]);
  }

  function check(got, column) {
    const lang = column === 1 ? 'zh' : 'en';
    assert.equal(got.lang, lang);
    assert.deepEqual(got.days, DAY_LABELS.map((row) => row[column]));
    assert.deepEqual(got.due, DUE.map((row) => [row[column + 1], row[4]]));
    assert.equal(got.noneState, 'none');
    assert.deepEqual(got.buckets, BUCKETS.map((row) => row[1]));
    assert.equal(got.inAll, true);
    assert.equal(got.today, '2025-03-10');
    assert.equal(got.dayKey, '2025-03-09');
    assert.match(got.weekStart, /^Mon Mar 10 2025 00:00:00/);
    assert.deepEqual(got.sundayWeek, [10, 0, 10]);
    // Month as a word, 24-hour hh:mm; the year only for another year.
    if (lang === 'zh') {
      assert.match(got.thisYear, /^3月9日.*08:05$/);
      assert.match(got.otherYear, /^2024年11月2日.*19:40$/);
    } else {
      assert.match(got.thisYear, /^March 9\b.*08:05$/);
      assert.doesNotMatch(got.thisYear, /2025/);
      assert.match(got.otherYear, /^November 2, 2024\b.*19:40$/);
    }
  }

  test('day headings, due labels and states, buckets and timestamps in both languages', async () => {
    const first = await texts();
    check(first, first.lang === 'zh' ? 1 : 2);
    const other = first.lang === 'zh' ? 'en' : 'zh';
    await page.evaluate((lang) => localStorage.setItem('quorvel.lang', lang), other);
    await page.reload();
    await page.waitForFunction(() => document.readyState === 'complete');
    await installKit();
    try {
      check(await texts(), other === 'zh' ? 1 : 2);
    } finally {
      await page.evaluate(() => localStorage.removeItem('quorvel.lang'));
      await page.reload();
      await page.waitForFunction(() => document.readyState === 'complete');
      await installKit();
    }
  });
});

describe('deep link forms', () => {
  test('a link carries space= without an account and acc= with one', async () => {
    const got = await page.evaluate(async () => {
      const k = window.__kit;
      const spaces = [
        { id: 'main', status: { account_id: null } },
        { id: 'team', status: { account_id: 'acc 7/x' } },
      ];
      return {
        plain: k.deepLinkFor(spaces, 'main', 'a b&c'),
        bound: k.deepLinkFor(spaces, 'team', 'I1'),
        unlisted: k.deepLinkFor(spaces, 'gone', 'I2'),
        live: await k.buildDeepLink('01ITEM'),
      };
    });
    assert.deepEqual(got, {
      plain: 'quorvel://open?space=main&item=a%20b%26c',
      bound: 'quorvel://open?acc=acc%207%2Fx&item=I1',
      unlisted: 'quorvel://open?space=gone&item=I2',
      live: 'quorvel://open?space=main&item=01ITEM',
    });
  });

  test('parse accepts only quorvel://open with an item', async () => {
    const CASES = [
      ['quorvel://open?space=main&item=01ABC', { space: 'main', item: '01ABC' }],
      ['quorvel://open?acc=A%2F1&item=x%20y', { acc: 'A/1', item: 'x y' }],
      ['  quorvel://open?item=Z  ', { item: 'Z' }],
      ['quorvel://open/?item=Z', { item: 'Z' }],
      ['quorvel://open?space=main', null],
      ['quorvel://open?space=main&item=', null],
      ['quorvel://other?item=Z', null],
      ['https://open?item=Z', null],
      ['quorvel:open?item=Z', null],
      ['just text', null],
      ['', null],
    ];
    const got = await page.evaluate((cases) => cases.map(([text]) => window.__kit.parseDeepLink(text)), CASES);
    assert.deepEqual(got, CASES.map((row) => row[1]));
    // Built links parse back.
    const round = await page.evaluate(() => {
      const k = window.__kit;
      return k.parseDeepLink(k.deepLinkFor([{ id: 's', status: { account_id: 'A' } }], 's', 'it&em'));
    });
    assert.deepEqual(round, { acc: 'A', item: 'it&em' });
  });
});

describe('filter bar', () => {
  // Topics: P with children P/a and P/b/c; titles with their only "/" at an
  // edge are never children; Q has a hidden (count 0) parent role.
  const TOPICS = [
    { id: 'p', title: 'P', color: '#c0563f', kind: 'area' },
    { id: 'pa', title: 'P/a', color: null, kind: 'area' },
    { id: 'pbc', title: 'P/b/c', color: null, kind: 'goal' },
    { id: 'lead', title: '/x', color: null, kind: null },
    { id: 'trail', title: 'P/', color: null, kind: null },
    { id: 'q', title: 'Q', color: null, kind: null },
    { id: 'qz', title: 'Q/z', color: null, kind: null },
    { id: 'idle', title: 'Idle', color: null, kind: null },
  ];
  const t = (...ids) => ids.map((id) => TOPICS.find((topic) => topic.id === id));
  const ITEMS = [
    { id: 1, text: 'Alpha note', topics: t('p') },
    { id: 2, text: 'beta', topics: t('pa', 'p') },
    { id: 3, text: 'Gamma', topics: t('pbc') },
    { id: 4, text: 'delta ALPHA', topics: [] },
    { id: 5, text: 'eps', topics: t('lead', 'trail') },
    { id: 6, text: 'zeta', topics: t('qz') },
  ];

  // Draws the pills for `filter` and reads them back.
  function pills(filter, { clicks = [], caret = null } = {}) {
    return page.evaluate(([topics, items, start, clickList, caretOf]) => {
      const k = window.__kit;
      const stage = window.__stage();
      const bar = document.createElement('div');
      bar.className = 'tf-row';
      stage.append(bar);
      const filter = { ...start, topics: [...start.topics] };
      const history = [];
      const draw = () => k.topicPills(bar, items, topics, filter, () => {
        history.push([...filter.topics]);
        draw();
      });
      draw();
      if (caretOf) bar.querySelector(`[data-topic-id="${caretOf}"] .tf-caret`).click();
      for (const [id, ctrl] of clickList) {
        const target = bar.querySelector(id === 'all' || id === 'none' ? `[data-topic="${id}"]` : `[data-topic-id="${id}"]`);
        target.dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: ctrl }));
      }
      const shown = [...bar.querySelectorAll('.tf-pill')].map((pill) => ({
        id: pill.dataset.topicId || pill.dataset.topic,
        label: pill.querySelector('.tf-label').textContent,
        n: Number(pill.querySelector('.tf-n').textContent),
        child: pill.classList.contains('child') ? pill.dataset.parent : null,
        hidden: pill.classList.contains('hidden'),
        active: pill.classList.contains('active'),
        caret: pill.querySelector('.tf-caret') ? pill.querySelector('.tf-caret').textContent : null,
      }));
      return { shown, history, topics: filter.topics };
    }, [TOPICS, ITEMS, filter, clicks, caret]);
  }

  test('without a kind, topics group under their parents; edge slashes never make a child', async () => {
    const { shown } = await pills({ kind: 'all', topics: [], text: '' });
    const brief = shown.map(({ id, label, n, child, hidden, caret }) => [id, label, n, child, hidden, caret]);
    const all = await page.evaluate(() => window.__kit.i18n.translate('filter.all'));
    const none = await page.evaluate(() => window.__kit.i18n.translate('filter.none'));
    assert.deepEqual(brief, [
      ['all', all, 6, null, false, null],
      ['none', none, 1, null, false, null],
      ['p', 'P', 2, null, false, '▸'],
      ['pa', 'a', 1, 'p', true, null],
      ['pbc', 'b/c', 1, 'p', true, null],
      ['lead', '/x', 1, null, false, null],
      ['trail', 'P/', 1, null, false, null],
      // Q is carried by no item: its shown child stands alone with its full title.
      ['qz', 'Q/z', 1, null, false, null],
    ]);
  });

  test('the caret expands and collapses a group; a chosen child keeps it open', async () => {
    const expanded = await pills({ kind: 'all', topics: [], text: '' }, { caret: 'p' });
    assert.deepEqual(expanded.shown.filter((pill) => pill.child).map((pill) => pill.hidden), [false, false]);
    assert.equal(expanded.shown.find((pill) => pill.id === 'p').caret, '▾');
    assert.deepEqual(expanded.history, [], 'the caret selects nothing');
    // The user's expansion is page state: a later draw is still open; the caret closes it again.
    const again = await pills({ kind: 'all', topics: [], text: '' }, { caret: 'p' });
    assert.deepEqual(again.shown.filter((pill) => pill.child).map((pill) => pill.hidden), [true, true]);
    const chosenKid = await pills({ kind: 'all', topics: ['pbc'], text: '' });
    assert.deepEqual(chosenKid.shown.filter((pill) => pill.child).map((pill) => [pill.id, pill.hidden, pill.active]),
      [['pa', false, false], ['pbc', false, true]]);
  });

  test('click rules as a table of click sequences', async () => {
    const CASES = [
      // [start topics, clicks [id, ctrl], selections after each click]
      [[], [['p', false]], [['p']]],
      [['p'], [['p', false]], [[]]],
      [['p', 'pa'], [['pa', false]], [['pa']]],
      [['none'], [['p', true], ['p', true]], [['p'], []]],
      [['p'], [['pa', true], ['none', false], ['none', false]], [['p', 'pa'], ['none'], []]],
      [['p', 'pa'], [['all', false]], [[]]],
      [['none', 'p'], [['none', false]], [[]]],
    ];
    for (const [start, clicks, want] of CASES) {
      const { history } = await pills({ kind: 'all', topics: start, text: '' }, { clicks });
      assert.deepEqual(history, want, `from ${JSON.stringify(start)} clicking ${JSON.stringify(clicks)}`);
    }
  });

  test('a kind narrows the pills, their counts and the filter; a vanished kind falls back', async () => {
    const { shown } = await pills({ kind: 'area', topics: [], text: '' });
    assert.deepEqual(shown.map(({ id, label, n }) => [id, label, n]), [
      ['all', shown[0].label, 2], ['p', 'P', 2], ['pa', 'P/a', 1]]);
    const got = await page.evaluate(([topics, items]) => {
      const k = window.__kit;
      const stage = window.__stage();
      const kinds = document.createElement('div');
      stage.append(kinds);
      const filter = { kind: 'all', topics: ['pbc', 'none'], text: '' };
      k.kindPills(kinds, items, topics, filter, () => {});
      const pills = [...kinds.querySelectorAll('.kind-pill')].map((pill) =>
        [pill.dataset.kind, pill.querySelector('.tf-n') ? Number(pill.querySelector('.tf-n').textContent) : null]);
      kinds.querySelector('[data-kind="goal"]').click();
      const afterClick = { ...filter };
      const apply = (f) => k.applyFilter(items, { kind: 'all', topics: [], text: '', ...f }, (item) => item.text, topics)
        .map((item) => item.id);
      const consistent = (f, list) => {
        const copy = { kind: 'all', text: '', ...f };
        k.dropVanishedTopics(copy, list);
        k.keepKindConsistent(copy, list);
        return [copy.kind, copy.topics];
      };
      const noKinds = document.createElement('div');
      noKinds.textContent = 'stale';
      k.kindPills(noKinds, items, topics.map((topic) => ({ ...topic, kind: null })), filter, () => {});
      return {
        pills,
        afterClick,
        noKindsEmpty: noKinds.childNodes.length === 0,
        applied: [
          apply({ kind: 'area' }),
          apply({ topics: ['none'] }),
          apply({ topics: ['pa', 'none'] }),
          apply({ text: '  alpha ' }),
          apply({ kind: 'area', text: 'alpha' }),
          apply({ text: '   ' }),
        ],
        consistent: [
          consistent({ kind: 'gone', topics: ['p'] }, topics),
          consistent({ kind: 'area', topics: ['p', 'pbc', 'none'] }, topics),
          consistent({ topics: ['p', 'vanished', 'none'] }, topics),
        ],
        sole: [k.soleTopic({ topics: ['p'] }), k.soleTopic({ topics: ['none'] }), k.soleTopic({ topics: ['p', 'q'] })],
        names: k.chosenTopicNames({ topics: ['none', 'p', 'vanished'] }, topics),
        active: [k.filterActive(k.newFilter()), k.filterActive({ kind: 'all', topics: [], text: ' x ' }),
          k.filterActive({ kind: 'all', topics: [], text: '   ' })],
      };
    }, [TOPICS, ITEMS]);
    assert.deepEqual(got.pills, [['all', null], ['area', 2], ['goal', 1]]);
    assert.deepEqual(got.afterClick, { kind: 'goal', topics: [], text: '' });
    assert.equal(got.noKindsEmpty, true);
    assert.deepEqual(got.applied, [[1, 2], [4], [2, 4], [1, 4], [1], [1, 2, 3, 4, 5, 6]]);
    assert.deepEqual(got.consistent, [['all', ['p']], ['area', ['p']], ['all', ['p', 'none']]]);
    assert.deepEqual(got.sole, ['p', null, null]);
    const [none, that] = await page.evaluate(() =>
      ['filter.none', 'filter.thatTag'].map((key) => window.__kit.i18n.translate(key)));
    assert.deepEqual(got.names, [none, 'P', that]);
    assert.deepEqual(got.active, [false, true, false]);
  });

  test('time pills count the buckets; the text filter waits, Escape clears then leaves', async () => {
    const got = await page.evaluate(async () => {
      const k = window.__kit;
      const stage = window.__stage();
      const row = document.createElement('div');
      stage.append(row);
      const at = (text) => ({ created_at: new Date(text).toISOString() });
      const items = [at('2025-03-10T09:00'), at('2025-03-08T09:00'), at('2025-03-05T09:00'), at('2025-01-01T09:00')];
      let picked = null;
      k.timePills(row, items, (item) => item.created_at, '7d', (bucket) => { picked = bucket; });
      const pills = [...row.querySelectorAll('.tf-pill')].map((pill) =>
        [pill.dataset.bucket, Number(pill.querySelector('.tf-n').textContent), pill.classList.contains('active')]);
      row.querySelector('[data-bucket="old"]').click();

      const input = document.createElement('input');
      stage.append(input);
      const filter = { kind: 'all', topics: [], text: 'old' };
      let changes = 0;
      const stop = k.textFilter(input, filter, () => { changes += 1; }, { debounceMs: 40 });
      const shownFirst = input.value;
      input.value = 'ab';
      input.dispatchEvent(new Event('input'));
      input.value = 'abc';
      input.dispatchEvent(new Event('input'));
      const beforePause = changes;
      await new Promise((resolve) => setTimeout(resolve, 120));
      const afterPause = changes;
      input.focus();
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
      const cleared = [input.value, filter.text, changes, document.activeElement === input];
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
      const left = document.activeElement !== input;
      stop();
      return { pills, picked, shownFirst, beforePause, afterPause, text: 'abc', cleared, left };
    });
    assert.deepEqual(got.pills, [['all', 4, false], ['1d', 1, false], ['7d', 2, true], ['old', 1, false]]);
    assert.equal(got.picked, 'old');
    assert.equal(got.shownFirst, 'old');
    assert.equal(got.beforePause, 0);
    assert.equal(got.afterPause, 1);
    assert.deepEqual(got.cleared, ['', '', 2, true]);
    assert.equal(got.left, true);
  });

  test('screenshots of a filter bar, light and dark', async () => {
    for (const mode of ['light', 'dark']) {
      await page.evaluate(([topics, items, theme]) => {
        const k = window.__kit;
        k.theme.setThemeMode(theme);
        const stage = window.__stage();
        stage.classList.add('kit-shot');
        const bar = document.createElement('div');
        bar.className = 'time-filter';
        const times = document.createElement('div');
        times.className = 'tf-row';
        const kinds = document.createElement('div');
        kinds.className = 'tf-row';
        const tops = document.createElement('div');
        tops.className = 'tf-row';
        bar.append(times, kinds, tops);
        stage.append(bar);
        const dated = items.map((item, i) => ({ ...item, created_at: new Date(2025, 2, 10 - i * 2).toISOString() }));
        const filter = { kind: 'all', topics: ['pa'], text: '' };
        k.timePills(times, dated, (item) => item.created_at, 'all', () => {});
        k.kindPills(kinds, dated, topics, filter, () => {});
        k.topicPills(tops, dated, topics, filter, () => {});
        stage.style.position = 'fixed';
        stage.style.left = '0';
        stage.style.top = '0';
        stage.style.right = '0';
        stage.style.padding = '16px';
        stage.style.zIndex = '50';
        stage.style.background = 'var(--bg, Canvas)';
      }, [TOPICS, ITEMS, mode]);
      await page.screenshot({ path: path.join(screenshotDir, `kit-filter-bar-${mode}.png`), clip: { x: 0, y: 0, width: 1000, height: 180 } });
    }
    await page.evaluate(() => window.__kit.theme.setThemeMode('system'));
  });
});

describe('a long list drawn in a window', () => {
  const COUNT = 2000;
  // A scroller of ten rows' height over COUNT rows of 30 px; the window's
  // state after each step: the run drawn, in order, and what it let go of.
  async function setup({ heldRow = null } = {}) {
    await page.evaluate(([count, keep]) => {
      const stage = window.__stage();
      const scroller = document.createElement('div');
      scroller.style.cssText = 'width: 300px; height: 300px; overflow: auto; flex: none;';
      stage.append(scroller);
      const items = Array.from({ length: count }, (_, i) => i);
      window.__forgot = [];
      window.__list = window.__kit.windowedList(scroller, items, (item) => {
        const row = document.createElement('div');
        row.className = 'win-row';
        row.tabIndex = -1;
        // Cards off screen are neither laid out nor painted, as the board's.
        row.style.cssText = 'height: 30px; content-visibility: auto; contain-intrinsic-size: auto 30px;';
        row.dataset.i = String(item);
        return row;
      }, {
        root: scroller,
        forget: (item) => window.__forgot.push(item),
        held: (node) => node.dataset.i === String(keep),
      });
      window.__scroller = scroller;
    }, [COUNT, heldRow]);
  }
  const state = () => page.evaluate(() => {
    const drawn = Array.from(window.__scroller.querySelectorAll('.win-row'), (row) => Number(row.dataset.i));
    const { above, below } = window.__list.undrawn((item) => item);
    return { drawn, span: window.__list.span(), before: above.length, rest: below.length,
      forgot: window.__forgot.length, top: window.__scroller.scrollTop };
  });
  const run = (from, to) => Array.from({ length: to - from }, (_, i) => from + i);
  // Scrolls (the wheel or a jump, in steps of `by` px; Infinity: to the end)
  // until row `aim` is drawn and in view.
  const scrollTo = (aim, by) => page.evaluate(async ([target, step]) => {
    const scroller = window.__scroller;
    const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    for (let frames = 0; frames < 5000; frames++) {
      const row = scroller.querySelector(`.win-row[data-i="${target}"]`);
      const box = row && row.getBoundingClientRect();
      const view = scroller.getBoundingClientRect();
      if (box && box.top >= view.top && box.bottom <= view.bottom) return;
      const down = !row || box.top > view.top;
      const upward = row ? !down : Number(scroller.querySelector('.win-row').dataset.i) > target;
      if (step === null) scroller.scrollTop = upward ? 0 : scroller.scrollHeight;
      else scroller.scrollTop += upward ? -step : step;
      await frame();
    }
    const rows = scroller.querySelectorAll('.win-row');
    throw new Error(`row ${target} never came into view ${rows.length} ${rows[0].dataset.i} ${JSON.stringify(window.__list.span())} ${scroller.scrollTop} ${scroller.scrollHeight} end ${scroller.querySelector(".win-end").getBoundingClientRect().top} ${scroller.querySelector(".win-end").hidden} view ${scroller.getBoundingClientRect().bottom} start ${scroller.querySelector(".win-start").hidden}`);
  }, [aim, by === Infinity ? null : by]);

  test('scrolling to either end, by wheel or by jumps, holds only the rows around the view', async () => {
    for (const by of [90, Infinity]) {
      await setup();
      const opened = await state();
      assert.deepEqual(opened.drawn, run(0, opened.span.to), 'the first rows are drawn, from the top');
      assert.ok(opened.span.to < 100, `${opened.span.to} rows drawn at once`);
      // Read at the very end of what is drawn, the list draws the next
      // batches, not on to its end.
      const grown = await page.evaluate(async () => {
        const scroller = window.__scroller;
        for (let frames = 0; frames < 10; frames++) {
          scroller.scrollTop = scroller.scrollHeight;
          await new Promise((resolve) => requestAnimationFrame(resolve));
        }
        return window.__list.span().to;
      });
      assert.ok(grown < 1000, `${grown} rows drawn after ten jumps to the end of what is drawn`);

      await scrollTo(COUNT - 1, by);
      const atEnd = await state();
      // Six screens behind the view, the margin and a few batches ahead of it.
      assert.ok(atEnd.drawn.length < 300, `${atEnd.drawn.length} rows held at the end (steps of ${by})`);
      assert.deepEqual(atEnd.drawn, run(atEnd.span.from, COUNT), 'the rows held are one run, in order, to the end');
      assert.equal(atEnd.before + atEnd.drawn.length + atEnd.rest, COUNT);
      assert.equal(atEnd.forgot, atEnd.before, 'each row let go of is told once');

      await scrollTo(0, by);
      const back = await state();
      assert.deepEqual(back.drawn.slice(0, 3), [0, 1, 2]);
      assert.equal(back.top, 0);
      assert.deepEqual(back.drawn, run(0, back.span.to));
      assert.ok(back.drawn.length < 300, `${back.drawn.length} rows held back at the top`);
    }
  });

  test('a row drawn far off opens the window around it; rows that must stay drawn are not let go of', async () => {
    await setup();
    await page.evaluate(() => window.__list.ensure(1500));
    const far = await state();
    assert.ok(far.span.from <= 1500 && far.span.to > 1500, `row 1500 is in the run ${JSON.stringify(far.span)}`);
    assert.deepEqual(far.drawn, run(far.span.from, far.span.to));
    assert.equal(far.forgot, 40, 'the first rows went');
    // From there the run grows upwards as the rows above come into view.
    await scrollTo(1400, 90);
    const up = await state();
    assert.deepEqual(up.drawn, run(up.span.from, up.span.to));
    assert.ok(up.span.from <= 1400);

    // Scrolling on past a focused row, or a held one, keeps the run whole from it.
    for (const [name, options, stays] of [['focused', {}, 3], ['held', { heldRow: 5 }, 5]]) {
      await setup(options);
      if (name === 'focused') await page.evaluate(() => window.__scroller.querySelector('.win-row[data-i="3"]').focus({ preventScroll: true }));
      await scrollTo(1000, 300);
      const kept = await state();
      assert.equal(kept.span.from, stays, `the ${name} row and the run after it stay`);
      assert.deepEqual(kept.drawn, run(stays, kept.span.to));
    }
  });
});

describe('card hotkeys', () => {
  afterEach(() => page.evaluate(() => {
    if (window.__hk) window.__hk.destroy();
    window.__hk = null;
  }));

  async function setup() {
    await page.evaluate(() => {
      const k = window.__kit;
      const stage = window.__stage();
      const hk = k.cardHotkeys({ feedbackMs: 30 });
      window.__hk = hk;
      window.__ran = [];
      window.__suspended = new Set();
      window.__cards = ['a', 'b', 'c'].map((name) => {
        const card = document.createElement('div');
        card.className = 'card';
        card.textContent = 'card ' + name;
        card.dataset.name = name;
        stage.append(card);
        const { menu } = hk.register(card, () => [
          { label: 'Edit ' + name, key: 'E', run: () => window.__ran.push('E' + name) },
          { label: 'Copy ' + name, key: 'C', feedback: async () => 'copied ' + name },
          { label: 'Delete ' + name, key: 'D', danger: true, run: () => window.__ran.push('D' + name) },
        ], () => window.__suspended.has(name));
        card.append(menu());
        return card;
      });
      const input = document.createElement('input');
      input.className = 'kit-input';
      stage.append(input);
    });
  }
  // Presses keys on the document and reports the active card, the menu and the runs.
  const press = (keys) => page.evaluate((list) => {
    for (const key of list) {
      if (key === '<focus>') document.querySelector('.kit-input').focus();
      else if (key === '<blur>') document.querySelector('.kit-input').blur();
      else if (key.startsWith('<suspend ')) window.__suspended.add(key.slice(9, -1));
      else if (key.startsWith('<hover ')) {
        window.__cards.find((card) => card.dataset.name === key.slice(7, -1)).dispatchEvent(new MouseEvent('mouseenter'));
      } else if (key.startsWith('<menu ')) {
        window.__cards.find((card) => card.dataset.name === key.slice(6, -1)).querySelector('.hk-btn').click();
      } else {
        const ctrl = key.startsWith('^');
        document.dispatchEvent(new KeyboardEvent('keydown', { key: ctrl ? key.slice(1) : key, ctrlKey: ctrl, bubbles: true, cancelable: true }));
      }
    }
    const active = document.querySelector('.card.is-active');
    return {
      active: active ? active.dataset.name : null,
      menu: document.querySelector('.hk-menu') ? [...document.querySelectorAll('.hk-menu .hk-item')].map((item) => item.dataset.key + (item.classList.contains('danger') ? '!' : '')) : null,
      ran: window.__ran,
    };
  }, keys);

  test('keys map to actions as a table; typing and suspension stop them', async () => {
    const CASES = [
      [['ArrowDown'], 'a', []],
      [['ArrowUp'], 'c', []],
      [['ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowDown'], 'c', []],
      [['ArrowDown', 'ArrowUp', 'ArrowUp'], 'a', []],
      [['ArrowDown', 'e'], 'a', ['Ea']],
      [['ArrowDown', 'ArrowDown', 'd'], 'b', ['Db']],
      [['ArrowDown', 'x'], 'a', []],
      [['ArrowDown', '^e'], 'a', []],
      [['ArrowDown', '<focus>', 'e', '<blur>'], 'a', []],
      [['<suspend a>', 'ArrowDown', 'e'], 'a', []],
      [['<hover b>', 'e'], 'b', ['Eb']],
    ];
    for (const [keys, active, ran] of CASES) {
      await setup();
      const got = await press(keys);
      assert.deepEqual([got.active, got.ran], [active, ran], keys.join(' '));
      await page.evaluate(() => window.__hk.destroy());
    }
  });

  test('with a menu open, arrows and hovering do nothing and a letter runs the menu card\'s action', async () => {
    await setup();
    let got = await press(['<hover b>', '<menu b>']);
    assert.deepEqual(got.menu, ['E', 'C', 'D!']);
    got = await press(['ArrowDown', '<hover c>']);
    assert.equal(got.active, 'b');
    assert.notEqual(got.menu, null);
    got = await press(['d']);
    assert.deepEqual([got.menu, got.ran], [null, ['Db']]);
    // "/" opens the active card's menu, Escape closes it.
    got = await press(['/']);
    assert.deepEqual(got.menu, ['E', 'C', 'D!']);
    got = await press(['Escape']);
    assert.equal(got.menu, null);
    // A feedback item shows its text, then the menu closes by itself.
    await press(['<menu a>']);
    const label = await page.evaluate(async () => {
      document.querySelector('.hk-menu [data-key="C"]').click();
      await new Promise((resolve) => setTimeout(resolve, 10));
      return document.querySelector('.hk-menu [data-key="C"] .hk-label').textContent;
    });
    assert.equal(label, 'copied a');
    await waitFor('the menu to close', () => page.evaluate(() => !document.querySelector('.hk-menu')), 2000, 20);
    // reset forgets the cards: arrows reach nobody.
    await page.evaluate(() => window.__hk.reset());
    got = await press(['ArrowDown']);
    assert.equal(got.active, null);
  });
});

describe('view hotkeys and the outside closer', () => {
  test('single keys outside typing; Escape or an outside press closes, overlays do not', async () => {
    const got = await page.evaluate(() => {
      const k = window.__kit;
      const stage = window.__stage();
      const box = document.createElement('div');
      const inside = document.createElement('button');
      box.append(inside);
      const overlay = document.createElement('div');
      overlay.className = 'cm-overlay';
      const outside = document.createElement('div');
      stage.append(box, overlay, outside);
      const input = document.createElement('input');
      stage.append(input);
      const runs = [];
      const stopKeys = k.viewHotkeys([{ key: 'n', run: () => runs.push('n') }]);
      const key = (name, opts = {}) => document.dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true, ...opts }));
      key('N');
      key('n', { ctrlKey: true });
      input.focus();
      key('n');
      input.blur();
      key('n');
      stopKeys();
      key('n');
      let closed = 0;
      k.outsideCloser(box, () => { closed += 1; });
      const press = (target) => target.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
      press(inside);
      press(overlay);
      const afterInside = closed;
      press(outside);
      press(outside);
      const afterOutside = closed;
      k.outsideCloser(box, () => { closed += 10; });
      const escape = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
      document.dispatchEvent(escape);
      return { runs, afterInside, afterOutside, closed, prevented: escape.defaultPrevented };
    });
    assert.deepEqual(got, { runs: ['n', 'n'], afterInside: 0, afterOutside: 1, closed: 11, prevented: true });
  });
});

describe('device alias cache', () => {
  test('aliases, the noted-on chip and comment author labels', async () => {
    const other = '01ARZ3NDEKTSV4RRFFQ69G5FAV';
    const bare = '01BX5ZZKBKACTAV9WEVGEMMVRZ';
    await ok('set_device_alias', { spaceId: 'main', deviceId: other, alias: 'Laptop' }).catch(async () => {
      await ok('set_device_alias', { spaceId: 'main', id: other, alias: 'Laptop' });
    });
    const got = await page.evaluate(async ([otherId, bareId]) => {
      const k = window.__kit;
      await k.loadAliases('main');
      const me = (await window.__qv.invoke('device_identity', { spaceId: 'main' })).this_device;
      const chip = k.notedOnChip('main', otherId);
      return {
        signature: JSON.parse(k.signature('main')),
        me,
        foreignSignature: k.signature('elsewhere'),
        alias: [k.aliasOf('main', otherId), k.aliasOf('main', me), k.aliasOf('main', null), k.aliasOf('elsewhere', otherId)],
        chip: chip ? [chip.className, chip.textContent, chip.title] : null,
        noChip: [k.notedOnChip('main', me), k.notedOnChip('main', bareId), k.notedOnChip('main', null)],
        authors: [k.commentAuthorLabel('main', null), k.commentAuthorLabel('main', me), k.commentAuthorLabel('main', otherId),
          k.commentAuthorLabel('main', bareId), k.commentAuthorLabel('elsewhere', otherId)],
        texts: [k.i18n.translate('identity.authorUnknown'), k.i18n.translate('identity.notedOn', { name: 'Laptop' })],
      };
    }, [other, bare]);
    assert.deepEqual(got.signature, [got.me, [[other, 'Laptop']]]);
    assert.equal(got.foreignSignature, '');
    assert.deepEqual(got.alias, ['Laptop', null, null, null]);
    assert.deepEqual(got.chip, ['sig-chip', 'Laptop', got.texts[1]]);
    assert.deepEqual(got.noChip, [null, null, null]);
    assert.deepEqual(got.authors, [got.texts[0], null, 'Laptop', bare.slice(0, 6), null]);
  });
});

describe('tag picker', () => {
  const TOPICS = [{ id: 't1', title: 'Alpha' }, { id: 't2', title: 'Beta' }, { id: 't3', title: 'alphabet' }];

  // Types `text` into a fresh picker (item has t1), then reads the choices; with `enter`, presses Enter.
  const run = (topics, text, enter = false, keepOpen = false) => page.evaluate(async ([all, typed, pressEnter, keep]) => {
    const k = window.__kit;
    const stage = window.__stage();
    const calls = [];
    const have = new Set(['t1']);
    k.tagPicker(stage, {
      allTopics: all,
      have,
      keepOpen: keep,
      onPick: async (id) => { calls.push(['pick', id]); have.add(id); },
      onCreate: async (title) => { calls.push(['create', title]); },
    });
    const input = stage.querySelector('input.topic-search');
    const focused = document.activeElement === input;
    input.value = typed;
    input.dispatchEvent(new Event('input'));
    if (pressEnter) input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await new Promise((resolve) => setTimeout(resolve, 0));
    const read = () => [...stage.querySelectorAll('.topic-choices > *')].map((node) =>
      (node.classList.contains('create') ? '+' : node.classList.contains('topic-hint') ? '~' : '') + node.textContent);
    return { choices: read(), calls, focused, spell: input.spellcheck };
  }, [topics, text, enter, keepOpen]);

  test('filter, create and the hints as a table', async () => {
    const [allAdded, first, createAlp, createNew] = await page.evaluate(() => {
      const tr = window.__kit.i18n.translate;
      return [tr('tagPicker.allAdded'), tr('tagPicker.first'), tr('tagPicker.create', { name: 'alp' }), tr('tagPicker.create', { name: 'New' })];
    });
    const CASES = [
      [TOPICS, '', ['Beta', 'alphabet']],
      [TOPICS, '  alp ', ['alphabet', '+' + createAlp]],
      [TOPICS, 'ALPHA', ['alphabet']],
      [TOPICS, 'alpha', ['alphabet']],
      [TOPICS, 'New', ['+' + createNew]],
      [[{ id: 't1', title: 'Alpha' }], '', ['~' + allAdded]],
      [[{ id: 't1', title: 'Alpha' }], 'alpha', ['~' + allAdded]],
      [[], '', ['~' + first]],
    ];
    for (const [topics, text, want] of CASES) {
      const got = await run(topics, text);
      assert.deepEqual(got.choices, want, JSON.stringify(text));
      assert.equal(got.focused, true);
      assert.equal(got.spell, false);
    }
  });

  test('Enter picks an exact title, creates a new one, and skips one the item has', async () => {
    const CASES = [
      ['beta', [['pick', 't2']]],
      [' ALPHABET ', [['pick', 't3']]],
      ['alpha', []],
      ['Zed', [['create', 'Zed']]],
      ['   ', []],
    ];
    for (const [text, want] of CASES) {
      assert.deepEqual((await run(TOPICS, text, true)).calls, want, JSON.stringify(text));
    }
    // keepOpen recomputes after the pick: the picked topic leaves the choices.
    const kept = await run(TOPICS, 'beta', true, true);
    const allAdded = await page.evaluate(() => window.__kit.i18n.translate('tagPicker.allAdded'));
    assert.deepEqual(kept.choices, ['~' + allAdded]);
    assert.deepEqual(kept.calls, [['pick', 't2']]);
  });
});

describe('compose helper save', () => {
  // The page only needs to be "in" another space while a reply is on its
  // way; this version cannot create spaces, so a second space id is enough.
  const second = 'kit-second-space';

  // Builds a compose box in the page as window.__box: helper, text area, error
  // element, and the record of callbacks. Pasted images go in through a real paste.
  async function box({ draftKey = 'quorvel.kit-draft', images = 0, mountId = 'm1' } = {}) {
    await page.evaluate(async ([key, imageCount, id]) => {
      const k = window.__kit;
      k.spaces.pinSpace('main');
      localStorage.removeItem(key);
      if (!window.__helpers) window.__helpers = {};
      if (!window.__helpers[key]) window.__helpers[key] = k.composeHelper({ draftKey: key, imagesKey: key + '-images' });
      const helper = window.__helpers[key];
      helper.imgs.clear();
      const stage = window.__stage();
      const mount = document.createElement('div');
      mount.className = 'kit-compose';
      mount.id = id;
      const input = document.createElement('textarea');
      input.className = 'kit-compose-input';
      const err = document.createElement('div');
      err.className = 'kit-compose-err';
      mount.append(input, err, helper.imgs.root);
      stage.append(mount);
      helper.imgs.wire(input);
      for (let i = 0; i < imageCount; i++) {
        const canvas = document.createElement('canvas');
        canvas.width = 8;
        canvas.height = 8;
        canvas.getContext('2d').fillRect(0, 0, 8, 8);
        const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
        const data = new DataTransfer();
        data.items.add(new File([blob], 'p.png', { type: 'image/png' }));
        input.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
      }
      window.__box = { helper, input, err, mount, log: [], unmounted: false };
    }, [draftKey, images, mountId]);
    await waitFor('the pasted images', () => page.evaluate((n) => window.__box.helper.imgs.count() === n, images), 5000, 20);
  }

  // Binds the save with `command` and runs it; `during` runs in the page
  // right after the call is sent, before its reply.
  const save = (command, text, during = null) => page.evaluate(async ([cmd, value, step]) => {
    const k = window.__kit;
    const b = window.__box;
    b.input.value = value;
    const run = b.helper.bindSave({
      space: 'main',
      input: b.input,
      errEl: b.err,
      liveErrSelector: '.kit-compose .kit-compose-err',
      liveInputSelector: '.kit-compose .kit-compose-input',
      isUnmounted: () => b.unmounted,
      command: cmd,
      prepare: (v) => (v.trim() ? { payload: { content: v.trim() } } : null),
      showErr: (el, msg) => { el.textContent = msg; b.log.push(['err', el.closest('.kit-compose').id, msg]); },
      onBridgedError: (msg) => b.log.push(['bridged', msg]),
      afterCreate: async (id, notes) => { notes.push('n1'); b.log.push(['created']); return null; },
      onSettled: (notes, failed) => b.log.push(['settled', notes, failed]),
      onSaved: (id, topic, failed) => { b.newId = id; b.log.push(['saved', topic, failed]); },
      onDeadMount: (failed) => b.log.push(['dead', failed]),
    });
    const pending = run();
    const second = run(); // a second call while the first runs does nothing
    if (step && step.pin) k.spaces.pinSpace(step.pin);
    if (step && step.remount) {
      b.mount.remove();
      b.unmounted = true;
      const again = document.createElement('div');
      again.className = 'kit-compose';
      again.id = 'm2';
      const input = document.createElement('textarea');
      input.className = 'kit-compose-input';
      input.value = step.remount;
      const err = document.createElement('div');
      err.className = 'kit-compose-err';
      again.append(input, err);
      if (!step.noLive) document.querySelector('.kit-stage').append(again);
    }
    await Promise.all([pending, second]);
    const live = document.querySelector('.kit-compose .kit-compose-input');
    return {
      log: b.log,
      newId: b.newId || null,
      input: b.input.value,
      live: live ? live.value : null,
      images: b.helper.imgs.count(),
      draft: localStorage.getItem('quorvel.kit-draft'),
      stash: [b.helper.draftText, b.helper.draftSpace],
    };
  }, [command, text, during]);

  test('success empties the box and the draft and attaches the images in the box\'s space', async () => {
    await box({ images: 2 });
    await page.evaluate(() => {
      const h = window.__box.helper;
      h.stashDraft('an idea', 'main');
      h.persistText('an idea', 'main');
    });
    const got = await save('capture_note', 'an idea');
    assert.deepEqual(got.log, [['created'], ['settled', ['n1'], 0], ['saved', null, 0]]);
    assert.deepEqual([got.input, got.draft, got.stash, got.images], ['', null, ['', null], 0]);
    const images = await ok('list_item_images', { spaceId: 'main', itemId: got.newId });
    assert.equal(images.length, 2);
  });

  test('a failure keeps the text, puts the images back and shows the error in the box', async () => {
    await box({ images: 1 });
    const got = await save('no_such_command_for_kit', 'keep me');
    assert.equal(got.log.length, 1);
    assert.equal(got.log[0][0], 'err');
    assert.equal(got.log[0][1], 'm1');
    assert.ok(got.log[0][2].length > 0);
    assert.deepEqual([got.input, got.images], ['keep me', 1]);
  });

  test('a failure after a remount in the same space goes to the new mount, else it is bridged', async () => {
    await box({ images: 1 });
    let got = await save('no_such_command_for_kit', 'x', { remount: 'other text' });
    assert.deepEqual(got.log.map((entry) => entry.slice(0, 2)), [['err', 'm2']]);
    assert.equal(got.images, 1);
    await box({ images: 0 });
    got = await save('no_such_command_for_kit', 'y', { remount: 'z', noLive: true });
    assert.equal(got.log[0][0], 'bridged');
    // The bridged error is the notice of the box's space, given out once.
    const notice = await page.evaluate(() => {
      const h = window.__box.helper;
      return [h.takeNotice('other'), h.takeNotice('main'), h.takeNotice('main')];
    });
    assert.deepEqual([notice[0], notice[2]], [null, null]);
    assert.equal(notice[1], got.log[0][1]);
    const rule = await page.evaluate(() => {
      const h = window.__box.helper;
      h.postNotice('late', 'main');
      return [h.takeNotice('other'), h.takeNotice('main'), h.takeNotice('main')];
    });
    assert.deepEqual(rule, [null, 'late', null]);
  });

  test('a failure after a space switch drops the error and the images', async () => {
    await box({ images: 1 });
    const got = await save('no_such_command_for_kit', 'lost', { pin: second, remount: 'typed in B' });
    assert.deepEqual(got.log, []);
    assert.equal(got.images, 0);
    assert.equal(got.live, 'typed in B');
    await page.evaluate(() => window.__kit.spaces.pinSpace('main'));
  });

  test('a save that outlives a space switch lands in its first space and leaves the new box alone', async () => {
    await box({ images: 1 });
    await page.evaluate(() => {
      const h = window.__box.helper;
      h.stashDraft('first space idea', 'main');
      h.persistText('first space idea', 'main');
      let reloaded = 0;
      h.setLiveReload(() => { reloaded += 1; });
      window.__reloaded = () => reloaded;
    });
    const got = await save('capture_note', 'first space idea', { pin: second, remount: 'first space idea' });
    // The view was unmounted: the dead-mount path runs, no live reload in another space.
    assert.deepEqual(got.log, [['created'], ['settled', ['n1'], 0], ['dead', 0]]);
    assert.equal(got.live, 'first space idea', 'the new space\'s box is not emptied');
    assert.deepEqual(got.stash, ['', null], 'the stash of this save is emptied');
    assert.equal(await page.evaluate(() => window.__reloaded()), 0);
    await page.evaluate(() => window.__kit.spaces.pinSpace('main'));
    const ideas = await ok('list_ideas', { spaceId: 'main' });
    const list = Array.isArray(ideas) ? ideas : ideas.items || ideas.rows || [];
    const idea = list.find((entry) => JSON.stringify(entry).includes('first space idea'));
    assert.ok(idea, 'the idea is in the space it was typed in');
    assert.equal((await ok('list_item_images', { spaceId: 'main', itemId: idea.id })).length, 1);
    await page.evaluate(() => window.__box.helper.setLiveReload(null));
  });

  test('discarding a foreign draft and restoring images once', async () => {
    await box({ images: 1 });
    const got = await page.evaluate(async () => {
      const h = window.__box.helper;
      h.stashDraft('typed in main', 'main');
      h.persistText('typed in main', 'main');
      h.discardForeignDraft('main');
      const kept = [h.draftText, h.imgs.count(), h.hasStashedDraft];
      h.discardForeignDraft('elsewhere');
      const dropped = [h.draftText, h.imgs.count(), localStorage.getItem('quorvel.kit-draft'), h.hasStashedDraft];
      h.stashDraft('take me', 'main');
      const taken = [h.takeDraftText(), h.draftText];
      let runs = 0;
      await h.restoreImagesOnce(() => { runs += 1; });
      await h.restoreImagesOnce(() => { runs += 1; });
      return { kept, dropped, taken, runs };
    });
    assert.deepEqual(got.kept, ['typed in main', 1, true]);
    assert.deepEqual(got.dropped, ['', 0, null, false]);
    assert.deepEqual(got.taken, ['take me', '']);
    assert.equal(got.runs, 1);
  });
});

describe('comments panel', () => {
  let itemA;
  let itemB;
  before(async () => {
    itemA = (await ok('capture_note', { spaceId: 'main', content: 'an idea with many comments' }));
    itemB = (await ok('capture_note', { spaceId: 'main', content: 'an idea with one comment' }));
    itemA = itemA.id || itemA;
    itemB = itemB.id || itemB;
    for (let i = 1; i <= 53; i++) await ok('add_item_comment', { spaceId: 'main', itemId: itemA, content: `comment ${i}` });
    await ok('add_item_comment', { spaceId: 'main', itemId: itemB, content: 'only comment on B' });
    await page.evaluate(() => window.__kit.spaces.pinSpace('main'));
  });
  afterEach(() => page.evaluate(() => window.__kit.closeComments()));

  const panelState = () => page.evaluate(() => {
    const overlay = document.querySelector('.cm-overlay');
    if (!overlay) return null;
    return {
      count: overlay.querySelectorAll('.cm-item').length,
      texts: [...overlay.querySelectorAll('.cm-text')].map((p) => p.textContent),
      more: !overlay.querySelector('.cm-more').hidden,
      err: overlay.querySelector('.cm-err').hidden ? null : overlay.querySelector('.cm-err').textContent,
      empty: Boolean(overlay.querySelector('.cm-empty')),
      authors: [...overlay.querySelectorAll('.cm-author')].length,
      overlays: document.querySelectorAll('.cm-overlay').length,
      focused: document.activeElement === overlay.querySelector('.cm-input'),
    };
  });

  test('count badges come from the cache of the current space', async () => {
    const got = await page.evaluate(async ([a, b]) => {
      const k = window.__kit;
      await k.refreshCommentCounts('main');
      const badge = k.commentBadge('main', a, () => {});
      return {
        badge: badge ? [badge.tagName, badge.className, badge.textContent, badge.title] : null,
        one: k.commentBadge('main', b, () => {}).textContent,
        none: k.commentBadge('main', 'no-such-item', () => {}),
        foreign: k.commentBadge('elsewhere', a, () => {}),
        want: [k.i18n.translate('comments.badge', { n: 53 }), k.i18n.translate('comments.badgeTitle')],
      };
    }, [itemA, itemB]);
    assert.deepEqual(got.badge, ['BUTTON', 'cm-badge', got.want[0], got.want[1]]);
    assert.match(got.one, /1/);
    assert.equal(got.none, null);
    assert.equal(got.foreign, null);
  });

  test('pages by next_cursor while has_more; a paged panel keeps its pages on refresh', async () => {
    await page.evaluate((a) => window.__kit.openComments('main', a, () => {}), itemA);
    let state = await waitFor('the first page', async () => {
      const s = await panelState();
      return s && s.count > 0 ? s : null;
    });
    assert.deepEqual([state.count, state.more, state.err, state.authors, state.focused], [50, true, null, 0, true]);
    assert.equal(state.texts[0], 'comment 53');
    await page.evaluate(() => document.querySelector('.cm-more').click());
    state = await waitFor('the second page', async () => {
      const s = await panelState();
      return s.count === 53 ? s : null;
    });
    assert.equal(state.more, false);
    assert.equal(state.texts[52], 'comment 1');
    // Paged: a refresh that still shows the item leaves the pages as they are.
    await page.evaluate((a) => window.__kit.afterRefresh('main', (id) => id === a), itemA);
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal((await panelState()).count, 53);
    // The item gone from the view closes the panel; another space's refresh does not.
    await page.evaluate(() => window.__kit.afterRefresh('elsewhere', () => false));
    assert.notEqual(await panelState(), null);
    await page.evaluate(() => window.__kit.afterRefresh('main', (id) => id === 'other'));
    assert.equal(await panelState(), null);
  });

  test('an unpaged panel reloads its first page after a refresh', async () => {
    await page.evaluate((b) => window.__kit.openComments('main', b, () => {}), itemB);
    await waitFor('the comment', async () => ((await panelState()) || {}).count === 1);
    await ok('add_item_comment', { spaceId: 'main', itemId: itemB, content: 'added elsewhere' });
    await page.evaluate((b) => window.__kit.afterRefresh('main', (id) => id === b), itemB);
    const state = await waitFor('the reload', async () => {
      const s = await panelState();
      return s.count === 2 ? s : null;
    });
    assert.deepEqual(state.texts, ['added elsewhere', 'only comment on B']);
  });

  test('replies for a closed or replaced panel are ignored', async () => {
    // A opened and at once replaced by B: only B's comments ever show.
    await page.evaluate(([a, b]) => {
      window.__kit.openComments('main', a, () => {});
      window.__kit.openComments('main', b, () => {});
    }, [itemA, itemB]);
    const state = await waitFor('B', async () => {
      const s = await panelState();
      return s && s.count > 0 ? s : null;
    });
    await new Promise((resolve) => setTimeout(resolve, 300));
    const later = await panelState();
    assert.deepEqual(later.texts, state.texts);
    assert.ok(later.texts.every((text) => !/^comment \d+$/.test(text)));
    assert.equal(later.overlays, 1);
    // Closed before its reply: nothing comes back.
    await page.evaluate((a) => {
      window.__kit.openComments('main', a, () => {});
      window.__kit.closeComments();
    }, itemA);
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal(await panelState(), null);
    // A send whose panel closes before the reply still lands in the panel's space.
    await page.evaluate((b) => {
      window.__changed = 0;
      window.__kit.openComments('main', b, () => { window.__changed += 1; });
      const input = document.querySelector('.cm-input');
      input.value = 'sent then closed';
      document.querySelector('.cm-send').click();
      window.__kit.closeComments();
    }, itemB);
    await waitFor('the comment to land', async () => JSON.stringify(
      await ok('list_item_comments', { spaceId: 'main', itemId: itemB, cursor: null })).includes('sent then closed'));
    assert.equal(await page.evaluate(() => window.__changed), 0);
  });

  test('send with Enter, delete with confirmation, errors in the error line', async () => {
    const fresh = await ok('capture_note', { spaceId: 'main', content: 'comment target' });
    const id = fresh.id || fresh;
    await page.evaluate((item) => {
      window.__changed = 0;
      window.__kit.openComments('main', item, () => { window.__changed += 1; });
    }, id);
    let state = await waitFor('the empty list', async () => ((await panelState()) || {}).empty);
    await page.evaluate(() => {
      const input = document.querySelector('.cm-input');
      input.value = '   ';
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
      input.value = 'hello there';
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', shiftKey: true, bubbles: true }));
    });
    assert.equal(await page.evaluate(() => window.__changed), 0);
    await page.evaluate(() => document.querySelector('.cm-input').dispatchEvent(
      new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
    state = await waitFor('the sent comment', async () => {
      const s = await panelState();
      return s.count === 1 ? s : null;
    });
    assert.deepEqual([state.texts, state.empty], [['hello there'], false]);
    assert.equal(await page.evaluate(() => [document.querySelector('.cm-input').value, window.__changed].join('|')), '|1');

    // Delete asks first; cancel restores the meta line.
    const confirmLine = await page.evaluate(() => {
      document.querySelector('.cm-item .cm-del').click();
      const meta = document.querySelector('.cm-item .cm-meta');
      const shown = [...meta.children].map((node) => node.className);
      meta.querySelector('.cm-no').click();
      return [shown, [...meta.children].map((node) => node.className)];
    });
    assert.deepEqual(confirmLine, [['cm-time', 'cm-confirm', 'cm-del danger', 'cm-no'], ['cm-time', 'cm-del']]);
    await page.evaluate(() => {
      document.querySelector('.cm-item .cm-del').click();
      document.querySelector('.cm-item .cm-del.danger').click();
    });
    state = await waitFor('the deletion', async () => {
      const s = await panelState();
      return s.count === 0 ? s : null;
    });
    assert.equal(state.empty, true);
    assert.equal(await page.evaluate(() => window.__changed), 2);
    const stored = await ok('list_item_comments', { spaceId: 'main', itemId: id, cursor: null });
    assert.equal(stored.rows.length, 0);

    // A refused send (an item that no longer exists) shows its text verbatim; the panel stays usable.
    const gone = '01ARZ3NDEKTSV4RRFFQ69G5FAV';
    const refused = await invoke(page, 'add_item_comment', { spaceId: 'main', itemId: gone, content: 'hi' });
    assert.equal(refused.ok, false);
    await page.evaluate((item) => {
      window.__kit.openComments('main', item, () => { window.__changed += 1; });
      document.querySelector('.cm-input').value = 'hi';
      document.querySelector('.cm-send').click();
    }, gone);
    state = await waitFor('the error line', async () => {
      const s = await panelState();
      return s && s.err ? s : null;
    });
    assert.equal(state.err, refused.error);
    assert.deepEqual(await page.evaluate(() => [document.querySelector('.cm-send').disabled,
      document.querySelector('.cm-input').value, window.__changed]), [false, 'hi', 2]);
    // Escape closes.
    await page.evaluate(() => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    assert.equal(await panelState(), null);
  });

  test('authors: unknown device, this device, a device without alias', async () => {
    const got = await page.evaluate(async () => {
      const k = window.__kit;
      await k.loadAliases('main');
      const me = (await window.__qv.invoke('device_identity', { spaceId: 'main' })).this_device;
      return [k.commentAuthorLabel('main', me), k.commentAuthorLabel('main', null)];
    });
    assert.equal(got[0], null);
    assert.ok(got[1]);
  });

  test('screenshots of the comments panel, light and dark', async () => {
    for (const mode of ['light', 'dark']) {
      await page.evaluate(([b, theme]) => {
        window.__stage();
        window.__kit.theme.setThemeMode(theme);
        window.__kit.openComments('main', b, () => {});
      }, [itemB, mode]);
      await waitFor('the panel', async () => ((await panelState()) || {}).count > 0);
      await page.screenshot({ path: path.join(screenshotDir, `kit-comments-${mode}.png`) });
      await page.evaluate(() => window.__kit.closeComments());
    }
    await page.evaluate(() => window.__kit.theme.setThemeMode('system'));
  });
});

describe('task time chips', () => {
  let taskId;
  before(async () => {
    const task = await ok('create_task', { spaceId: 'main', title: 'chip task', dueOn: '2025-03-10', priority: 2, topicId: null });
    taskId = task.id || task;
  });

  const chips = (task, action) => page.evaluate(async ([t, act]) => {
    const k = window.__kit;
    k.spaces.pinSpace('main');
    const stage = window.__stage();
    const log = [];
    const view = k.taskTimeChips(t, '2025-03-10', () => log.push('changed'), (msg) => log.push('error:' + msg));
    stage.append(view.root);
    const read = () => ({
      due: [...view.root.querySelectorAll('.due-slot > *')].map((n) => [n.className, n.textContent, n.title || n.value || '']),
      pri: [...view.root.querySelectorAll('.pri-slot > *')].map((n) => [n.className, n.textContent]),
    });
    const before = read();
    let during = null;
    if (act === 'openDue') {
      view.openDue();
      during = read();
      document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    } else if (act && act.startsWith('pri:')) {
      view.openPri();
      during = read();
      const want = act.slice(4);
      view.root.querySelector(`.pri-slot .choice.${want}`).click();
    } else if (act && act.startsWith('due:')) {
      view.openDue();
      const input = view.root.querySelector('.due-input');
      input.value = act.slice(4);
      input.dispatchEvent(new Event('change'));
    }
    await new Promise((resolve) => setTimeout(resolve, 400));
    return { before, during, after: read(), log };
  }, [task, action]);

  test('chips show the due state and label and the priority name', async () => {
    const names = await page.evaluate(() => ['tasktime.today', 'tasktime.yesterday', 'tasktime.priMid'].map((key) => window.__kit.i18n.translate(key)));
    const mid = await page.evaluate((n) => window.__kit.i18n.translate('tasktime.priorityChip', { p: n }), names[2]);
    const CASES = [
      [{ id: 'x', due_on: '2025-03-10', priority: 2 }, [['chip due set today', names[0], '2025-03-10']], [['chip pri set p2', mid]]],
      [{ id: 'x', due_on: '2025-03-09', priority: null }, [['chip due set overdue', names[1], '2025-03-09']], []],
      [{ id: 'x', due_on: '2025-03-20', priority: 3 }, [['chip due set future', '3/20', '2025-03-20']], [['chip pri set p3', await page.evaluate(() => window.__kit.i18n.translate('tasktime.priorityChip', { p: window.__kit.i18n.translate('tasktime.priHigh') }))]]],
      [{ id: 'x', due_on: null, priority: null }, [], []],
    ];
    for (const [task, due, pri] of CASES) {
      const { before } = await chips(task, null);
      assert.deepEqual(before, { due, pri }, JSON.stringify(task));
    }
  });

  test('editors: the date field, the priority choices, success and refusal', async () => {
    const clear = await page.evaluate(() => window.__kit.i18n.translate('tasktime.clear'));
    const task = { id: taskId, due_on: '2025-03-10', priority: 2 };
    // The date editor offers clearing; a press outside draws the chip again.
    let got = await chips(task, 'openDue');
    assert.deepEqual(got.during.due.map((row) => row.slice(0, 2)), [['due-input', ''], ['link', clear]]);
    assert.equal(got.during.due[0][2], '2025-03-10');
    assert.deepEqual(got.after.due.map((row) => row[0]), ['chip due set today']);
    assert.deepEqual(got.log, []);
    // The priority choices, in the order 3, 2, 1, none, the current one marked; none clears it.
    got = await chips(task, 'pri:none');
    assert.deepEqual(got.during.pri.map((row) => row[0]), ['choice p3', 'choice p2 cur', 'choice p1', 'choice none']);
    assert.deepEqual(got.log, ['changed']);
    // A new due date is sent; a refused one reports and draws the old chip.
    got = await chips(task, 'due:2025-03-15');
    assert.deepEqual(got.log, ['changed']);
    got = await chips({ id: 'no-such-task', due_on: '2025-03-10', priority: 2 }, 'pri:p1');
    assert.equal(got.log.length, 1);
    assert.match(got.log[0], /^error:./);
    assert.deepEqual(got.after.pri.map((row) => row[0]), ['chip pri set p2']);
  });
});
