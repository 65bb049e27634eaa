// Runs one page benchmark at several sizes of the same space, each in an
// application of its own, and prints the figures side by side with their
// ratios to the smallest size (a benchmark helper, never run as a test).
//
// `sizes`: [{label, ...}]; `seed(page, size)` fills the space the way the
// product stores it; `measure(page, size)` times one round in the page and
// returns {name: ms}. Each figure is the median of `rounds` rounds. With
// QV_BENCH_KEEP set to a folder, each size's database is kept there (to
// look at SQLite's query plans on the same data).
import fs from 'node:fs';
import path from 'node:path';

import { launchApp, startDisplay, tempDir } from '../lib/app.mjs';

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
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
