// Every family of notebook commands, called from a page through the bridge
// of the running application: one round trip each, checking the records'
// shape as the pages will read them.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { invoke, launchApp, startDisplay, tempDir } from '../lib/app.mjs';

const ULID = /^[0-7][0-9A-HJKMNP-TV-Z]{25}$/;
const TIME24 = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/;

async function ok(page, name, args) {
  const answer = await invoke(page, name, args);
  assert.equal(answer.ok, true, `${name}: ${answer.error}`);
  return answer.value;
}

describe('notebook commands from the page', () => {
  let display;
  let app;
  let page;
  let capture;

  before(async () => {
    display = await startDisplay();
    const home = tempDir('qv-commands-');
    app = await launchApp(display.display, { dbPath: path.join(home, 'test.sqlite3'), home });
    page = await app.page('notebook');
    capture = await app.page('capture');
  });
  after(async () => {
    await app.stop();
    display.stop();
  });

  test('ideas: capture from the capture page, listed newest first in the notebook', async () => {
    const first = await ok(capture, 'capture_note', { spaceId: 'main', content: '第一条' });
    const second = await ok(capture, 'capture_note', { spaceId: 'main', content: 'e2e 灵感' });
    assert.match(second, ULID);
    const inbox = await ok(page, 'list_inbox', { spaceId: 'main' });
    assert.deepEqual(inbox.map((i) => i.id), [second, first]);
    assert.deepEqual(Object.keys(inbox[0]), ['id', 'content', 'created_at']);
    assert.equal(inbox[0].content, 'e2e 灵感');
    const refused = await invoke(capture, 'capture_note', { spaceId: 'elsewhere', content: 'x' });
    assert.deepEqual(refused, { ok: false, error: '目标空间已经变化,请确认后重新保存' });
    assert.deepEqual(await invoke(page, 'search_notes', { spaceId: 'main', query: '   ' }),
      { ok: false, error: '搜索词不能为空' });
  });

  test('topics: created trimmed and listed with their record', async () => {
    const id = await ok(page, 'create_topic', { spaceId: 'main', title: ' e2e ' });
    const topics = await ok(page, 'list_topics', { spaceId: 'main' });
    assert.deepEqual(topics[topics.length - 1], { id, title: 'e2e', color: null, kind: null });
    assert.deepEqual(await invoke(page, 'create_topic', { spaceId: 'main', title: 'e2e' }),
      { ok: false, error: '标签「e2e」已存在' });
  });

  test('tasks: created at the head of todo with the full record', async () => {
    const id = await ok(page, 'create_task', { spaceId: 'main', title: '  e2e 任务 ' });
    const tasks = await ok(page, 'list_tasks', { spaceId: 'main' });
    assert.equal(tasks[0].id, id);
    assert.deepEqual(Object.keys(tasks[0]), ['id', 'title', 'status', 'created_at', 'due_on', 'priority',
      'sealed_at', 'done_at', 'born_device', 'topics']);
    assert.equal(tasks[0].title, 'e2e 任务');
    assert.equal(tasks[0].status, 'todo');
    const bad = await invoke(page, 'set_task_priority', { spaceId: 'main', id, priority: 1.5 });
    assert.equal(bad.ok, false);
    assert.match(bad.error, /^invalid args `priority` for command `set_task_priority`/);
  });

  test('board columns: the seed columns and the gate', async () => {
    const columns = await ok(page, 'list_board_columns', { spaceId: 'main' });
    assert.equal(columns.length, 6);
    assert.deepEqual(Object.keys(columns[0]), ['id', 'title', 'kind', 'system', 'title_overridden', 'deleted',
      'live_items', 'deletable']);
    assert.deepEqual(columns.filter((c) => c.deletable).map((c) => c.id), ['doing', 'confirming']);
    assert.deepEqual(await ok(page, 'board_column_gate', { spaceId: 'main' }),
      { can_manage: true, reason: null, blocked_by: null });
  });

  test('images: attached as Base64, read back as a data URL', async () => {
    const itemId = await ok(capture, 'capture_note', { spaceId: 'main', content: '带图' });
    const meta = await ok(page, 'add_item_image', { spaceId: 'main', itemId, mime: 'image/png', dataB64: 'iVBORw0KGgo=' });
    assert.match(meta.id, ULID);
    assert.deepEqual({ seq: meta.seq, mime: meta.mime }, { seq: 1, mime: 'image/png' });
    assert.deepEqual(await ok(page, 'get_item_thumb', { spaceId: 'main', imageId: meta.id }),
      { url: 'data:image/png;base64,iVBORw0KGgo=', thumb: false });
    const bad = await invoke(page, 'add_item_image', { spaceId: 'main', itemId, mime: 'image/png', dataB64: 'iVBORw0KGgo' });
    assert.equal(bad.ok, false);
  });

  test('comments: added trimmed and paged', async () => {
    const itemId = await ok(capture, 'capture_note', { spaceId: 'main', content: '有留言' });
    const id = await ok(page, 'add_item_comment', { spaceId: 'main', itemId, content: '  第一条 ' });
    const pageOf = await ok(page, 'list_item_comments', { spaceId: 'main', itemId });
    assert.equal(pageOf.rows.length, 1);
    assert.equal(pageOf.rows[0].id, id);
    assert.equal(pageOf.rows[0].content, '第一条');
    assert.match(pageOf.rows[0].created_at, TIME24);
    assert.deepEqual(pageOf.next_cursor, [pageOf.rows[0].created_at, id]);
    assert.equal(pageOf.has_more, false);
    assert.deepEqual(await ok(page, 'item_comment_counts', { spaceId: 'main' }), { [itemId]: 1 });
    assert.deepEqual(await invoke(page, 'add_item_comment', { spaceId: 'main', itemId, content: '   ' }),
      { ok: false, error: '留言不能为空' });
  });
});
