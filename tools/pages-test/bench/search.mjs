// The search view with 100 hits among 400 ideas and with 1,000 among
// 4,000, side by side, timed in the application's own engine (a benchmark,
// never run as a test):
// - the run: the query sent until its first hits stand;
// - the run again on focus with nothing changed (it must leave the page alone);
// - scrolling the hits to their end, until the last hit is drawn, with
//   that time per hit and the hits the list holds then;
// - the command alone, and the signature of its reply.
// Run from the repository root after a build:
//   node tools/pages-test/bench/search.mjs [rounds]
import { compareSizes } from './sizes.mjs';

const rounds = Number(process.argv[2] || 5);
// One idea in this many holds the word searched for.
const SPREAD = 4;

async function seed(page, { hits }) {
  await page.evaluate(async ([n, spread]) => {
    const { invoke, inBatches } = window.__bench;
    await inBatches(Array.from({ length: n * spread }, (_, i) => () => invoke('capture_note',
      { content: i % spread === 0 ? `idea ${i}: a line about the harbour to show` : `idea ${i}: a line of text to show` })));
  }, [hits, SPREAD]);
}

async function measure(page, { hits }) {
  const figures = await page.evaluate(async (n) => {
    const { frame, until, invoke } = window.__bench;
    const { mountSearch } = await import('/notebook/views/search.js');
    const view = await window.__bench.freshView();
    window.__mounted = mountSearch(view, { navigate() {} });
    const input = view.querySelector('#q');
    input.value = 'harbour';
    const t0 = performance.now();
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await until(() => view.querySelector('#list article.hit'));
    await frame();
    const run = performance.now() - t0;
    if (view.querySelector('#list .count').textContent.indexOf(String(n)) < 0) throw new Error('the hits were not all found');

    const t1 = performance.now();
    // Its promise settles once the reply is drawn or left alone.
    await window.__mounted.onFocus();
    await frame();
    const again = performance.now() - t1;

    const list = view.querySelector('#list');
    const t2 = performance.now();
    // The list's window has drawn its last hit once its end marker hides.
    await until(() => {
      list.scrollTop = list.scrollHeight;
      return list.querySelector(':scope > .win-end[hidden]');
    });
    await frame();
    const scrolled = performance.now() - t2;
    const held = list.querySelectorAll('article.hit').length;
    const t3 = performance.now();
    const hits = await invoke('search_notes', { query: 'harbour' });
    const command = performance.now() - t3;
    const t4 = performance.now();
    JSON.stringify(hits);
    const signature = performance.now() - t4;
    return {
      'run the query': run, 'run again on focus': again, 'scroll the hits to their end': scrolled,
      '  per hit': scrolled / n, '  hits held at the end (count)': held,
      '  command search_notes': command, '  signature of the reply': signature,
    };
  }, hits);
  return figures;
}

await compareSizes({
  title: 'search view',
  sizes: [{ label: '100 hits', hits: 100 }, { label: '1,000 hits', hits: 1000 }],
  rounds,
  seed,
  measure,
});
