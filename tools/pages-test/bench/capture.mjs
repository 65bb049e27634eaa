// The capture window as its user meets it, timed in the running application
// (a benchmark, never run as a test):
// - from the capture hotkey to the window's first frame painted after
//   showing (the page's clock, which shares the wall clock with this one);
// - from Enter on a typed note to the window hidden (the note saved).
// Run from the repository root after a build:
//   node tools/pages-test/bench/capture.mjs [rounds]
import path from 'node:path';

import { launchApp, startDisplay, tempDir, waitFor, xdo } from '../lib/app.mjs';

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

const display = await startDisplay();
const home = tempDir('qv-bench-capture-');
const app = await launchApp(display.display, { dbPath: path.join(home, 'bench.sqlite3'), home });
try {
  const capture = await app.page('capture');
  await instrument(capture);
  const painted = [];
  const hidden = [];
  for (let round = 0; round < rounds; round++) {
    await capture.evaluate(() => window.__qv.currentWindow().hide());
    await waitFor('hidden', () => !visible(display.display));
    await capture.evaluate(() => { window.__bench = {}; });

    const pressed = Date.now();
    xdo(display.display, 'key', 'super+alt+n');
    const paintedAt = await waitFor('the first frame', () => capture.evaluate(() => window.__bench.paintedAt), 5000, 5);
    painted.push(paintedAt - pressed);

    await waitFor('the text area focused', () => capture.evaluate(() => document.activeElement?.id === 'capture'));
    await capture.evaluate((n) => {
      const area = document.getElementById('capture');
      area.value = `基准第 ${n} 条`;
      area.dispatchEvent(new Event('input', { bubbles: true }));
    }, round);
    xdo(display.display, 'key', 'Return');
    const times = await waitFor('the window hidden', () => capture.evaluate(() =>
      (window.__bench.hiddenAt ? window.__bench : null)), 5000, 5);
    hidden.push(times.hiddenAt - times.enterAt);
  }
  console.log(`hotkey to first frame painted:  ${median(painted).toFixed(0)} ms (median of ${rounds})`);
  console.log(`Enter to window hidden (saved): ${median(hidden).toFixed(0)} ms`);
} finally {
  await app.stop();
  display.stop();
}
