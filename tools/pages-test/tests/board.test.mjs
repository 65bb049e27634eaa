// The board view in the running application with the real back end:
// columns and cards, drag and drop and key moves (and the exact reorder
// each sends), filters, the editors, tags, the trash and the sealed book,
// the archive zone, "Archive all", the delete flow, Markdown copies, locate
// requests, the compose box and the quiet refresh.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  addSpaceFile, heldReplyCount, holdReplies, invoke, launchApp, parkPointer, recordCommands, releaseHeldReplies, screenshotDir,
  sentCommands, startDisplay, tempDir, waitFor,
} from '../lib/app.mjs';

let display;
before(async () => { display = await startDisplay(); });
after(() => display.stop());

const SPACE = 'main';
const REORDERS = ['reorder_task', 'reorder_task_visible'];
const CHANGES = [...REORDERS, 'seal_task', 'seal_done_tasks', 'archive_task', 'add_task_topic', 'rename_task',
  'create_task', 'restore_task', 'purge_task', 'purge_archived_tasks', 'unseal_task'];

async function call(page, name, args = {}) {
  const result = await invoke(page, name, { spaceId: SPACE, ...args });
  assert.equal(result.ok, true, `${name}: ${JSON.stringify(result)}`);
  return result.value;
}

async function task(page, title, status = 'todo', extra = {}) {
  const id = await call(page, 'create_task', { title, topicId: null, ...extra });
  if (status !== 'todo') await call(page, 'update_task_status', { id, to: status });
  return id;
}

// The back end's order of each column: status → titles.
async function backendColumns(page) {
  const byStatus = {};
  for (const one of await call(page, 'list_tasks')) (byStatus[one.status] ||= []).push(one.title);
  return byStatus;
}

async function clearData(page) {
  for (const one of await call(page, 'list_sealed_tasks')) await call(page, 'unseal_task', { id: one.id });
  for (const one of await call(page, 'list_tasks')) await call(page, 'archive_task', { id: one.id });
  await call(page, 'purge_archived_tasks');
  await page.evaluate(() => localStorage.removeItem('vdNotebook.taskArchiveConfirmDismissed'));
}

// Mounts (or mounts again) the board into #view, the shell's own view unmounted first.
async function mount(page) {
  await page.evaluate(async () => {
    (await import('/notebook/shell/views.js')).unmountView();
    if (window.__board) window.__board.unmount();
    const view = document.getElementById('view');
    view.replaceChildren();
    const { mountBoard } = await import('/notebook/views/board.js');
    window.__board = mountBoard(view, { navigate() {} });
  });
  await drawn(page);
}

const drawn = (page) => page.waitForFunction(() =>
  document.querySelector('#board.board-wrap .cols, #board.centered > .center, #board.trash > *'));

// Waits for the board to be drawn again after an action.
async function redraw(page, action) {
  await page.evaluate(() => { window.__marker = document.querySelector('#board > *'); });
  await action();
  await page.waitForFunction(() => {
    const now = document.querySelector('#board > *');
    return now && now !== window.__marker;
  });
}

// What the columns show: [{id, name, count, titles}].
const shownColumns = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#board .col'), (col) => ({
  id: col.dataset.col,
  name: col.querySelector('.col-name').textContent,
  count: col.querySelector('.col-count').textContent,
  titles: Array.from(col.querySelectorAll('.tcard .ttitle'), (t) => t.textContent),
})));

const titlesOf = async (page, columnId) => (await shownColumns(page)).find((col) => col.id === columnId).titles;

const cardIdOf = (page, title) => page.evaluate((wanted) => {
  const card = Array.from(document.querySelectorAll('#board .tcard'))
    .find((one) => one.querySelector('.ttitle').textContent === wanted);
  return card ? card.dataset.taskId : null;
}, title);

// The "⋯" menu of the card with that title: its keys, or runs one.
async function menuKeys(page, title) {
  return page.evaluate((wanted) => {
    const card = Array.from(document.querySelectorAll('#board .tcard'))
      .find((one) => one.querySelector('.ttitle').textContent === wanted);
    card.querySelector('.hk-btn').click();
    const keys = Array.from(document.querySelectorAll('.hk-menu .hk-item'), (item) => item.dataset.key);
    card.querySelector('.hk-btn').click();
    return keys;
  }, title);
}

async function act(page, title, key) {
  await page.evaluate(([wanted, k]) => {
    const card = Array.from(document.querySelectorAll('#board .tcard'))
      .find((one) => one.querySelector('.ttitle').textContent === wanted);
    card.querySelector('.hk-btn').click();
    document.querySelector(`.hk-menu .hk-item[data-key="${k}"]`).click();
  }, [title, key]);
}

// Where a card drag aims: before a card's middle, the end of a column,
// or the archive zone; also the dragged card's centre. Runs in the page,
// installed there by `aimIn`.
function dragAim(id, target) {
  const centre = (box) => ({ x: box.left + box.width / 2, y: box.top + box.height / 2 });
  const card = document.querySelector(`#board .tcard[data-task-id="${id}"]`);
  const from = centre(card.getBoundingClientRect());
  let to;
  if (target.zone) {
    to = centre(document.querySelector('#board .archive-zone').getBoundingClientRect());
  } else if (target.pill) {
    to = centre(document.querySelector(`#topic-filter .tf-pill[data-topic-id="${target.pill}"]`).getBoundingClientRect());
  } else if (target.before) {
    const box = document.querySelector(`#board .tcard[data-task-id="${target.before}"]`).getBoundingClientRect();
    to = { x: box.left + box.width / 2, y: box.top + 3 };
  } else {
    const box = document.querySelector(`#board .col-body[data-col="${target.col}"]`).getBoundingClientRect();
    to = { x: box.left + box.width / 2, y: box.bottom - 3 };
  }
  return { from, to };
}

const aimIn = (page) => page.evaluate(`window.__dragAim = ${dragAim.toString()}`);

// The points are read once a frame has been laid out: until then a card
// drawn since the last frame has the placeholder height of a card off
// screen (the cards' content-visibility), more than twice its own, and a
// point taken from it lies below the card or on another.
async function dragPoints(page, taskId, where) {
  await aimIn(page);
  return page.evaluate(async ([id, target]) => {
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve)));
    return window.__dragAim(id, target);
  }, [taskId, where]);
}

// A real mouse drag of a card (the engine turns it into drag events). A
// press beside the card, or a drag start that the board refuses (as it
// does while a reorder is in flight), fails at once, by name.
async function dragCard(page, taskId, where) {
  const { from, to } = await dragPoints(page, taskId, where);
  await page.evaluate(() => {
    window.__lastDragOver = null;
    window.__dragRefused = false;
    window.__pressedCard = null;
    if (!window.__watchingDragOver) {
      document.addEventListener('dragover', (e) => { window.__lastDragOver = { x: e.clientX, y: e.clientY }; }, true);
      window.addEventListener('mousedown', (e) => {
        window.__pressedCard = e.target.closest('.tcard')?.dataset.taskId ?? null;
      }, true);
      window.addEventListener('dragstart', (e) => { if (e.defaultPrevented) window.__dragRefused = true; });
      window.__watchingDragOver = true;
    }
  });
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  if (await page.evaluate(() => window.__pressedCard) !== taskId) {
    await page.mouse.up();
    assert.fail(`the press at ${JSON.stringify(from)} fell beside the dragged card`);
  }
  for (let i = 1; i <= 8; i++) await page.mouse.move(from.x + (to.x - from.x) * i / 8, from.y + (to.y - from.y) * i / 8);
  // The toolkit's drag loop passes moves to the page in its own time, and
  // on a busy machine a release sent right after the last move may end the
  // drag where an earlier move left it: the release waits until the page
  // has had a dragover at the aim, the pointer nudged a pixel to and fro
  // there meanwhile so the loop has a move to pass on.
  let nudge = 0;
  await waitFor('the drag over its aim', async () => {
    await page.mouse.move(to.x, to.y + nudge);
    nudge = nudge ? 0 : 1;
    const { over, refused } = await page.evaluate(() => ({ over: window.__lastDragOver, refused: window.__dragRefused }));
    if (refused) {
      await page.mouse.up();
      throw new Error('the board refused the drag start');
    }
    return over !== null && Math.abs(over.x - to.x) <= 1 && Math.abs(over.y - to.y) <= 1;
  }, 20000, 100);
  await page.mouse.move(to.x, to.y);
  await page.mouse.up();
  // The drag is over only once the page saw its end; until then the
  // engine keeps the input for the drag.
  await page.waitForFunction(() => !document.querySelector('#board .tcard.dragging'));
}

