// The inbox view at 1,000, 10,000 and 50,000 ideas side by side, timed in
// the application's own engine (a benchmark, never run as a test):
// - the first screen: mounting the view until the cards that fill the
//   list's visible height (or every card, when fewer) are drawn and a
//   frame has been painted;
// - the quiet refresh with nothing changed (a window focus: it must leave
//   the DOM alone);
// - a remote idea: an idea written to the space while the inbox is open,
//   then the refresh that the settled "sync-changed" runs, until its card
//   is drawn (the 300 ms settle itself not counted).
// Each size gets its own application over a space file filled beforehand
// by the page tests' seeding helper (real ideas with their create ops, 30
// a day). Ratios to the smallest size are printed beside the times.
// Run from the repository root after a build:
//   node tools/pages-test/bench/inbox.mjs [rounds] [sizes, comma-separated]
import path from 'node:path';

import { launchApp, startDisplay, tempDir } from '../lib/app.mjs';
import { seedIdeas } from '../lib/seed.mjs';

const rounds = Number(process.argv[2] || 7);
const SIZES = (process.argv[3] || '1000,10000,50000').split(',').map(Number);

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function measure(display, ideas) {
  const home = tempDir('qv-bench-inbox-');
  const dbPath = path.join(home, 'test.sqlite3');
  seedIdeas(dbPath, ideas, 30);
  const app = await launchApp(display, { dbPath, home });
  try {
    const page = await app.page('notebook');
    // A space with ideas starts with its notebook window hidden; hidden, it draws no frames.
    await page.evaluate(() => window.__qv.currentWindow().show());
    const first = [];
    const quiet = [];
    const remote = [];
    for (let round = 0; round < rounds; round++) {
      const times = await page.evaluate(async (n) => {
        const { mountInbox } = await import('/notebook/views/inbox.js');
        const { unmountView } = await import('/notebook/shell/views.js');
        const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
        // The view goes where the notebook shell mounts its views (the
        // shell's own view taken down first), so its list scrolls as the
        // user's does.
        unmountView();
        if (window.__inbox) window.__inbox.unmount();
        const view = document.getElementById('view');
        view.replaceChildren();
        const screenFull = () => {
          const list = view.querySelector('#list');
          const cards = view.querySelectorAll('#list article.note');
          if (!list || cards.length === 0) return false;
          if (cards.length === n) return true;
          return cards[cards.length - 1].getBoundingClientRect().top >= list.getBoundingClientRect().bottom;
        };
        const t0 = performance.now();
        window.__inbox = mountInbox(view, { navigate() {} });
        while (!screenFull()) await frame();
        await frame();
        const shown = performance.now() - t0;
        // Let the first drawing's own follow-ups (image strips in sight) finish.
        await new Promise((resolve) => setTimeout(resolve, 1000));
        const t1 = performance.now();
        await window.__inbox.onFocus();
        const quietMs = performance.now() - t1;

        const id = await window.__qv.invoke('capture_note', { spaceId: 'main', content: `from elsewhere ${performance.now()}` });
        const t2 = performance.now();
        window.__inbox.onFocus();
        while (!view.querySelector(`#list article.note[data-id="${id}"]`)) await frame();
        const remoteMs = performance.now() - t2;
        // The next round meets the same space.
        await window.__qv.invoke('archive_note', { spaceId: 'main', id });
        await window.__qv.invoke('purge_note', { spaceId: 'main', id });
        return { shown, quiet: quietMs, remote: remoteMs };
      }, ideas);
      first.push(times.shown);
      quiet.push(times.quiet);
      remote.push(times.remote);
    }
    return { first: median(first), quiet: median(quiet), remote: median(remote) };
  } finally {
    await app.stop();
  }
}

const display = await startDisplay();
try {
  const results = [];
  for (const ideas of SIZES) results.push({ ideas, ...(await measure(display.display, ideas)) });
  const base = results[0];
  const ratio = (value, of) => `${(value / of).toFixed(2)}x`;
  console.log(`inbox at ${SIZES.join(' / ')} ideas (median of ${rounds}; ratio to ${base.ideas}):`);
  for (const r of results) {
    console.log(`  ${String(r.ideas).padStart(6)} ideas: first screen ${r.first.toFixed(0)} ms (${ratio(r.first, base.first)}), ` +
      `quiet refresh ${r.quiet.toFixed(1)} ms (${ratio(r.quiet, base.quiet)}), ` +
      `remote idea drawn ${r.remote.toFixed(0)} ms (${ratio(r.remote, base.remote)})`);
  }
} finally {
  display.stop();
}
