// The board's column manager in the running application: what each column
// row offers, adding, renaming, deleting and reordering by drag and drop
// (the commands they send, and none where nothing changes), the back end's
// refusals shown as sent, the gate that shuts it, loads that fail or come
// back too late, and the ways it closes. Screenshots in both themes.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';

import {
  holdReplies, invoke, launchApp, recordCommands, releaseHeldReplies, screenshotDir, sentCommands, startDisplay,
  tempDir, waitFor,
} from '../lib/app.mjs';

const COLUMN_COMMANDS = ['list_board_columns', 'board_column_gate', 'create_board_column',
  'rename_board_column', 'reorder_board_column', 'delete_board_column'];
const CHANGES = ['create_board_column', 'rename_board_column', 'reorder_board_column', 'delete_board_column'];

let display;
let app;
let page;
let dbPath;
before(async () => {
  display = await startDisplay();
  const dir = tempDir('qv-cols-');
  dbPath = path.join(dir, 'test.sqlite3');
  app = await launchApp(display.display, { dbPath, home: dir });
  page = await app.page('notebook');
});
after(async () => {
  if (app) await app.stop();
  display.stop();
});
// A failed test leaves no manager open for the next one.
afterEach(() => page.evaluate(() => window.__cols && window.__cols.closeColumnManager()));

async function must(name, args) {
  const reply = await invoke(page, name, { spaceId: 'main', ...args });
  assert.equal(reply.ok, true, `${name}: ${JSON.stringify(reply)}`);
  return reply.value;
}

// Writes straight into the space's database while the application runs
// (it keeps the file in WAL mode without an exclusive lock).
function sql(statement) {
  const result = spawnSync('sqlite3', ['-cmd', '.timeout 5000', dbPath, statement], { encoding: 'utf8' });
  assert.equal(result.status, 0, result.stderr);
}

const t = (key, values) => page.evaluate(([k, v]) => import('/shared/i18n.js').then((m) => m.translate(k, v)), [key, values]);

// Opens the manager the way the board does, counting the change callbacks
// in window.__changed, and waits for its first load.
async function openManager() {
  await page.evaluate(async () => {
    window.__cols = await import('/notebook/views/board-columns.js');
    window.__changed = 0;
    window.__cols.openColumnManager(() => { window.__changed += 1; });
  });
  await page.waitForFunction(() => document.querySelector('.bcm-panel .bcm-list, .bcm-panel .bcm-err'));
}
const closeManager = () => page.evaluate(() => window.__cols && window.__cols.closeColumnManager());
const changed = () => page.evaluate(() => window.__changed);

// Tags the shown list; waitReloaded waits until a load replaced it.
const markList = () => page.evaluate(() => { document.querySelector('.bcm-list').dataset.seen = '1'; });
const waitReloaded = () => page.waitForFunction(() => document.querySelector('.bcm-panel .bcm-list:not([data-seen])'));

// What the panel shows, row by row.
function panel() {
  return page.evaluate(() => {
    const root = document.querySelector('.bcm-panel');
    if (!root) return null;
    const text = (node, sel) => (node.querySelector(sel) ? node.querySelector(sel).textContent : null);
    const err = root.querySelector('.bcm-err');
    const shut = root.querySelector('.bcm-shut');
    return {
      title: text(root, '.bcm-title'),
      rows: Array.from(root.querySelectorAll('.bcm-col'), (row) => ({
        id: row.dataset.col,
        name: text(row, '.bcm-col-name'),
        gone: row.classList.contains('gone'),
        mark: text(row, '.bcm-col-gone'),
        count: text(row, '.bcm-col-count'),
        handle: Boolean(row.querySelector('.bcm-col-drag')),
        acts: Boolean(row.querySelector('.bcm-col-acts')),
        buttons: Array.from(row.querySelectorAll('.bcm-col-acts button'),
          (b) => ({ text: b.textContent, disabled: b.disabled, title: b.title, type: b.type })),
      })),
      shut: shut ? { why: text(shut, '.bcm-why'), tip: text(shut, '.bcm-tip') } : null,
      newRow: Boolean(root.querySelector('.bcm-new')),
      error: err && !err.hidden ? err.textContent : null,
    };
  });
}
const rowOf = async (id) => (await panel()).rows.find((row) => row.id === id);
const ids = async () => (await panel()).rows.map((row) => row.id);

