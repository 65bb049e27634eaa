// The inbox of a space of 10,000 ideas in the running application, drawn a
// window at a time: the arrow keys walk the cards in order past the first
// window, the wheel reaches the last card with every day heading on the
// way (each once, in order) and never holds more than a few screens of
// cards, a view opened again goes back to the card it was left at, End and
// Home reach the ends of the whole list, a search hit at the far end is
// located: drawn, marked and at rest in view; and a change from elsewhere,
// read by a quiet refresh, draws only the new and changed cards where the
// reader is.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { invoke, launchApp, startDisplay, tempDir, waitFor } from '../lib/app.mjs';
import { seedIdeas } from '../lib/seed.mjs';

const IDEAS = 10000;
const PER_DAY = 30;

let display;
before(async () => { display = await startDisplay(); });
after(() => display.stop());

describe('the inbox of 10,000 ideas', () => {
  let app;
  let page;
  let ideas;
  let days;

  before(async () => {
    const home = tempDir('qv-inbox-long-');
    const dbPath = path.join(home, 'test.sqlite3');
    seedIdeas(dbPath, IDEAS, PER_DAY);
    app = await launchApp(display.display, { dbPath, home });
    page = await app.page('notebook');
    // A space with ideas starts with its notebook window hidden.
    await page.evaluate(() => window.__qv.currentWindow().show());
    ideas = (await invoke(page, 'list_ideas', { spaceId: 'main' })).value.map((idea) => idea.id);
    assert.equal(ideas.length, IDEAS);
    // The day headings the whole timeline has, from the page's own day keys.
    days = await page.evaluate(async () => {
      const { dayKey, dayLabel } = await import('/notebook/kit/dates.js');
      const list = await window.__qv.invoke('list_ideas', { spaceId: 'main' });
      const labels = [];
      let key = null;
      for (const idea of list) {
        if (dayKey(idea.created_at) === key) continue;
        key = dayKey(idea.created_at);
        labels.push(dayLabel(idea.created_at));
      }
      return labels;
    });
    assert.ok(days.length > 300, `${days.length} days`);
  });
  after(async () => { await app.stop(); });

  // A view opened again goes back to where the last one was left; a tab
  // chosen starts at the top, which the tests start from unless asked.
  async function mount({ fromTop = true } = {}) {
    await page.evaluate(async () => {
      const { unmountView } = await import('/notebook/shell/views.js');
      unmountView();
      if (window.__inbox) window.__inbox.unmount();
      const view = document.getElementById('view');
      view.replaceChildren();
      const { mountInbox } = await import('/notebook/views/inbox.js');
      window.__inbox = mountInbox(view, { navigate() {} });
    });
    await page.waitForFunction(() => document.querySelectorAll('#list article.note').length > 0, null, { polling: 50 });
    if (fromTop && (await drawn())[0] !== ideas[0]) {
      for (const tab of ['archived', 'ideas']) {
        await page.evaluate((name) => document.querySelector(`#view .tab[data-tab="${name}"]`).click(), tab);
        await waitFor(`the ${tab} tab`, () => page.evaluate((name) =>
          document.querySelector(`#view .tab[data-tab="${name}"]`).classList.contains('active'), tab));
      }
      await waitFor('the top of the list', async () => (await drawn())[0] === ideas[0]);
    }
  }

  const drawn = () => page.evaluate(() => Array.from(document.querySelectorAll('#list article.note'), (card) => card.dataset.id));
  const headings = () => page.evaluate(() => Array.from(document.querySelectorAll('#list .tl-date'), (h) => h.textContent));
  // Whether the card of `id` is drawn and wholly inside the list's view.
  const inView = (id) => page.evaluate((wanted) => {
    const card = document.querySelector(`#list article.note[data-id="${wanted}"]`);
    if (!card) return false;
    const box = card.getBoundingClientRect();
    const list = document.getElementById('list').getBoundingClientRect();
    return box.top >= list.top - 1 && box.bottom <= list.bottom + 1;
  }, id);

  // The middle of the list on the screen, where the pointer wheels it.
  const listMiddle = () => page.evaluate(() => {
    const r = document.getElementById('list').getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  });

  // The first card in view, {id, top}, once the same card has stood at the
  // same height for ten frames in a row (null if it never does): on a busy
  // machine the cards coming into view take their real heights later than
  // any fixed wait.
  const restingPlace = () => page.evaluate(() => new Promise((resolve) => {
    const list = document.getElementById('list');
    let last = null;
    let count = 0;
    let frames = 0;
    const step = () => {
      const edge = list.getBoundingClientRect().top;
      const first = Array.from(list.querySelectorAll('article.note'))
        .find((card) => card.getBoundingClientRect().bottom > edge);
      const seen = first ? { id: first.dataset.id, top: first.getBoundingClientRect().top } : null;
      count = seen && last && seen.id === last.id && seen.top === last.top ? count + 1 : 0;
      last = seen;
      frames += 1;
      if (count >= 10) resolve(seen);
      else if (frames > 600) resolve(null);
      else requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  }));

  // What is drawn is always a run of the list in its order, under headings
  // that are a run of the timeline's days, each once.
  async function expectARun() {
    const ids = await drawn();
    const from = ideas.indexOf(ids[0]);
    assert.ok(from >= 0);
    assert.deepEqual(ids, ideas.slice(from, from + ids.length));
    const shown = await headings();
    const first = days.indexOf(shown[0]);
    assert.deepEqual(shown, days.slice(first, first + shown.length));
    return { ids, shown };
  }

  test('the first screen is a window of the list, not the whole of it', async () => {
    await mount();
    const { ids } = await expectARun();
    assert.equal(ids[0], ideas[0]);
    assert.ok(ids.length < 500, `${ids.length} cards drawn at first`);
    assert.equal(await page.evaluate(() => document.getElementById('n-ideas').textContent), String(IDEAS));
  });

  test('the arrow keys walk the cards in order past the first window', async () => {
    await mount();
    await page.mouse.move(5, 5);
    const steps = 150;
    for (let i = 0; i < steps; i++) {
      await page.keyboard.press('ArrowDown');
      // The next card must be there before the next press: the window grows
      // as the active card nears its end.
      const want = ideas[i + 1];
      if (i + 1 < steps) {
        await waitFor(`card ${i + 2} drawn`, () => page.evaluate((id) =>
          !!document.querySelector(`#list article.note[data-id="${id}"]`), want), 20000, 10);
      }
    }
    const active = await page.evaluate(() => document.querySelector('#list article.note.is-active')?.dataset.id);
    assert.equal(active, ideas[steps - 1]);
    await waitFor('the active card in view', () => inView(ideas[steps - 1]));
    await expectARun();
  });

  test('the wheel reaches the last card with every day heading on the way, each once', async () => {
    await mount();
    const box = await listMiddle();
    await page.mouse.move(box.x, box.y);
    // Every day heading as it is drawn: the cards far behind the view go
    // as the list scrolls on, and their days with them.
    await page.evaluate(() => {
      const list = document.getElementById('list');
      window.__headingsDrawn = Array.from(list.querySelectorAll('.tl-date'), (h) => h.textContent);
      window.__mostCards = 0;
      window.__headingWatch = new MutationObserver((records) => {
        for (const record of records) {
          for (const node of record.addedNodes) {
            if (node.classList && node.classList.contains('tl-group')) {
              window.__headingsDrawn.push(node.querySelector('.tl-date').textContent);
            }
          }
        }
        window.__mostCards = Math.max(window.__mostCards, list.querySelectorAll('article.note').length);
      });
      window.__headingWatch.observe(list, { childList: true, subtree: true });
    });
    const last = ideas[IDEAS - 1];
    for (let turns = 0; !(await inView(last)); turns++) {
      assert.ok(turns < 2000, 'the wheel never reached the last card');
      await page.mouse.wheel(0, 20000);
    }
    const { ids } = await expectARun();
    assert.equal(ids[ids.length - 1], last);
    const { shown, most } = await page.evaluate(() => {
      window.__headingWatch.disconnect();
      return { shown: window.__headingsDrawn, most: window.__mostCards };
    });
    assert.deepEqual(shown, days);
    // A few screens of cards at a time, not the ten thousand scrolled past.
    assert.ok(most < 1000, `${most} cards drawn at once`);
  });

  test('a view opened again after a long scroll shows the card it was left at', async () => {
    await mount();
    const box = await listMiddle();
    await page.mouse.click(box.x, box.y);
    await page.keyboard.press('End');
    await waitFor('the last card in view', () => inView(ideas[IDEAS - 1]));
    // Back up some screens from the end: the window grows above the view
    // and lets go of the cards far below it.
    for (let turn = 0; turn < 8; turn++) await page.mouse.wheel(0, -2500);
    const left = await restingPlace();
    assert.ok(left && ideas.indexOf(left.id) < IDEAS - 60, 'the wheel went back up');
    // Far from the top of the list, where the scroll position alone no
    // longer says where the reader is.
    const { ids } = await expectARun();
    assert.ok(ideas.indexOf(ids[0]) > 5000 && ids.length < 1000, `${ids.length} cards drawn`);
    await mount({ fromTop: false });
    const back = await restingPlace();
    assert.equal(back.id, left.id);
    assert.ok(Math.abs(back.top - left.top) <= 1, `${left.top} px then, ${back.top} px now`);
    await expectARun();
  });

  test('End and Home reach the last and the first card of the whole list', async () => {
    await mount();
    // A press on the list's margin makes it the one the keys scroll.
    const margin = await page.evaluate(() => {
      const r = document.getElementById('list').getBoundingClientRect();
      return { x: r.left + 6, y: r.top + r.height / 2 };
    });
    await page.mouse.click(margin.x, margin.y);
    await page.keyboard.press('End');
    await waitFor('the last card in view', () => inView(ideas[IDEAS - 1]));
    const { ids } = await expectARun();
    assert.equal(ids[ids.length - 1], ideas[IDEAS - 1]);
    await page.keyboard.press('Home');
    await waitFor('the first card in view', () => inView(ideas[0]));
    assert.equal((await expectARun()).ids[0], ideas[0]);
  });

  test('a search hit at the far end is located: drawn, marked and at rest in view', async () => {
    await page.evaluate(async () => {
      if (window.__inbox) {
        window.__inbox.unmount();
        window.__inbox = null;
      }
      const { navigate } = await import('/notebook/shell/views.js');
      navigate('search');
    });
    const target = ideas[IDEAS - 1];
    await waitFor('the search field', () => page.evaluate(() => !!document.querySelector('#view .v-search #q')));
    await page.evaluate(() => {
      const q = document.querySelector('#view #q');
      q.value = 'idea 0: a line';
      q.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await waitFor('the one hit', () => page.evaluate((id) =>
      [...document.querySelectorAll('#view .hit')].map((hit) => hit.dataset.id).join() === id, target));
    await page.evaluate((id) => document.querySelector(`#view .hit[data-id="${id}"]`).click(), target);
    await waitFor('the located card', () => page.evaluate((id) =>
      !!document.querySelector(`#view .v-inbox .note[data-id="${id}"].just-located`), target));
    // At rest: in view for ten frames in a row.
    const rest = await page.evaluate((id) => new Promise((resolve) => {
      let still = 0;
      let frames = 0;
      const step = () => {
        const card = document.querySelector(`#view .note[data-id="${id}"]`);
        const box = card.getBoundingClientRect();
        const list = document.querySelector('#view #list').getBoundingClientRect();
        still = box.top >= list.top - 1 && box.bottom <= list.bottom + 1 ? still + 1 : 0;
        frames += 1;
        if (still >= 10 || frames > 600) resolve({ still, located: card.classList.contains('just-located') });
        else requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
    }), target);
    assert.deepEqual(rest, { still: 10, located: true });
    await expectARun();
  });

  // Last, as it changes the list the tests above walk.
  test('a quiet refresh after changes from elsewhere draws only the new and changed cards and keeps the reader\'s place', async () => {
    await mount();
    await page.evaluate(() => { document.getElementById('list').scrollTop = 3000; });
    // The reader's place is taken once the view is at rest: right after
    // the jump, the window is still growing and the cards coming into view
    // are still being laid out.
    assert.ok(await restingPlace(), 'the view comes to rest after the jump');
    const before = await page.evaluate(() => {
      const list = document.getElementById('list');
      const cards = Array.from(list.querySelectorAll('article.note'));
      for (const card of cards) card.__before = true;
      const edge = list.getBoundingClientRect().top;
      const first = cards.find((card) => card.getBoundingClientRect().bottom > edge);
      const at = cards.indexOf(first);
      return { first: first.dataset.id, top: first.getBoundingClientRect().top,
        edited: cards[at + 2].dataset.id, archived: cards[at + 4].dataset.id, drawn: cards.length };
    });
    const added = (await invoke(page, 'capture_note', { spaceId: 'main', content: 'from the other device' })).value;
    await invoke(page, 'edit_note', { spaceId: 'main', id: before.edited, content: 'edited on the other device' });
    await invoke(page, 'archive_note', { spaceId: 'main', id: before.archived });

    const after = await page.evaluate(async (was) => {
      await window.__inbox.onFocus();
      const list = document.getElementById('list');
      const cards = Array.from(list.querySelectorAll('article.note'));
      const first = cards.find((card) => card.dataset.id === was.first);
      return {
        ids: cards.map((card) => card.dataset.id),
        redrawn: cards.filter((card) => !card.__before).map((card) => card.dataset.id),
        edited: cards.find((card) => card.dataset.id === was.edited).querySelector('.note-text').textContent,
        moved: Math.round(first.getBoundingClientRect().top - was.top),
        count: document.getElementById('n-ideas').textContent,
      };
    }, before);
    const list = (await invoke(page, 'list_ideas', { spaceId: 'main' })).value.map((idea) => idea.id);
    assert.deepEqual(after.ids, list.slice(0, after.ids.length), 'the drawn cards are a run of the list from its top');
    assert.equal(after.ids.length, before.drawn, 'one card in, one out');
    assert.deepEqual(after.redrawn.sort(), [added, before.edited].sort());
    assert.equal(after.edited, 'edited on the other device');
    // Scroll positions are whole pixels, a card's top may fall between two:
    // the place is kept to within the pixel.
    assert.ok(Math.abs(after.moved) <= 1, `the card in view moved by ${after.moved} px`);
    assert.equal(after.count, String(IDEAS));
  });

  // A read of the idea list the view did not draw (a refresh overtaken by
  // a newer one, here the page's own read) holds changes the drawing does
  // not show: the next refresh draws them too, not only its own.
  test('a change read past the drawing shows in the next refresh', async () => {
    await mount({ fromTop: false });
    const edited = await page.evaluate(() => document.querySelectorAll('#list article.note')[1].dataset.id);
    await invoke(page, 'edit_note', { spaceId: 'main', id: edited, content: 'read but not drawn' });
    await page.evaluate(async () => {
      const { currentSpace } = await import('/shared/spaces.js');
      const { readIdeas } = await import('/notebook/views/inbox-ideas.js');
      await readIdeas(currentSpace());
    });
    await invoke(page, 'capture_note', { spaceId: 'main', content: 'drawn after it' });
    const shown = await page.evaluate(async (id) => {
      await window.__inbox.onFocus();
      return document.querySelector(`#list article.note[data-id="${id}"] .note-text`).textContent;
    }, edited);
    assert.equal(shown, 'read but not drawn');
  });
});
