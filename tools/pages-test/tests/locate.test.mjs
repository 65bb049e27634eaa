// Opening a search hit in the running application: the located card lands
// in view and highlighted wherever it is in its list, whatever the heights
// of the cards above it. Off-screen cards are laid out lazily, so a scroll
// aimed from their estimated heights alone misses once they are drawn.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { invoke, launchApp, screenshotDir, startDisplay, tempDir, waitFor } from '../lib/app.mjs';

let display;
before(async () => { display = await startDisplay(); });
after(() => display.stop());

async function must(page, name, args) {
  const reply = await invoke(page, name, { spaceId: 'main', ...args });
  assert.equal(reply.ok, true, `${name}: ${JSON.stringify(reply)}`);
  return reply.value;
}
const idOf = (value) => (typeof value === 'string' ? value : value.id);

// Filler text of about `length` characters, in words, that no query matches.
function filler(length, seed) {
  const words = ['田野', 'river', '晚风', 'stone', '山路', 'lantern', '细雨', 'harbour'];
  let text = `${seed}:`;
  for (let i = 0; text.length < length; i++) text += ` ${words[(i * 7 + seed.length) % words.length]}`;
  return text;
}

// The texts of one list from its top down: cards of many sizes, one of
// 100,000 characters right above the target, and one card below it.
// Made bottom up: every list shows its newest card first.
const aboveTarget = (row) => [
  filler(3000, `${row}-a`), filler(600, `${row}-b`), filler(9000, `${row}-c`),
  filler(200, `${row}-d`), filler(1800, `${row}-e`), filler(100000, `${row}-long`),
];
const targetText = (query) => `${query}：周末去看年宵花`;

// Each row makes its cards (in the order the list shows them, top down)
// and says where the notebook must open them.
const rows = [
  {
    name: 'the inbox',
    query: '花市一',
    async make(page, texts) {
      const ids = [];
      for (const text of texts.slice().reverse()) ids.unshift(idOf(await must(page, 'capture_note', { content: text })));
      return ids;
    },
    list: '#view .v-inbox',
    card: (id) => `#view .note[data-id="${id}"]`,
  },
  {
    name: "the inbox's trash",
    query: '花市二',
    async make(page, texts) {
      const ids = [];
      for (const text of texts.slice().reverse()) {
        const id = idOf(await must(page, 'capture_note', { content: text }));
        await must(page, 'archive_note', { id });
        ids.unshift(id);
      }
      return ids;
    },
    list: '#view .v-inbox',
    card: (id) => `#view .note[data-id="${id}"]`,
  },
  {
    name: "the board's column",
    query: '花市三',
    async make(page, texts) {
      const ids = [];
      for (const text of texts.slice().reverse()) ids.unshift(idOf(await must(page, 'create_task', { title: text })));
      return ids;
    },
    list: '#view .v-board',
    card: (id) => `#view .col-body > .tcard[data-task-id="${id}"]`,
  },
  {
    name: "the board's trash",
    query: '花市四',
    async make(page, texts) {
      const ids = [];
      for (const text of texts.slice().reverse()) {
        const id = idOf(await must(page, 'create_task', { title: text }));
        await must(page, 'archive_task', { id });
        ids.unshift(id);
      }
      return ids;
    },
    list: '#view .v-board',
    card: (id) => `#view .trash-list > .tcard[data-task-id="${id}"]`,
  },
  {
    name: 'the sealed book',
    query: '花市五',
    async make(page, texts) {
      const ids = [];
      for (const text of texts.slice().reverse()) {
        const id = idOf(await must(page, 'create_task', { title: text }));
        await must(page, 'update_task_status', { id, to: 'done' });
        await must(page, 'seal_task', { id });
        ids.unshift(id);
      }
      return ids;
    },
    list: '#view .v-board',
    card: (id) => `#view .trash-list > .tcard[data-task-id="${id}"]`,
  },
];