// Clicks the button with that text inside `scope` (the manager's own buttons).
function pressIn(scope, key) {
  return page.evaluate(async ([sel, k]) => {
    const { translate } = await import('/shared/i18n.js');
    const button = Array.from(document.querySelectorAll(`${sel} button`)).find((b) => b.textContent === translate(k));
    if (!button) throw new Error(`no ${k} button in ${sel}`);
    button.click();
  }, [scope, key]);
}
const press = (id, key) => pressIn(`.bcm-col[data-col="${id}"]`, key);

// Types into a field of the panel and presses a key there.
async function typeInto(selector, value, key) {
  await page.evaluate(([sel, v]) => {
    const input = document.querySelector(sel);
    input.focus();
    input.value = v;
  }, [selector, value]);
  if (key) await page.keyboard.press(key);
}

// The task columns of the space as the back end orders them.
async function backEndOrder() {
  return (await must('list_board_columns', {}))
    .filter((c) => c.kind === 'task' && (!c.deleted || c.live_items > 0)).map((c) => c.id);
}

// A custom column that is deleted but still holds a task: the task went to
// the trash while the column was deleted and came back afterwards.
async function deletedColumnHoldingTask(title) {
  const id = await must('create_board_column', { title });
  const task = await must('create_task', { title: `a task of ${title}` });
  const taskId = typeof task === 'string' ? task : task.id;
  await must('update_task_status', { id: taskId, to: id });
  await must('archive_task', { id: taskId });
  await must('delete_board_column', { id });
  await must('restore_task', { id: taskId });
  return id;
}

// A real mouse drag of the row's handle onto the upper or lower quarter of
// the target row; waits until the drag has ended.
async function drag(fromId, toId, half) {
  const points = await page.evaluate(([from, to, where]) => {
    const handle = document.querySelector(`.bcm-col[data-col="${from}"] .bcm-col-drag`);
    const target = document.querySelector(`.bcm-col[data-col="${to}"]`);
    const h = handle.getBoundingClientRect();
    const r = target.getBoundingClientRect();
    return {
      from: { x: h.left + h.width / 2, y: h.top + h.height / 2 },
      to: { x: r.left + r.width / 2, y: where === 'upper' ? r.top + r.height * 0.25 : r.top + r.height * 0.75 },
    };
  }, [fromId, toId, half]);
  await page.mouse.move(points.from.x, points.from.y);
  await page.mouse.down();
  await page.mouse.move(points.from.x + 4, points.from.y + 4, { steps: 2 });
  await page.mouse.move(points.to.x, points.to.y, { steps: 8 });
  await page.mouse.up();
  await page.waitForFunction(() => !document.querySelector('.bcm-col.dragging, .bcm-col.drop-before, .bcm-col.drop-after'));
}

// Holds back the replies to the next column load (its two commands) until
// releaseHeld().
const holdNextLoad = () => holdReplies(page, ['list_board_columns', 'board_column_gate'], 2);
const releaseHeld = () => releaseHeldReplies(page);