// A drag as page events: dragstart on the card, dragenter and dragover on
// the target; with `finish`, also drop (when the target accepts) and
// dragend. The page events serve the tests about what a drop sends rather
// than about the engine's own drag: a real mouse drag runs the toolkit's
// drag loop, which a busy machine can leave waiting for a release it
// already had. The points are read in the same task as the events are sent, so that no
// frame (a card laid out for the first time, a batch of cards drawn) moves
// the aim in between.
async function pageDrag(page, taskId, where, finish) {
  await aimIn(page);
  return page.evaluate(async ([id, target, zone, end]) => {
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve)));
    const { from: a, to: b } = window.__dragAim(id, target);
    const card = document.querySelector(`#board .tcard[data-task-id="${id}"]`);
    const data = new DataTransfer();
    const fire = (element, type, p) => element.dispatchEvent(new DragEvent(type, {
      bubbles: true, cancelable: true, dataTransfer: data, clientX: p.x, clientY: p.y }));
    fire(card, 'dragstart', a);
    const over = zone ? document.querySelector('#board .archive-zone') : document.elementFromPoint(b.x, b.y);
    fire(over, 'dragenter', b);
    const accepted = !fire(over, 'dragover', b);
    if (end) {
      if (accepted) fire(over, 'drop', b);
      fire(card, 'dragend', b);
    }
    return { accepted, over: over.className };
  }, [taskId, where, Boolean(where.zone), finish]);
}

// A whole drag, dropped where `where` aims.
async function dropCard(page, taskId, where) {
  await pageDrag(page, taskId, where, true);
  await page.waitForFunction(() => !document.querySelector('#board .tcard.dragging'));
}

// A drag held over its target, to look at or to test what the target
// accepts; endDrag lets it go.
const holdDrag = (page, taskId, where) => pageDrag(page, taskId, where, false);

const endDrag = (page) => page.evaluate(() => {
  const card = document.querySelector('#board .tcard.dragging');
  if (card) card.dispatchEvent(new DragEvent('dragend', { bubbles: true }));
});

// The texts are checked in Chinese whatever the machine's language.
async function chinesePage(app) {
  const page = await app.page('notebook');
  await page.evaluate(() => localStorage.setItem('quorvel.lang', 'zh'));
  await page.reload();
  await page.waitForFunction(() => document.readyState === 'complete');
  await page.evaluate(() => import('/ipc/bridge.js').then((api) => { window.__qv = api; }));
  return page;
}

async function shoot(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  for (const mode of ['light', 'dark']) {
    await page.evaluate(async (m) => (await import('/theme-mode/theme-mode.js')).setThemeMode(m), mode);
    await page.waitForTimeout(150);
    await page.screenshot({ path: path.join(screenshotDir, `board-${name}-${mode}.png`) });
  }
  await page.evaluate(async () => (await import('/theme-mode/theme-mode.js')).setThemeMode('light'));
}

// Where a scrolled list is read: the first of its cards (`cards` below
// `scroller`) not wholly above its top, by task id, and that card's
// distance from the top, once the cards that came into view are laid out
// (the place held three frames).
function readPlace(page, scroller, cards) {
  return page.evaluate(async ([scrollerSelector, cardSelector]) => {
    const read = () => {
      const list = document.querySelector(scrollerSelector);
      const edge = list.getBoundingClientRect().top;
      const card = Array.from(list.querySelectorAll(cardSelector)).find((one) => one.getBoundingClientRect().bottom > edge);
      return JSON.stringify({ id: card.dataset.taskId, offset: Math.round(card.getBoundingClientRect().top - edge) });
    };
    let last = null;
    for (let still = 0, frames = 0; still < 3 && frames < 120; frames++) {
      await new Promise((resolve) => requestAnimationFrame(resolve));
      const now = read();
      still = now === last ? still + 1 : 0;
      last = now;
    }
    return JSON.parse(last);
  }, [scroller, cards]);
}

async function resetFilter(page) {
  await page.evaluate(async () => {
    const board = await import('/notebook/views/board.js');
    void board;
    const input = document.getElementById('board-filter');
    if (input && input.value) {
      input.value = '';
      input.dispatchEvent(new Event('input'));
    }
  });
}

