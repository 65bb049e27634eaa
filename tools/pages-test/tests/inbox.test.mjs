// The inbox view in the running application: the timeline, editing with
// history, tags, the trash, promotion, moving between spaces, the quiet
// refresh, and edits that survive an unmount.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  addSpaceFile, invoke, launchApp, parkPointer, screenshotDir, startDisplay, tempDir, waitFor,
} from '../lib/app.mjs';

let display;
before(async () => { display = await startDisplay(); });
after(() => display.stop());

// Mounts (or mounts again) the view into #view of the notebook page.
async function mount(page) {
  await page.evaluate(async () => {
    if (window.__inbox) window.__inbox.unmount();
    const view = document.getElementById('view');
    view.replaceChildren();
    const { mountInbox } = await import('/notebook/views/inbox.js');
    window.__inbox = mountInbox(view, { navigate() {} });
  });
  await page.waitForFunction(() => document.querySelector('#list > .compose, #list > .center, #list > .trash-bar'));
}

const texts = (page) => page.evaluate(() =>
  Array.from(document.querySelectorAll('#list article.note .note-text'), (p) => p.textContent));

const cardCount = (page) => page.evaluate(() => document.querySelectorAll('#list article.note').length);

async function capture(page, content) {
  const result = await invoke(page, 'capture_note', { spaceId: 'main', content });
  assert.equal(result.ok, true, JSON.stringify(result));
  return result.value;
}

// Runs the action of `key` from the "⋯" menu of the card showing `content`.
async function act(page, content, key) {
  await page.evaluate(([wanted, k]) => {
    const card = Array.from(document.querySelectorAll('#list article.note'))
      .find((one) => one.querySelector('.note-text') && one.querySelector('.note-text').textContent === wanted);
    card.querySelector('.hk-btn').click();
    document.querySelector(`.hk-menu .hk-item[data-key="${k}"]`).click();
  }, [content, key]);
}

async function startEditing(page, content) {
  await act(page, content, 'E');
  await page.waitForFunction(() => document.activeElement && document.activeElement.classList.contains('edit-area'));
}

async function clearData(page) {
  for (const idea of (await invoke(page, 'list_ideas', { spaceId: 'main' })).value) {
    await invoke(page, 'archive_note', { spaceId: 'main', id: idea.id });
  }
  await invoke(page, 'purge_archived', { spaceId: 'main' });
}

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
    await page.screenshot({ path: path.join(screenshotDir, `inbox-${name}-${mode}.png`) });
  }
  await page.evaluate(async () => (await import('/theme-mode/theme-mode.js')).setThemeMode('light'));
}