describe('the rows', () => {
  test('seed columns, a custom one and a deleted one holding a task show what each allows', async () => {
    const custom = await must('create_board_column', { title: 'Review' });
    const gone = await deletedColumnHoldingTask('Parked');
    const busy = await must('create_task', { title: 'in progress' });
    await must('update_task_status', { id: typeof busy === 'string' ? busy : busy.id, to: 'doing' });
    await openManager();
    const shown = await panel();
    assert.deepEqual(shown.rows.map((r) => r.id), ['todo', 'doing', 'confirming', 'done', custom, gone]);
    assert.equal(shown.title, await t('cols.title'));
    assert.equal(shown.shut, null);
    assert.equal(shown.newRow, true);
    assert.equal(shown.error, null);

    const rename = await t('cols.rename');
    const del = await t('cols.delete');
    const names = {
      todo: await t('board.colTodo'), doing: await t('board.colDoing'),
      confirming: await t('board.colConfirming'), done: await t('board.colDone'), [custom]: 'Review', [gone]: 'Parked',
    };
    // id → the buttons it offers; a deleted column offers nothing.
    const expected = [
      ['todo', [rename]],
      ['doing', [rename, del], { disabled: true, title: await t('cols.deleteBlocked', { n: 1 }) }],
      ['confirming', [rename, del], { disabled: false, title: '' }],
      ['done', [rename]],
      [custom, [rename, del], { disabled: false, title: '' }],
      [gone, null],
    ];
    for (const [id, buttons, deleteButton] of expected) {
      const row = shown.rows.find((r) => r.id === id);
      assert.equal(row.name, names[id], id);
      assert.equal(row.handle, buttons !== null, `${id} handle`);
      assert.equal(row.acts, buttons !== null, `${id} actions`);
      assert.deepEqual(row.buttons.map((b) => b.text), buttons || [], id);
      assert.ok(row.buttons.every((b) => b.type === 'button'), id);
      if (deleteButton) {
        const button = row.buttons[1];
        assert.deepEqual({ disabled: button.disabled, title: button.title }, deleteButton, id);
      }
    }
    const deletedRow = shown.rows.find((r) => r.id === gone);
    assert.deepEqual([deletedRow.gone, deletedRow.mark, deletedRow.count],
      [true, await t('cols.deleted'), await t('cols.count', { n: 1 })]);
    assert.equal(shown.rows.find((r) => r.id === 'doing').count, await t('cols.count', { n: 1 }));
    await shoot('rows');
    await closeManager();
  });
});