describe('the board view', () => {
  let app;
  let page;

  before(async () => {
    const home = tempDir('qv-board-');
    app = await launchApp(display.display, { dbPath: path.join(home, 'test.sqlite3'), home });
    page = await chinesePage(app);
  });
  after(async () => { await app.stop(); });

  test('the columns show their cards in the back end order, with names, counts, due states and the done line', async () => {
    await clearData(page);
    const today = await page.evaluate(async () => (await import('/notebook/kit/dates.js')).todayText());
    await task(page, 'write the plan');
    await task(page, 'call the printer', 'todo', { dueOn: '2000-01-01' });
    await task(page, 'review', 'doing', { dueOn: today });
    await task(page, 'ship it', 'done');
    await mount(page);
    const columns = await shownColumns(page);
    const backend = await backendColumns(page);
    assert.deepEqual(columns.map((col) => [col.id, col.name, col.count]), [
      ['todo', '待办', '2'], ['doing', '进行中', '1'], ['confirming', '待确认', '0'], ['done', '已完成', '1']]);
    for (const col of columns) assert.deepEqual(col.titles, backend[col.id] || [], col.id);

    const looks = await page.evaluate(() => Object.fromEntries(Array.from(document.querySelectorAll('#board .tcard'), (card) => [
      card.querySelector('.ttitle').textContent,
      { cls: ['due-overdue', 'due-today', 'done'].filter((c) => card.classList.contains(c)),
        doneAt: card.querySelector('.done-at') ? card.querySelector('.done-at').textContent : null }])));
    assert.deepEqual(looks, {
      'write the plan': { cls: [], doneAt: null },
      'call the printer': { cls: ['due-overdue'], doneAt: null },
      review: { cls: ['due-today'], doneAt: null },
      'ship it': { cls: ['done'], doneAt: '完成于今天' },
    });
    assert.deepEqual(await page.evaluate(() => [document.getElementById('trash-n').textContent,
      document.getElementById('seal-n').textContent]), ['0', '0']);
  });

  test('the Markdown of a column and of the board, built and copied', async () => {
    const pure = await page.evaluate(async () => {
      const md = await import('/notebook/views/board-markdown.js');
      return md.boardMarkdown([
        { name: 'To do', done: false, titles: ['one  \n\n  two', ' padded '] },
        { name: 'Empty', done: false, titles: [] },
        { name: 'Done', done: true, titles: ['a\r\nb'] },
      ]);
    });
    assert.equal(pure, '## To do\n- [ ] one two\n- [ ] padded\n\n## Done\n- [x] a b');

    // The web clipboard takes text only while the window has the focus,
    // and the system clipboard takes a moment to show what the page wrote.
    await page.evaluate(() => window.__qv.currentWindow().setFocus());
    await waitFor('the notebook focused', () => page.evaluate(() => document.hasFocus()));
    const copies = async (selector, wanted) => {
      await page.evaluate((sel) => document.querySelector(sel).click(), selector);
      await waitFor(`the copy of ${selector}`, async () =>
        (await page.evaluate(() => window.__qv.clipboard.readText())) === wanted, 5000, 50);
    };
    await copies('#board .col.done .col-copy', '## 已完成\n- [x] ship it');
    const backend = await backendColumns(page);
    await copies('#copy-slot button', [
      '## 待办', ...backend.todo.map((t) => `- [ ] ${t}`), '',
      '## 进行中', '- [ ] review', '', '## 已完成', '- [x] ship it'].join('\n'));
  });

  test('the sealed book refuses a sealed task without its sealing time, by name', async () => {
    const outcome = await page.evaluate(async () => {
      const { completedAt } = await import('/notebook/views/board-lists.js');
      const tried = (one) => { try { return completedAt(one); } catch (error) { return 'error: ' + error.message; } };
      return [tried({ id: 'T1', sealed_at: null, done_at: '2026-01-01T00:00:00Z' }),
        tried({ id: 'T2', sealed_at: '2026-01-02T00:00:00Z', done_at: null }),
        tried({ id: 'T3', sealed_at: '2026-01-02T00:00:00Z', done_at: '2026-01-01T00:00:00Z' })];
    });
    assert.deepEqual(outcome, ['error: 归档条目缺 sealed_at:T1', '2026-01-02T00:00:00Z', '2026-01-01T00:00:00Z']);
  });

  test('drops send exactly the reorder of where they land, and nothing when nothing moves', async () => {
    await clearData(page);
    for (const title of ['c', 'b', 'a']) await task(page, title);
    await task(page, 'x', 'doing');
    await mount(page);
    const order = await titlesOf(page, 'todo');
    const ids = {};
    for (const title of ['a', 'b', 'c', 'x']) ids[title] = await cardIdOf(page, title);
    const idsOf = (titles) => titles.map((t) => ids[t]);

    // [dragged, target, expected command or null, todo order after, doing order after]
    const [first, second, third] = order;
    const cases = [
      { name: 'same place', drag: second, to: { before: third }, sent: null },
      { name: 'own end when last', drag: third, to: { col: 'todo' }, sent: null },
      { name: 'same column, to the top', drag: third, to: { before: first },
        sent: { fromStatus: 'todo', toStatus: 'todo', base: [first, second, third], ordered: [third, first, second] } },
      { name: 'another column, before its card', drag: first, to: { before: 'x' },
        sent: { fromStatus: 'todo', toStatus: 'doing', base: ['x'], ordered: [first, 'x'] } },
    ];
    for (const one of cases) {
      await recordCommands(page);
      const drag = () => dragCard(page, ids[one.drag], one.to.before ? { before: ids[one.to.before] } : one.to);
      if (!one.sent) {
        await drag();
        await page.waitForTimeout(150);
        assert.deepEqual(await sentCommands(page, CHANGES), [], one.name);
        continue;
      }
      // The card moves in the page at the drop, so the shown order is the
      // new one at once; the reorder is in flight until the refresh after
      // it draws the board again, and the next drag waits for that.
      await redraw(page, drag);
      assert.deepEqual(await sentCommands(page, CHANGES), [{ name: 'reorder_task', args: {
        spaceId: SPACE, id: ids[one.drag], fromStatus: one.sent.fromStatus, toStatus: one.sent.toStatus,
        baseTargetIds: idsOf(one.sent.base), orderedIds: idsOf(one.sent.ordered) } }], one.name);
      assert.deepEqual((await backendColumns(page))[one.sent.toStatus], one.sent.ordered, one.name);
      assert.deepEqual(await titlesOf(page, one.sent.toStatus), one.sent.ordered, one.name);
    }
  });

  test('a filtered board sends the visible reorder; key moves go to the next live column and not past the ends', async () => {
    await clearData(page);
    for (const title of ['keep 2', 'hide', 'keep 1']) await task(page, title);
    const last = await task(page, 'finished', 'done');
    await mount(page);
    assert.ok(!(await menuKeys(page, 'keep 1')).includes('['));
    assert.ok((await menuKeys(page, 'keep 1')).includes(']'));
    assert.ok(!(await menuKeys(page, 'finished')).includes(']'));
    assert.ok((await menuKeys(page, 'finished')).includes('['));

    await redraw(page, () => page.evaluate(() => {
      const input = document.getElementById('board-filter');
      input.value = 'keep';
      input.dispatchEvent(new Event('input'));
    }));
    assert.deepEqual(await titlesOf(page, 'todo'), ['keep 1', 'keep 2']);
    const keep1 = await cardIdOf(page, 'keep 1');
    const keep2 = await cardIdOf(page, 'keep 2');
    // Each reorder is in flight until the board is drawn again after it:
    // a key move or a drag before that would be ignored.
    await recordCommands(page);
    await redraw(page, () => dropCard(page, keep2, { before: keep1 }));
    assert.deepEqual(await sentCommands(page, REORDERS), [{ name: 'reorder_task_visible', args: {
      spaceId: SPACE, id: keep2, fromStatus: 'todo', toStatus: 'todo',
      baseVisibleIds: [keep1, keep2], visibleAfter: [keep2, keep1] } }]);
    assert.equal((await backendColumns(page)).todo.indexOf('keep 2'), 0);
    await resetFilter(page);
    await page.waitForFunction(() => document.querySelectorAll('#board .col.todo .tcard').length === 3);

    // ] from "to do" lands at the end of "doing"; [ from "done" at the end of "to confirm".
    await recordCommands(page);
    await redraw(page, () => act(page, 'hide', ']'));
    assert.deepEqual((await sentCommands(page, REORDERS))[0].args, { spaceId: SPACE, id: await cardIdOf(page, 'hide'),
      fromStatus: 'todo', toStatus: 'doing', baseTargetIds: [], orderedIds: [await cardIdOf(page, 'hide')] });
    assert.deepEqual(await titlesOf(page, 'doing'), ['hide']);
    await recordCommands(page);
    await act(page, 'finished', '[');
    await waitFor('finished in confirming', async () => JSON.stringify((await backendColumns(page)).confirming) === '["finished"]');
    assert.equal((await sentCommands(page, REORDERS))[0].args.toStatus, 'confirming');
    assert.equal((await sentCommands(page, REORDERS))[0].args.id, last);
  });

  test('a deleted column that still holds a task is read-only: no drops, no key moves, but its card can leave', async () => {
    await clearData(page);
    const columnId = await call(page, 'create_board_column', { title: 'Later' });
    const stuck = await task(page, 'stuck');
    await call(page, 'update_task_status', { id: stuck, to: columnId });
    await call(page, 'archive_task', { id: stuck });
    await call(page, 'delete_board_column', { id: columnId });
    await call(page, 'restore_task', { id: stuck });
    await task(page, 'free');
    await mount(page);
    const gone = await page.evaluate((id) => {
      const col = document.querySelector(`#board .col[data-col="${id}"]`);
      return col && { readonly: col.classList.contains('col-readonly'), mark: col.querySelector('.col-gone').textContent };
    }, columnId);
    assert.deepEqual(gone, { readonly: true, mark: '已删除' });
    const keys = await menuKeys(page, 'stuck');
    assert.ok(!keys.includes(']') && !keys.includes('['), keys.join());

    await recordCommands(page);
    const held = await holdDrag(page, await cardIdOf(page, 'free'), { col: columnId });
    assert.equal(held.accepted, false);
    await endDrag(page);
    await dropCard(page, await cardIdOf(page, 'free'), { col: columnId });
    await page.waitForTimeout(150);
    assert.deepEqual(await sentCommands(page, CHANGES), []);

    await dropCard(page, stuck, { col: 'doing' });
    await waitFor('the reorder out', async () => (await sentCommands(page, REORDERS)).length === 1);
    assert.deepEqual((await sentCommands(page, REORDERS))[0].args.toStatus, 'doing');
    await waitFor('stuck in doing', async () => JSON.stringify((await backendColumns(page)).doing) === '["stuck"]');
  });

  test('the filters narrow the cards by text, topic, kind and time, each with its own empty state', async () => {
    await clearData(page);
    const work = await call(page, 'create_topic', { title: 'work' });
    const home = await call(page, 'create_topic', { title: 'home' });
    await call(page, 'set_topic_kind', { id: home, kind: 'place' });
    await task(page, 'alpha report', 'todo', { topicId: work });
    await task(page, 'beta sweep', 'doing', { topicId: home });
    await task(page, 'gamma plain');
    await mount(page);
    const visible = async () => (await shownColumns(page)).flatMap((col) => col.titles).sort();
    const clickPill = (selector) => redraw(page, () => page.evaluate((sel) => document.querySelector(sel).click(), selector));
    const centre = () => page.evaluate(() => document.querySelector('#board.centered .big').textContent);

    await clickPill(`#topic-filter .tf-pill[data-topic-id="${work}"]`);
    assert.deepEqual(await visible(), ['alpha report']);
    await clickPill('#topic-filter .tf-pill[data-topic="none"]');
    assert.deepEqual(await visible(), ['gamma plain']);
    await clickPill('#topic-filter .tf-pill[data-topic="all"]');
    await clickPill('#kind-filter .tf-pill[data-kind="place"]');
    assert.deepEqual(await visible(), ['beta sweep']);
    await clickPill('#kind-filter .tf-pill[data-kind="all"]');

    await redraw(page, () => page.evaluate(() => {
      const input = document.getElementById('board-filter');
      input.value = 'nothing like it';
      input.dispatchEvent(new Event('input'));
    }));
    assert.equal(await centre(), '没有任务包含「nothing like it」');
    await redraw(page, () => resetFilter(page));

    // Three days later every task is from "this week", none from today.
    await page.evaluate(async () => {
      const dates = await import('/notebook/kit/dates.js');
      const later = Date.now() + 3 * 86400000;
      dates.setClockForTests(() => new Date(later));
    });
    await redraw(page, () => page.evaluate(() => window.__board.onFocus()));
    await clickPill('#time-filter .tf-pill[data-bucket="1d"]');
    assert.equal(await centre(), '这段时间里没有新建的任务');
    await clickPill('#time-filter .tf-pill[data-bucket="7d"]');
    assert.equal((await visible()).length, 3);
    await clickPill('#time-filter .tf-pill[data-bucket="all"]');
    await page.evaluate(async () => (await import('/notebook/kit/dates.js')).setClockForTests(null));
  });

  test('the title editor saves with Enter, drops blank or unchanged text, and a refresh saves its draft first', async () => {
    await clearData(page);
    const id = await task(page, 'old title');
    await mount(page);
    const open = async () => {
      await redraw(page, () => act(page, 'old title', 'E'));
      await page.waitForFunction(() => document.activeElement && document.activeElement.classList.contains('edit-input'));
    };
    const title = async () => (await call(page, 'list_tasks')).find((one) => one.id === id).title;

    for (const text of ['   ', 'old title']) {
      await open();
      await recordCommands(page);
      await page.evaluate((t) => { document.querySelector('.edit-input').value = t; }, text);
      await redraw(page, () => page.keyboard.press('Enter'));
      assert.deepEqual(await sentCommands(page, ['rename_task']), [], JSON.stringify(text));
    }

    await open();
    await page.evaluate(() => { document.querySelector('.edit-input').value = 'half typed'; });
    // A quiet refresh with nothing changed leaves the editor alone.
    await page.evaluate(() => window.__board.onFocus());
    assert.equal(await page.evaluate(() => document.querySelector('.edit-input').value), 'half typed');
    await shoot(page, 'title-editor');
    // Something changed elsewhere: the refresh saves the draft, then redraws.
    await task(page, 'from elsewhere');
    await page.evaluate(() => window.__board.onFocus());
    await waitFor('the saved draft', async () => (await title()) === 'half typed');
    await page.waitForFunction(() => !document.querySelector('.edit-input')
      && Array.from(document.querySelectorAll('.ttitle'), (t) => t.textContent).includes('half typed'));

    await redraw(page, () => act(page, 'half typed', 'E'));
    await page.evaluate(() => { document.querySelector('.edit-input').value = 'final title'; });
    await redraw(page, () => page.keyboard.press('Enter'));
    assert.equal(await title(), 'final title');
  });

  test('the due date and priority chips set their values through the time chips', async () => {
    await clearData(page);
    const id = await task(page, 'timed');
    await mount(page);
    await act(page, 'timed', 'S');
    await redraw(page, () => page.evaluate(() => {
      const input = document.querySelector('#board .due-input');
      input.value = '2031-05-06';
      input.dispatchEvent(new Event('change'));
    }));
    await act(page, 'timed', 'P');
    await redraw(page, () => page.evaluate(() => document.querySelector('#board .pri-slot .choice.p3').click()));
    const saved = (await call(page, 'list_tasks')).find((one) => one.id === id);
    assert.deepEqual([saved.due_on, saved.priority], ['2031-05-06', 3]);
    assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#board .tcard .chip.due, #board .tcard .chip.pri'),
      (chip) => chip.className)), ['chip due set future', 'chip pri set p3']);
  });

  test('tags: the picker creates and picks, the ✕ removes, and a topic pill dropped on a card tags it', async () => {
    await clearData(page);
    const known = await call(page, 'create_topic', { title: 'known' });
    await task(page, 'tag me');
    await task(page, 'drop on me', 'doing', { topicId: known });
    const other = await call(page, 'create_topic', { title: 'other' });
    await task(page, 'carrier', 'confirming', { topicId: other });
    await mount(page);
    const topicsOf = async (title) => (await call(page, 'list_tasks')).find((one) => one.title === title).topics.map((t) => t.title).sort();

    await act(page, 'tag me', 'L');
    await page.waitForFunction(() => document.activeElement && document.activeElement.classList.contains('topic-search'));
    await page.keyboard.type('fresh');
    await page.keyboard.press('Enter');
    const chipCount = (n) => page.waitForFunction((wanted) => {
      const card = Array.from(document.querySelectorAll('#board .tcard')).find((one) => one.querySelector('.ttitle').textContent === 'tag me');
      return card.querySelectorAll('.topic-slot .chip').length === wanted && document.activeElement.classList.contains('topic-search');
    }, n);
    await chipCount(1);
    await page.keyboard.type('known');
    await page.keyboard.press('Enter');
    await chipCount(2);
    assert.deepEqual(await topicsOf('tag me'), ['fresh', 'known']);
    await redraw(page, () => page.keyboard.press('Escape'));
    const chips = () => page.evaluate(() => {
      const card = Array.from(document.querySelectorAll('#board .tcard')).find((one) => one.querySelector('.ttitle').textContent === 'tag me');
      return Array.from(card.querySelectorAll('.topic-slot .chip .chip-label'), (label) => label.textContent).sort();
    });
    assert.deepEqual(await chips(), ['fresh', 'known']);

    await redraw(page, () => page.evaluate(() => {
      const card = Array.from(document.querySelectorAll('#board .tcard')).find((one) => one.querySelector('.ttitle').textContent === 'tag me');
      Array.from(card.querySelectorAll('.topic-slot .chip')).find((chip) => chip.textContent.startsWith('fresh')).querySelector('.chip-x').click();
    }));
    assert.deepEqual(await topicsOf('tag me'), ['known']);

    // A topic picked and taken off again while the picker is open: the
    // card is drawn from what the back end holds, not from the pick.
    await act(page, 'tag me', 'L');
    await page.waitForFunction(() => document.activeElement && document.activeElement.classList.contains('topic-search'));
    await page.keyboard.type('other');
    await page.keyboard.press('Enter');
    await chipCount(2);
    await redraw(page, () => page.evaluate(() => {
      const card = Array.from(document.querySelectorAll('#board .tcard')).find((one) => one.querySelector('.ttitle').textContent === 'tag me');
      Array.from(card.querySelectorAll('.topic-slot .chip')).find((chip) => chip.textContent.startsWith('other')).querySelector('.chip-x').click();
    }));
    assert.deepEqual(await topicsOf('tag me'), ['known']);
    assert.deepEqual(await chips(), ['known']);

    // The "other" pill onto the card that lacks it; the "known" pill is refused by the card that has it.
    const dropPill = (topicId, title) => page.evaluate(([topic, wanted]) => {
      const pill = document.querySelector(`#topic-filter .tf-pill[data-topic-id="${topic}"]`);
      const card = Array.from(document.querySelectorAll('#board .tcard')).find((one) => one.querySelector('.ttitle').textContent === wanted);
      const data = new DataTransfer();
      const box = card.getBoundingClientRect();
      const fire = (element, type) => element.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true,
        dataTransfer: data, clientX: box.left + 20, clientY: box.top + 10 }));
      fire(pill, 'dragstart');
      const accepted = !fire(card, 'dragover');
      const marked = card.classList.contains('tag-drop-hover');
      if (accepted) fire(card, 'drop');
      fire(pill, 'dragend');
      return { accepted, marked };
    }, [topicId, title]);
    await recordCommands(page);
    assert.deepEqual(await dropPill(known, 'drop on me'), { accepted: false, marked: false });
    assert.deepEqual(await sentCommands(page, CHANGES), []);
    await redraw(page, async () => assert.deepEqual(await dropPill(other, 'drop on me'), { accepted: true, marked: true }));
    assert.deepEqual(await topicsOf('drop on me'), ['known', 'other']);

    // The other way round: the card dragged onto a pill it lacks.
    await recordCommands(page);
    await redraw(page, async () => dropCard(page, await cardIdOf(page, 'carrier'), { pill: known }));
    assert.deepEqual((await sentCommands(page, CHANGES)).map((c) => [c.name, c.args.topicId]), [['add_task_topic', known]]);
    assert.deepEqual(await topicsOf('carrier'), ['known', 'other']);
  });

  test('delete asks first until "don\'t ask again"; the trash restores, deletes for good and empties', async () => {
    await clearData(page);
    for (const title of ['one', 'two', 'three']) await task(page, title);
    await mount(page);
    await act(page, 'one', 'D');
    assert.equal(await page.evaluate(() => document.querySelector('#board .acts .confirm-q').textContent), '把这条任务移到回收站？');
    await redraw(page, () => page.evaluate(() => {
      document.querySelector('#board .acts .dont-ask input').click();
      Array.from(document.querySelectorAll('#board .acts .act.primary')).find((b) => b.textContent === '删除').click();
    }));
    assert.equal(await page.evaluate(() => localStorage.getItem('vdNotebook.taskArchiveConfirmDismissed')), '1');
    await redraw(page, () => act(page, 'two', 'D'));
    assert.deepEqual((await call(page, 'list_archived_tasks')).map((t) => t.title).sort(), ['one', 'two']);
    assert.equal(await page.evaluate(() => document.getElementById('trash-n').textContent), '2');

    await redraw(page, () => page.keyboard.press('r'));
    const trash = () => page.evaluate(() => ({
      mode: document.getElementById('board').className,
      active: document.getElementById('trash-toggle').classList.contains('active'),
      label: document.querySelector('#trash-toggle .lbl').textContent,
      bar: document.querySelector('.trash-bar .trash-count') && document.querySelector('.trash-bar .trash-count').textContent,
      cards: Array.from(document.querySelectorAll('.trash-list .tcard.archived .ttitle'), (t) => t.textContent).sort(),
    }));
    assert.deepEqual(await trash(), { mode: 'trash', active: true, label: '返回看板', bar: '2 条已删除的任务', cards: ['one', 'two'] });
    await shoot(page, 'trash');

    const cardButton = (title, text) => page.evaluate(([wanted, label]) => {
      const card = Array.from(document.querySelectorAll('.trash-list .tcard')).find((one) => one.querySelector('.ttitle').textContent === wanted);
      Array.from(card.querySelectorAll('.acts button')).find((b) => b.textContent === label).click();
    }, [title, text]);
    await redraw(page, () => cardButton('one', '还原'));
    await cardButton('two', '彻底删除');
    assert.equal(await page.evaluate(() => document.querySelector('.trash-list .confirm-q').textContent), '彻底删除这条任务？删了就找不回来了。');
    await redraw(page, () => cardButton('two', '彻底删除'));
    assert.equal(await page.evaluate(() => document.querySelector('#board .big').textContent), '回收站是空的');
    assert.deepEqual((await call(page, 'list_tasks')).map((t) => t.title).sort(), ['one', 'three']);

    await call(page, 'archive_task', { id: (await call(page, 'list_tasks'))[0].id });
    await call(page, 'archive_task', { id: (await call(page, 'list_tasks'))[0].id });
    await redraw(page, () => page.evaluate(() => window.__board.onFocus()));
    await page.evaluate(() => document.querySelector('.trash-bar .act').click());
    assert.equal(await page.evaluate(() => document.querySelector('.trash-bar .confirm-q').textContent), '彻底删除回收站里的 2 条任务？');
    await redraw(page, () => page.evaluate(() => document.querySelector('.trash-bar .act.primary').click()));
    assert.deepEqual(await call(page, 'list_archived_tasks'), []);
    await redraw(page, () => page.keyboard.press('r'));
    assert.equal(await page.evaluate(() => document.querySelector('#board.centered .big').textContent), '还没有任务');
  });

  test('the archive zone takes only finished cards; "Archive all" counts what the filter shows; the sealed book unseals', async () => {
    await clearData(page);
    const doneA = await task(page, 'done alpha', 'done');
    await task(page, 'done beta', 'done');
    await task(page, 'done gamma', 'done');
    const open = await task(page, 'still open');
    await mount(page);

    await recordCommands(page);
    assert.equal((await holdDrag(page, open, { zone: true })).accepted, false);
    assert.deepEqual(await page.evaluate(() => ({ done: document.getElementById('board').classList.contains('drag-done'),
      zone: getComputedStyle(document.querySelector('#board .archive-zone')).visibility })), { done: false, zone: 'hidden' });
    await endDrag(page);
    // A real drop there falls through the inert zone to whatever lies under it.
    await dropCard(page, open, { zone: true });
    await page.waitForTimeout(200);
    assert.deepEqual(await sentCommands(page, ['seal_task']), []);
    await page.evaluate(() => window.__board.onFocus());

    assert.equal((await holdDrag(page, doneA, { zone: true })).accepted, true);
    assert.equal(await page.evaluate(() => document.getElementById('board').classList.contains('drag-done')), true);
    await shoot(page, 'drag-done');
    await endDrag(page);
    await redraw(page, () => dropCard(page, doneA, { zone: true }));
    assert.deepEqual((await sentCommands(page, CHANGES)).map((c) => [c.name, c.args.id]), [['seal_task', doneA]]);

    await redraw(page, () => page.evaluate(() => {
      const input = document.getElementById('board-filter');
      input.value = 'beta';
      input.dispatchEvent(new Event('input'));
    }));
    await page.evaluate(() => document.querySelector('#board .col.done .seal-all-slot button').click());
    assert.equal(await page.evaluate(() => document.querySelector('.seal-all-slot .confirm-q').textContent), '把这里的 1 条已完成任务都归档？');
    await redraw(page, () => page.evaluate(() => document.querySelector('.seal-all-slot .act.primary').click()));
    await resetFilter(page);
    assert.deepEqual((await call(page, 'list_sealed_tasks')).map((t) => t.title).sort(), ['done alpha', 'done beta', 'done gamma']);

    await redraw(page, () => page.keyboard.press('g'));
    const sealed = await page.evaluate(() => ({
      mode: document.getElementById('board').className,
      stats: document.querySelector('.trash-bar').textContent,
      heads: Array.from(document.querySelectorAll('.trash-list .tl-date'), (d) => d.textContent),
      cards: document.querySelectorAll('.trash-list .tcard.sealed').length,
    }));
    assert.deepEqual(sealed, { mode: 'trash sealed-view', stats: '本周完成 3 条 · 共 3 条', heads: ['今天'], cards: 3 });
    await shoot(page, 'sealed');
    await redraw(page, () => page.evaluate(() => document.querySelector('.trash-list .tcard.sealed .act').click()));
    assert.equal((await call(page, 'list_sealed_tasks')).length, 2);
    await redraw(page, () => page.keyboard.press('g'));
  });

  test('a located task clears a filter that hides it; a trashed one opens the trash with the card marked', async () => {
    await clearData(page);
    const hidden = await task(page, 'needle');
    await task(page, 'haystack');
    const trashed = await task(page, 'in the bin');
    await call(page, 'archive_task', { id: trashed });
    await mount(page);
    await redraw(page, () => page.evaluate(() => {
      const input = document.getElementById('board-filter');
      input.value = 'haystack';
      input.dispatchEvent(new Event('input'));
    }));
    assert.equal(await cardIdOf(page, 'needle'), null);

    await page.evaluate(async (id) => (await import('/notebook/views/board.js')).setBoardLocate(id), hidden);
    await mount(page);
    const located = () => page.evaluate(() => ({
      filter: document.getElementById('board-filter').value,
      marked: Array.from(document.querySelectorAll('#board .tcard.just-located .ttitle'), (t) => t.textContent),
      mode: document.getElementById('board').className,
    }));
    assert.deepEqual(await located(), { filter: '', marked: ['needle'], mode: 'board-wrap' });

    await page.evaluate(async (id) => {
      const board = await import('/notebook/views/board.js');
      board.setBoardOpeningMode('trash');
      board.setBoardLocate(id);
    }, trashed);
    await mount(page);
    assert.deepEqual(await located(), { filter: '', marked: ['in the bin'], mode: 'trash' });
    await mount(page);
    assert.equal(await page.evaluate(() => document.getElementById('board').className), 'board-wrap');
  });

  test('the compose box: N opens it, Enter saves under the sole topic, and "7d" widens to all while "1d" stays', async () => {
    await clearData(page);
    const topic = await call(page, 'create_topic', { title: 'inbox zero' });
    await task(page, 'tagged before', 'todo', { topicId: topic });
    await mount(page);
    await page.keyboard.press('n');
    assert.equal(await page.evaluate(() => ({ open: !document.getElementById('compose').hidden,
      focused: document.activeElement.id, on: document.getElementById('add-task').classList.contains('on') })).then((x) => JSON.stringify(x)),
    JSON.stringify({ open: true, focused: 'compose-input', on: true }));

    const cases = [
      { bucket: '7d', title: 'made under 7d', after: 'all' },
      { bucket: '1d', title: 'made under 1d', after: '1d' },
    ];
    for (const one of cases) {
      await redraw(page, () => page.evaluate((b) => document.querySelector(`#time-filter .tf-pill[data-bucket="${b}"]`).click(), one.bucket));
      await page.evaluate(() => document.getElementById('compose-input').focus());
      await page.keyboard.type(one.title);
      await redraw(page, () => page.keyboard.press('Enter'));
      const chosen = await page.evaluate(() => document.querySelector('#time-filter .tf-pill.active').dataset.bucket);
      assert.equal(chosen, one.after, one.bucket);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'compose-input');
    }
    await redraw(page, () => page.evaluate(() => document.querySelector('#time-filter .tf-pill[data-bucket="all"]').click()));

    await redraw(page, () => page.evaluate((id) => document.querySelector(`#topic-filter .tf-pill[data-topic-id="${id}"]`).click(), topic));
    await recordCommands(page);
    await page.evaluate(() => document.getElementById('compose-input').focus());
    await page.keyboard.type('under the topic');
    await redraw(page, () => page.keyboard.press('Enter'));
    assert.deepEqual((await sentCommands(page, ['create_task']))[0].args, { spaceId: SPACE, title: 'under the topic', topicId: topic });
    assert.equal(await page.evaluate(() => document.getElementById('compose-input').value), '');
    await page.keyboard.type('next one, not saved yet');
    await shoot(page, 'compose');
    await page.evaluate(() => { document.getElementById('compose-input').value = ''; });
    const made = (await call(page, 'list_tasks')).find((one) => one.title === 'under the topic');
    assert.deepEqual(made.topics.map((t) => t.id), [topic]);
    await redraw(page, () => page.evaluate(() => document.querySelector('#topic-filter .tf-pill[data-topic="all"]').click()));
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.getElementById('compose').hidden), true);
  });

  test('a failed action shows the back end text in the error bar, which "got it" hides', async () => {
    await clearData(page);
    const gone = await task(page, 'vanishing');
    await call(page, 'archive_task', { id: gone });
    await page.evaluate(async () => (await import('/notebook/views/board.js')).setBoardOpeningMode('trash'));
    await mount(page);
    // Deleted for good behind the view's back: its restore fails.
    await call(page, 'purge_task', { id: gone });
    const refused = await invoke(page, 'restore_task', { spaceId: SPACE, id: gone });
    assert.equal(refused.ok, false);
    await redraw(page, () => page.evaluate(() => document.querySelector('.trash-list .act.primary').click()));
    const bar = () => page.evaluate(() => ({ shown: !document.getElementById('op-err').hidden,
      text: document.getElementById('op-err-msg').textContent }));
    assert.deepEqual(await bar(), { shown: true, text: String(refused.error.message || refused.error) });
    assert.equal(await page.evaluate(() => document.querySelector('#board .big').textContent), '回收站是空的');
    await page.evaluate(() => document.getElementById('op-err-x').click());
    assert.equal((await bar()).shown, false);
  });

  test('images: a card shows its strip and its title\'s image reference once it comes near the screen', async () => {
    await clearData(page);
    const id = await task(page, 'see 图1');
    await task(page, 'plain');
    await call(page, 'add_item_image', { itemId: id, mime: 'image/png', dataB64: 'iVBORw0KGgo=' });
    await mount(page);
    await page.waitForFunction((wanted) => {
      const card = document.querySelector(`#board .tcard[data-task-id="${wanted}"]`);
      return card && card.querySelector('.ttitle .img-ref') && card.querySelector('.img-strip .img-thumb');
    }, id);
    assert.equal(await page.evaluate(() => Array.from(document.querySelectorAll('#board .tcard'))
      .find((card) => card.querySelector('.ttitle').textContent === 'plain').querySelector('.img-strip')), null);
    // The same in the trash.
    await call(page, 'archive_task', { id });
    await redraw(page, () => page.keyboard.press('r'));
    await page.waitForFunction(() => document.querySelector('.trash-list .tcard .img-strip .img-thumb'));
    await redraw(page, () => page.keyboard.press('r'));
  });

  test('the compose text and the located request outlive an unmount', async () => {
    await clearData(page);
    const id = await task(page, 'find me later');
    await mount(page);
    await page.keyboard.press('n');
    await page.keyboard.type('half a task');
    assert.equal(await page.evaluate(async () => (await import('/notebook/views/board.js')).boardHasStashedDraft()), true);
    // The shell asks for a locate, then mounts the board anew.
    await page.evaluate(async (taskId) => (await import('/notebook/views/board.js')).setBoardLocate(taskId), id);
    await mount(page);
    assert.deepEqual(await page.evaluate(() => ({ open: !document.getElementById('compose').hidden,
      text: document.getElementById('compose-input').value,
      marked: Array.from(document.querySelectorAll('#board .tcard.just-located .ttitle'), (t) => t.textContent) })),
    { open: true, text: 'half a task', marked: ['find me later'] });
    await page.evaluate(() => {
      const input = document.getElementById('compose-input');
      input.value = '';
      input.dispatchEvent(new Event('input'));
    });
    await mount(page);
    assert.equal(await page.evaluate(async () => (await import('/notebook/views/board.js')).boardHasStashedDraft()), false);
  });

  test('a long column holds the cards near the view as it scrolls; drops, key moves, the arrow keys and a located card reach past them', async () => {
    await clearData(page);
    const LONG = 300;
    const todo = [await task(page, 'mover'), await task(page, 'keyed')];
    for (let i = 0; i < LONG; i++) await task(page, `long ${i}`, 'doing');
    const after = [await task(page, 'after 1', 'confirming'), await task(page, 'after 2', 'confirming')];
    const doing = (await call(page, 'list_tasks')).filter((one) => one.status === 'doing').map((one) => one.id);
    const drawnIds = (column) => page.evaluate((col) =>
      Array.from(document.querySelectorAll(`#board .col-body[data-col="${col}"] > .tcard`), (card) => card.dataset.taskId), column);
    await mount(page);
    const first = await drawnIds('doing');
    assert.ok(first.length < LONG, `only the first cards are drawn, not ${first.length}`);
    assert.deepEqual(first, doing.slice(0, first.length));
    assert.equal((await shownColumns(page)).find((col) => col.id === 'doing').count, String(LONG));

    // A far card, drawn by scrolling, takes a drop before it; the reorder
    // carries the whole column, the cards not drawn yet included.
    const far = doing[first.length + 5];
    // The column scrolled (itself only) to its last drawn card until the
    // far one is drawn, then to that one, so that only what comes near is drawn.
    await waitFor('the far card drawn', async () => page.evaluate((id) => {
      const body = document.querySelector('#board .col-body[data-col="doing"]');
      const card = document.querySelector(`#board .tcard[data-task-id="${id}"]`);
      const cards = body.querySelectorAll(':scope > .tcard');
      const aim = card || cards[cards.length - 1];
      const box = aim.getBoundingClientRect();
      const view = body.getBoundingClientRect();
      // Cards laid out for the first time change height (their off-screen
      // placeholder is taller): the aim is re-centred until it stays in
      // view, where it was at the check before.
      const seen = card && box.top >= view.top && box.bottom <= view.bottom;
      const settled = seen && window.__farTop === box.top;
      window.__farTop = seen ? box.top : null;
      if (!seen) body.scrollTop += box.top - view.top - body.clientHeight / 2;
      return settled;
    }, far));
    assert.ok((await drawnIds('doing')).length < LONG, 'the column still has cards not drawn');
    const ordered = doing.slice();
    ordered.splice(ordered.indexOf(far), 0, todo[0]);
    const doingPlace = () => readPlace(page, '#board .col-body[data-col="doing"]', ':scope > .tcard');
    const place = await doingPlace();
    await recordCommands(page);
    await redraw(page, async () => {
      const dropped = await pageDrag(page, todo[0], { before: far }, true);
      assert.equal(dropped.accepted, true, `the drop fell on ${dropped.over}`);
    });
    assert.deepEqual(await sentCommands(page, REORDERS), [{ name: 'reorder_task', args: {
      spaceId: SPACE, id: todo[0], fromStatus: 'todo', toStatus: 'doing', baseTargetIds: doing, orderedIds: ordered } }]);
    // The board drawn again after the drop keeps the column where it was.
    assert.deepEqual(await doingPlace(), place);
    assert.deepEqual((await call(page, 'list_tasks')).filter((one) => one.status === 'doing').map((one) => one.id), ordered);

    // ] sends the card to the end of the whole column, past the cards not drawn.
    await mount(page);
    await recordCommands(page);
    await redraw(page, () => act(page, 'keyed', ']'));
    assert.deepEqual((await sentCommands(page, REORDERS))[0].args, { spaceId: SPACE, id: todo[1], fromStatus: 'todo',
      toStatus: 'doing', baseTargetIds: ordered, orderedIds: ordered.concat([todo[1]]) });
    const whole = ordered.concat([todo[1]]);

    // The arrow keys walk the cards in the page's order, one at a time, to
    // the end of the long column and on to the next one.
    await mount(page);
    await parkPointer(page);
    const walk = whole.concat(after);
    const activeId = () => page.evaluate(() => document.querySelector('#board .tcard.is-active')?.dataset.taskId ?? null);
    let at = -1;
    while (at < walk.length - 1) {
      await page.keyboard.press('ArrowDown');
      const now = walk.indexOf(await activeId());
      assert.equal(now, at + 1, `after place ${at} came place ${now}`);
      at = now;
    }

    // Walked to its end, the column has let go of its first cards; a drop
    // before its last card still carries the whole column, those included.
    const held = await drawnIds('doing');
    assert.ok(held.length < whole.length && held[0] !== whole[0], `the column holds ${held.length} cards from its first`);
    assert.deepEqual(held, whole.slice(whole.length - held.length), 'what it holds runs to its end, in order');
    await recordCommands(page);
    await redraw(page, async () => {
      const dropped = await pageDrag(page, after[0], { before: whole[whole.length - 1] }, true);
      assert.equal(dropped.accepted, true, `the drop fell on ${dropped.over}`);
    });
    const last = whole.slice(0, -1).concat([after[0], whole[whole.length - 1]]);
    assert.deepEqual((await sentCommands(page, REORDERS))[0].args, { spaceId: SPACE, id: after[0], fromStatus: 'confirming',
      toStatus: 'doing', baseTargetIds: whole, orderedIds: last });
    // A card far down a column just opened is located by opening the
    // column around it, not by drawing every card above it.
    const farDown = last[last.length - 30];
    await page.evaluate(async (id) => (await import('/notebook/views/board.js')).setBoardLocate(id), farDown);
    await mount(page);
    await waitFor('the located card at rest in view', async () => page.evaluate((id) => {
      const card = document.querySelector(`#board .tcard.just-located[data-task-id="${id}"]`);
      if (!card) return false;
      const box = card.getBoundingClientRect();
      const view = card.parentElement.getBoundingClientRect();
      const still = window.__locatedTop === box.top;
      window.__locatedTop = box.top;
      return still && box.top >= view.top && box.bottom <= view.bottom;
    }, farDown));
    const around = await drawnIds('doing');
    assert.ok(around.length < 150, `the column holds ${around.length} cards around the located one`);
    assert.deepEqual(around, last.slice(last.indexOf(around[0]), last.indexOf(around[0]) + around.length));
  });

  test('a quiet refresh with nothing changed touches no node', async () => {
    await clearData(page);
    await task(page, 'steady');
    await parkPointer(page);
    await mount(page);
    const mutations = await page.evaluate(async () => {
      let seen = 0;
      const observer = new MutationObserver((records) => { seen += records.length; });
      observer.observe(document.getElementById('view'), { subtree: true, childList: true, attributes: true, characterData: true });
      await window.__board.onFocus();
      await window.__board.onFocus();
      seen += observer.takeRecords().length;
      observer.disconnect();
      return seen;
    });
    assert.equal(mutations, 0);
  });

  // What the board reads in a refresh; a refresh begins with the space's
  // change stamp.
  const READS = ['change_stamp', 'list_tasks', 'list_archived_tasks', 'list_sealed_tasks', 'list_topics',
    'list_board_columns', 'item_comment_counts', 'device_identity'];
  const readsOf = async (page, quiet) => {
    await recordCommands(page);
    await quiet();
    return (await sentCommands(page, READS)).map((one) => one.name);
  };
  const focus = () => page.evaluate(() => window.__board.onFocus());
  const marked = () => page.evaluate(() => Array.from(document.querySelectorAll('#board .tcard.just-located .ttitle'),
    (t) => t.textContent));

  test('a quiet refresh with nothing changed reads no list; a waiting located task is still drawn', async () => {
    await clearData(page);
    const id = await task(page, 'steady');
    await mount(page);
    assert.deepEqual(await readsOf(page, async () => { await focus(); await focus(); }), ['change_stamp', 'change_stamp']);
    // The same in the trash and with a filter chosen.
    await redraw(page, () => page.keyboard.press('r'));
    assert.deepEqual(await readsOf(page, focus), ['change_stamp']);
    await redraw(page, () => page.keyboard.press('r'));
    await redraw(page, () => page.evaluate(() => {
      const input = document.getElementById('board-filter');
      input.value = 'nothing like it';
      input.dispatchEvent(new Event('input'));
    }));
    assert.deepEqual(await readsOf(page, focus), ['change_stamp']);

    // A located task waiting is drawn, the filter that hid it cleared.
    await page.evaluate(async (taskId) => (await import('/notebook/views/board.js')).setBoardLocate(taskId), id);
    assert.ok((await readsOf(page, focus)).includes('list_tasks'));
    assert.deepEqual(await marked(), ['steady']);
    assert.equal(await page.evaluate(() => document.getElementById('board-filter').value), '');
  });

  test('a change made elsewhere is drawn on the next quiet refresh', async () => {
    await clearData(page);
    const id = await task(page, 'steady');
    await mount(page);
    const cases = [
      { name: 'a task created', change: () => task(page, 'from elsewhere'),
        shown: async () => (await titlesOf(page, 'todo')).includes('from elsewhere') },
      { name: 'a title changed', change: () => call(page, 'rename_task', { id, title: 'steady, renamed' }),
        shown: async () => (await titlesOf(page, 'todo')).includes('steady, renamed') },
      { name: 'a comment added', change: () => call(page, 'add_item_comment', { itemId: id, content: 'seen elsewhere' }),
        shown: () => page.evaluate((taskId) => !!document.querySelector(`#board .tcard[data-task-id="${taskId}"] .cm-badge`), id) },
      { name: 'a task sealed', change: async () => call(page, 'seal_task', { id: await task(page, 'finished', 'done') }),
        shown: () => page.evaluate(() => document.getElementById('seal-n').textContent === '1') },
    ];
    for (const one of cases) {
      const reads = await readsOf(page, async () => { await one.change(); await focus(); });
      assert.deepEqual(reads.slice(0, 2), ['change_stamp', 'list_tasks'], one.name);
      assert.equal(await one.shown(), true, one.name);
    }
  });

  // The board keeps its three lists across refreshes and mounts, merged
  // with the shell's answers of what changed: after each kind of change
  // made elsewhere, what it draws is what the back end lists, nothing
  // missing and nothing doubled.
  test('the board\'s kept lists show what the back end lists after every kind of change', async () => {
    await clearData(page);
    const ids = [];
    for (let i = 0; i < 6; i++) ids.push(await task(page, `kept ${i}`, ['todo', 'doing', 'confirming', 'done'][i % 4]));
    await mount(page);
    const sameAsBackend = async (name) => {
      const live = await call(page, 'list_tasks');
      const shown = await shownColumns(page);
      for (const col of shown) {
        const titles = live.filter((one) => one.status === col.id).map((one) => one.title);
        assert.equal(col.count, String(titles.length), `${name}: the count of ${col.id}`);
        assert.deepEqual(col.titles, titles, `${name}: the cards of ${col.id}`);
      }
      const counts = await page.evaluate(() => [document.getElementById('seal-n').textContent,
        document.getElementById('trash-n').textContent]);
      assert.deepEqual(counts, [String((await call(page, 'list_sealed_tasks')).length),
        String((await call(page, 'list_archived_tasks')).length)], `${name}: the header counts`);
    };
    const listTitles = async (button, command) => {
      await redraw(page, () => page.evaluate((b) => document.querySelector(b).click(), button));
      const titles = await page.evaluate(() => Array.from(document.querySelectorAll('#board .tcard .ttitle'), (t) => t.textContent));
      await redraw(page, () => page.evaluate((b) => document.querySelector(b).click(), button));
      return [titles, (await call(page, command)).map((one) => one.title)];
    };
    const steps = [
      ['nothing changed', async () => {}],
      ['a new task', async () => { ids.push(await task(page, 'kept, new')); }],
      ['a title edit', async () => { await call(page, 'rename_task', { id: ids[0], title: 'kept 0, renamed' }); }],
      ['a status move', async () => { await call(page, 'update_task_status', { id: ids[1], to: 'confirming' }); }],
      ['a reorder', async () => {
        const done = (await call(page, 'list_tasks')).filter((one) => one.status === 'done').map((one) => one.id);
        await call(page, 'reorder_task', { id: ids[0], fromStatus: 'todo', toStatus: 'done', baseTargetIds: done,
          orderedIds: [ids[0], ...done] });
      }],
      ['a task sealed', async () => { await call(page, 'seal_task', { id: ids[3] }); }],
      ['a task to the trash', async () => { await call(page, 'archive_task', { id: ids[2] }); }],
      ['the task back from the trash', async () => { await call(page, 'restore_task', { id: ids[2] }); }],
      ['a task unsealed', async () => { await call(page, 'unseal_task', { id: ids[3] }); }],
      ['a mount again', async () => { await mount(page); }],
    ];
    for (const [name, change] of steps) {
      await change();
      await page.evaluate(() => window.__board.onFocus());
      await sameAsBackend(name);
    }
    await call(page, 'seal_task', { id: ids[3] });
    await call(page, 'archive_task', { id: ids[4] });
    await page.evaluate(() => window.__board.onFocus());
    const [sealedShown, sealedListed] = await listTitles('#seal-toggle', 'list_sealed_tasks');
    assert.deepEqual(sealedShown, sealedListed);
    const [trashShown, trashListed] = await listTitles('#trash-toggle', 'list_archived_tasks');
    assert.deepEqual(trashShown, trashListed);
  });

  test('the sealed book keeps the card it is read at when a task is sealed elsewhere', async () => {
    await clearData(page);
    for (let i = 0; i < 60; i++) await call(page, 'seal_task', { id: await task(page, `sealed ${i}`, 'done') });
    await mount(page);
    await redraw(page, () => page.evaluate(() => document.querySelector('#seal-toggle').click()));
    const place = () => readPlace(page, '#board', '.tcard');
    await page.evaluate(() => { document.getElementById('board').scrollTop = 1500; });
    const before = await place();
    assert.notEqual(before.id, (await call(page, 'list_sealed_tasks'))[0].id);
    await call(page, 'seal_task', { id: await task(page, 'sealed last', 'done') });
    await page.evaluate(() => window.__board.onFocus());
    assert.equal(await page.evaluate(() => document.getElementById('seal-n').textContent), '61');
    assert.deepEqual(await place(), before);
    await redraw(page, () => page.evaluate(() => document.querySelector('#seal-toggle').click()));
  });

  test('a quiet refresh that overtakes a redraw asked for draws in its place', async () => {
    await clearData(page);
    await task(page, 'steady');
    await mount(page);
    await redraw(page, () => act(page, 'steady', 'E'));
    await page.waitForFunction(() => document.activeElement && document.activeElement.classList.contains('edit-input'));
    // Escape closes the editor through a redraw; a quiet refresh comes
    // before that redraw's lists are back, and nothing has changed.
    await holdReplies(page, ['list_tasks'], 1);
    await page.keyboard.press('Escape');
    await waitFor('the held reply', async () => (await heldReplyCount(page)) === 1, 5000, 20);
    await focus();
    assert.equal(await page.evaluate(() => document.querySelector('#board .edit-input') === null), true);
    assert.equal(await releaseHeldReplies(page), 1);
    assert.deepEqual(await titlesOf(page, 'todo'), ['steady']);
  });

  test('looks: a full board of four columns, and the header at 1099px', async () => {
    await clearData(page);
    const today = await page.evaluate(async () => (await import('/notebook/kit/dates.js')).todayText());
    const topics = [];
    for (const title of ['设计', '客户', '发布']) topics.push(await call(page, 'create_topic', { title }));
    await call(page, 'set_topic_color', { id: topics[0], color: '#3f7a99' }).catch(() => {});
    const statuses = ['todo', 'doing', 'confirming', 'done'];
    for (let i = 0; i < 40; i++) {
      const id = await task(page, i % 7 === 3 ? `第 ${i} 个任务：一段比较长的标题，看看换行之后卡片是否仍然整齐好看` : `任务 ${i}`,
        statuses[i % 4], { topicId: i % 3 === 0 ? topics[i % 3] : null, dueOn: i % 5 === 0 ? today : i % 5 === 1 ? '2031-01-09' : null,
          priority: i % 6 === 0 ? 3 : i % 6 === 1 ? 1 : null });
      if (i % 8 === 2) await call(page, 'add_item_comment', { itemId: id, content: '看一下' });
    }
    await page.setViewportSize({ width: 1380, height: 860 }).catch(() => {});
    await mount(page);
    await shoot(page, 'full');
    // A card held over the middle of another column: its body marked, the drop line in place.
    const doing = await page.evaluate(() => Array.from(document.querySelectorAll('#board .col.doing .tcard'), (c) => c.dataset.taskId));
    const held = await holdDrag(page, await page.evaluate(() => document.querySelector('#board .col.todo .tcard').dataset.taskId),
      { before: doing[2] });
    assert.equal(held.accepted, true);
    assert.equal(await page.evaluate(() => {
      const line = document.querySelector('#board .drop-line');
      return line.parentNode.classList.contains('drop-hover') && line.nextElementSibling.dataset.taskId;
    }), doing[2]);
    await shoot(page, 'drag-over');
    await endDrag(page);
    await page.setViewportSize({ width: 1099, height: 760 }).catch(() => {});
    await page.waitForTimeout(300);
    assert.deepEqual(await page.evaluate(() => [innerWidth, getComputedStyle(document.getElementById('copy-slot')).display,
      getComputedStyle(document.querySelector('#add-task .lbl')).display]), [1099, 'none', 'none']);
    await shoot(page, 'narrow');
  });
});