describe('the inbox view', () => {
  let app;
  let page;

  before(async () => {
    const home = tempDir('qv-inbox-');
    app = await launchApp(display.display, { dbPath: path.join(home, 'test.sqlite3'), home });
    page = await chinesePage(app);
  });
  after(async () => { await app.stop(); });

  test('the timeline shows the newest first under its day heading, and the heading follows the clock', async () => {
    await clearData(page);
    for (const content of ['first', 'second', 'third']) await capture(page, content);
    await mount(page);
    await page.waitForFunction(() => document.querySelectorAll('#list article.note').length === 3);
    assert.deepEqual(await texts(page), ['third', 'second', 'first']);
    const groups = () => page.evaluate(() => Array.from(document.querySelectorAll('.timeline > .tl-group'), (g) => ({
      date: g.querySelector('.tl-date').textContent, cards: g.querySelectorAll('article.note').length })));
    assert.deepEqual(await groups(), [{ date: '今天', cards: 3 }]);
    assert.equal(await page.evaluate(() => document.getElementById('n-ideas').textContent), '3');
    assert.equal(await page.evaluate(() => document.getElementById('n-archived').textContent), '');
    assert.match(await page.evaluate(() => document.getElementById('idea-stats').textContent), /^本周记下 3 条/);

    // Two days on, the same ideas are the day before yesterday's; the quiet
    // refresh sees the new date and draws again.
    await page.evaluate(async () => {
      const dates = await import('/notebook/kit/dates.js');
      const later = Date.now() + 2 * 86400000;
      dates.setClockForTests(() => new Date(later));
      await window.__inbox.onFocus();
    });
    assert.deepEqual(await groups(), [{ date: '前天', cards: 3 }]);
    await page.evaluate(async () => (await import('/notebook/kit/dates.js')).setClockForTests(null));
  });

  test('a quiet refresh with nothing changed touches no node, even with an editor open; a change redraws', async () => {
    await clearData(page);
    await capture(page, 'steady');
    await parkPointer(page);
    await mount(page);
    await page.waitForFunction(() => document.querySelectorAll('#list article.note').length === 1);
    const mutationsOf = (open) => page.evaluate(async (withEditor) => {
      if (withEditor) {
        const card = document.querySelector('#list article.note');
        card.querySelector('.hk-btn').click();
        document.querySelector('.hk-menu .hk-item[data-key="E"]').click();
        await new Promise((resolve) => setTimeout(resolve, 50));
        document.querySelector('.edit-area').value = 'half typed';
      }
      let seen = 0;
      const observer = new MutationObserver((records) => { seen += records.length; });
      observer.observe(document.getElementById('view'), { subtree: true, childList: true, attributes: true, characterData: true });
      await window.__inbox.onFocus();
      await window.__inbox.onFocus();
      seen += observer.takeRecords().length;
      observer.disconnect();
      return { count: seen, editing: !!document.querySelector('.edit-area'),
        value: document.querySelector('.edit-area') ? document.querySelector('.edit-area').value : null };
    }, open);
    assert.deepEqual(await mutationsOf(false), { count: 0, editing: false, value: null });
    assert.deepEqual(await mutationsOf(true), { count: 0, editing: true, value: 'half typed' });
    await page.keyboard.press('Escape');

    await capture(page, 'news');
    const redrawn = await page.evaluate(async () => {
      let seen = 0;
      const observer = new MutationObserver((records) => { seen += records.length; });
      observer.observe(document.getElementById('view'), { subtree: true, childList: true });
      await window.__inbox.onFocus();
      seen += observer.takeRecords().length;
      observer.disconnect();
      return seen;
    });
    assert.ok(redrawn > 0);
    assert.deepEqual(await texts(page), ['news', 'steady']);
  });

  test('an edit saves with Enter, keeps the earlier version in the history, and Escape leaves unsaved', async () => {
    await clearData(page);
    const id = await capture(page, 'draft one');
    await mount(page);
    await startEditing(page, 'draft one');
    await page.evaluate(() => { document.querySelector('.edit-area').value = 'draft two'; });
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !document.querySelector('.edit-area'));
    assert.deepEqual(await texts(page), ['draft two']);
    const ideas = await invoke(page, 'list_ideas', { spaceId: 'main' });
    assert.equal(ideas.value.find((idea) => idea.id === id).content, 'draft two');

    await startEditing(page, 'draft two');
    await page.waitForFunction(() => document.querySelector('.hist-toggle'));
    const history = () => page.evaluate(() => ({
      toggle: document.querySelector('.hist-toggle').textContent,
      open: !document.querySelector('.hist-panel').hidden,
      texts: Array.from(document.querySelectorAll('.hist-item .hist-text'), (p) => p.textContent),
    }));
    assert.deepEqual(await history(), { toggle: '历史 1 版', open: false, texts: ['draft one'] });
    await page.evaluate(() => document.querySelector('.hist-toggle').click());
    assert.equal((await history()).open, true);
    assert.match(await page.evaluate(() => document.querySelector('.hist-time').textContent), /^修改于 /);

    await page.evaluate(() => { document.querySelector('.edit-area').value = 'never saved'; });
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('.edit-area'));
    assert.deepEqual(await texts(page), ['draft two']);
    const after = await invoke(page, 'list_note_history', { spaceId: 'main', id });
    assert.equal(after.value.length, 1);
  });

  test('the tag picker creates a tag, picks an existing one, and the ✕ takes it off', async () => {
    await clearData(page);
    await capture(page, 'to tag a');
    await capture(page, 'to tag b');
    await mount(page);
    await act(page, 'to tag a', 'L');
    await page.waitForFunction(() => document.activeElement && document.activeElement.classList.contains('topic-search'));
    await page.keyboard.type('alpha');
    await page.keyboard.press('Enter');
    const tagsOf = (content) => page.evaluate((wanted) => {
      const card = Array.from(document.querySelectorAll('#list article.note'))
        .find((one) => one.querySelector('.note-text').textContent === wanted);
      return card ? Array.from(card.querySelectorAll('.tags .tag-label'), (t) => t.textContent) : null;
    }, content);
    await waitFor('the new tag', async () => (await tagsOf('to tag a') || []).includes('alpha'));

    await act(page, 'to tag b', 'L');
    await page.waitForFunction(() => document.querySelector('.topic-choices .choice'));
    await page.evaluate(() => Array.from(document.querySelectorAll('.topic-choices .choice'))
      .find((b) => b.textContent === 'alpha').click());
    await waitFor('the picked tag', async () => (await tagsOf('to tag b') || []).includes('alpha'));
    const ideas = (await invoke(page, 'list_ideas', { spaceId: 'main' })).value;
    assert.deepEqual(ideas.map((idea) => idea.topics.map((t) => t.title)), [['alpha'], ['alpha']]);

    await page.evaluate(() => document.querySelector('#list article.note .tag-x').click());
    await waitFor('one tag left', async () => (await invoke(page, 'list_ideas', { spaceId: 'main' })).value
      .filter((idea) => idea.topics.length > 0).length === 1);
  });

  test('delete moves an idea to the trash, restore brings it back, delete forever and empty the trash ask first', async () => {
    await clearData(page);
    for (const content of ['keep', 'trash me', 'purge me']) await capture(page, content);
    await mount(page);
    await act(page, 'trash me', 'D');
    await waitFor('the card gone', async () => (await cardCount(page)) === 2);
    assert.equal(await page.evaluate(() => document.getElementById('n-archived').textContent), '1');

    await page.evaluate(() => document.getElementById('tab-archived').click());
    await page.waitForFunction(() => document.querySelector('#list .trash-bar'));
    assert.deepEqual(await texts(page), ['trash me']);
    assert.equal(await page.evaluate(() => document.querySelector('#list article.note').classList.contains('archived')), true);
    await act(page, 'trash me', 'R');
    await page.waitForFunction(() => document.querySelector('#list .center .big'));
    assert.equal(await page.evaluate(() => document.querySelector('#list .center .big').textContent), '回收站是空的');
    assert.equal(await page.evaluate(() => document.getElementById('n-ideas').textContent), '3');

    await page.evaluate(() => document.getElementById('tab-ideas').click());
    await waitFor('three ideas', async () => (await cardCount(page)) === 3);
    await act(page, 'purge me', 'D');
    await waitFor('two ideas', async () => (await cardCount(page)) === 2);
    await act(page, 'keep', 'D');
    await waitFor('one idea', async () => (await cardCount(page)) === 1);
    await page.evaluate(() => document.getElementById('tab-archived').click());
    await waitFor('two trashed', async () => (await cardCount(page)) === 2);
    await shoot(page, 'trash');

    // Delete forever: the card asks; Cancel keeps it, the second press purges.
    await act(page, 'purge me', 'D');
    await page.waitForFunction(() => document.querySelector('article.note.confirming .confirm'));
    await page.evaluate(() => document.querySelector('.confirm .no').click());
    assert.equal(await page.evaluate(() => document.querySelector('article.note.confirming')), null);
    await act(page, 'purge me', 'D');
    await page.evaluate(() => document.querySelector('.confirm .do').click());
    await waitFor('one trashed', async () => (await cardCount(page)) === 1);
    const trashed = (await invoke(page, 'list_archived', { spaceId: 'main' })).value.map((idea) => idea.content);
    assert.deepEqual(trashed, ['keep']);

    await capture(page, 'also keep');
    await invoke(page, 'archive_note', { spaceId: 'main', id: (await invoke(page, 'list_ideas', { spaceId: 'main' })).value
      .find((idea) => idea.content === 'also keep').id });
    await page.evaluate(() => window.__inbox.onFocus());
    await waitFor('two trashed again', async () => (await cardCount(page)) === 2);
    await page.evaluate(() => document.querySelector('.trash-actions .no').click());
    assert.equal(await page.evaluate(() => document.querySelector('.trash-actions .do').textContent), '彻底删除全部 2 条');
    await page.evaluate(() => document.querySelector('.trash-actions .do').click());
    await page.waitForFunction(() => document.querySelector('#list .center'));
    assert.deepEqual((await invoke(page, 'list_archived', { spaceId: 'main' })).value, []);
    await page.evaluate(() => document.getElementById('tab-ideas').click());
  });

  test('make a task takes the idea out of the inbox and onto the task list', async () => {
    await clearData(page);
    await capture(page, 'becomes a task');
    await capture(page, 'stays');
    await mount(page);
    await act(page, 'becomes a task', 'T');
    await waitFor('the card gone', async () => (await cardCount(page)) === 1);
    assert.deepEqual(await texts(page), ['stays']);
    const tasks = await invoke(page, 'list_tasks', { spaceId: 'main' });
    assert.equal(tasks.ok, true);
    assert.ok(JSON.stringify(tasks.value).includes('becomes a task'));
  });

  test('a card shows the thumbnails of its images once it is near the screen', async () => {
    await clearData(page);
    const pictured = await capture(page, 'with a picture');
    await capture(page, 'without');
    const added = await invoke(page, 'add_item_image', { spaceId: 'main', itemId: pictured, mime: 'image/png', dataB64: 'iVBORw0KGgo=' });
    assert.equal(added.ok, true, JSON.stringify(added));
    await mount(page);
    const thumbs = (content) => page.evaluate((wanted) => {
      const card = Array.from(document.querySelectorAll('#list article.note'))
        .find((one) => one.querySelector('.note-text').textContent === wanted);
      return card.querySelectorAll('.img-strip .img-thumb').length;
    }, content);
    await waitFor('the thumbnail', async () => (await thumbs('with a picture')) === 1);
    assert.equal(await thumbs('without'), 0);
  });

  test('an editor left open when the view unmounts reopens with its text at the next mount; nothing is saved', async () => {
    await clearData(page);
    const id = await capture(page, 'original text');
    await mount(page);
    await startEditing(page, 'original text');
    await page.evaluate(() => { document.querySelector('.edit-area').value = 'typed before leaving'; });
    await page.evaluate(() => { window.__inbox.unmount(); window.__inbox = null; });
    assert.equal(await page.evaluate(async () => (await import('/notebook/views/inbox.js')).inboxHasStashedDraft()), true);
    assert.equal((await invoke(page, 'list_ideas', { spaceId: 'main' })).value[0].content, 'original text');

    await mount(page);
    await page.waitForFunction(() => document.querySelector('.edit-area'));
    assert.equal(await page.evaluate(() => document.querySelector('.edit-area').value), 'typed before leaving');
    await page.waitForTimeout(100);
    await shoot(page, 'editor');
    await page.evaluate(() => document.querySelector('.edit-area').focus());
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !document.querySelector('.edit-area'));
    assert.equal((await invoke(page, 'list_ideas', { spaceId: 'main' })).value.find((idea) => idea.id === id).content,
      'typed before leaving');

    // Escape is the user's own choice to drop the text: no draft is kept.
    await startEditing(page, 'typed before leaving');
    await page.evaluate(() => { document.querySelector('.edit-area').value = 'dropped'; });
    await page.keyboard.press('Escape');
    await mount(page);
    await page.waitForFunction(() => document.querySelectorAll('#list article.note').length === 1);
    assert.equal(await page.evaluate(() => document.querySelector('.edit-area')), null);
    assert.equal(await page.evaluate(async () => (await import('/notebook/views/inbox.js')).inboxHasStashedDraft()), false);
  });

  test('the compose box saves with Enter; 50 ideas look right in light and dark', async () => {
    await clearData(page);
    for (let i = 1; i <= 49; i++) await capture(page, `想法 ${i}:记下一件事,看看它在时间线里的样子`);
    await mount(page);
    await page.evaluate(() => document.querySelector('.compose-input').focus());
    await page.keyboard.type('composed here');
    await page.keyboard.press('Enter');
    await waitFor('the new idea', async () => (await texts(page))[0] === 'composed here');
    assert.equal(await page.evaluate(() => document.querySelector('.compose-input').value), '');
    assert.equal(await cardCount(page), 50);
    await shoot(page, '50-ideas');
  });
});


