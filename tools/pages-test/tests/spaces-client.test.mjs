// The pages' spaces client, in the notebook page of the running
// application with its real back end: which space a command goes to, which
// replies reach the caller, the remembered space, and the naming, message
// and dot rules the views show.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchApp, startDisplay, tempDir } from '../lib/app.mjs';

let display;
let app;
let page;

before(async () => {
  display = await startDisplay();
  const home = tempDir('qv-spaces-client-');
  app = await launchApp(display.display, { dbPath: path.join(home, 'test.sqlite3'), home });
  page = await app.page('notebook');
  await installBodies();
});
after(async () => {
  await app.stop();
  display.stop();
});

// Runs the named body (installed below) in the page with the page's own
// spaces and i18n modules.
function withSpaces(name, arg) {
  return page.evaluate(async ([name, value]) => {
    const spaces = await import('/shared/spaces.js');
    const i18n = await import('/shared/i18n.js');
    return window.__spacesTestBodies[name](spaces, i18n, value);
  }, [name, arg]);
}

// The bodies run in the page, next to the modules they drive.
async function installBodies() {
  await page.evaluate(() => {
    window.__spacesTestBodies = {
      async scopedAfterSwitch(spaces) {
        const settled = [];
        const track = (name, promise) => promise.then(
          () => settled.push(name + ' resolved'), () => settled.push(name + ' rejected'));
        // Switched away before the reply: neither the result nor the error
        // of the old space arrives.
        spaces.pinSpace('main');
        track('result', spaces.invokeScoped('list_ideas', {}));
        spaces.pinSpace('no-such-space');
        track('error', spaces.invokeScoped('list_ideas', {}));
        spaces.pinSpace('a-third-space');
        // The back end answers in call order, so both replies are in once
        // this one is; their continuations get a turn before the check.
        await window.__qv.invoke('list_spaces', {});
        await new Promise((resolve) => setTimeout(resolve, 0));
        const dropped = settled.slice();
        // Switched away and back before the reply: delivered.
        spaces.pinSpace('main');
        const back = spaces.invokeScoped('list_ideas', {});
        spaces.pinSpace('elsewhere');
        spaces.pinSpace('main');
        const backValue = await back;
        return { dropped, backIsList: Array.isArray(backValue) };
      },
      async scopedReplacesSpaceId(spaces) {
        spaces.pinSpace('no-such-space');
        try {
          const scoped = await spaces.invokeScoped('list_ideas', { spaceId: 'main' }).then(
            (value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
          const pinned = await spaces.invokePinned('other-missing', 'list_ideas', { spaceId: 'main' }).then(
            (value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
          return { scoped, pinned };
        } finally {
          spaces.pinSpace('main');
        }
      },
      async restore(spaces, i18n, stored) {
        if (stored === null) localStorage.removeItem('quorvel.last-space');
        else localStorage.setItem('quorvel.last-space', stored);
        await spaces.restoreLastSpace();
        return { key: localStorage.getItem('quorvel.last-space'), current: spaces.currentSpace() };
      },
      async switchRemembers(spaces) {
        spaces.switchSpace('main');
        const key = localStorage.getItem('quorvel.last-space');
        const foreground = await window.__qv.invoke('get_foreground_space', {});
        return { key, foreground, current: spaces.currentSpace() };
      },
      labels(spaces, i18n, list) {
        return Array.from(spaces.spaceLabels(list).entries());
      },
      texts(spaces, i18n, keys) {
        return Object.fromEntries(keys.map(([name, key, values]) => [name, i18n.translate(key, values)]));
      },
      dots(spaces, i18n, statuses) {
        return statuses.map((status) => spaces.syncDotState(status));
      },
      messages(spaces, i18n, results) {
        return results.map(([result, label]) => spaces.moveOutcomeMessage(result, label));
      },
      notes(spaces) {
        localStorage.removeItem('quorvel.move-partial');
        const steps = {};
        steps.empty = spaces.readMovePartial('item-1');
        spaces.rememberMovePartial('main', 'item-1', 'half moved');
        spaces.rememberMovePartial('other', 'item-1', 'elsewhere');
        steps.mainNote = spaces.readMovePartial('item-1');
        steps.otherNote = spaces.readMovePartial('item-1', 'other');
        steps.stored = JSON.parse(localStorage.getItem('quorvel.move-partial'));
        spaces.clearMovePartial('item-1');
        steps.afterClear = [spaces.readMovePartial('item-1'), spaces.readMovePartial('item-1', 'other')];
        localStorage.setItem('quorvel.move-partial', '{not json');
        steps.unparsable = spaces.readMovePartial('item-1');
        spaces.rememberMovePartial('main', 'item-2', 'again');
        steps.rewritten = JSON.parse(localStorage.getItem('quorvel.move-partial'));
        localStorage.removeItem('quorvel.move-partial');
        return steps;
      },
    };
  });
}


describe('space-scoped calls', () => {
  test('a reply for a space the page left is dropped, one for a space it came back to is delivered', async () => {
    const outcome = await withSpaces('scopedAfterSwitch');
    assert.deepEqual(outcome, { dropped: [], backIsList: true });
  });

  test('the current space replaces the caller\'s spaceId; a pinned call sends its own', async () => {
    const { scoped, pinned } = await withSpaces('scopedReplacesSpaceId');
    assert.deepEqual(scoped, { ok: false, error: '未知空间:no-such-space' });
    assert.deepEqual(pinned, { ok: false, error: '未知空间:other-missing' });
  });
});

describe('the remembered space', () => {
  test('a switch stores the space and tells the back end', async () => {
    assert.deepEqual(await withSpaces('switchRemembers'), { key: 'main', foreground: 'main', current: 'main' });
  });

  test('restore leaves main alone and removes a key of a space that is gone', async () => {
    const cases = [
      { stored: null, key: null },
      { stored: 'main', key: 'main' },
      { stored: '01JNOTLISTEDANYWHERE000000', key: null },
    ];
    for (const { stored, key } of cases) {
      assert.deepEqual(await withSpaces('restore', stored), { key, current: 'main' }, `stored ${stored}`);
    }
  });
});

describe('names, messages and dots', () => {
  test('labels tell spaces of the same name apart', async () => {
    const t = await withSpaces('texts', [
      ['personal', 'space.defaultName', {}],
      ['suffix', 'space.mainSuffix', {}],
      ['unnamedA', 'space.unnamedName', { id: 'AAAA' }],
    ]);
    const spaces = [
      { id: 'main', name: null },
      { id: '01HZZZZZZZZZZZZZZZZZWORK01', name: '工作' },
      { id: '01HZZZZZZZZZZZZZZZZZWORK02', name: '工作' },
      { id: '01HZZZZZZZZZZZZZZZZZFAMILY', name: t.personal },
      { id: '01HZZZZZZZZZZZZZZZZZZZAAAA', name: null },
      { id: '01HZZZZZZZZZZZZZZZZZZZSOLO', name: '独' },
    ];
    assert.deepEqual(await withSpaces('labels', spaces), [
      ['main', t.personal + t.suffix],
      ['01HZZZZZZZZZZZZZZZZZWORK01', '工作 · WORK01'],
      ['01HZZZZZZZZZZZZZZZZZWORK02', '工作 · WORK02'],
      ['01HZZZZZZZZZZZZZZZZZFAMILY', t.personal + ' · FAMILY'],
      ['01HZZZZZZZZZZZZZZZZZZZAAAA', t.unnamedA],
      ['01HZZZZZZZZZZZZZZZZZZZSOLO', '独'],
    ]);
  });

  test('the sync dot of each kind of status', async () => {
    const base = { state: 'online', configured: true, error: null, frozen: [], skew: false, account_id: 'a' };
    const cases = [
      [null, 'off'],
      [base, 'on'],
      [{ ...base, state: 'connecting' }, 'busy'],
      [{ ...base, state: 'booting' }, 'busy'],
      [{ ...base, state: 'offline' }, 'err'],
      [{ ...base, configured: false, state: 'off' }, 'off'],
      // a space that could not be opened: off, unconfigured, with its reason
      [{ ...base, configured: false, state: 'off', error: '打不开' }, 'err'],
      [{ ...base, error: '' }, 'on'],
      [{ ...base, frozen: ['peer'] }, 'err'],
      [{ ...base, skew: true }, 'err'],
    ];
    const dots = await withSpaces('dots', cases.map(([status]) => status));
    assert.deepEqual(dots, cases.map(([, dot]) => dot));
  });

  test('move outcomes become their messages; an unknown one is handed back', async () => {
    const t = await withSpaces('texts', [
      ['moved', 'space.moved', { name: '工作 · ABCDEF' }],
      ['kept', 'space.copiedSourceKept', { reason: '源已锁' }],
      ['unconfirmed', 'space.copiedSourceUnconfirmed', { error: '超时' }],
      ['pending', 'space.imagesPending', { count: 3 }],
      ['ref2', 'space.imageRef', { n: 2 }],
      ['ref5', 'space.imageRef', { n: 5 }],
      ['sep', 'space.listSep', {}],
    ]);
    const dangling = await withSpaces('texts', [['text', 'space.danglingRefs', { refs: t.ref2 + t.sep + t.ref5 }]]);
    const unknown = { outcome: 'teleported', new_id: 'x' };
    const messages = await withSpaces('messages', [
      [{ outcome: 'moved', new_id: 'n', source_already_gone: false }, '工作 · ABCDEF'],
      [{ outcome: 'copied_but_source_kept', new_id: 'n', reason: '源已锁' }, 'x'],
      [{ outcome: 'copied_but_source_unconfirmed', new_id: 'n', error: '超时' }, 'x'],
      [{ outcome: 'images_pending', count: 3 }, 'x'],
      [{ outcome: 'dangling_refs', seqs: [2, 5] }, 'x'],
      [unknown, 'x'],
    ]);
    assert.deepEqual(messages, [t.moved, t.kept, t.unconfirmed, t.pending, dangling.text, unknown]);
    assert.ok(messages[4].includes(t.ref2 + t.sep + t.ref5), messages[4]);
  });

  test('move-partial notes per space and item, surviving an unreadable store', async () => {
    assert.deepEqual(await withSpaces('notes'), {
      empty: null,
      mainNote: 'half moved',
      otherNote: 'elsewhere',
      stored: { 'main/item-1': 'half moved', 'other/item-1': 'elsewhere' },
      afterClear: [null, 'elsewhere'],
      unparsable: null,
      rewritten: { 'main/item-2': 'again' },
    });
  });
});