describe('the board view with two spaces', () => {
  let app;
  let page;

  before(async () => {
    const home = tempDir('qv-board-spaces-');
    addSpaceFile(home);
    app = await launchApp(display.display, { home });
    page = await chinesePage(app);
  });
  after(async () => { await app.stop(); });

  test('the move chooser lists the other space and moves the task there', async () => {
    const spaces = (await invoke(page, 'list_spaces', {})).value;
    const family = spaces.map((space) => space.id).find((id) => id !== 'main');
    await invoke(page, 'rename_space', { spaceId: family, name: '家庭' });
    const id = await task(page, 'for the family');
    await task(page, 'for me');
    await mount(page);
    await page.waitForFunction(() => document.querySelectorAll('#board .tcard').length === 2);
    await waitFor('the other space read', async () => (await menuKeys(page, 'for the family')).includes('M'));
    await act(page, 'for the family', 'M');
    const chooser = () => page.evaluate(() => {
      const acts = document.querySelector('#board .tcard.asking .acts');
      return acts && { q: acts.querySelector('.confirm-q').textContent,
        choices: Array.from(acts.querySelectorAll('.act.ghost'), (b) => [b.textContent, b.disabled]),
        status: acts.querySelector('.move-status').textContent };
    });
    assert.deepEqual(await chooser(), { q: '移到空间：', choices: [['家庭', false], ['取消', false]], status: '' });
    await page.evaluate(() => document.querySelector('#board .tcard.asking .acts .act.ghost').click());

    await waitFor('the card gone', async () => (await cardIdOf(page, 'for the family')) === null);
    await waitFor('the moved toast', () => page.evaluate(() => document.body.innerText.includes('已移到「家庭」')));
    await shoot(page, 'moved');
    // The copy has an id of its own.
    const moved = (await invoke(page, 'list_tasks', { spaceId: family })).value;
    assert.deepEqual(moved.map((one) => one.title), ['for the family']);
    assert.notEqual(moved[0].id, id);
    assert.deepEqual((await call(page, 'list_tasks')).map((one) => one.title), ['for me']);
  });
});