describe('changes', () => {
  test('adding: blanks are refused here, a name goes out trimmed, a refusal shows as sent', async () => {
    await openManager();
    await recordCommands(page);
    for (const blank of ['', '   ']) {
      await typeInto('.bcm-new .bcm-col-input', blank, 'Enter');
      assert.equal((await panel()).error, await t('cols.emptyName'), JSON.stringify(blank));
    }
    assert.deepEqual(await sentCommands(page, CHANGES), []);

    await markList();
    await typeInto('.bcm-new .bcm-col-input', '  Later  ', 'Enter');
    await waitReloaded();
    const sent = await sentCommands(page, CHANGES);
    assert.deepEqual(sent, [{ name: 'create_board_column', args: { spaceId: 'main', title: 'Later' } }]);
    const shown = await panel();
    assert.equal(shown.error, null);
    assert.equal(shown.rows.at(-1).name, 'Later');
    assert.equal(await page.evaluate(() => document.querySelector('.bcm-new .bcm-col-input').value), '');
    assert.equal(await changed(), 1);

    // The back end's own refusal: a name over its length limit.
    const long = 'x'.repeat(204801);
    await typeInto('.bcm-new .bcm-col-input', long);
    await pressIn('.bcm-new', 'cols.add');
    const refusal = await invoke(page, 'create_board_column', { spaceId: 'main', title: long });
    assert.equal(refusal.ok, false);
    await waitFor('the refusal', async () => (await panel()).error === refusal.error);
    assert.equal(await changed(), 1);
    assert.equal(await page.evaluate(() => document.querySelector('.bcm-new .bcm-col-input').value.length), long.length);
    await closeManager();
  });

  test('renaming: unchanged or blank names send nothing, a new name goes out trimmed', async () => {
    const id = await must('create_board_column', { title: 'Draft' });
    await openManager();
    await recordCommands(page);
    const todoName = await t('board.colTodo');
    // [column, typed text, key, editor still open, the error line after it]
    const quiet = [
      [id, 'Draft', 'Enter', false, null],
      [id, '  Draft \t', 'Enter', false, null],
      ['todo', ` ${todoName} `, 'Enter', false, null],
      [id, 'Something else', 'Escape', false, null],
      [id, '   ', 'Enter', true, await t('cols.emptyName')],
    ];
    for (const [col, typed, key, open, error] of quiet) {
      if (!(await editorOpen(col))) await press(col, 'cols.rename');
      await typeInto(`.bcm-col[data-col="${col}"] .bcm-col-input`, typed, key);
      assert.equal(await editorOpen(col), open, `${col} ${JSON.stringify(typed)} ${key}`);
      assert.equal((await panel()).error, error, `${col} ${JSON.stringify(typed)}`);
    }
    assert.equal(await page.evaluate(() => Boolean(document.querySelector('.bcm-overlay'))), true, 'Escape in the editor keeps the manager');
    assert.deepEqual(await sentCommands(page, CHANGES), []);

    // The editor opens with the display name selected, and Cancel closes it.
    await press(id, 'cols.cancel');
    assert.equal(await editorOpen(id), false);
    await press(id, 'cols.rename');
    const field = await page.evaluate((c) => {
      const input = document.querySelector(`.bcm-col[data-col="${c}"] .bcm-col-input`);
      return { value: input.value, focused: document.activeElement === input, selected: input.selectionEnd - input.selectionStart };
    }, id);
    assert.deepEqual(field, { value: 'Draft', focused: true, selected: 5 });
    await shoot('rename');
    await markList();
    await typeInto(`.bcm-col[data-col="${id}"] .bcm-col-input`, '  Final draft ', 'Enter');
    await waitReloaded();
    assert.deepEqual(await sentCommands(page, CHANGES),
      [{ name: 'rename_board_column', args: { spaceId: 'main', id, title: 'Final draft' } }]);
    assert.equal((await rowOf(id)).name, 'Final draft');
    assert.equal((await panel()).error, null);
    assert.equal(await changed(), 1);

    // Deleted behind the manager's back: the back end's refusal, as sent.
    await must('delete_board_column', { id });
    await press(id, 'cols.rename');
    await typeInto(`.bcm-col[data-col="${id}"] .bcm-col-input`, 'Too late', 'Enter');
    const refusal = await invoke(page, 'rename_board_column', { spaceId: 'main', id, title: 'Too late' });
    await waitFor('the refusal', async () => (await panel()).error === refusal.error);
    assert.equal(await editorOpen(id), true);
    assert.equal(await changed(), 1);
    await closeManager();
  });

  test('deleting asks first; cancel and a refusal put the actions back', async () => {
    const id = await must('create_board_column', { title: 'Scratch' });
    await openManager();
    await recordCommands(page);
    const actions = (await rowOf(id)).buttons.map((b) => b.text);

    await press(id, 'cols.delete');
    const asked = await page.evaluate((c) => {
      const acts = document.querySelector(`.bcm-col[data-col="${c}"] .bcm-col-acts`);
      return { q: acts.querySelector('.bcm-col-q').textContent, buttons: Array.from(acts.querySelectorAll('button'), (b) => [b.textContent, b.className]) };
    }, id);
    assert.deepEqual(asked, {
      q: await t('cols.deleteQ'),
      buttons: [[await t('cols.deleteYes'), 'bcm-btn danger'], [await t('cols.cancel'), 'bcm-btn']],
    });
    await shoot('delete-question');
    await press(id, 'cols.cancel');
    assert.deepEqual((await rowOf(id)).buttons.map((b) => b.text), actions);
    assert.deepEqual(await sentCommands(page, CHANGES), []);

    // A task arrived meanwhile: the back end refuses.
    const task = await must('create_task', { title: 'arrived' });
    const taskId = typeof task === 'string' ? task : task.id;
    await must('update_task_status', { id: taskId, to: id });
    await press(id, 'cols.delete');
    await press(id, 'cols.deleteYes');
    await waitFor('the refusal', async () => (await panel()).error !== null);
    const refused = await panel();
    assert.match(refused.error, /该列还有 1 个未归档条目/);
    assert.deepEqual(refused.rows.find((r) => r.id === id).buttons.map((b) => b.text), actions);
    assert.equal(await changed(), 0);

    await must('archive_task', { id: taskId });
    await must('purge_task', { id: taskId });
    await press(id, 'cols.delete');
    await markList();
    await press(id, 'cols.deleteYes');
    await waitReloaded();
    assert.deepEqual((await sentCommands(page, CHANGES)).map((c) => c.args),
      [{ spaceId: 'main', id }, { spaceId: 'main', id }]);
    const after = await panel();
    assert.equal(after.error, null, 'success clears the earlier refusal');
    assert.equal(after.rows.some((r) => r.id === id), false);
    assert.equal(await changed(), 1);
    await closeManager();
  });
});

