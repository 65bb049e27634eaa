// Two applications on one account of a real relay on loopback: what the
// second (B) changes shows in the view the first (A) has open, after the
// refresh that a sync starts, without a view switch, and without losing
// the line typed into A's compose field. One table of rows, each a kind
// of change made on B and the view of A where it shows, grouped by view
// so that A opens each view once.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { addSpaceFile, invoke, launchApp, screenshotDir, startDisplay, tempDir, waitFor } from '../lib/app.mjs';
import { joinAccount, startRelay } from '../lib/relay.mjs';
import { openPanel, t, textsOf } from '../lib/sync-panel.mjs';

// How soon each row should show on A, polling (the sync itself and the
// 300 ms quiet after its event). A row that comes later is reported with
// its timings, not failed: on a loaded machine the image bytes alone can
// take seconds through the relay, and a timed bound would then fail the
// test for the machine's sake. A row that never comes fails.
const SHOWN_WITHIN_MS = 2000;
const LANDS_WITHIN_MS = 30000;
const TYPED = '正在输入的一行,不要丢';
// A 1×1 PNG.
const PNG_B64 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';

let display;
let relay;
before(async () => {
  display = await startDisplay();
  relay = await startRelay(tempDir('qv-remote-relay-'));
});
after(async () => {
  await relay.stop();
  display.stop();
});

async function call(page, name, args = {}) {
  const result = await invoke(page, name, { spaceId: 'main', ...args });
  if (!result.ok) throw new Error(`${name} ${JSON.stringify(args)}: ${result.error}`);
  return result.value;
}
const idOf = (value) => (value && typeof value === 'object' ? value.id : value);

// Checks in A's page, each a function of the page's document run there.
const inboxCard = (page, id) => page.evaluate((id) => {
  const card = document.querySelector(`#list article.note[data-id="${id}"]`);
  if (!card) return null;
  return {
    text: card.querySelector('.note-text').textContent,
    imageRefs: card.querySelectorAll('.note-text button.img-ref').length,
    thumbs: card.querySelectorAll('.img-strip .img-thumb').length,
    badges: Array.from(card.querySelectorAll('.img-strip .img-badge'), (b) => b.textContent),
    tags: Array.from(card.querySelectorAll('.tag .tag-label'), (t) => t.textContent),
    tagColors: Array.from(card.querySelectorAll('.tag'), (t) => t.style.getPropertyValue('--tag-color')),
    commentBadge: card.querySelector('.cm-badge') ? card.querySelector('.cm-badge').textContent : null,
  };
}, id);
const boardCard = (page, id) => page.evaluate((id) => {
  const card = document.querySelector(`.v-board article.tcard[data-task-id="${id}"]`);
  if (!card) return null;
  const section = card.closest('section.col');
  return { column: section ? section.dataset.col : null, thumbs: card.querySelectorAll('.img-strip .img-thumb').length };
}, id);
const columnNames = (page) => page.evaluate(() =>
  Array.from(document.querySelectorAll('.v-board section.col .col-name'), (n) => n.textContent));
const composeState = (page, selector) => page.evaluate((selector) => {
  const input = document.querySelector(selector);
  return input ? { value: input.value, focused: document.activeElement === input } : null;
}, selector);

async function typeInto(page, selector) {
  await page.waitForFunction((s) => document.querySelector(s), selector);
  await page.evaluate((s) => document.querySelector(s).focus(), selector);
  await page.keyboard.type(TYPED);
}

async function openView(page, name) {
  await page.evaluate((name) => document.querySelector(`.sidebar nav button[data-view="${name}"]`).click(), name);
  await page.waitForFunction((name) => document.querySelector(`.sidebar nav button[data-view="${name}"].active`), name);
}