describe('the inbox view with two spaces', () => {
  let app;
  let page;

  before(async () => {
    const home = tempDir('qv-inbox-spaces-');
    addSpaceFile(home);
    app = await launchApp(display.display, { home });
    page = await chinesePage(app);
  });
  after(async () => { await app.stop(); });

  test('the move form lists the other space and moves the idea there', async () => {
    const spaces = (await invoke(page, 'list_spaces', {})).value;
    const family = spaces.map((space) => space.id).find((id) => id !== 'main');
    await invoke(page, 'rename_space', { spaceId: family, name: '家庭' });
    await capture(page, 'for the family');
    await capture(page, 'for me');
    await mount(page);
    await page.waitForFunction(() => document.querySelectorAll('#list article.note').length === 2);
    await page.waitForTimeout(200);
    await act(page, 'for the family', 'M');
    await page.waitForFunction(() => document.querySelector('article.note.confirming .inline-form .chip'));
    assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('.inline-form .chip'), (c) => c.textContent)),
      ['家庭']);
    await page.evaluate(() => document.querySelector('.inline-form .chip').click());
    await waitFor('the card gone', async () => (await cardCount(page)) === 1);
    await waitFor('the moved toast', () => page.evaluate(() => document.body.innerText.includes('已移到「家庭」')));
    await shoot(page, 'moved');
    assert.deepEqual((await invoke(page, 'list_ideas', { spaceId: family })).value.map((idea) => idea.content),
      ['for the family']);
    assert.deepEqual((await invoke(page, 'list_ideas', { spaceId: 'main' })).value.map((idea) => idea.content), ['for me']);
  });

  // The page's list merged with each answer of the shell against its token
  // is the whole list the shell answers, after each kind of change; the
  // answer kinds say the shell sent only what changed where it could. The
  // filter bar's counts kept with the list equal those of the whole list,
  // and after a delta they were moved on, not counted again.
  test('the inbox\'s kept idea list equals the whole list after every kind of change', async () => {
    const family = (await invoke(page, 'list_spaces', {})).value.map((space) => space.id).find((id) => id !== 'main');
    const read = () => page.evaluate(async () => {
      const { currentSpace } = await import('/shared/spaces.js');
      const { ideaCounts, readIdeas } = await import('/notebook/views/inbox-ideas.js');
      const { countItems } = await import('/notebook/kit/filter-counts.js');
      const space = currentSpace();
      const kept = await readIdeas(space);
      const whole = await window.__qv.invoke('list_ideas', { spaceId: space });
      const topics = await window.__qv.invoke('list_topics', { spaceId: space });
      const same = kept.version === window.__keptVersion;
      window.__keptVersion = kept.version;
      const kind = kept.changed === null ? 'whole' : same ? 'no change' : 'delta';
      // A count of 0 left by an idea that went shows as none.
      const plain = (counts) => JSON.stringify([counts.time, counts.untagged,
        ...[counts.kinds, counts.topics].map((map) => [...map].filter(([, n]) => n !== 0).sort())]);
      const counts = ideaCounts(kept.ideas, topics);
      // Null at the first read: nothing was counted before.
      const followed = window.__keptCounts === undefined ? null : counts === window.__keptCounts;
      window.__keptCounts = counts;
      return {
        kind,
        equal: JSON.stringify(kept.ideas) === JSON.stringify(whole),
        counts: plain(counts) === plain(countItems(whole, topics, (idea) => idea.created_at)),
        followed,
      };
    });
    const must = async (name, args) => {
      const answer = await invoke(page, name, { spaceId: 'main', ...args });
      assert.equal(answer.ok, true, `${name}: ${answer.error}`);
      return answer.value;
    };
    const switchTo = (id) => page.evaluate(async (space) => (await import('/shared/spaces.js')).switchSpace(space), id);
    let filed = null;
    // A kind of null takes either: the notebook's own view may have read
    // the list first.
    const steps = [
      ['the first read', async () => {}, null],
      ['nothing changed', async () => {}, 'no change'],
      ['a new idea', async () => { await must('capture_note', { content: 'kept one' }); }, 'delta'],
      ['an edit', async () => {
        const [top] = await must('list_ideas', {});
        await must('edit_note', { id: top.id, content: 'kept one, edited' });
      }, 'delta'],
      ['an idea filed under a topic', async () => {
        filed = await must('capture_note', { content: 'to be filed' });
        await must('file_note_to_topic', { id: filed, topicId: null, newTitle: '归档' });
      }, 'delta'],
      ['a filed idea leaving for the board', async () => { await must('promote_note_to_task', { id: filed, title: 'filed task' }); }, 'delta'],
      ['a removal', async () => {
        const [top] = await must('list_ideas', {});
        await must('archive_note', { id: top.id });
      }, 'delta'],
      ['a restore back into the middle', async () => {
        await must('capture_note', { content: 'newer than the restored one' });
        const [trashed] = await must('list_archived', {});
        await must('restore_note', { id: trashed.id });
      }, 'delta'],
      ['a switch to the other space', async () => { await switchTo(family); }, 'whole'],
      ['a switch back', async () => { await switchTo('main'); }, 'whole'],
      ['a reload of the page', async () => {
        await page.reload();
        await page.waitForFunction(() => document.readyState === 'complete');
        await page.evaluate(() => import('/ipc/bridge.js').then((api) => { window.__qv = api; }));
      }, null],
    ];
    for (const [name, change, kind] of steps) {
      await change();
      const got = await read();
      assert.deepEqual(got, { kind: kind || got.kind, equal: true, counts: true, followed: got.followed }, name);
      if (got.kind === 'delta' && got.followed !== null) assert.equal(got.followed, true, `${name}: the counts were counted again`);
    }

    // The order comes in runs of the previous list; an answer against
    // another token does not apply.
    const merged = await page.evaluate(async () => {
      const { mergeIdeaAnswer } = await import('/notebook/views/inbox-ideas.js');
      const list = [{ id: 'a', n: 1 }, { id: 'b', n: 1 }, { id: 'c', n: 1 }];
      const moved = mergeIdeaAnswer(list, 'T1', { token: 'T2', since: 'T1', changed: [{ id: 'b', n: 2 }, { id: 'd', n: 1 }],
        gone: ['a'], order: [[2, 1], 'd', [1, 1]] });
      return [moved.ideas, [...moved.changed], mergeIdeaAnswer(list, 'T0', { token: 'T2', since: 'T1', unchanged: true })];
    });
    assert.deepEqual(merged, [[{ id: 'c', n: 1 }, { id: 'd', n: 1 }, { id: 'b', n: 2 }], ['b', 'd'], null]);
  });
});
