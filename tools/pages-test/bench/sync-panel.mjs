// The sync panel timed in the application's own engine (a benchmark, never
// run as a test), with a roster of 20 devices beside an empty one:
// - the panel: a click on the sync entry until the first paint of its home
//   page;
// - the roster: a click on its button until the first paint of its rows.
// The roster comes with a status the page emits to itself, as the back end
// sends it. The first paint is taken as the task after the next animation
// frame's callbacks (the frame is drawn between the two).
// Run from the repository root after a build:
//   node tools/pages-test/bench/sync-panel.mjs [rounds]
import path from 'node:path';

import { launchApp, startDisplay, tempDir } from '../lib/app.mjs';

const rounds = Number(process.argv[2] || 15);
const DEVICES = 20;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const display = await startDisplay();
try {
  const home = tempDir('qv-bench-sync-panel-');
  const app = await launchApp(display.display, { dbPath: path.join(home, 'test.sqlite3'), home });
  const page = await app.page('notebook');
  await page.waitForFunction(() => document.querySelector('#view > .view'));
  const { this_device: me } = await page.evaluate(() => window.__qv.invoke('device_identity', { spaceId: 'main' }));

  const results = {};
  for (const devices of [0, DEVICES]) {
    const roster = Array.from({ length: devices }, (_, i) => ({
      admin: i === 0,
      device: i === 0 ? me : `01JBENCH${String(i).padStart(2, '0')}${'X'.repeat(16)}`,
    }));
    const status = {
      account_id: 'ACCT', clock_skew: false, configured: true, device_id: me, error: null, frozen: [],
      peers_online: devices, roster: devices ? roster : [], server_url: 'ws://127.0.0.1:9', skew: false, state: 'online',
    };
    const panel = [];
    const rows = [];
    for (let round = 0; round < rounds; round++) {
      const times = await page.evaluate(async ([st, label, count]) => {
        await window.__qv.emit('sync-status', { space: 'main', status: st });
        await new Promise((resolve) => setTimeout(resolve, 50));
        const painted = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
        const until = (check) => new Promise((resolve) => {
          const look = () => (check() ? resolve() : requestAnimationFrame(look));
          look();
        });
        const t0 = performance.now();
        document.getElementById('sync-entry').click();
        await until(() => document.querySelector('.sync-overlay .sync-body button'));
        await painted();
        const opened = performance.now() - t0;
        const t1 = performance.now();
        Array.from(document.querySelectorAll('.sync-body button')).find((b) => b.textContent === label).click();
        await until(() => document.querySelectorAll('.dev-row').length === count &&
          document.querySelector('.sync-body .dev-refresh-err, .sync-body .dev-row, .sync-body .sync-dim'));
        await painted();
        const listed = performance.now() - t1;
        document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
        await until(() => !document.querySelector('.sync-overlay'));
        return { opened, listed };
      }, [status, await page.evaluate(() => import('/theme-mode/theme-mode.js').then((m) => m.translate('devices.entry'))), devices]);
      panel.push(times.opened);
      rows.push(times.listed);
    }
    results[devices] = { panel: median(panel), rows: median(rows) };
  }
  const empty = results[0];
  const full = results[DEVICES];
  console.log(`sync panel, click to first paint: ${full.panel.toFixed(1)} ms with ${DEVICES} devices, ` +
    `${empty.panel.toFixed(1)} ms empty (${(full.panel / empty.panel).toFixed(2)}x; median of ${rounds})`);
  console.log(`roster, click to first paint: ${full.rows.toFixed(1)} ms with ${DEVICES} devices, ` +
    `${empty.rows.toFixed(1)} ms empty (${(full.rows / empty.rows).toFixed(2)}x; median of ${rounds})`);
  await app.stop();
} finally {
  display.stop();
}
