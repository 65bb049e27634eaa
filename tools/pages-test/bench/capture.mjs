// The capture window as its user meets it, timed in the running application
// (a benchmark, never run as a test), in an empty space and in one of
// 10,000 ideas side by side:
// - from the capture hotkey to the window's first frame painted after
//   showing (the page's clock, which shares the wall clock with this one);
// - from Enter on a typed note to the window hidden (the note saved);
// - from Enter to the note's card drawn in the open notebook's inbox (the
//   notebook page's clock; it refreshes as its window takes the focus back).
// Run from the repository root after a build:
//   node tools/pages-test/bench/capture.mjs [rounds]
import path from 'node:path';

import { launchApp, startDisplay, tempDir, waitFor, xdo } from '../lib/app.mjs';
import { seedIdeas } from '../lib/seed.mjs';

const rounds = Number(process.argv[2] || 15);
const TITLE = '^青札 · 捕获$';

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function visible(display) {
  return xdo(display, 'search', '--onlyvisible', '--name', TITLE).stdout.trim().length > 0;
}

// Page-side clocks: when the page became visible and painted its next frame,
// when Enter went down and when the page was hidden.
function instrument(page) {
  return page.evaluate(() => {
    window.__bench = {};
    document.addEventListener('visibilitychange', () => {
      const now = performance.timeOrigin + performance.now();
      if (document.visibilityState === 'visible') {
        window.__bench.shownAt = now;
        requestAnimationFrame(() => requestAnimationFrame(() => {
          window.__bench.paintedAt = performance.timeOrigin + performance.now();
        }));
      } else {
        window.__bench.hiddenAt = now;
      }
    });
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') window.__bench.enterAt = performance.timeOrigin + performance.now();
    }, true);
  });
}

// The notebook page notes when a card of the given text is first drawn.
function watchNotebook(notebook, text) {
  return notebook.evaluate((t) => {
    window.__drawnAt = null;
    const seen = () => Array.from(document.querySelectorAll('#view article.note .note-text'))
      .some((p) => p.textContent === t);
    const observer = new MutationObserver(() => {
      if (window.__drawnAt === null && seen()) {
        window.__drawnAt = performance.timeOrigin + performance.now();
        observer.disconnect();
      }
    });
    observer.observe(document.getElementById('view'), { childList: true, subtree: true });
  }, text);
}

async function measure(display, ideas) {
  const home = tempDir('qv-bench-capture-');
  const dbPath = path.join(home, 'bench.sqlite3');
  if (ideas > 0) seedIdeas(dbPath, ideas, 30);
  const app = await launchApp(display, { dbPath, home });
  try {
    const notebook = await app.page('notebook');
    // A space with ideas starts with its notebook window hidden: the user has it open.
    await notebook.evaluate(() => window.__qv.currentWindow().show());
    await waitFor('the inbox drawn', () => notebook.evaluate(() => !!document.querySelector('#view .v-inbox .compose-input')), 60000);
    const capture = await app.page('capture');
    await instrument(capture);
    const painted = [];
    const hidden = [];
    const drawn = [];
    for (let round = 0; round < rounds; round++) {
      await capture.evaluate(() => window.__qv.currentWindow().hide());
      await waitFor('hidden', () => !visible(display));
      await capture.evaluate(() => { window.__bench = {}; });

      const pressed = Date.now();
      xdo(display, 'key', 'super+alt+n');
      const paintedAt = await waitFor('the first frame', () => capture.evaluate(() => window.__bench.paintedAt), 5000, 5);
      painted.push(paintedAt - pressed);

      await waitFor('the text area focused', () => capture.evaluate(() => document.activeElement?.id === 'capture'));
      const text = `基准第 ${round} 条`;
      await capture.evaluate((t) => {
        const area = document.getElementById('capture');
        area.value = t;
        area.dispatchEvent(new Event('input', { bubbles: true }));
      }, text);
      await watchNotebook(notebook, text);
      xdo(display, 'key', 'Return');
      const times = await waitFor('the window hidden', () => capture.evaluate(() =>
        (window.__bench.hiddenAt ? window.__bench : null)), 5000, 5);
      hidden.push(times.hiddenAt - times.enterAt);
      const drawnAt = await waitFor('the card in the notebook', () => notebook.evaluate(() => window.__drawnAt), 20000, 5);
      drawn.push(drawnAt - times.enterAt);
    }
    return { painted: median(painted), hidden: median(hidden), drawn: median(drawn) };
  } finally {
    await app.stop();
  }
}

const display = await startDisplay();
try {
  for (const ideas of [0, 10000]) {
    const r = await measure(display.display, ideas);
    console.log(`${ideas === 0 ? 'an empty space' : `${ideas} ideas`} (median of ${rounds}):`);
    console.log(`  hotkey to first frame painted:  ${r.painted.toFixed(0)} ms`);
    console.log(`  Enter to window hidden (saved): ${r.hidden.toFixed(0)} ms`);
    console.log(`  Enter to the card in the inbox: ${r.drawn.toFixed(0)} ms`);
  }
} finally {
  display.stop();
}