describe('reordering by drag', () => {
  test('drops send the neighbours as shown, a deleted column counting; drops in place send nothing', async () => {
    // Start from the four seed columns plus A, B and a deleted one holding a task.
    for (const column of await must('list_board_columns', {})) {
      if (column.deletable && !column.deleted && column.live_items === 0 && !['doing', 'confirming'].includes(column.id)) {
        await must('delete_board_column', { id: column.id });
      }
    }
    const a = await must('create_board_column', { title: 'A' });
    const b = await must('create_board_column', { title: 'B' });
    const z = await deletedColumnHoldingTask('Z');
    await openManager();
    const start = await ids();
    assert.deepEqual(start.slice(-3), [a, b, z]);
    const head = start.slice(0, -3);
    await recordCommands(page);

    // [dragged, target, half, prevId, nextId] — null ends mean nothing is sent.
    const cases = [
      [a, b, 'upper', undefined],
      [a, head.at(-1), 'lower', undefined],
      [b, z, 'lower', b, z, null, [...head, a, z, b]],
      [a, start[0], 'upper', a, null, start[0], [a, ...head, z, b]],
      [b, z, 'upper', b, head.at(-1), z, [a, ...head, b, z]],
    ];
    for (const [dragged, target, half, id, prevId, nextId, order] of cases) {
      await recordCommands(page);
      const before = await changed();
      if (id === undefined) {
        await drag(dragged, target, half);
        assert.deepEqual(await sentCommands(page, CHANGES), [], `${dragged} onto ${target} ${half}`);
        continue;
      }
      await markList();
      await drag(dragged, target, half);
      await waitReloaded();
      assert.deepEqual(await sentCommands(page, CHANGES),
        [{ name: 'reorder_board_column', args: { spaceId: 'main', id, prevId, nextId } }], `${dragged} onto ${target} ${half}`);
      assert.deepEqual(await ids(), order);
      assert.deepEqual(await backEndOrder(), order);
      assert.equal(await changed(), before + 1);
    }
    assert.equal((await rowOf(z)).handle, false);
    await closeManager();
  });

  test('the dragged row and the drop position are marked while dragging', async () => {
    await openManager();
    const [first, second] = await ids();
    const marks = await page.evaluate(([from, to]) => {
      const handle = document.querySelector(`.bcm-col[data-col="${from}"] .bcm-col-drag`);
      const target = document.querySelector(`.bcm-col[data-col="${to}"]`);
      const data = new DataTransfer();
      const box = target.getBoundingClientRect();
      const at = (y) => ({ bubbles: true, cancelable: true, dataTransfer: data, clientX: box.left + 10, clientY: y });
      handle.dispatchEvent(new DragEvent('dragstart', at(0)));
      const dragging = document.querySelector(`.bcm-col[data-col="${from}"]`).classList.contains('dragging');
      target.dispatchEvent(new DragEvent('dragover', at(box.top + 2)));
      const upper = target.className;
      target.dispatchEvent(new DragEvent('dragover', at(box.bottom - 2)));
      const lower = target.className;
      target.dispatchEvent(new DragEvent('dragleave', { ...at(box.bottom + 40), relatedTarget: document.body }));
      const left = target.className;
      handle.dispatchEvent(new DragEvent('dragend', at(0)));
      const ended = document.querySelector(`.bcm-col[data-col="${from}"]`).className;
      return { dragging, upper, lower, left, ended };
    }, [first, second]);
    assert.deepEqual(marks, {
      dragging: true, upper: 'bcm-col drop-before', lower: 'bcm-col drop-after', left: 'bcm-col', ended: 'bcm-col',
    });
    await closeManager();
  });
});