// A in test mode; B in normal mode, with a second space to move an item
// into. Both on one account, A its founder and admin.
const apps = [];
let a;
let b;
let otherSpace;
async function startBoth() {
  const homeA = tempDir('qv-remote-a-');
  const dbA = path.join(homeA, 'space.sqlite');
  const homeB = tempDir('qv-remote-b-');
  for (const run of [{ dbPath: dbA, home: homeA }, { home: homeB }]) {
    const first = await launchApp(display.display, run);
    await first.page('notebook');
    await first.stop();
  }
  otherSpace = addSpaceFile(homeB);
  joinAccount(relay.url, [dbA, path.join(homeB, 'data', 'app.quorvel.notebook', 'notebook.sqlite3')]);
  apps.push(await launchApp(display.display, { dbPath: dbA, home: homeA }));
  apps.push(await launchApp(display.display, { home: homeB }));
  [a, b] = await Promise.all(apps.map((app) => app.page('notebook')));
  for (const page of [a, b]) {
    await page.evaluate(() => localStorage.setItem('quorvel.lang', 'zh'));
    await page.reload();
    await page.waitForFunction(() => document.readyState === 'complete' && document.querySelector('.sidebar nav'));
    await page.evaluate(() => import('/ipc/bridge.js').then((api) => { window.__qv = api; }));
    await waitFor('the space online at the relay', async () => (await call(page, 'sync_status')).state === 'online', 60000);
  }
}

