// The topics view in the running application: the parent/child tree, the
// drill-down, reordering by real mouse drags, the action row forms, merge
// mode, the new-topic form, the quiet focus refresh and the refresh order.
// Screenshots of the tree, a drill-down, merge mode and the colour row in
// both themes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  heldReplyCount, holdReplies, invoke, launchApp, recordCommands, releaseHeldReplies, screenshotDir, sentCommands,
  startDisplay, tempDir, waitFor,
} from '../lib/app.mjs';
import { parentTitleOf, topicTree } from '../../../src/notebook/views/topics-tree.js';

describe('the topic tree rule', () => {
  const shape = (topics) => topicTree(topics).map((node) => [node.label, node.children.map((c) => c.label)]);
  const t = (...titles) => titles.map((title, i) => ({ id: 'id' + i, title }));
  const cases = [
    { name: 'a child under its parent, later slashes in the label',
      topics: t('Work', 'Work/alpha', 'Work/beta/gamma'), want: [['Work', ['alpha', 'beta/gamma']]] },
    { name: 'children keep the list order even before their parent',
      topics: t('Home/z', 'Home', 'Home/a'), want: [['Home', ['z', 'a']]] },
    { name: 'a leading or trailing first slash stays top level',
      topics: t('lead', '/lead', 'trail', 'trail/'), want: [['lead', []], ['/lead', []], ['trail', []], ['trail/', []]] },
    { name: 'an unknown parent stays top level under the whole title',
      topics: t('Ghost/x', 'Other'), want: [['Ghost/x', []], ['Other', []]] },
    { name: 'the prefix must be an exact title',
      topics: t('work', 'Work/a', 'Wor/k'), want: [['work', []], ['Work/a', []], ['Wor/k', []]] },
    { name: 'one level only: a child-looking parent title is not a parent',
      topics: t('A', 'A/B', 'A/B/C'), want: [['A', ['B', 'B/C']]] },
    { name: 'no topics', topics: [], want: [] },
  ];
  for (const c of cases) {
    test(c.name, () => assert.deepEqual(shape(c.topics), c.want));
  }
  test('the parent title of a title', () => {
    const table = [['a/b', 'a'], ['a/b/c', 'a'], ['/a', null], ['a/', null], ['ab', null], ['/', null], ['a//b', 'a']];
    for (const [title, want] of table) assert.equal(parentTitleOf(title), want, title);
  });
});

let display;
before(async () => { display = await startDisplay(); });
after(() => display.stop());

const shown = (page, selector) => waitFor(selector, () =>
  page.evaluate((s) => !!document.querySelector(s), selector), 8000, 20);

// The texts are checked in Chinese whatever the machine's language.
async function chinesePage(app) {
  const page = await app.page('notebook');
  await page.evaluate(() => localStorage.setItem('quorvel.lang', 'zh'));
  await page.reload();
  await page.waitForFunction(() => document.readyState === 'complete');
  await page.evaluate(() => import('/ipc/bridge.js').then((api) => { window.__qv = api; }));
  return page;
}