describe('the gate and the loads', () => {
  test('a space that belongs to an account shows the refusal and offers no change', async () => {
    await openManager();
    await closeManager();
    sql("INSERT INTO sync_meta(key, value) VALUES ('bootstrapped_at', '2024-01-01T00:00:00.000Z')");
    try {
      const gate = await must('board_column_gate', {});
      assert.equal(gate.blocked_by, 'peers');
      await openManager();
      const shown = await panel();
      assert.deepEqual(shown.shut, { why: gate.reason, tip: await t('cols.peersTip') });
      assert.equal(shown.newRow, false);
      assert.ok(shown.rows.length >= 4);
      assert.ok(shown.rows.every((r) => !r.handle && !r.acts), JSON.stringify(shown.rows));
      await shoot('shut');
      await closeManager();
    } finally {
      sql("DELETE FROM sync_meta WHERE key = 'bootstrapped_at'");
    }
  });

  test('the refusal notice names the reason, or a generic one, and the tip only for peers', async () => {
    const cases = [
      [{ can_manage: false, reason: '正在改同步配置', blocked_by: 'config_transition' }, '正在改同步配置', null],
      [{ can_manage: false, reason: null, blocked_by: null }, await t('cols.shutUnknown'), null],
      [{ can_manage: false, reason: '', blocked_by: 'peers' }, await t('cols.shutUnknown'), await t('cols.peersTip')],
    ];
    for (const [gate, why, tip] of cases) {
      const box = await page.evaluate(async (g) => {
        const { shutNotice } = await import('/notebook/views/board-columns.js');
        const node = shutNotice(g);
        const text = (sel) => (node.querySelector(sel) ? node.querySelector(sel).textContent : null);
        return { cls: node.className, why: text('.bcm-why'), tip: text('.bcm-tip') };
      }, gate);
      assert.deepEqual(box, { cls: 'bcm-shut', why, tip }, JSON.stringify(gate));
    }
  });

  test('a failed load shows only the title and the failure', async () => {
    // Part of an account's keys: the gate's read fails.
    sql("INSERT INTO sync_meta(key, value) VALUES ('account_id', 'acc-1')");
    try {
      const gate = await invoke(page, 'board_column_gate', { spaceId: 'main' });
      assert.equal(gate.ok, false);
      await openManager();
      const children = await page.evaluate(() =>
        Array.from(document.querySelector('.bcm-panel').children, (c) => [c.className, c.textContent]));
      assert.deepEqual(children, [['bcm-title', await t('cols.title')], ['bcm-err', await t('cols.loadFailed', { msg: gate.error })]]);
      await closeManager();
    } finally {
      sql("DELETE FROM sync_meta WHERE key = 'account_id'");
    }
  });

  test('of two loads, the newer one stands even when the older answers last', async () => {
    await openManager();
    await holdNextLoad();
    await typeInto('.bcm-new .bcm-col-input', 'First', 'Enter');
    await waitFor('the first change', async () => (await changed()) === 1);
    await markList();
    await typeInto('.bcm-new .bcm-col-input', 'Second', 'Enter');
    await waitReloaded();
    const names = async () => (await panel()).rows.map((r) => r.name);
    assert.deepEqual((await names()).slice(-2), ['First', 'Second']);
    await markList();
    assert.equal(await releaseHeld(), 2);
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
    assert.equal(await page.evaluate(() => Boolean(document.querySelector('.bcm-list[data-seen]'))), true);
    assert.deepEqual((await names()).slice(-2), ['First', 'Second']);
    await closeManager();
  });

  test('a load that answers after the manager was closed and opened again is dropped', async () => {
    await holdNextLoad();
    await openManager0();
    await closeManager();
    const id = await must('create_board_column', { title: 'Fresh' });
    await openManager();
    assert.ok((await ids()).includes(id));
    await markList();
    assert.equal(await releaseHeld(), 2);
    // Let the released replies run through the page's promise chains.
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
    assert.equal(await page.evaluate(() => Boolean(document.querySelector('.bcm-list[data-seen]'))), true);
    assert.ok((await ids()).includes(id));
    assert.equal(await page.evaluate(() => document.querySelectorAll('.bcm-overlay').length), 1);
    await closeManager();
  });
});