// Where the card is once it has stopped moving (the same rect for ten
// frames in a row), with the part of the window its scrolling boxes show.
function settledPlace(page, selector) {
  return page.evaluate((s) => new Promise((resolve, reject) => {
    let last = null;
    let still = 0;
    let frames = 0;
    const step = () => {
      const card = document.querySelector(s);
      if (!card) {
        reject(new Error(`no card ${s}`));
        return;
      }
      const box = card.getBoundingClientRect();
      const now = [box.top, box.bottom, box.left, box.right].map(Math.round).join();
      still = now === last ? still + 1 : 0;
      last = now;
      frames += 1;
      if (still < 10 && frames < 600) {
        requestAnimationFrame(step);
        return;
      }
      let shown = { top: 0, bottom: window.innerHeight, left: 0, right: window.innerWidth };
      for (let up = card.parentElement; up; up = up.parentElement) {
        const style = getComputedStyle(up);
        if (style.overflowY === 'visible' && style.overflowX === 'visible') continue;
        const clip = up.getBoundingClientRect();
        shown = {
          top: Math.max(shown.top, clip.top), bottom: Math.min(shown.bottom, clip.bottom),
          left: Math.max(shown.left, clip.left), right: Math.min(shown.right, clip.right),
        };
      }
      resolve({
        card: { top: box.top, bottom: box.bottom, left: box.left, right: box.right },
        shown,
        frames,
        located: card.classList.contains('just-located') && !card.classList.contains('locate-fading'),
        // The located look's wash is the only inset shadow a card draws.
        washed: getComputedStyle(card).boxShadow.includes('inset'),
      });
    };
    requestAnimationFrame(step);
  }), selector);
}

describe('a located card after long ones', () => {
  let app;
  let notebook;
  const made = new Map();

  before(async () => {
    const home = tempDir('qv-locate-');
    app = await launchApp(display.display, { dbPath: path.join(home, 'test.sqlite3'), home });
    notebook = await app.page('notebook');
    for (const row of rows) {
      const tag = `row${rows.indexOf(row)}`;
      const texts = [...aboveTarget(tag), targetText(row.query), filler(400, `${tag}-below`)];
      const ids = await row.make(notebook, texts);
      made.set(row.name, { ids, target: ids[texts.length - 2] });
    }
  });
  after(async () => { await app.stop(); });

  // Opens the hit of the row's query from the search view; gives the target's id.
  async function openHit(row) {
    const { target } = made.get(row.name);
    await notebook.evaluate(() => document.querySelector('.sidebar nav button[data-view="search"]').click());
    await waitFor('the search field', () => notebook.evaluate(() => !!document.querySelector('#view .v-search #q')));
    await notebook.evaluate((query) => {
      const q = document.querySelector('#view #q');
      q.value = query;
      q.dispatchEvent(new Event('input', { bubbles: true }));
    }, row.query);
    await waitFor('the one hit', () => notebook.evaluate((id) =>
      [...document.querySelectorAll('#view .hit')].map((hit) => hit.dataset.id).join() === id, target));
    await notebook.evaluate((id) => document.querySelector(`#view .hit[data-id="${id}"]`).click(), target);
    await waitFor('the located card', () => notebook.evaluate(([list, card]) =>
      !!document.querySelector(list) && !!document.querySelector(`${card}.just-located`),
    [row.list, row.card(target)]));
    return target;
  }

  for (const row of rows) {
    test(`a hit in ${row.name} opens with its card in view and highlighted`, async () => {
      const { ids } = made.get(row.name);
      const target = await openHit(row);

      // The fixture is what it claims: the long card and the others lie above the target.
      const order = await notebook.evaluate((selectors) => {
        const cards = selectors.map((s) => document.querySelector(s));
        if (cards.some((card) => !card)) return 'missing';
        return cards.every((card, i) => i === 0
          || (cards[i - 1].compareDocumentPosition(card) & Node.DOCUMENT_POSITION_FOLLOWING)) ? 'in order' : 'out of order';
      }, ids.map(row.card));
      assert.equal(order, 'in order', row.name);

      const place = await settledPlace(notebook, row.card(target));
      assert.ok(place.frames < 600, `${row.name}: the card never stopped moving`);
      const { card, shown } = place;
      assert.ok(card.top >= shown.top - 1 && card.bottom <= shown.bottom + 1
        && card.left >= shown.left - 1 && card.right <= shown.right + 1,
      `${row.name}: card at ${JSON.stringify(card)}, shown ${JSON.stringify(shown)}`);
      assert.equal(place.located, true, row.name);
      assert.equal(place.washed, true, `${row.name}: the located look is drawn`);

      if (row.name === 'the inbox') {
        fs.mkdirSync(screenshotDir, { recursive: true });
        await notebook.screenshot({ path: path.join(screenshotDir, 'locate-after-long-card.png') });
      }
    });
  }

  test('the located look fades at the next key and leaves the card', async () => {
    const row = rows[0];
    const target = await openHit(row);
    const selector = row.card(target);
    await settledPlace(notebook, selector);
    await notebook.keyboard.press('Shift');
    const left = await waitFor('the look to go', () => notebook.evaluate((s) => {
      const card = document.querySelector(s);
      return card && !card.classList.contains('just-located') && !card.classList.contains('locate-fading')
        ? { washed: getComputedStyle(card).boxShadow.includes('inset') } : null;
    }, selector), 5000, 20);
    assert.deepEqual(left, { washed: false });
  });
});