describe('changes made on another device', () => {
  before(startBoth);
  after(async () => {
    for (const app of apps) await app.stop();
  });

  test('show in the open views of this one, and what is typed here stays', async () => {
    // What the rows change, made on B and waited for on A.
    const idea = async (content) => idOf(await call(b, 'capture_note', { content }));
    const ids = {};
    for (const [key, content] of Object.entries({
      text: '要改写的想法', tag: '要归类的想法', comment: '要评论的想法', thread: '开着评论的想法',
      promote: '要变任务的想法', bin: '要删除的想法', move: '要搬走的想法', purge: '要清掉的想法', found: '检索词 在这条里',
      // The newest, at the top of the inbox: their strips are in sight.
      gallery: '开着大图的想法', image: '带图的想法 图1',
    })) ids[key] = await idea(content);
    ids.topic = idOf(await call(b, 'create_topic', { title: '甲标签' }));
    ids.threadComment = idOf(await call(b, 'add_item_comment', { itemId: ids.thread, content: '第一条评论' }));
    const galleryImages = [];
    for (let i = 0; i < 2; i++) {
      galleryImages.push(idOf(await call(b, 'add_item_image', { itemId: ids.gallery, mime: 'image/png', dataB64: PNG_B64 })));
    }
    const task = async (title) => idOf(await call(b, 'create_task', { title, dueOn: null, priority: null, topicId: null }));
    for (const [key, title] of Object.entries({
      moveTask: '要挪列的任务', imageTask: '带图的任务', sealTask: '要归档的任务', binTask: '要进回收站的任务',
      purgeTask: '要清掉的任务', sealLater: '稍后归档的任务', topicTask: '要加标签的任务',
    })) ids[key] = await task(title);
    for (const key of ['sealTask', 'sealLater']) await call(b, 'update_task_status', { id: ids[key], to: 'done' });
    await waitFor('B\'s seed on A', async () => {
      const tasks = await call(a, 'list_tasks');
      const ideas = await call(a, 'list_ideas');
      return tasks.length === 7 && ideas.length === 11 && tasks.filter((t) => t.status === 'done').length === 2;
    }, 30000);

    let imageId = null;
    let commentId = null;
    let columnId = null;
    let chosen = null;
    // Each group: how A opens the view, its compose field (null: none),
    // and the rows. A row's change runs on B; `shows` is polled on A.
    const groups = [
      {
        view: 'inbox',
        async open() { await openView(a, 'inbox'); },
        compose: '.v-inbox .compose-input',
        rows: [
          {
            name: 'an image added to an idea',
            async change() { imageId = idOf(await call(b, 'add_item_image', { itemId: ids.image, mime: 'image/png', dataB64: PNG_B64 })); },
            async shows() { const c = await inboxCard(a, ids.image); return c && c.thumbs === 1 && c.imageRefs === 1; },
          },
          {
            name: 'an image removed from an idea',
            async change() { await call(b, 'delete_item_image', { imageId }); },
            async shows() { const c = await inboxCard(a, ids.image); return c && c.thumbs === 0 && c.imageRefs === 0; },
          },
          {
            name: 'an idea\'s text',
            async change() { await call(b, 'edit_note', { id: ids.text, content: '改写后的想法' }); },
            async shows() { const c = await inboxCard(a, ids.text); return c && c.text === '改写后的想法'; },
          },
          {
            name: 'a topic linked',
            async change() { await call(b, 'file_note_to_topic', { id: ids.tag, topicId: ids.topic, newTitle: null }); },
            async shows() { const c = await inboxCard(a, ids.tag); return c && c.tags.join() === '甲标签'; },
          },
          {
            name: 'a topic renamed',
            async change() { await call(b, 'update_topic', { id: ids.topic, title: '乙标签' }); },
            async shows() { const c = await inboxCard(a, ids.tag); return c && c.tags.join() === '乙标签'; },
          },
          {
            name: 'a topic\'s colour',
            async change() { await call(b, 'set_topic_color', { id: ids.topic, color: '#2e7d32' }); },
            async shows() { const c = await inboxCard(a, ids.tag); return c && c.tagColors.join() === '#2e7d32'; },
          },
          {
            name: 'a comment added',
            async change() { commentId = idOf(await call(b, 'add_item_comment', { itemId: ids.comment, content: '远端的评论' })); },
            async shows() { const c = await inboxCard(a, ids.comment); return c && c.commentBadge !== null; },
          },
          {
            name: 'a comment removed',
            async change() { await call(b, 'delete_item_comment', { id: commentId }); },
            async shows() { const c = await inboxCard(a, ids.comment); return c && c.commentBadge === null; },
          },
          {
            name: 'an idea made a task (its stage)',
            async change() { await call(b, 'promote_note_to_task', { id: ids.promote, title: '要变任务的想法' }); },
            async shows() { return (await inboxCard(a, ids.promote)) === null; },
          },
          {
            name: 'an idea binned',
            async change() { await call(b, 'archive_note', { id: ids.bin }); },
            async shows() {
              return (await inboxCard(a, ids.bin)) === null
                && (await a.evaluate(() => document.querySelector('#n-archived').textContent)) === '1';
            },
          },
          {
            name: 'an idea moved to another space',
            async change() { await call(b, 'move_item_to_space', { targetSpaceId: otherSpace, itemId: ids.move }); },
            async shows() { return (await inboxCard(a, ids.move)) === null; },
          },
        ],
      },
      {
        view: 'inbox, a card chosen with the arrow keys',
        async open() {
          await a.evaluate(() => document.activeElement.blur());
          await a.keyboard.press('ArrowDown');
          chosen = await a.evaluate(() => document.querySelector('#list article.note.is-active').dataset.id);
        },
        compose: null,
        rows: [
          {
            name: 'another idea\'s text, the chosen card still chosen',
            async change() { await call(b, 'edit_note', { id: ids.tag, content: '归类后又改写的想法' }); },
            async shows() {
              const c = await inboxCard(a, ids.tag);
              return c && c.text === '归类后又改写的想法' && await a.evaluate((id) =>
                Array.from(document.querySelectorAll('#list article.note.is-active'), (n) => n.dataset.id).join() === id, chosen);
            },
          },
        ],
      },
      {
        view: 'an open comment thread',
        async open() {
          await a.evaluate((id) => document.querySelector(`#list article.note[data-id="${id}"] .cm-badge`).click(), ids.thread);
          await a.waitForFunction(() => document.querySelectorAll('.cm-panel .cm-item').length === 1);
        },
        compose: null,
        rows: [
          {
            name: 'a comment added',
            async change() { commentId = idOf(await call(b, 'add_item_comment', { itemId: ids.thread, content: '第二条评论' })); },
            async shows() { return a.evaluate(() => document.querySelectorAll('.cm-panel .cm-item').length === 2); },
          },
          {
            name: 'a comment removed',
            async change() { await call(b, 'delete_item_comment', { id: ids.threadComment }); },
            async shows() {
              return a.evaluate(() => Array.from(document.querySelectorAll('.cm-panel .cm-item .cm-body, .cm-panel .cm-item'),
                (n) => n.textContent).join('|').includes('第一条评论') === false
                && document.querySelectorAll('.cm-panel .cm-item').length === 1);
            },
          },
        ],
        async close() {
          await a.evaluate(() => document.querySelector('.cm-panel .cm-close').click());
        },
      },
      {
        view: 'an open lightbox',
        async open() {
          await a.waitForFunction((id) => document.querySelectorAll(`#list article.note[data-id="${id}"] .img-strip .img-thumb`).length === 2, ids.gallery);
          await a.evaluate((id) => document.querySelector(`#list article.note[data-id="${id}"] .img-strip .img-thumb`).click(), ids.gallery);
          await a.waitForFunction(() => document.querySelector('.img-lightbox-count'));
        },
        compose: null,
        rows: [
          {
            name: 'the image shown removed',
            async change() { await call(b, 'delete_item_image', { imageId: galleryImages[0] }); },
            async shows() {
              return a.evaluate(() => {
                const img = document.querySelector('.img-lightbox .img-lightbox-img');
                return Boolean(img) && img.alt === '图2';
              });
            },
          },
          {
            name: 'its last image removed',
            async change() { await call(b, 'delete_item_image', { imageId: galleryImages[1] }); },
            async shows() { return a.evaluate(() => document.querySelector('.img-lightbox') === null); },
          },
        ],
      },
      {
        view: 'the inbox\'s bin',
        async open() {
          await a.evaluate(() => document.querySelector('#tab-archived').click());
          await a.waitForFunction((id) => document.querySelector(`#list article.note[data-id="${id}"]`), ids.bin);
        },
        compose: null,
        rows: [
          {
            name: 'an idea binned',
            async change() { await call(b, 'archive_note', { id: ids.purge }); },
            async shows() { return (await inboxCard(a, ids.purge)) !== null; },
          },
          {
            name: 'an idea restored',
            async change() { await call(b, 'restore_note', { id: ids.bin }); },
            async shows() { return (await inboxCard(a, ids.bin)) === null; },
          },
          {
            name: 'an idea purged',
            async change() { await call(b, 'purge_note', { id: ids.purge }); },
            async shows() { return (await inboxCard(a, ids.purge)) === null; },
          },
        ],
        async close() {
          await a.evaluate(() => document.querySelector('#tab-ideas').click());
        },
      },
      {
        view: 'board',
        async open() {
          await openView(a, 'board');
          await a.evaluate(() => document.querySelector('#add-task').click());
        },
        compose: '.v-board #compose-input',
        rows: [
          {
            name: 'a task moved',
            async change() { await call(b, 'update_task_status', { id: ids.moveTask, to: 'doing' }); },
            async shows() { const c = await boardCard(a, ids.moveTask); return c && c.column === 'doing'; },
          },
          {
            name: 'an image added to a task',
            async change() { await call(b, 'add_item_image', { itemId: ids.imageTask, mime: 'image/png', dataB64: PNG_B64 }); },
            async shows() { const c = await boardCard(a, ids.imageTask); return c && c.thumbs === 1; },
          },
          {
            name: 'a column created',
            async change() { columnId = idOf(await call(b, 'create_board_column', { title: '远端新列' })); },
            async shows() { return (await columnNames(a)).includes('远端新列'); },
          },
          {
            name: 'a column renamed',
            async change() { await call(b, 'rename_board_column', { id: columnId, title: '改名的列' }); },
            async shows() { return (await columnNames(a)).includes('改名的列'); },
          },
          {
            name: 'a column reordered',
            async change() {
              const columns = await call(b, 'list_board_columns');
              await call(b, 'reorder_board_column', { id: columnId, prevId: null, nextId: columns[0].id });
            },
            async shows() { return (await columnNames(a))[0] === '改名的列'; },
          },
          {
            name: 'a column deleted',
            async change() { await call(b, 'delete_board_column', { id: columnId }); },
            async shows() { return !(await columnNames(a)).includes('改名的列'); },
          },
          {
            name: 'a task sealed',
            async change() { await call(b, 'seal_task', { id: ids.sealTask }); },
            async shows() { return (await boardCard(a, ids.sealTask)) === null; },
          },
          {
            name: 'a task binned',
            async change() { await call(b, 'archive_task', { id: ids.binTask }); },
            async shows() { return (await boardCard(a, ids.binTask)) === null; },
          },
        ],
      },
      {
        view: 'the board\'s bin',
        async open() {
          await a.evaluate(() => document.querySelector('#trash-toggle').click());
          await a.waitForFunction((id) => document.querySelector(`.v-board article.tcard[data-task-id="${id}"]`), ids.binTask);
        },
        compose: null,
        rows: [
          {
            name: 'a task binned',
            async change() { await call(b, 'archive_task', { id: ids.purgeTask }); },
            async shows() { return (await boardCard(a, ids.purgeTask)) !== null; },
          },
          {
            name: 'a task restored',
            async change() { await call(b, 'restore_task', { id: ids.binTask }); },
            async shows() { return (await boardCard(a, ids.binTask)) === null; },
          },
          {
            name: 'a task purged',
            async change() { await call(b, 'purge_task', { id: ids.purgeTask }); },
            async shows() { return (await boardCard(a, ids.purgeTask)) === null; },
          },
        ],
        async close() { await a.evaluate(() => document.querySelector('#trash-toggle').click()); },
      },
      {
        view: 'the sealed book',
        async open() {
          await a.evaluate(() => document.querySelector('#seal-toggle').click());
          await a.waitForFunction((id) => document.querySelector(`.v-board article.tcard[data-task-id="${id}"]`), ids.sealTask);
        },
        compose: null,
        rows: [
          {
            name: 'a task sealed',
            async change() { await call(b, 'seal_task', { id: ids.sealLater }); },
            async shows() { return (await boardCard(a, ids.sealLater)) !== null; },
          },
        ],
        async close() { await a.evaluate(() => document.querySelector('#seal-toggle').click()); },
      },
      {
        view: 'topics',
        async open() {
          await openView(a, 'topics');
          await a.waitForFunction(() => document.querySelector('.topic-title'));
        },
        compose: null,
        rows: [
          {
            name: 'a topic renamed',
            async change() { await call(b, 'update_topic', { id: ids.topic, title: '丙标签' }); },
            async shows() {
              return a.evaluate(() => Array.from(document.querySelectorAll('.topic-title'), (t) => t.textContent).includes('丙标签'));
            },
          },
          {
            name: 'a topic linked to a task',
            async change() { await call(b, 'add_task_topic', { id: ids.topicTask, topicId: ids.topic }); },
            async shows() {
              return a.evaluate(() => document.querySelector('.topic-count').textContent.includes('1 个任务')
                || /任务\s*1|1\s*任务/.test(document.querySelector('.topic-count').textContent));
            },
          },
        ],
      },
      {
        view: 'search results',
        async open() {
          await openView(a, 'search');
          await a.evaluate(() => document.querySelector('.v-search input').focus());
          await a.keyboard.type('检索词');
          await a.keyboard.press('Enter');
          await a.waitForFunction(() => document.querySelectorAll('.v-search article.hit').length === 1);
        },
        compose: null,
        rows: [
          {
            name: 'a found idea\'s text',
            async change() { await call(b, 'edit_note', { id: ids.found, content: '检索词 改过了' }); },
            async shows() {
              return a.evaluate(() => Array.from(document.querySelectorAll('.v-search article.hit'), (h) => h.textContent)
                .some((t) => t.includes('改过了')));
            },
          },
        ],
      },
    ];

    const failures = [];
    const scrollOf = () => a.evaluate(() => document.querySelector('#list').scrollTop);
    for (const group of groups) {
      await group.open();
      if (group.compose) await typeInto(a, group.compose);
      // The inbox is scrolled a little, and stays where the user put it.
      let scrolled = null;
      if (group.view === 'inbox') {
        await a.evaluate(() => { document.querySelector('#list').scrollTop = 60; });
        scrolled = await scrollOf();
        assert.ok(scrolled > 0, 'the inbox scrolls');
      }
      for (const row of group.rows) {
        // When A heard of the change: a failure says it, to tell a slow
        // sync from a view that did not follow.
        const changedAt = Date.now();
        await a.evaluate(() => {
          window.__changed = [];
          if (window.__changedHeard) return;
          window.__changedHeard = true;
          window.__qv.listen('sync-changed', () => window.__changed.push(Date.now()));
        });
        await row.change();
        try {
          await waitFor(`${row.name}, in ${group.view}`, row.shows, SHOWN_WITHIN_MS, 50);
        } catch (error) {
          // The next rows start from the change having landed; how late it
          // came is part of the failure.
          const late = Date.now();
          const landed = await waitFor(`${row.name}, in ${group.view}, at last`, row.shows, LANDS_WITHIN_MS, 200)
            .then(() => true, () => false);
          const heard = (await a.evaluate(() => window.__changed)).map((at) => `+${at - changedAt} ms`).join(', ');
          const what = `${group.view}: ${row.name} (${landed ? `shown ${Date.now() - late} ms later` : 'never shown'}; `
            + `"sync-changed" heard at ${heard || 'no time'})`;
          if (landed) {
            console.log(`# late: ${what}`);
          } else {
            failures.push(what);
          }
        }
        if (group.compose) {
          assert.deepEqual(await composeState(a, group.compose), { value: TYPED, focused: true },
            `the compose field after "${row.name}" in ${group.view}`);
        }
        if (scrolled !== null) assert.equal(await scrollOf(), scrolled, `the inbox's scroll after "${row.name}"`);
      }
      await a.screenshot({ path: path.join(screenshotDir, `remote-views-${group.view.replace(/[^a-z]+/g, '-')}.png`) });
      if (group.close) await group.close();
    }
    assert.deepEqual(failures, [], 'changes that the open view never showed');
  });

  test('a device removed from the account is told at its next sign-in, beside the actions it is refused', async () => {
    const refused = '服务器拒绝(账户被封禁,或本设备未注册/已吊销)';
    await openPanel(b);
    const bDevice = (await call(b, 'sync_status')).device_id;
    await waitFor('the admin\'s roster with B', async () => {
      const roster = (await call(a, 'sync_status')).roster;
      return Array.isArray(roster) && roster.some((entry) => entry.device === bDevice);
    }, 20000);
    await call(a, 'sync_device_admin', { deviceId: bDevice, action: 'Remove' });
    // The server closes B's session; B signs in again within seconds and
    // is refused.
    await waitFor('the refusal in B\'s panel', async () => (await textsOf(b, '.sync-body .sync-err')).includes(refused), 15000);
    // The refusal stands right before the actions that the server refuses.
    const layout = await b.evaluate(() => {
      const error = Array.from(document.querySelectorAll('.sync-body .sync-err')).at(-1);
      const next = error.nextElementSibling;
      return { nextIsActions: next.classList.contains('sync-actions'), buttons: Array.from(next.querySelectorAll('button'), (x) => x.textContent) };
    });
    assert.equal(layout.nextIsActions, true);
    assert.deepEqual(layout.buttons.slice(0, 2), [await t(b, 'sync.addDevice'), await t(b, 'devices.entry')]);
    assert.equal(await b.evaluate(() => document.getElementById('sync-dot').className), 'sync-dot err');
    await b.screenshot({ path: path.join(screenshotDir, 'remote-views-removed-device-panel.png') });
  });
});
