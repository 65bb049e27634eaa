// Runs one page benchmark at several sizes of the same space, each in an
// application of its own, and prints the figures side by side with their
// ratios to the smallest size (a benchmark helper, never run as a test).
//
// `sizes`: [{label, ...}]; `seed(page, size)` fills the space the way the
// product stores it; `measure(page, size)` times one round in the page and
// returns {name: ms}; both find window.__bench in the page (see
// installHelpers). Each figure is the median of `rounds` rounds. With
// QV_BENCH_KEEP set to a folder, each size's database is kept there (to
// look at SQLite's query plans on the same data).
import fs from 'node:fs';
import path from 'node:path';

import { launchApp, startDisplay, tempDir } from '../lib/app.mjs';

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}


// Page helpers of the benchmarks, as window.__bench: frame() (the next
// animation frame), until(check) (frames until check() holds),
// invoke(name, args) (a command in the main space), freshView() and inBatches(calls)
// (the calls 16 at a time, their results in order).
function installHelpers(page) {
  return page.evaluate(() => {
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
    window.__bench = {
      frame,
      async until(check) { while (!check()) await frame(); },
      invoke: (name, args = {}) => window.__qv.invoke(name, { spaceId: 'main', ...args }),
      // The view area emptied: the shell's view and the last one mounted
      // here (window.__mounted) unmounted.
      async freshView() {
        (await import('/notebook/shell/views.js')).unmountView();
        if (window.__mounted) window.__mounted.unmount();
        window.__mounted = null;
        const view = document.getElementById('view');
        view.replaceChildren();
        return view;
      },
      async inBatches(calls) {
        const out = [];
        for (let i = 0; i < calls.length; i += 16) out.push(...await Promise.all(calls.slice(i, i + 16).map((call) => call())));
        return out;
      },
    };
  });
}

/** Each command alone (one after the other) and the signature of all
 *  their replies, as rows {"  command NAME": ms, "  signature …": ms}. */
export function commandTimes(page, names) {
  return page.evaluate(async (all) => {
    const rows = {};
    const replies = [];
    for (const name of all) {
      const t = performance.now();
      replies.push(await window.__bench.invoke(name));
      rows[`  command ${name}`] = performance.now() - t;
    }
    const t = performance.now();
    JSON.stringify(replies);
    rows[`  signature of the ${all.length > 1 ? 'replies' : 'reply'}`] = performance.now() - t;
    return rows;
  }, names);
}

export async function compareSizes({ title, sizes, rounds, seed, measure }) {
  const display = await startDisplay();
  const table = [];
  try {
    for (const size of sizes) {
      const home = tempDir('qv-bench-');
      const app = await launchApp(display.display, { dbPath: path.join(home, 'test.sqlite3'), home });
      try {
        const page = await app.page('notebook');
        await installHelpers(page);
        const seeded = Date.now();
        await seed(page, size);
        console.error(`${title}: ${size.label} seeded in ${((Date.now() - seeded) / 1000).toFixed(1)} s`);
        const figures = new Map();
        for (let round = 0; round < rounds; round++) {
          for (const [name, ms] of Object.entries(await measure(page, size))) {
            if (!figures.has(name)) figures.set(name, []);
            figures.get(name).push(ms);
          }
        }
        table.push({ size, figures: new Map([...figures].map(([name, all]) => [name, median(all)])) });
      } finally {
        await app.stop();
        if (process.env.QV_BENCH_KEEP) {
          const keep = path.join(process.env.QV_BENCH_KEEP, `${title} ${size.label}.sqlite3`.replace(/[^\w.-]+/g, '-'));
          fs.copyFileSync(path.join(home, 'test.sqlite3'), keep);
        }
      }
    }
  } finally {
    display.stop();
  }
  console.log(`${title} (median of ${rounds} rounds, ms)`);
  const names = [...table[0].figures.keys()];
  const width = Math.max(...names.map((name) => name.length));
  console.log(`${''.padEnd(width)}  ${table.map((row) => row.size.label.padStart(16)).join('')}   ratio`);
  for (const name of names) {
    const base = table[0].figures.get(name);
    const cells = table.map((row) => row.figures.get(name).toFixed(1).padStart(16)).join('');
    const ratios = table.slice(1).map((row) => `${(row.figures.get(name) / base).toFixed(2)}x`).join(' ');
    console.log(`${name.padEnd(width)}  ${cells}   ${ratios}`);
  }
}