describe('the topics view', () => {
  let app;
  let page;

  before(async () => {
    const home = tempDir('qv-topics-');
    app = await launchApp(display.display, { dbPath: path.join(home, 'test.sqlite3'), home });
    page = await chinesePage(app);
  });
  after(async () => { await app.stop(); });

  async function must(name, args) {
    const reply = await invoke(page, name, { spaceId: 'main', ...args });
    assert.equal(reply.ok, true, `${name}: ${JSON.stringify(reply)}`);
    return reply.value;
  }

  // No topics, tasks or ideas left in the space.
  async function clearAll() {
    for (const topic of await must('list_topics', {})) await must('delete_topic', { id: topic.id });
    for (const task of await must('list_tasks', {})) await must('archive_task', { id: task.id });
    for (const idea of await must('list_ideas', {})) await must('archive_note', { id: idea.id });
    await must('purge_archived', {});
  }

  async function topics(...titles) {
    const ids = {};
    for (const title of titles) ids[title] = await must('create_topic', { title });
    return ids;
  }

  // Mounts (or mounts again) the view into #view; resolves once it has drawn.
  async function mount() {
    await page.evaluate(async () => {
      if (window.__topics) window.__topics.unmount();
      const view = document.getElementById('view');
      view.replaceChildren();
      const { mountTopics } = await import('/notebook/views/topics.js');
      window.__topics = mountTopics(view, { navigate() {} });
    });
    await shown(page, '#list > section.topic, #list > .center');
  }

  const refresh = () => page.evaluate(() => window.__topics.onFocus());

  // The drawn tree: [label, title attribute, [children as [label, title]]].
  const drawnTree = () => page.evaluate(() => {
    const out = [];
    for (const node of document.querySelectorAll('#list > section.topic, #list > .topic-kids')) {
      const entry = (section) => [section.querySelector('.topic-title').textContent,
        section.querySelector('.topic-title').title];
      if (node.matches('section')) out.push([...entry(node), []]);
      else out[out.length - 1][2] = Array.from(node.querySelectorAll(':scope > section.topic.child'), entry);
    }
    return out;
  });

  const sectionOf = (id) => `#list section.topic[data-topic-id="${id}"]`;

  // Clicks an element inside the page (the driver's own click needs a newer engine).
  const click = (selector) => page.evaluate((s) => {
    const element = document.querySelector(s);
    if (!element) throw new Error('no ' + s);
    element.click();
  }, selector);

  // Clicks the action-row button with this text in the topic's section.
  const rowButton = (id, text) => page.evaluate(([topicId, label]) => {
    const row = document.querySelector(`#list section.topic[data-topic-id="${topicId}"] .topic-actions`);
    const b = Array.from(row.querySelectorAll('button')).find((one) => one.textContent === label);
    if (!b) throw new Error('no button ' + label);
    b.click();
  }, [id, text]);

  const topicById = async (id) => (await must('list_topics', {})).find((topic) => topic.id === id);

  test('titles with a parent prefix nest under it; deleting the parent lifts them to the top', async () => {
    await clearAll();
    const ids = await topics('Work', 'Work/alpha', 'Work/beta/gamma', '/lead', 'trail/', 'Ghost/x', 'Home', 'Home/kids');
    await mount();
    assert.deepEqual(await drawnTree(), [
      ['Work', '', [['alpha', 'Work/alpha'], ['beta/gamma', 'Work/beta/gamma']]],
      ['/lead', '', []], ['trail/', '', []], ['Ghost/x', '', []],
      ['Home', '', [['kids', 'Home/kids']]],
    ]);
    const toggle = () => page.evaluate((id) => {
      const t = document.querySelector(`#list section.topic[data-topic-id="${id}"] .topic-kids-toggle`);
      return { text: t.textContent, title: t.title,
        collapsed: document.querySelector(`#list section.topic[data-topic-id="${id}"] + .topic-kids`).classList.contains('collapsed') };
    }, ids.Work);
    assert.deepEqual(await toggle(), { text: '▾ 2 个子标签', title: '收起子标签', collapsed: false });
    await click(`${sectionOf(ids.Work)} .topic-kids-toggle`);
    assert.deepEqual(await toggle(), { text: '▸ 2 个子标签', title: '展开子标签', collapsed: true });
    // The toggle does not open the parent, and the collapse outlives a remount.
    assert.equal(await page.evaluate((s) => document.querySelector(s).classList.contains('open'), sectionOf(ids.Work)), false);
    await mount();
    assert.equal((await toggle()).collapsed, true);
    await click(`${sectionOf(ids.Work)} .topic-kids-toggle`);

    await must('delete_topic', { id: ids.Work });
    await refresh();
    assert.deepEqual(await drawnTree(), [
      ['Work/alpha', '', []], ['Work/beta/gamma', '', []],
      ['/lead', '', []], ['trail/', '', []], ['Ghost/x', '', []],
      ['Home', '', [['kids', 'Home/kids']]],
    ]);
  });

  test('a topic opens into its ideas and tasks with column, due and priority chips and a copy button', async () => {
    await clearAll();
    const { Garden: garden, Empty: empty } = await topics('Garden', 'Empty');
    const older = await must('capture_note', { content: 'plant the beans' });
    await must('file_note_to_topic', { id: older, topicId: garden, newTitle: null });
    const newer = await must('capture_note', { content: 'water <b>daily</b>' });
    await must('file_note_to_topic', { id: newer, topicId: garden, newTitle: null });
    // Today is 2030-03-10 for the due chips.
    await page.evaluate(async () => (await import('/notebook/kit/dates.js')).setClockForTests(() => new Date(2030, 2, 10, 9, 0)));
    const late = await must('create_task', { title: 'fix the fence', dueOn: '2030-03-08', priority: 3, topicId: garden });
    const now = await must('create_task', { title: 'buy seeds', dueOn: '2030-03-10', topicId: garden });
    await must('update_task_status', { id: now, to: 'doing' });
    const plain = await must('create_task', { title: 'plan rows', priority: 1, topicId: garden });
    await must('create_task', { title: 'unrelated' });
    await mount();

    assert.equal(await page.evaluate((s) => document.querySelector(s).textContent, `${sectionOf(garden)} .topic-count`),
      '2 条随记 · 3 个任务');
    await click(`${sectionOf(garden)} .topic-head`);
    await click(`${sectionOf(empty)} .topic-head`);
    const drill = (id) => page.evaluate((s) => {
      const section = document.querySelector(s);
      return {
        open: section.classList.contains('open'),
        caret: section.querySelector('.topic-caret').textContent,
        headings: Array.from(section.querySelectorAll('.drill-h'), (h) => h.textContent),
        ideas: Array.from(section.querySelectorAll('.tnote .tnote-text'), (p) => p.textContent),
        times: Array.from(section.querySelectorAll('.tnote .tnote-time'), (p) => p.textContent.length > 0),
        tasks: Array.from(section.querySelectorAll('.dtask'), (card) => [card.querySelector('.dtask-title').textContent,
          Array.from(card.querySelectorAll('.dtask-meta .chip'), (chip) => chip.className + '=' + chip.textContent)]),
        empty: Array.from(section.querySelectorAll('.drill-empty'), (e) => e.textContent),
      };
    }, sectionOf(id));
    const names = await page.evaluate(async () => {
      const { taskColumnNames } = await import('/notebook/kit/columns.js');
      const columns = await window.__qv.invoke('list_board_columns', { spaceId: 'main' });
      return Object.fromEntries(taskColumnNames(columns));
    });
    const tasksOf = await must('list_tasks', {});
    const order = tasksOf.filter((task) => [late, now, plain].includes(task.id)).map((task) => task.title);
    const chips = {
      'fix the fence': [`chip dtask-col=${names.todo}`, 'chip dtask-due overdue=逾期 2 天', 'chip dtask-pri p3=高优先'],
      'buy seeds': [`chip dtask-col=${names.doing}`, 'chip dtask-due today=今天'],
      'plan rows': [`chip dtask-col=${names.todo}`, 'chip dtask-pri p1=低优先'],
    };
    const got = await drill(garden);
    assert.equal(got.open, true);
    assert.equal(got.caret, '▾');
    assert.deepEqual(got.headings, ['随记 · 2', '任务 · 3']);
    assert.deepEqual(got.ideas, ['water <b>daily</b>', 'plant the beans']);
    assert.deepEqual(got.times, [true, true]);
    assert.deepEqual(got.tasks, order.map((title) => [title, chips[title]]));
    assert.deepEqual(got.empty, []);
    const none = await drill(empty);
    assert.deepEqual([none.headings, none.empty], [['随记 · 0', '任务 · 0'], ['没有随记', '没有任务']]);

    // The copy button copies the title and does not close the topic.
    // A real click: the web clipboard takes text only while the window has the focus.
    const copy = await page.evaluate((s) => {
      const box = document.querySelector(s).getBoundingClientRect();
      return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
    }, `${sectionOf(garden)} .dtask[data-id="${late}"] .dtask-copy`);
    await page.mouse.click(copy.x, copy.y);
    await waitFor('the copied title', async () =>
      (await page.evaluate(() => window.__qv.clipboard.readText())) === 'fix the fence', 5000, 50);
    assert.equal((await drill(garden)).open, true);

    // A new day redraws the due chips on the next focus refresh.
    await page.evaluate(async () => (await import('/notebook/kit/dates.js')).setClockForTests(() => new Date(2030, 2, 9, 9, 0)));
    await refresh();
    const nextChips = (await drill(garden)).tasks.find(([title]) => title === 'buy seeds')[1];
    assert.equal(nextChips[1], 'chip dtask-due future=明天');
    await page.evaluate(async () => (await import('/notebook/kit/dates.js')).setClockForTests(null));

    // A second click closes it; expanded topics outlive a remount.
    await click(`${sectionOf(empty)} .topic-head`);
    assert.equal((await drill(empty)).open, false);
    await mount();
    assert.deepEqual([(await drill(garden)).open, (await drill(empty)).open], [true, false]);
    await click(`${sectionOf(garden)} .topic-head`);
  });

  test('a focus refresh with nothing changed touches no node; open drill-downs and forms stay', async () => {
    await clearAll();
    const ids = await topics('Steady', 'Other');
    await must('create_task', { title: 'a task', topicId: ids.Steady });
    await mount();
    await click(`${sectionOf(ids.Steady)} .topic-head`);
    await rowButton(ids.Other, '颜色');
    await click('#new-toggle');
    await page.evaluate(() => { document.getElementById('nt-title').value = 'half typed'; });
    const mutations = () => page.evaluate(async () => {
      let seen = 0;
      const observer = new MutationObserver((records) => { seen += records.length; });
      observer.observe(document.getElementById('view'), { subtree: true, childList: true, attributes: true, characterData: true });
      await window.__topics.onFocus();
      await window.__topics.onFocus();
      seen += observer.takeRecords().length;
      observer.disconnect();
      return seen;
    });
    assert.equal(await mutations(), 0);
    const state = () => page.evaluate(() => ({
      drill: !!document.querySelector('#list section.topic.open .topic-body'),
      colours: !!document.querySelector('#list .color-row'),
      typed: document.getElementById('nt-title').value,
      formShown: !document.getElementById('newform').hidden,
    }));
    assert.deepEqual(await state(), { drill: true, colours: true, typed: 'half typed', formShown: true });

    // A change redraws: the drill-down comes back open, the row form closes.
    await must('create_task', { title: 'another', topicId: ids.Steady });
    assert.ok(await mutations() > 0);
    assert.deepEqual(await state(), { drill: true, colours: false, typed: 'half typed', formShown: true });
    assert.equal(await page.evaluate((s) => document.querySelectorAll(s).length, `${sectionOf(ids.Steady)} .dtask`), 2);
    await click('#nt-cancel');
    await click(`${sectionOf(ids.Steady)} .topic-head`);
  });

  test('a focus refresh with nothing changed reads no list; a change made elsewhere is read and drawn', async () => {
    await clearAll();
    const ids = await topics('Steady');
    await mount();
    // A refresh begins with the space's change stamp.
    const reads = async (action) => {
      await recordCommands(page);
      await action();
      return (await sentCommands(page, ['change_stamp', 'list_topics_full', 'list_tasks', 'list_board_columns']))
        .map((one) => one.name);
    };
    assert.deepEqual(await reads(async () => { await refresh(); await refresh(); }), ['change_stamp', 'change_stamp']);

    const titles = () => page.evaluate(() => Array.from(document.querySelectorAll('#list .topic-title'), (t) => t.textContent));
    const count = () => page.evaluate((s) => document.querySelector(s).textContent, `${sectionOf(ids.Steady)} .topic-count`);
    const cases = [
      { name: 'a topic created', change: () => must('create_topic', { title: 'Fresh' }),
        shown: async () => (await titles()).includes('Fresh') },
      { name: 'a topic renamed', change: () => must('update_topic', { id: ids.Steady, title: 'Renamed' }),
        shown: async () => (await titles()).includes('Renamed') },
      { name: 'a task filed under it', change: () => must('create_task', { title: 'filed', topicId: ids.Steady }),
        shown: async () => (await count()) === '0 条随记 · 1 个任务' },
    ];
    for (const one of cases) {
      const sent = await reads(async () => { await one.change(); await refresh(); });
      assert.deepEqual(sent, ['change_stamp', 'list_topics_full', 'list_tasks', 'list_board_columns'], one.name);
      assert.equal(await one.shown(), true, one.name);
    }
  });

  test('an old refresh answering after a newer one is not drawn', async () => {
    await clearAll();
    await topics('First');
    await mount();
    // A write elsewhere makes the next refresh read its lists; hold back
    // the reply of its topic list.
    await must('create_task', { title: 'unfiled' });
    await holdReplies(page, ['list_topics_full'], 1);
    await page.evaluate(() => { window.__slow = window.__topics.onFocus(); });
    await waitFor('the held reply', async () => (await heldReplyCount(page)) === 1, 5000, 20);
    await must('create_topic', { title: 'Second' });
    await refresh();
    const titles = () => page.evaluate(() => Array.from(document.querySelectorAll('#list .topic-title'), (t) => t.textContent));
    assert.deepEqual(await titles(), ['First', 'Second']);
    assert.equal(await releaseHeldReplies(page), 1);
    await page.evaluate(() => window.__slow);
    assert.deepEqual(await titles(), ['First', 'Second']);
  });

  test('a focus refresh that overtakes a redraw asked for draws in its place', async () => {
    await clearAll();
    const ids = await topics('Steady');
    await mount();
    await rowButton(ids.Steady, '改名');
    await shown(page, '#list .topic-edit .te-title');
    // Cancel closes the form through a redraw; a focus refresh comes before
    // that redraw's lists are back, and nothing has changed.
    await holdReplies(page, ['list_topics_full'], 1);
    await page.evaluate(() => Array.from(document.querySelectorAll('#list .te-actions button'))
      .find((b) => b.textContent === '取消').click());
    await waitFor('the held reply', async () => (await heldReplyCount(page)) === 1, 5000, 20);
    await refresh();
    const formOpen = () => page.evaluate(() => document.querySelector('#list .topic-edit') !== null);
    assert.equal(await formOpen(), false);
    assert.equal(await releaseHeldReplies(page), 1);
    assert.equal(await formOpen(), false);
  });

  describe('reordering by drag', () => {
    // A real mouse drag from the topic's handle to the upper or lower quarter
    // of the target's head; waits until the drag has ended.
    async function drag(fromId, toId, half) {
      // Sections rise into place when drawn; measure them where they end up.
      await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => null))));
      const points = await page.evaluate(([from, to, where]) => {
        const handle = document.querySelector(`#list section.topic[data-topic-id="${from}"] .topic-drag`);
        const target = document.querySelector(`#list section.topic[data-topic-id="${to}"]`);
        const h = handle.getBoundingClientRect();
        const r = target.getBoundingClientRect();
        return {
          from: { x: h.left + h.width / 2, y: h.top + h.height / 2 },
          to: { x: r.left + r.width / 2, y: where === 'upper' ? r.top + r.height * 0.25 : r.top + r.height * 0.75 },
        };
      }, [fromId, toId, half]);
      await page.evaluate(() => {
        window.__lastDragY = null;
        if (window.__dragWatch) return;
        window.__dragWatch = true;
        document.addEventListener('dragover', (event) => { window.__lastDragY = event.clientY; }, true);
      });
      await page.mouse.move(points.from.x, points.from.y);
      await page.mouse.down();
      await page.mouse.move(points.from.x + 4, points.from.y + 4, { steps: 2 });
      await page.mouse.move(points.to.x, points.to.y, { steps: 8 });
      // The engine drops a dragover that comes while the page still handles
      // the one before; nudge the pointer at the target until one lands there.
      const landed = () => page.evaluate((y) =>
        window.__lastDragY !== null && Math.abs(window.__lastDragY - y) < 2, points.to.y);
      for (let nudge = 1; !(await landed()); nudge++) {
        assert.ok(nudge < 50, 'a dragover reached the target');
        await page.waitForTimeout(20);
        await page.mouse.move(points.to.x + (nudge % 2), points.to.y);
      }
      const marked = await page.evaluate(() => Array.from(document.querySelectorAll('#list .drop-before, #list .drop-after'),
        (s) => s.dataset.topicId + ':' + (s.classList.contains('drop-before') ? 'before' : 'after')));
      await page.mouse.up();
      await page.waitForFunction(() => !document.querySelector('#list .dragging, #list .drop-before, #list .drop-after'));
      return marked;
    }

    test('moves a topic among its siblings only, and sends nothing next to its own neighbours', async () => {
      await clearAll();
      const ids = await topics('P1', 'P2', 'P3', 'P1/a', 'P1/b', 'P1/c');
      const [p1, p2, p3, a, b, c] = ['P1', 'P2', 'P3', 'P1/a', 'P1/b', 'P1/c'].map((title) => ids[title]);
      await mount();
      const cases = [
        { name: 'a parent before the first parent', from: p3, to: p1, half: 'upper',
          sent: { id: p3, prevId: null, nextId: p1 }, order: ['P3', 'P1', 'P2'] },
        { name: 'a child after the last child', from: a, to: c, half: 'lower',
          sent: { id: a, prevId: c, nextId: null }, kids: ['b', 'c', 'a'] },
        { name: 'a parent into the middle', from: p3, to: p2, half: 'upper',
          sent: { id: p3, prevId: p1, nextId: p2 }, order: ['P1', 'P3', 'P2'] },
        { name: 'a parent onto a child', from: p2, to: b, half: 'upper', sent: null },
        { name: 'a child onto another parent', from: c, to: p2, half: 'lower', sent: null },
        { name: 'just after its own previous neighbour', from: p3, to: p1, half: 'lower', sent: null },
        { name: 'just before its own next neighbour', from: b, to: c, half: 'upper', sent: null },
      ];
      for (const one of cases) {
        await recordCommands(page);
        const marked = await drag(one.from, one.to, one.half);
        if (one.sent) {
          assert.deepEqual(marked, [`${one.to}:${one.half === 'upper' ? 'before' : 'after'}`], one.name);
          await waitFor(one.name, async () => (await sentCommands(page, ['list_topics_full'])).length > 0, 5000, 20);
          assert.deepEqual((await sentCommands(page, ['reorder_topic'])).map((s) => s.args),
            [{ ...one.sent, spaceId: 'main' }], one.name);
        } else {
          // Foreign containers show no drop mark; own neighbours do, but nothing goes out.
          await page.waitForTimeout(150);
          assert.deepEqual(await sentCommands(page, ['reorder_topic']), [], one.name);
        }
        if (one.order) {
          const listed = (await must('list_topics', {})).map((t) => t.title).filter((t) => !t.includes('/'));
          assert.deepEqual(listed, one.order, one.name);
        }
        if (one.kids) {
          await waitFor('kids', async () => JSON.stringify((await drawnTree()).find(([l]) => l === 'P1')[2].map(([l]) => l))
            === JSON.stringify(one.kids), 5000, 20);
        }
      }
      assert.deepEqual((await drawnTree()).map(([label, , kids]) => [label, kids.map(([l]) => l)]),
        [['P1', ['b', 'c', 'a']], ['P3', []], ['P2', []]]);
      // Foreign containers never get marked.
      await recordCommands(page);
      assert.deepEqual(await drag(p2, a, 'upper'), []);
      assert.deepEqual(await drag(b, p1, 'upper'), []);
    });

    test('a long list draws its topics as it scrolls: a drop after the last drawn one, and the place kept across mounts', async () => {
      await clearAll();
      const titles = Array.from({ length: 90 }, (_, i) => `T${String(i).padStart(2, '0')}`);
      const ids = await topics(...titles);
      await mount();
      const drawnTitles = () => page.evaluate(() =>
        Array.from(document.querySelectorAll('#list > section.topic .topic-title'), (t) => t.textContent));
      const drawn = await drawnTitles();
      assert.ok(drawn.length < titles.length, `only the first topics are drawn, not ${drawn.length}`);
      assert.deepEqual(drawn, titles.slice(0, drawn.length));

      // Dropped after the last drawn topic, a topic goes before the first
      // one not drawn yet, not to the end of the list. (Page events: the
      // last drawn topic is out of sight, and scrolling would draw more.)
      const last = titles[drawn.length - 1];
      const moved = titles[drawn.length - 2];
      const next = titles[drawn.length];
      await recordCommands(page);
      await page.evaluate(([from, to]) => {
        const data = new DataTransfer();
        const target = document.querySelector(`#list section.topic[data-topic-id="${to}"]`);
        const box = target.getBoundingClientRect();
        const at = { clientX: box.left + box.width / 2, clientY: box.top + box.height * 0.75 };
        const fire = (element, type) => element.dispatchEvent(new DragEvent(type, {
          bubbles: true, cancelable: true, dataTransfer: data, ...at }));
        fire(document.querySelector(`#list section.topic[data-topic-id="${from}"] .topic-drag`), 'dragstart');
        fire(target, 'dragover');
        fire(target, 'drop');
      }, [ids[moved], ids[last]]);
      await waitFor('the reorder', async () => (await sentCommands(page, ['reorder_topic'])).length > 0, 5000, 20);
      assert.deepEqual((await sentCommands(page, ['reorder_topic'])).map((one) => one.args),
        [{ spaceId: 'main', id: ids[moved], prevId: ids[last], nextId: ids[next] }]);
      const order = titles.slice();
      order.splice(order.indexOf(moved), 1);
      order.splice(order.indexOf(last) + 1, 0, moved);
      await waitFor('the new order', async () => JSON.stringify((await must('list_topics', {})).map((t) => t.title))
        === JSON.stringify(order), 5000, 20);

      // Scrolled near the end, left and mounted again: the list comes back there.
      const place = await page.evaluate(async (last) => {
        const list = document.getElementById('list');
        while (!list.querySelector(`section.topic[data-topic-id="${last}"]`)) {
          list.scrollTop = list.scrollHeight;
          await new Promise((resolve) => requestAnimationFrame(resolve));
        }
        list.scrollTop = list.scrollHeight - list.clientHeight - 40;
        return list.scrollTop;
      }, ids[titles[titles.length - 1]]);
      await mount();
      assert.equal(await page.evaluate(() => document.getElementById('list').scrollTop), place);
      await page.evaluate(() => { document.getElementById('list').scrollTop = 0; });
      await mount();
    });

    test('a drag does not start in merge mode', async () => {
      const before = (await must('list_topics', {})).map((t) => t.id);
      await page.keyboard.press('m');
      assert.equal(await page.evaluate(() => document.querySelector('.v-topics').classList.contains('merging')), true);
      const started = await page.evaluate(() => {
        const handle = document.querySelector('#list .topic-drag');
        const event = new DragEvent('dragstart', { bubbles: true, cancelable: true, dataTransfer: new DataTransfer() });
        handle.dispatchEvent(event);
        return { prevented: event.defaultPrevented, dragging: !!document.querySelector('#list .dragging') };
      });
      assert.deepEqual(started, { prevented: true, dragging: false });
      await page.keyboard.press('m');
      assert.deepEqual((await must('list_topics', {})).map((t) => t.id), before);
    });
  });

  test('colour swatches, kind, rename and delete from the action row', async () => {
    await clearAll();
    const ids = await topics('Paint', 'Taken');
    const paint = ids.Paint;
    await mount();

    // Colour: eight palette swatches and "none", the current one marked.
    await rowButton(paint, '颜色');
    const swatches = () => page.evaluate(() => Array.from(document.querySelectorAll('#list .color-row .color-swatch'),
      (s) => [s.title, s.classList.contains('current')]));
    const palette = await page.evaluate(async () => (await import('/notebook/kit/tag-colors.js')).TAG_COLORS.map((c) => c.hex));
    assert.deepEqual(await swatches(), [...palette.map((hex) => [hex, false]), ['不设颜色', true]]);
    assert.equal(await page.evaluate((s) => document.querySelector(s).classList.contains('open'), `${sectionOf(paint)} .topic-actions`), true);
    await click(`${sectionOf(paint)} .color-swatch[data-color="${palette[3]}"]`);
    await waitFor('the colour', async () => (await topicById(paint)).color === palette[3], 5000, 20);
    await shown(page, `${sectionOf(paint)} .topic-dot.on`);
    await rowButton(paint, '颜色');
    assert.deepEqual((await swatches()).filter(([, current]) => current), [[palette[3], true]]);
    await click(`${sectionOf(paint)} .color-swatch.none`);
    await waitFor('no colour', async () => (await topicById(paint)).color === null, 5000, 20);
    await rowButton(paint, '颜色');
    await rowButton(paint, '完成');
    assert.equal(await page.evaluate((s) => document.querySelector(s).textContent, `${sectionOf(paint)} .topic-actions`), '颜色类别改名删除');

    // Kind: Enter saves as typed, a refusal shows in the row, clear sends null.
    const kindForm = async (text, key) => {
      await rowButton(paint, '类别');
      await page.evaluate((value) => { document.querySelector('#list .tk-input').value = value; }, text);
      await page.focus('#list .tk-input');
      await page.keyboard.press(key);
    };
    await kindForm('项目', 'Enter');
    await waitFor('the kind', async () => (await topicById(paint)).kind === '项目', 5000, 20);
    await shown(page, `${sectionOf(paint)} .topic-kind.on`);
    await kindForm('x'.repeat(101), 'Enter');
    await shown(page, `${sectionOf(paint)} .topic-actions .te-err`);
    assert.match(await page.evaluate((s) => document.querySelector(s).textContent, `${sectionOf(paint)} .topic-actions .te-err`), /^没能完成：/);
    await rowButton(paint, '知道了');
    await kindForm('ignored', 'Escape');
    assert.equal((await topicById(paint)).kind, '项目');
    assert.equal(await page.evaluate(() => !!document.querySelector('#list .tk-input')), false);
    await rowButton(paint, '类别');
    await rowButton(paint, '清除');
    await waitFor('no kind', async () => (await topicById(paint)).kind === null, 5000, 20);

    // Rename: the editor holds the whole title; a taken title shows the back end's text.
    await rowButton(paint, '改名');
    await shown(page, '#list .topic-edit .te-title');
    assert.equal(await page.evaluate(() => document.querySelector('#list .te-title').value), 'Paint');
    await page.evaluate(() => { document.querySelector('#list .te-title').value = 'Taken'; });
    await page.focus('#list .te-title');
    await page.keyboard.press('Enter');
    await waitFor('the refusal', () => page.evaluate(() => document.querySelector('#list .te-err').textContent), 5000, 20);
    assert.equal(await page.evaluate(() => document.querySelector('#list .te-err').textContent), '标签「Taken」已存在');
    await page.evaluate(() => { document.querySelector('#list .te-title').value = 'Paint/new'; });
    await page.evaluate(() => Array.from(document.querySelectorAll('#list .te-actions button')).find((b) => b.textContent === '保存').click());
    await waitFor('the new title', async () => (await topicById(paint)).title === 'Paint/new', 5000, 20);
    await shown(page, sectionOf(paint));

    // Delete: one confirmation at a time; a press outside or Escape closes it.
    const confirming = () => page.evaluate(() => Array.from(document.querySelectorAll('#list .td-q'),
      (q) => q.closest('section.topic').dataset.topicId));
    await rowButton(paint, '删除');
    assert.deepEqual(await confirming(), [paint]);
    await rowButton(ids.Taken, '删除');
    assert.deepEqual(await confirming(), [ids.Taken]);
    await page.mouse.click(5, 400);
    assert.deepEqual(await confirming(), []);
    await rowButton(paint, '删除');
    await page.keyboard.press('Escape');
    assert.deepEqual(await confirming(), []);
    await rowButton(paint, '删除');
    await rowButton(paint, '取消');
    assert.deepEqual(await confirming(), []);
    await rowButton(paint, '删除');
    await page.evaluate((s) => document.querySelector(`${s} .topic-actions .tbtn.danger`).click(), sectionOf(paint));
    await waitFor('the deletion', async () => !(await topicById(paint)), 5000, 20);
    await waitFor('the redraw', () => page.evaluate((s) => !document.querySelector(s), sectionOf(paint)), 5000, 20);
  });

  test('merge mode picks in order, keeps the first, and merges on the second click', async () => {
    await clearAll();
    const ids = await topics('A', 'B', 'C', 'D');
    await must('create_task', { title: 'on B', topicId: ids.B });
    await mount();
    await page.keyboard.press('m');
    const bar = () => page.evaluate(() => ({
      merging: document.querySelector('.v-topics').classList.contains('merging'),
      label: document.querySelector('#merge-toggle .lbl').textContent,
      hint: document.getElementById('mb-hint').textContent,
      chips: Array.from(document.querySelectorAll('#mb-chips .mb-chip'),
        (c) => c.querySelector('.mb-chip-label').textContent + (c.classList.contains('is-keep') ? '*' : '')),
      selected: Array.from(document.querySelectorAll('#list section.topic.selected .topic-title'), (t) => t.textContent),
      survivor: Array.from(document.querySelectorAll('#list section.topic.survivor .topic-title'), (t) => t.textContent),
      badges: Array.from(document.querySelectorAll('#list .keep-badge'), (b) => !b.hidden).filter(Boolean).length,
      rename: document.getElementById('mb-rename').hidden ? null : document.getElementById('mb-rename').value,
      button: [document.getElementById('mb-merge').textContent, document.getElementById('mb-merge').disabled],
    }));
    const head = (title) => click(`${sectionOf(ids[title])} .topic-head`);
    assert.deepEqual(await bar(), { merging: true, label: '完成', hint: '点选要合并的标签，第一个选中的会保留', chips: [],
      selected: [], survivor: [], badges: 0, rename: null, button: ['合并', true] });
    await head('C');
    assert.deepEqual(await bar(), { merging: true, label: '完成', hint: '再选一个要合并的标签', chips: ['C*'],
      selected: ['C'], survivor: ['C'], badges: 1, rename: null, button: ['合并', true] });
    await head('A');
    await head('B');
    assert.deepEqual(await bar(), { merging: true, label: '完成',
      hint: '把 3 个标签合并到 「C」，其他标签上的随记和任务都会归到它名下。', chips: ['C*', 'A', 'B'],
      selected: ['A', 'B', 'C'], survivor: ['C'], badges: 1, rename: 'C', button: ['合并', false] });

    // Unselecting the survivor passes it to the next one picked.
    await head('C');
    assert.deepEqual((await bar()).chips, ['A*', 'B']);
    assert.equal((await bar()).rename, 'A');
    await head('C');
    // A chip's label makes its topic the survivor; its ✕ leaves it out.
    await page.evaluate(() => document.querySelectorAll('#mb-chips .mb-chip-label')[2].click());
    assert.deepEqual((await bar()).chips, ['A', 'B', 'C*']);
    await page.evaluate(() => document.querySelectorAll('#mb-chips .mb-chip-x')[1].click());
    assert.deepEqual((await bar()).chips, ['A', 'C*']);
    await head('B');

    // The first click only asks; typing clears the question; the second click
    // sends, and a rename equal to the survivor's title sends null.
    await recordCommands(page);
    await click('#mb-merge');
    assert.deepEqual((await bar()).button, ['确认合并 3 个?', false]);
    await page.evaluate(() => {
      const input = document.getElementById('mb-rename');
      input.value = 'C ';
      input.dispatchEvent(new Event('input'));
    });
    assert.deepEqual((await bar()).button, ['合并', false]);
    await click('#mb-merge');
    assert.deepEqual(await sentCommands(page, ['merge_topics']), []);
    await click('#mb-merge');
    await waitFor('the merge', async () => (await sentCommands(page, ['merge_topics'])).length === 1, 5000, 20);
    assert.deepEqual((await sentCommands(page, ['merge_topics']))[0].args,
      { sourceIds: [ids.A, ids.B], targetId: ids.C, newTitle: null, spaceId: 'main' });
    await waitFor('the merged list', async () => JSON.stringify((await drawnTree()).map(([l]) => l)) === '["C","D"]', 5000, 20);
    assert.deepEqual((await bar()).merging, false);
    assert.equal((await bar()).label, '合并标签');
    assert.equal(await page.evaluate(() => document.getElementById('mergebar').hidden), true);
    assert.equal(await page.evaluate((s) => document.querySelector(s).textContent, `${sectionOf(ids.C)} .topic-count`), '0 条随记 · 1 个任务');

    // A changed name goes out trimmed.
    await page.keyboard.press('m');
    await head('D');
    await head('C');
    await page.evaluate(() => {
      const input = document.getElementById('mb-rename');
      input.value = '  Both  ';
      input.dispatchEvent(new Event('input'));
    });
    await recordCommands(page);
    await click('#mb-merge');
    await click('#mb-merge');
    await waitFor('the merge', async () => (await sentCommands(page, ['merge_topics'])).length === 1, 5000, 20);
    assert.deepEqual((await sentCommands(page, ['merge_topics']))[0].args,
      { sourceIds: [ids.C], targetId: ids.D, newTitle: 'Both', spaceId: 'main' });
    await waitFor('the renamed survivor', async () => JSON.stringify((await drawnTree()).map(([l]) => l)) === '["Both"]', 5000, 20);

    // #mb-cancel leaves merge mode with the selection forgotten.
    await click('#merge-toggle');
    await head('D');
    await click('#mb-cancel');
    await click('#merge-toggle');
    assert.deepEqual((await bar()).chips, []);
    await click('#merge-toggle');
  });

  test('the new-topic form: N opens it, a blank name sends nothing, refusals show as sent', async () => {
    await clearAll();
    await topics('Exists');
    await mount();
    await page.keyboard.press('m');
    await page.keyboard.press('n');
    const form = () => page.evaluate(() => ({
      shown: !document.getElementById('newform').hidden,
      on: document.getElementById('new-toggle').classList.contains('on'),
      focused: document.activeElement && document.activeElement.id === 'nt-title',
      err: document.getElementById('nt-err').textContent,
      merging: document.querySelector('.v-topics').classList.contains('merging'),
    }));
    assert.deepEqual(await form(), { shown: true, on: true, focused: true, err: '', merging: false });

    await recordCommands(page);
    await page.keyboard.type('   ');
    await page.keyboard.press('Enter');
    assert.equal((await form()).err, '请填写标签名');
    assert.deepEqual(await sentCommands(page, ['create_topic']), []);

    await page.evaluate(() => { document.getElementById('nt-title').value = 'Exists'; });
    await click('#nt-create');
    await waitFor('the refusal', async () => (await form()).err === '标签「Exists」已存在', 5000, 20);

    await page.evaluate(() => { document.getElementById('nt-title').value = ' Fresh '; });
    await page.keyboard.press('Enter');
    await waitFor('the new topic', async () => JSON.stringify((await drawnTree()).map(([l]) => l)) === '["Exists","Fresh"]', 5000, 20);
    assert.deepEqual((await sentCommands(page, ['create_topic'])).map((s) => s.args.title), ['Exists', ' Fresh ']);
    assert.equal((await form()).shown, false);
    assert.equal(await page.evaluate(() => document.getElementById('nt-title').value), '');

    // Opening clears an old error; Escape hides.
    await page.evaluate(() => { document.getElementById('nt-err').textContent = 'old'; });
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    await page.keyboard.press('n');
    assert.equal((await form()).err, '');
    await page.keyboard.press('Escape');
    assert.equal((await form()).shown, false);
  });

  test('screenshots: tree, drill-down, merge mode, colour row', async () => {
    await clearAll();
    const ids = await topics('读书', '读书/小说', '读书/历史/近代',
      '一个名字特别特别长的标签，用来看看标题在窄处会不会折行或者溢出，再长一点再长一点再长一点再长一点', '写作', '写作/随笔', '写作/诗', '园艺');
    await must('set_topic_color', { id: ids['读书'], color: '#3f7a99' });
    await must('set_topic_color', { id: ids['园艺'], color: '#7f8b3a' });
    await must('set_topic_kind', { id: ids['读书'], kind: '项目' });
    for (const [content, topic] of [['《百年孤独》读到第十章，马孔多的雨下了四年。', '读书'], ['想写一篇关于雨的随笔', '写作/随笔'],
      ['番茄要搭架子了', '园艺'], ['薄荷长得太快，换个大盆', '园艺']]) {
      const id = await must('capture_note', { content });
      await must('file_note_to_topic', { id, topicId: ids[topic], newTitle: null });
    }
    const twoDaysAgo = new Date(Date.now() - 2 * 86400000);
    const dueOn = [twoDaysAgo.getFullYear(), twoDaysAgo.getMonth() + 1, twoDaysAgo.getDate()]
      .map((n) => String(n).padStart(2, '0')).join('-');
    await must('create_task', { title: '买竹竿和麻绳', dueOn, priority: 3, topicId: ids['园艺'] });
    await must('create_task', { title: '给月季施肥', priority: 2, topicId: ids['园艺'] });
    await page.evaluate(() => window.__qv.currentWindow().setSize(1180, 860));
    await page.evaluate(() => document.querySelector('.sidebar nav button[data-view="topics"]').click());
    await shown(page, `#view section.topic[data-topic-id="${ids['写作']}"] .topic-kids-toggle`);
    await page.evaluate((id) => {
      const head = (tid) => document.querySelector(`#view section.topic[data-topic-id="${tid}"] .topic-head`);
      document.querySelector(`#view section.topic[data-topic-id="${id.write}"] .topic-kids-toggle`).click();
      head(id.garden).click();
    }, { write: ids['写作'], garden: ids['园艺'] });
    fs.mkdirSync(screenshotDir, { recursive: true });
    const shoot = async (name) => {
      for (const mode of ['light', 'dark']) {
        await page.evaluate(async (m) => (await import('/theme-mode/theme-mode.js')).setThemeMode(m), mode);
        await page.waitForTimeout(450);
        await page.screenshot({ path: path.join(screenshotDir, `topics-${name}-${mode}.png`) });
      }
      await page.evaluate(async () => (await import('/theme-mode/theme-mode.js')).setThemeMode('light'));
    };
    await shoot('tree');
    await page.evaluate((id) => {
      const row = document.querySelector(`#view section.topic[data-topic-id="${id}"] .topic-actions`);
      row.querySelector('button').click();
    }, ids['读书']);
    await shoot('colours');
    await page.evaluate(() => document.querySelector('#merge-toggle').click());
    for (const title of ['园艺', '读书', '写作/诗']) {
      await page.evaluate((id) => document.querySelector(`#view section.topic[data-topic-id="${id}"] .topic-head`).click(), ids[title]);
    }
    await shoot('merge');
    await page.evaluate(() => document.querySelector('#merge-toggle').click());

    // The same in English, with the colour row open.
    await page.evaluate(() => localStorage.setItem('quorvel.lang', 'en'));
    await page.reload();
    await page.waitForFunction(() => document.readyState === 'complete');
    await shown(page, `#view section.topic[data-topic-id="${ids['读书']}"] .topic-actions`);
    await page.evaluate((id) => {
      document.querySelector(`#view section.topic[data-topic-id="${id}"] .topic-actions button`).click();
    }, ids['读书']);
    await shoot('colours-en');
    await page.evaluate(() => localStorage.setItem('quorvel.lang', 'zh'));
  });
});
