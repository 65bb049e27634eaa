// The full application's start-up and a page's command round trip, timed as
// a user meets them (a benchmark, never run as a test):
// - from process start to the first painted window (the capture window,
//   shown at every start) and to the notebook page loaded, on an empty data
//   directory and on five spaces of 10,000 items each (goal: within 1.5x);
// - the round trip of one small command from a page through the bridge.
// Run from the repository root after a build:
//   node tools/pages-test/bench/startup.mjs [rounds]
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { launchApp, repoRoot, startDisplay, tempDir, waitFor } from '../lib/app.mjs';

const rounds = Number(process.argv[2] || 5);
const makeSpaces = process.env.QUORVEL_MAKE_SPACES || path.join(repoRoot, 'build/bench/make_bench_spaces');

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function timeStart(display, home) {
  const started = performance.now();
  const app = await launchApp(display, { home });
  const capture = await app.page('capture');
  await waitFor('the first paint', () => capture.evaluate(() =>
    performance.getEntriesByName('first-contentful-paint').length > 0), 30000, 10);
  const painted = performance.now() - started;
  await app.page('notebook');
  const loaded = performance.now() - started;
  return { app, painted, loaded };
}

const display = await startDisplay();
try {
  const results = {};
  for (const [name, spaces] of [['empty', 0], ['5 x 10,000 items', 5]]) {
    const painted = [];
    const loaded = [];
    for (let round = 0; round < rounds; round++) {
      const home = tempDir('qv-bench-');
      if (spaces > 0) {
        const dataDir = path.join(home, 'data', 'app.quorvel.notebook');
        const made = spawnSync(makeSpaces, [dataDir, String(spaces), '10000'], { stdio: 'inherit' });
        if (made.status !== 0) throw new Error('make_bench_spaces failed');
      }
      const { app, painted: p, loaded: l } = await timeStart(display.display, home);
      painted.push(p);
      loaded.push(l);
      await app.stop();
      fs.rmSync(home, { recursive: true, force: true });
    }
    results[name] = { painted: median(painted), loaded: median(loaded) };
    console.log(`${name}: first window painted ${median(painted).toFixed(0)} ms, notebook loaded ${median(loaded).toFixed(0)} ms (median of ${rounds})`);
  }
  const ratio = results['5 x 10,000 items'].painted / results.empty.painted;
  console.log(`start-up ratio (5 x 10,000 / empty): ${ratio.toFixed(2)}x`);

  const home = tempDir('qv-bench-rt-');
  const app = await launchApp(display.display, { dbPath: path.join(home, 'test.sqlite3'), home });
  const page = await app.page('notebook');
  const perCall = await page.evaluate(async () => {
    const api = window.__qv;
    for (let i = 0; i < 50; i++) await api.invoke('get_foreground_space');
    const n = 1000;
    const t0 = performance.now();
    for (let i = 0; i < n; i++) await api.invoke('get_foreground_space');
    return (performance.now() - t0) / n;
  });
  console.log(`invoke round trip of get_foreground_space: ${(perCall * 1000).toFixed(0)} µs`);
  await app.stop();
} finally {
  display.stop();
}