describe('opening and closing', () => {
  test('Escape and a press on the veil close it; a press in the panel and a second open do not', async () => {
    await openManager();
    await recordCommands(page);
    await page.evaluate(() => window.__cols.openColumnManager(() => {}));
    assert.equal(await page.evaluate(() => document.querySelectorAll('.bcm-overlay').length), 1);
    assert.deepEqual(await sentCommands(page, COLUMN_COMMANDS), [], 'a second open loads nothing');

    const box = await page.evaluate(() => {
      const r = document.querySelector('.bcm-panel').getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height };
    });
    await page.mouse.click(box.left + box.width / 2, box.top + 8);
    assert.equal(await page.evaluate(() => Boolean(document.querySelector('.bcm-overlay'))), true);
    await page.mouse.click(Math.max(4, box.left - 12), box.top + box.height / 2);
    assert.equal(await page.evaluate(() => Boolean(document.querySelector('.bcm-overlay'))), false);

    await openManager();
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => Boolean(document.querySelector('.bcm-overlay'))), false);
    // Opened again, it loads afresh.
    await recordCommands(page);
    await openManager();
    assert.deepEqual((await sentCommands(page, COLUMN_COMMANDS)).map((c) => c.name).sort(),
      ['board_column_gate', 'list_board_columns']);
    await closeManager();
  });
});

describe('from the board', () => {
  const goTo = (view) => page.evaluate((v) => document.querySelector(`.sidebar nav button[data-view="${v}"]`).click(), view);

  test('#manage-cols opens it, a change refreshes the board, leaving the board closes it', async () => {
    await goTo('board');
    await page.waitForFunction(() => document.querySelector('#view section.col[data-col="todo"]'));
    await page.evaluate(() => document.getElementById('manage-cols').click());
    await page.waitForFunction(() => document.querySelector('.bcm-panel .bcm-list'));
    await typeInto('.bcm-new .bcm-col-input', 'From the manager', 'Enter');
    const id = await waitFor('the new column', async () =>
      (await must('list_board_columns', {})).find((c) => c.title === 'From the manager' && !c.deleted)?.id);
    await page.waitForFunction((c) => document.querySelector(`#view section.col[data-col="${c}"]`), id);
    assert.equal(await page.evaluate(() => Boolean(document.querySelector('.bcm-overlay'))), true);

    await goTo('inbox');
    await page.waitForFunction(() => !document.querySelector('#view section.col'));
    assert.equal(await page.evaluate(() => Boolean(document.querySelector('.bcm-overlay'))), false);
  });

  test('in Chinese', async () => {
    await page.evaluate(() => { localStorage.setItem('quorvel.lang', 'zh'); location.reload(); });
    page = await app.page('notebook');
    await page.waitForFunction(() => document.documentElement.lang === 'zh');
    await goTo('board');
    await page.waitForFunction(() => document.querySelector('#view section.col[data-col="todo"]'));
    await page.evaluate(() => document.getElementById('manage-cols').click());
    await page.waitForFunction(() => document.querySelector('.bcm-panel .bcm-list'));
    assert.equal(await page.evaluate(() => document.querySelector('.bcm-title').textContent), await t('cols.title'));
    await shoot('zh');
    await page.evaluate(() => localStorage.removeItem('quorvel.lang'));
  });
});

// ---- small helpers used above ----

// Opens without waiting for the load (its replies may be held).
function openManager0() {
  return page.evaluate(async () => {
    window.__cols = await import('/notebook/views/board-columns.js');
    window.__changed = 0;
    window.__cols.openColumnManager(() => { window.__changed += 1; });
  });
}

function editorOpen(id) {
  return page.evaluate((c) => Boolean(document.querySelector(`.bcm-col[data-col="${c}"] .bcm-col-edit`)), id);
}

// The manager as it stands, in both themes.
async function shoot(name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  for (const mode of ['light', 'dark']) {
    await page.evaluate(async (m) => (await import('/theme-mode/theme-mode.js')).setThemeMode(m), mode);
    await page.screenshot({ path: path.join(screenshotDir, `board-columns-${name}-${mode}.png`) });
  }
  await page.evaluate(async () => (await import('/theme-mode/theme-mode.js')).setThemeMode('light'));
}
